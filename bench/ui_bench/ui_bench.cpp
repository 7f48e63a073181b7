// The viewer window beside a plain viewer client (what `kavo view` runs), in
// the same run against the same host at 1920 x 1080 over the relay:
//   - frames per second of each while a 640 x 360 area animates, and the
//     window's paint time per frame (drawing, and sending the back buffer to
//     the X server) from its KAVO_PAINT_TRACE lines;
//   - input-to-picture latency: a click through the window (XTEST on the
//     viewer's X server) changes the demo desktop's target; the time until
//     the window's pixels on the viewer's screen show it, and until the plain
//     client's framebuffer does.
// The viewer window runs full screen on a 1920 x 1080 X server, so the
// picture is shown unscaled with the "crisp" preset and scaled from 1600 x 900
// with "balanced".
//   ui_bench [TRIALS] [crisp|balanced]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop_driver.h"
#include "figures.h"
#include "nativeui/viewer_view.h"
#include "system.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace kavo::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace nativeui::driver;

unsigned long screenPixel(Display* d, int x, int y) {
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
  if (img == nullptr) {
    return 0;
  }
  const unsigned long p = XGetPixel(img, 0, 0);
  XDestroyImage(img);
  return p;
}

struct Paints {
  std::vector<double> draw, present;
};
// The viewer window's paint lines from index `from` on.
Paints paintsSince(Subprocess& kavo, std::size_t from, std::size_t& next) {
  Paints p;
  const auto lines = kavo.Lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const char* at = std::strstr(lines[i].c_str(), "] paint viewer ");
    double d = 0, pr = 0;
    int w = 0, h = 0;
    if (at != nullptr && std::sscanf(at, "] paint viewer %dx%d: draw %lf ms, present %lf ms", &w, &h, &d, &pr) == 4) {
      p.draw.push_back(d);
      p.present.push_back(pr);
    }
  }
  next = lines.size();
  return p;
}

int run(int trials, const std::string& preset) {
  System sys;
  if (auto err = sys.Start(1920, 1080, {"--animate"})) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return 1;
  }
  auto vx = XvfbServer::Start(1920, 1080);
  if (!vx) {
    std::fprintf(stderr, "viewer X server: %s\n", vx.error().Message().c_str());
    return 1;
  }
  const std::string vd = (*vx)->Display();
  const auto home = std::filesystem::temp_directory_path() / ("kavo-ui-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  auto kavo = Subprocess::Start(
      {testsupport::BuildPath("cmd/kavo/kavo"), "--server", "ws://127.0.0.1:" + std::to_string(sys.Port()) + "/ws/host",
       "--code", "135790"},
      Subprocess::Options{{{"DISPLAY", vd}, {"HOME", home.string()}, {"KAVO_PAINT_TRACE", "1"}, {"KAVO_RTC_ICE_SERVERS", ""}}, true, false});
  if (!kavo || !(*kavo)->WaitForLine("online!", 20s)) {
    std::fprintf(stderr, "desktop kavo did not start\n");
    return 1;
  }
  std::optional<WindowGeometry> main, win;
  if (!waitUntil([&] { return (main = FindWindow(vd, "^Kavo$")).has_value(); }, 15s) ||
      !ConnectFromMainWindow(vd, *main, kCode, kPin, preset == "crisp" ? "preset_crisp" : "") ||
      !waitUntil([&] { return (win = FindWindow(vd, "246 810")).has_value(); }, 15s)) {
    std::fprintf(stderr, "the viewer window did not open\n");
    return 1;
  }
  // Full screen, then wait for a settled full-size picture.
  (void)Xdo(vd, {"windowfocus", "--sync", win->Id});
  (void)Xdo(vd, {"key", "F11"});
  if (!waitUntil([&] { return (win = FindWindow(vd, "246 810")) && win->R.W() == 1920 && win->R.H() == 1080; }, 10s)) {
    std::fprintf(stderr, "no full screen\n");
    return 1;
  }
  Viewer* plain = sys.Connect("plain");
  if (plain == nullptr || !plain->WaitState(viewer::State::kConnected, 15s) ||
      !waitUntil([&] { return plain->Stats().FramesTotal >= 10; }, 20s)) {
    std::fprintf(stderr, "the plain client got no frames\n");
    return 1;
  }
  // The stream preset is the host's: the plain client asks for the same one.
  (void)plain->client->SendQuality(preset);
  std::this_thread::sleep_for(1500ms);
  int fbW = 0, fbH = 0;
  plain->client->WithFramebufferUpdate([&](int w, int h, bool, int, int, bool, std::span<const std::uint8_t>) {
    fbW = w;
    fbH = h;
  });

  // Sustained: frames of the plain client, paints of the window.
  std::size_t mark = 0;
  (void)paintsSince(**kavo, 0, mark);
  const auto f0 = plain->Stats().FramesTotal;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(5s);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto frames = plain->Stats().FramesTotal - f0;
  std::size_t after = 0;
  const Paints p = paintsSince(**kavo, mark, after);
  const auto st = plain->Stats();
  const int budgetFps = preset == "crisp" ? 35 : 30;
  std::printf("preset %s, remote %dx%d in a 1920x1080 window (%s)\n", st.Preset.c_str(), fbW, fbH,
              fbW == 1920 ? "unscaled" : "scaled");
  std::printf("sustained: plain client %.1f frames/s; viewer window %.1f paints/s\n",
              static_cast<double>(frames) / secs, static_cast<double>(p.draw.size()) / secs);
  std::printf(
      "window paint per frame: draw p50 %.2f ms p95 %.2f ms, present p50 %.2f ms p95 %.2f ms "
      "(budget at %d frames/s: %.1f ms, a tenth %.2f ms)\n",
      percentile(p.draw, 0.5), percentile(p.draw, 0.95), percentile(p.present, 0.5), percentile(p.present, 0.95),
      budgetFps, 1000.0 / budgetFps, 100.0 / budgetFps);

  // Latency: clicks through the window.
  auto target = sys.Demo().WaitForLine("target", 1s);
  int tx = 0, ty = 0, tw = 0, th = 0;
  if (!target || std::sscanf(target->c_str(), "target %d %d %d %d", &tx, &ty, &tw, &th) != 4) {
    std::fprintf(stderr, "no target on the demo desktop\n");
    return 1;
  }
  const nativeui::Rect dest = nativeui::ComputeVideoDestRect(0, 0, 1920, 1080, fbW, fbH);
  const double sx = static_cast<double>(dest.W()) / 1920, sy = static_cast<double>(dest.H()) / 1080;
  const int clickX = dest.Left + static_cast<int>((tx + tw / 2) * sx);
  const int clickY = dest.Top + static_cast<int>((ty + th / 2) * sy);
  // A corner of the target, away from the pointer drawn at its centre.
  const int wx = dest.Left + static_cast<int>((tx + 6) * sx), wy = dest.Top + static_cast<int>((ty + 6) * sy);
  const int fx = static_cast<int>((tx + 6) * fbW / 1920.0), fy = static_cast<int>((ty + 6) * fbH / 1080.0);
  Display* d = XOpenDisplay(vd.c_str());
  if (d == nullptr) {
    return 1;
  }
  XTestFakeMotionEvent(d, -1, clickX, clickY, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(300ms);
  std::vector<double> winMs, plainMs;
  for (int i = 0; i < trials; ++i) {
    const unsigned long before = screenPixel(d, wx, wy);
    const auto fbBefore = pixelAt(*plain, fx, fy);
    const auto c0 = Clock::now();
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    XTestFakeButtonEvent(d, 1, False, CurrentTime);
    XSync(d, False);
    std::optional<double> w, f;
    while (Clock::now() - c0 < 2s && (!w || !f)) {
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - c0).count();
      if (!f && pixelAt(*plain, fx, fy) != fbBefore) {
        f = ms;
      }
      if (!w && screenPixel(d, wx, wy) != before) {
        w = ms;
      }
      std::this_thread::sleep_for(200us);
    }
    if (w && f) {
      winMs.push_back(*w);
      plainMs.push_back(*f);
    } else {
      std::fprintf(stderr, "trial %d: no change within 2 s\n", i);
    }
    std::this_thread::sleep_for(150ms);
  }
  XCloseDisplay(d);
  std::printf(
      "input-to-picture over %zu trials: viewer window p50 %.1f ms p95 %.1f ms; plain client p50 %.1f ms "
      "p95 %.1f ms\n",
      winMs.size(), percentile(winMs, 0.5), percentile(winMs, 0.95), percentile(plainMs, 0.5),
      percentile(plainMs, 0.95));
  if (auto m = FindWindow(vd, "^Kavo$")) {
    (void)RequestClose(vd, m->Id);
  }
  (void)(*kavo)->Wait(5s);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return winMs.empty() ? 1 : 0;
}

}  // namespace
}  // namespace kavo::e2e

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const std::string preset = argc > 2 ? argv[2] : "crisp";
  if (!kavo::testsupport::HaveXvfb() || !kavo::nativeui::driver::HaveXdotool()) {
    std::fprintf(stderr, "Xvfb or xdotool is not installed\n");
    return 1;
  }
  return kavo::e2e::run(trials, preset);
}
