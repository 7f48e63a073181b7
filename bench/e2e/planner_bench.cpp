// Live figures of the two tile planners (KAVO_PLANNER), in one run, on a
// 1920 x 1080 X display through the relay on loopback with the "balanced"
// preset (pictures of 1280 px at quality 52):
//   - first full picture: bytes of the keyframe and its PSNR against the
//     screen scaled to the same size (as the host scales, fast), next to a
//     full-frame JPEG of that scaled screen at the same quality; then the
//     refinement's bytes and what is still not exact once settled. Content:
//     the demo desktop, and the corpus' desktop, text and photo captures
//     shown full-screen by a window of this program;
//   - typing: a terminal-like window that paints one anti-aliased glyph per
//     key; bytes per key of everything sent (deltas and refinements);
//   - bytes per second and host CPU while the demo desktop animates.
// Each figure is the median of RUNS runs (default 3); FILTER keeps the
// scenarios whose name contains it.
//   planner_bench [RUNS] [CORPUS] [FILTER]
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "corpus.h"
#include "figures.h"
#include "platform/platform.h"
#include "system.h"
#include "xclient.h"

// Last: Xlib defines Status and other plain names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kavo::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using codecbench::Frame;

constexpr int kScreenW = 1920, kScreenH = 1080;
constexpr int kQuality = 52;  // "balanced" over the relay

long long sum(const std::vector<long long>& v, std::size_t from = 0) {
  long long s = 0;
  for (std::size_t i = from; i < v.size(); ++i) {
    s += v[i];
  }
  return s;
}

long long differingPixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int w, int h) {
  long long n = 0;
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    n += std::memcmp(&a[4 * i], &b[4 * i], 3) != 0 ? 1 : 0;
  }
  return n;
}

// This program's X client: full-screen pictures and a terminal window.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_ != nullptr) {
      XCloseDisplay(dpy_);  // its windows go with it
    }
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // A window above everything, showing a BGRA picture at (x, y).
  Window Show(int x, int y, int w, int h, const std::uint8_t* bgra, int stride) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0;
    Window win = XCreateWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, win);
    XSync(dpy_, False);
    Put(win, 0, 0, w, h, bgra, stride);
    return win;
  }

  void Put(Window win, int x, int y, int w, int h, const std::uint8_t* bgra, int stride) {
    XImage img{};
    img.width = w;
    img.height = h;
    img.format = ZPixmap;
    img.data = const_cast<char*>(reinterpret_cast<const char*>(bgra));
    img.byte_order = LSBFirst;
    img.bitmap_unit = 32;
    img.bitmap_bit_order = LSBFirst;
    img.bitmap_pad = 32;
    img.depth = 24;
    img.bytes_per_line = stride;
    img.bits_per_pixel = 32;
    img.red_mask = 0xFF0000;
    img.green_mask = 0xFF00;
    img.blue_mask = 0xFF;
    XInitImage(&img);
    GC gc = XCreateGC(dpy_, win, 0, nullptr);
    XPutImage(dpy_, win, gc, &img, 0, 0, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

// The screen scaled to the picture's size: fast as the host's regular
// captures, smooth as its refinement captures.
std::vector<std::uint8_t> screenAt(const std::string& display, int w, int h, bool smooth) {
  XClient x(display);
  int sw = 0, sh = 0;
  std::vector<std::uint8_t> screen = x.Grab(sw, sh);
  if (sw == w && sh == h) {
    return screen;
  }
  std::vector<std::uint8_t> out(std::size_t(w) * h * 4);
  platform::ScaleInto(screen.data(), sw, sh, sw * 4, out.data(), w, h, smooth);
  return out;
}

struct JPEGFigure {
  double bytes = 0, psnr = 0;
};

JPEGFigure fullFrameJPEG(const std::vector<std::uint8_t>& pic, int w, int h) {
  JPEGFigure out;
  tjhandle c = tjInitCompress();
  tjhandle d = tjInitDecompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (tjCompress2(c, pic.data(), w, w * 4, h, TJPF_BGRX, &buf, &size, TJSAMP_420, kQuality, 0) == 0) {
    std::vector<std::uint8_t> back(pic.size());
    if (tjDecompress2(d, buf, size, back.data(), w, w * 4, h, TJPF_BGRX, 0) == 0) {
      out.bytes = double(size);
      out.psnr = psnrBGR(back, pic, w, h);
    }
  }
  tjFree(buf);
  tjDestroy(c);
  tjDestroy(d);
  return out;
}

Viewer* connectBalanced(System& sys) {
  Viewer* v = sys.Connect("bench", kPin, 0, [](viewer::Config& c) {
    c.DisableLAN = true;
    c.DisableRTC = true;
    c.InitialPreset = "balanced";
  });
  if (v == nullptr || !v->WaitState(viewer::State::kConnected, 15s)) {
    return nullptr;
  }
  return v;
}

using Figures = std::map<std::string, double>;

// One first picture: the content is on the screen before the host starts.
Figures firstPicture(const Frame* shown) {
  Figures f;
  System sys;
  sys.SetHostEnv("KAVO_FRAME_TRACE", "1");
  std::unique_ptr<Painter> painter;
  auto err = sys.Start(kScreenW, kScreenH, {}, [&](const std::string& display) {
    if (shown != nullptr) {
      painter = std::make_unique<Painter>(display);
      if (painter->ok()) {
        painter->Show(0, 0, shown->W, shown->H, shown->Pix.data(), shown->Stride);
      }
    }
  });
  if (err) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return f;
  }
  Viewer* v = connectBalanced(sys);
  // The first picture as it stood before anything else arrived.
  std::vector<std::uint8_t> first;
  int w = 0, h = 0;
  const bool got = v != nullptr && waitUntil(
                                       [&] {
                                         if (v->Stats().KeyframesTotal < 1) {
                                           return false;
                                         }
                                         first = v->Picture(w, h);
                                         return true;
                                       },
                                       15s);
  if (!got || v->Stats().FramesTotal != 1) {
    std::fprintf(stderr, "first picture: %s\n", got ? "more than the keyframe arrived first" : "no keyframe");
    return f;
  }
  (void)waitUntil([&] { return v->Stats().CrispsTotal >= 1; }, 3s);
  std::this_thread::sleep_for(1s);
  int sw = 0, sh = 0;
  const std::vector<std::uint8_t> settled = v->Picture(sw, sh);
  const std::vector<std::uint8_t> screen = screenAt(sys.Display(), w, h, false);
  const std::vector<std::uint8_t> smooth = screenAt(sys.Display(), w, h, true);
  const JPEGFigure jpeg = fullFrameJPEG(screen, w, h);
  const auto keys = tracedBytes(sys, "keyframe");
  f["width"] = w;
  f["bytes"] = keys.empty() ? -1 : double(keys.front());
  f["psnr"] = psnrBGR(first, screen, w, h);
  f["jpeg_bytes"] = jpeg.bytes;
  f["jpeg_psnr"] = jpeg.psnr;
  f["ratio"] = jpeg.bytes > 0 ? f["bytes"] / jpeg.bytes : 0;
  f["refinement_bytes"] = double(sum(tracedBytes(sys, "refinement")));
  // Once settled, against the smooth scaling the refinement captures use.
  f["settled_psnr"] = sw == w && sh == h ? psnrBGR(settled, smooth, w, h) : 0;
  f["settled_inexact"] = sw == w && sh == h ? double(differingPixels(settled, smooth, w, h)) : -1;
  return f;
}

// One glyph of a terminal font: strokes of the ink colour with one
// anti-aliased shade, 8 x 16, different for each key.
std::vector<std::uint8_t> glyph(int key) {
  constexpr std::uint32_t kBack = 0x2E3436, kInk = 0xD3D7CF, kShade = 0x80847F;
  std::vector<std::uint8_t> px(8 * 16 * 4);
  std::uint32_t bits = static_cast<std::uint32_t>(key + 1) * 2654435761u;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 8; ++x) {
      std::uint32_t c = kBack;
      if (y >= 3 && y < 13 && x >= 1 && x < 7) {
        const bool stroke = x == 1 || y == 3 || y == 12 || ((bits >> ((x + y) % 29)) & 1) != 0;
        c = stroke ? ((x == 6 || y == 12) ? kShade : kInk) : kBack;
      }
      std::memcpy(&px[std::size_t(y * 8 + x) * 4], &c, 4);
    }
  }
  return px;
}

// Typing: 60 keys, one every 80 ms, into a terminal window.
Figures typing() {
  Figures f;
  System sys;
  sys.SetHostEnv("KAVO_FRAME_TRACE", "1");
  if (auto err = sys.Start(kScreenW, kScreenH)) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return f;
  }
  Painter painter(sys.Display());
  constexpr int kW = 640, kH = 384, kKeys = 60;
  std::vector<std::uint8_t> back(std::size_t(kW) * kH * 4);
  for (std::size_t i = 0; i < std::size_t(kW) * kH; ++i) {
    const std::uint32_t c = 0x2E3436;
    std::memcpy(&back[4 * i], &c, 4);
  }
  const Window term = painter.Show(96, 96, kW, kH, back.data(), kW * 4);
  Viewer* v = connectBalanced(sys);
  if (v == nullptr || !waitUntil([&] { return v->Stats().CrispsTotal >= 1; }, 20s)) {
    std::fprintf(stderr, "typing: no settled picture\n");
    return f;
  }
  std::this_thread::sleep_for(1s);
  const std::size_t deltas0 = tracedBytes(sys, "delta").size();
  const std::size_t refines0 = tracedBytes(sys, "refinement").size();
  for (int k = 0; k < kKeys; ++k) {
    const std::vector<std::uint8_t> g = glyph(k);
    painter.Put(term, 8 + 8 * (k % 60), 8 + 16 * (k / 60), 8, 16, g.data(), 8 * 4);
    std::this_thread::sleep_for(80ms);
  }
  std::this_thread::sleep_for(1s);  // the last refinement
  const auto deltas = tracedBytes(sys, "delta");
  const auto refines = tracedBytes(sys, "refinement");
  f["deltas"] = double(deltas.size() - deltas0);
  f["delta_bytes_per_key"] = double(sum(deltas, deltas0)) / kKeys;
  f["refinement_bytes_per_key"] = double(sum(refines, refines0)) / kKeys;
  f["bytes_per_key"] = f["delta_bytes_per_key"] + f["refinement_bytes_per_key"];
  return f;
}

// The demo desktop animating a 640 x 360 area at 60 frames/s.
Figures animating() {
  Figures f;
  System sys;
  if (auto err = sys.Start(kScreenW, kScreenH, {"--animate", "--animate-fps", "60"})) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return f;
  }
  Viewer* v = connectBalanced(sys);
  if (v == nullptr || !waitUntil([&] { return v->Stats().FramesTotal >= 10; }, 20s)) {
    std::fprintf(stderr, "animating: no frames\n");
    return f;
  }
  std::this_thread::sleep_for(1s);
  const double c0 = cpuSeconds(sys.Host().Pid());
  const auto t0 = Clock::now();
  double kbps = 0;
  constexpr int kSeconds = 8;
  for (int i = 0; i < kSeconds; ++i) {
    std::this_thread::sleep_for(1s);
    kbps += v->Stats().KBps;  // the viewer's figure over the last second
  }
  const double c1 = cpuSeconds(sys.Host().Pid());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  f["kib_per_s"] = kbps / kSeconds;
  f["host_cpu_percent"] = c0 < 0 || c1 < 0 ? -1 : 100.0 * (c1 - c0) / secs;
  return f;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// Runs a scenario `runs` times and prints the median of each figure.
std::string filter;

void report(const std::string& planner, const std::string& name, int runs, const std::function<Figures()>& once) {
  if (name.find(filter) == std::string::npos) {
    return;
  }
  std::map<std::string, std::vector<double>> all;
  for (int i = 0; i < runs; ++i) {
    for (const auto& [k, val] : once()) {
      all[k].push_back(val);
    }
  }
  std::printf("%s %s:", planner.c_str(), name.c_str());
  for (const auto& [k, vals] : all) {
    std::printf(" %s=%.4g", k.c_str(), median(vals));
  }
  std::printf(" (medians of %zu)\n", all.empty() ? std::size_t(0) : all.begin()->second.size());
  std::fflush(stdout);
}

}  // namespace
}  // namespace kavo::e2e

int main(int argc, char** argv) {
  using namespace kavo::e2e;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path corpus = argc > 2 ? argv[2] : "/work/shared/corpus";
  filter = argc > 3 ? argv[3] : "";
  if (!kavo::testsupport::HaveXvfb()) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  ::setenv("KAVO_RTC_ICE_SERVERS", "", 1);
  std::vector<std::pair<std::string, kavo::codecbench::Frame>> pictures;
  for (const char* name : {"desktop", "text", "photo"}) {
    auto f = kavo::codecbench::LoadPNG((corpus / (std::string(name) + "-1920x1080.png")).string());
    if (f.W == kScreenW && f.H == kScreenH) {
      pictures.emplace_back(name, std::move(f));
    } else {
      std::fprintf(stderr, "%s-1920x1080.png not in %s: left out\n", name, corpus.c_str());
    }
  }
  for (const char* planner : {"specified", "adaptive"}) {
    ::setenv("KAVO_PLANNER", planner, 1);  // passed on to the host
    report(planner, "first picture, demo desktop", runs, [] { return firstPicture(nullptr); });
    for (const auto& [name, frame] : pictures) {
      const Frame* shown = &frame;
      report(planner, "first picture, corpus " + name + " shown", runs, [shown] { return firstPicture(shown); });
    }
    report(planner, "typing", runs, typing);
    report(planner, "demo desktop animating", runs, animating);
  }
  return 0;
}
