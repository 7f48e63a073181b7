// The desktop application end to end: two private X servers, a relay on
// 127.0.0.1, kavo in desktop mode on both, xdotool as the user.
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "desktop_driver.h"
#include "nativeui/main_view.h"
#include "nativeui/viewer_view.h"
#include "recording_canvas.h"
#include "subprocess.h"
#include "viewer/view_command.h"
#include "xclient.h"
#include "xvfb.h"

namespace kavo::nativeui {

using namespace driver;

namespace {

using namespace std::chrono_literals;
using testsupport::Subprocess;
using testsupport::XvfbServer;

// ID and PIN given to the host kavo on its command line and typed back in on the viewer side.
// Tests type the ID with and without the space; window titles show it as "246 810", so a change
// here must also reach those literal strings and title patterns.
constexpr const char* kHostCode = "246810";
constexpr const char* kHostPin = "1357";
// Size of the host's X screen. The viewer's screen is larger, 1600x900, so that the picture can be
// shown pixel for pixel below the control bar; the first test asserts this before it compares
// anything.
constexpr int kHostW = 1280, kHostH = 720;

// Mismatched pixels and PSNR of a host-screen region against the same region
// of the picture inside dest on the viewer's screen (1:1).
struct Compare {
  // Counts pixels, not channels: a pixel that differs in all three channels adds one.
  int mismatched = 0;
  // In dB; 99 stands in for the infinite value of identical regions.
  double psnr = 99;
};
// The region is in host-screen pixels; only dest's top left corner is used, to shift it onto the
// viewer's screenshot. With dest starting at (10, 50), host pixel (40, 64) is compared with (50,
// 114). The alpha byte is left out. The shifted region must lie inside both pictures.
Compare compare(const std::vector<std::uint8_t>& host, int hw, const std::vector<std::uint8_t>& shot, int sw, Rect dest,
                Rect region) {
  Compare c;
  double se = 0;
  std::size_t n = 0;
  for (int y = region.Top; y < region.Bottom; ++y) {
    for (int x = region.Left; x < region.Right; ++x) {
      const std::uint8_t* a = &host[(static_cast<std::size_t>(y) * hw + x) * 4];
      const std::uint8_t* b = &shot[(static_cast<std::size_t>(y + dest.Top) * sw + x + dest.Left) * 4];
      bool same = true;
      for (int k = 0; k < 3; ++k) {
        const double d = static_cast<double>(a[k]) - b[k];
        se += d * d;
        same = same && a[k] == b[k];
      }
      // Three samples per pixel, so the mean below is per channel.
      n += 3;
      c.mismatched += same ? 0 : 1;
    }
  }
  // The test for zero avoids dividing by a zero error and also covers an empty region, where n is
  // 0. If each sample were off by 8, the mean square would be 64 and the result 10 * log10(65025 /
  // 64), about 30.1 dB.
  c.psnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
  return c;
}

// Screenshots go to the build folder, and to docs/ when asked to refresh them.
void keepScreenshot(const std::string& name, const std::vector<std::uint8_t>& pic, int w, Rect r) {
  const auto png = Crop(pic, w, r);
  (void)viewer::WritePNG(testsupport::BuildPath("tests/nativeui/" + name), r.W(), r.H(), png);
  if (const char* e = std::getenv("KAVO_UPDATE_SCREENSHOTS"); e != nullptr && std::string(e) == "1") {
    (void)viewer::WritePNG(std::string(KAVO_SOURCE_DIR) + "/docs/" + name, r.W(), r.H(), png);
  }
}

// Right and Bottom are exclusive and the halves are rounded by integer division, so for a
// non-empty box at positive coordinates the centre is a pixel inside it.
int cx(Rect r) { return (r.Left + r.Right) / 2; }
int cy(Rect r) { return (r.Top + r.Bottom) / 2; }

// GoogleTest makes a new fixture object for each test, so each one gets its own X servers, demo
// desktop, relay and pair of kavo processes, and no session state carries over from one test to
// the next.
class DesktopEndToEnd : public ::testing::Test {
 protected:
  // Starts things in order of dependence: screens, demo desktop, relay, then the two kavo
  // processes, which need the relay's address. A skip or a failed ASSERT here returns early and
  // the test body is not run, but TearDown still is, so it has to cope with members that were not
  // set.
  void SetUp() override {
    if (!testsupport::HaveXvfb() || !HaveXdotool()) {
      GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    auto hx = XvfbServer::Start(kHostW, kHostH);
    ASSERT_TRUE(hx) << hx.error().Message();
    hostX_ = std::move(*hx);
    auto vx = XvfbServer::Start(1600, 900);
    ASSERT_TRUE(vx) << vx.error().Message();
    viewX_ = std::move(*vx);
    // The process ID keeps test processes that run at the same time apart. Host and viewer get
    // separate home folders, so that files one instance keeps under HOME are not picked up by the
    // other.
    home_ = std::filesystem::temp_directory_path() / ("kavo-desktop-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_ / "host");
    std::filesystem::create_directories(home_ / "viewer");

    // The demo desktop has to be up before the host starts: its windows are the content the
    // viewer's picture is checked against, and its output lines tell where clicks and text
    // arrived.
    auto demo = Subprocess::Start({testsupport::BuildPath("cmd/kavo-demo-desktop/kavo-demo-desktop")},
                                  Subprocess::Options{{{"DISPLAY", hostX_->Display()}}, false, false});
    ASSERT_TRUE(demo);
    demo_ = std::move(*demo);
    ASSERT_TRUE(demo_->WaitForLine("ready", 15s));

    // Port 0 lets the system pick a free port, so parallel runs don't collide. The real port is
    // known only from the line the relay prints.
    auto relay = Subprocess::Start({testsupport::BuildPath("cmd/kavo-relay/kavo-relay"), "--listen", "127.0.0.1:0"},
                                   Subprocess::Options{{}, true, false});
    ASSERT_TRUE(relay);
    relay_ = std::move(*relay);
    auto line = relay_->WaitForLine("listening on 127.0.0.1:", 10s);
    ASSERT_TRUE(line);
    const std::string server = "ws://127.0.0.1:" + line->substr(line->rfind(':') + 1) + "/ws/host";

    host_ = startKavo(hostX_->Display(), home_ / "host", {"--server", server, "--code", kHostCode, "--pin", kHostPin});
    viewer_ = startKavo(viewX_->Display(), home_ / "viewer", {"--server", server, "--code", "135790"});
    // startKavo reports a failed start as null, so this check must come before the pointers are
    // used.
    ASSERT_TRUE(host_ && viewer_);
    // Both sides must have reported in before a test types an ID; connecting earlier would race
    // with the host's registration.
    ASSERT_TRUE(host_->WaitForLine("online!", 20s));
    ASSERT_TRUE(viewer_->WaitForLine("online!", 20s));
  }

  // Stops things in the reverse order of their start, so that no program loses its X server or
  // relay while it is still meant to run. reset() on a null pointer does nothing, which covers a
  // SetUp that ended early. The home folder goes last, when the processes that write to it are
  // gone; errors land in ec instead of throwing.
  void TearDown() override {
    viewer_.reset();
    host_.reset();
    relay_.reset();
    demo_.reset();
    viewX_.reset();
    hostX_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // Puts the program path in front of args and starts kavo on the given display with its own HOME.
  // The suppression files are used only when the build has the matching sanitizer. A failed start
  // gives null rather than an assertion, because ASSERT macros work only in functions that return
  // void.
  std::unique_ptr<Subprocess> startKavo(const std::string& display, const std::filesystem::path& home,
                                        std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::BuildPath("cmd/kavo/kavo"));
    auto p = Subprocess::Start(
        args, Subprocess::Options{{{"DISPLAY", display},
                                   {"HOME", home.string()},
                                   {"KAVO_RTC_ICE_SERVERS", ""},
                                   {"TSAN_OPTIONS", "suppressions=" KAVO_SOURCE_DIR "/tests/nativeui/tsan.supp"},
                                   {"LSAN_OPTIONS", "suppressions=" KAVO_SOURCE_DIR "/tests/nativeui/lsan.supp"}},
                                  true,
                                  false});
    return p ? std::move(*p) : nullptr;
  }

  // Members are destroyed in reverse order of declaration, so keep the X servers above the
  // processes that draw on them.
  std::unique_ptr<XvfbServer> hostX_, viewX_;
  std::filesystem::path home_;
  std::unique_ptr<Subprocess> demo_, relay_, host_, viewer_;
};

TEST_F(DesktopEndToEnd, ConnectWatchControlEndAndClose) {
  const std::string hd = hostX_->Display(), vd = viewX_->Display();
  std::optional<WindowGeometry> hostMain, viewMain;
  ASSERT_TRUE(WaitUntil([&] { return (hostMain = FindWindow(hd, "^Kavo$")).has_value(); }, 15s));
  ASSERT_TRUE(WaitUntil([&] { return (viewMain = FindWindow(vd, "^Kavo$")).has_value(); }, 15s));
  // The host's main window moves off the demo desktop's click target.
  ASSERT_TRUE(Xdo(hd, {"windowmove", "--sync", hostMain->Id, "720", "0"}));
  hostMain = FindWindow(hd, "^Kavo$");
  ASSERT_EQ(hostMain->R.Left, 720);

  // Type the host's ID and PIN into the connect box and press Connect.
  const MainLayout l = ComputeMainLayout(viewMain->R.W(), viewMain->R.H(), 96, false);
  ASSERT_TRUE(ConnectFromMainWindow(vd, *viewMain, "246 810", kHostPin));

  // The viewer window opens a tab for the host and shows its screen.
  std::optional<WindowGeometry> vw;
  ASSERT_TRUE(WaitUntil([&] { return (vw = FindWindow(vd, "246 810")).has_value(); }, 15s))
      << "no viewer window; kavo said:\n"
      << fmt::format("{}", fmt::join(viewer_->Lines(), "\n"));
  ASSERT_TRUE(WaitUntil([&] { return WindowName(vd, vw->Id).find(" · 246 810 - Kavo") != std::string::npos; }, 15s))
      << WindowName(vd, vw->Id);
  vw = FindWindow(vd, "246 810");
  const Rect area{vw->R.Left, vw->R.Top + ControlBarHeight(96), vw->R.Right, vw->R.Bottom};
  const Rect local = ComputeVideoDestRect(0, 0, area.W(), area.H(), kHostW, kHostH);
  const Rect dest{area.Left + local.Left, area.Top + local.Top, area.Left + local.Right, area.Top + local.Bottom};
  ASSERT_EQ(dest.W(), kHostW) << "the test expects the picture unscaled";

  e2e::XClient hostGrab(hd), viewGrab(vd);
  ASSERT_TRUE(hostGrab.ok() && viewGrab.ok());
  int hw = 0, hh = 0, sw = 0, sh = 0;
  std::vector<std::uint8_t> host, shot;
  Compare wall, term, photo;
  const bool matched = WaitUntil(
      [&] {
        host = hostGrab.Grab(hw, hh);
        shot = viewGrab.Grab(sw, sh);
        wall = compare(host, hw, shot, sw, dest, {0, 660, 1280, 720});
        term = compare(host, hw, shot, sw, dest, {40, 64, 448, 400});
        photo = compare(host, hw, shot, sw, dest, {480, 60, 700, 240});
        return wall.mismatched == 0 && term.mismatched == 0 && photo.psnr >= 30;
      },
      20s);
  EXPECT_TRUE(matched) << "wallpaper " << wall.mismatched << " terminal " << term.mismatched << " photo PSNR "
                       << photo.psnr;
  keepScreenshot("desktop-viewer.png", shot, sw, vw->R);

  // The viewer-side main window, raised for a moment, shows the connection in
  // its banner (green).
  ASSERT_TRUE(Xdo(vd, {"windowraise", viewMain->Id}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        shot = viewGrab.Grab(sw, sh);
        const int bx = viewMain->R.Left + l.RemoteIDBox.Left,
                  by = viewMain->R.Top + l.RemoteIDBox.Bottom + 14 + 28 + 10;
        for (int x = bx; x < bx + 200; ++x) {
          for (int y = by; y < by + 18; ++y) {
            if (Near(RgbAt(shot, sw, x, y), clr::kAccent, 40)) {
              return true;
            }
          }
        }
        return false;
      },
      5s))
      << "no green banner in the main window";
  keepScreenshot("desktop-main.png", shot, sw, viewMain->R);
  ASSERT_TRUE(Xdo(vd, {"windowraise", vw->Id}));
  ASSERT_TRUE(Xdo(vd, {"windowfocus", "--sync", vw->Id}));

  // A click and typed text in the viewer window land in the demo desktop.
  auto target = demo_->WaitForLine("target ", 1s);
  ASSERT_TRUE(target);
  int tx = 0, ty = 0, tw = 0, th = 0;
  ASSERT_EQ(std::sscanf(target->c_str(), "target %d %d %d %d", &tx, &ty, &tw, &th), 4);
  const int hx = tx + tw / 2, hy = ty + th / 2;
  ASSERT_TRUE(Click(vd, dest.Left + hx, dest.Top + hy));
  auto clicked = demo_->WaitForLine("click ", 10s);
  ASSERT_TRUE(clicked) << "the click did not reach the host";
  int gx = 0, gy = 0, gb = 0;
  ASSERT_EQ(std::sscanf(clicked->c_str(), "click %d %d %d", &gx, &gy, &gb), 3);
  EXPECT_NEAR(gx, hx, 2);
  EXPECT_NEAR(gy, hy, 2);
  ASSERT_TRUE(Xdo(vd, {"type", "--delay", "30", "hello"}));
  EXPECT_TRUE(demo_->WaitForLine("hello", 10s)) << "typed text did not reach the host";

  // "File" asks for a path (the kit's path box when no chooser is installed)
  // and the file arrives in the host's drops folder.
  if (access("/usr/bin/zenity", X_OK) != 0) {
    const auto sent = home_ / "hello-from-viewer.txt";
    { std::ofstream(sent) << "sent through the viewer window\n"; }
    ViewerState live;
    live.Tabs.push_back({"246 810", {}});
    live.Tabs[0].Stats.State = viewer::State::kConnected;
    live.Tabs[0].Stats.Mode = "control";
    Rect file;
    for (const auto& b : LayoutControlBar(live, vw->R.W(), 0, 96)) {
      file = b.Id == "send_file" ? b.R : file;
    }
    ASSERT_TRUE(Click(vd, vw->R.Left + cx(file), vw->R.Top + cy(file)));
    std::optional<WindowGeometry> box;
    ASSERT_TRUE(WaitUntil([&] { return (box = FindWindow(vd, "^Send File to Remote Desktop")).has_value(); }, 10s));
    ASSERT_TRUE(Xdo(vd, {"type", "--delay", "10", sent.string()}));
    std::this_thread::sleep_for(200ms);
    shot = viewGrab.Grab(sw, sh);
    (void)viewer::WritePNG(testsupport::BuildPath("tests/nativeui/desktop-pathbox.png"), box->R.W(), box->R.H(),
                           Crop(shot, sw, box->R));
    ASSERT_TRUE(Xdo(vd, {"key", "Return"}));
    const auto dropped = home_ / "host" / "Desktop" / "Kavo-Drops" / sent.filename();
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(dropped); }, 10s))
        << dropped << "\n"
        << fmt::format("{}", fmt::join(host_->Lines(), "\n")) << "\n"
        << fmt::format("{}", fmt::join(viewer_->Lines(), "\n"));
    EXPECT_FALSE(FindWindow(vd, "^Send File to Remote Desktop").has_value());
  }

  // The host's main window lists the viewer with its End Session button.
  const Rect end = MainHitRect(*hostMain, "kill_session", true, 1);
  ASSERT_FALSE(end.Empty());
  EXPECT_TRUE(WaitUntil(
      [&] {
        host = hostGrab.Grab(hw, hh);
        return Near(RgbAt(host, hw, end.Left + 8, cy(end)), clr::kDanger);  // beside the label
      },
      10s))
      << "no End Session button on the host";
  keepScreenshot("desktop-host.png", host, hw, {hostMain->R.Left, 0, hw, std::min(hostMain->R.Bottom, hh)});

  // "End session" on the host: the viewer's tab shows the ended card.
  ASSERT_TRUE(Click(hd, cx(end), cy(end)));
  EXPECT_TRUE(WaitUntil([&] { return WindowName(vd, vw->Id).starts_with("Session Ended · "); }, 10s))
      << WindowName(vd, vw->Id);
  ViewerState ended;
  ended.Tabs.push_back({"246 810", {}});
  ended.Tabs[0].Stats.State = viewer::State::kEnded;
  const Rect va = VideoArea(ended, vw->R.W(), vw->R.H(), 96);
  const int cardW = std::min(Scale{96}(400), va.W() - Scale{96}(32));
  const int cardLeft = vw->R.Left + (va.W() - cardW) / 2;
  const int cardMid = vw->R.Top + va.Top + va.H() / 2;
  EXPECT_TRUE(WaitUntil(
      [&] {
        shot = viewGrab.Grab(sw, sh);
        return Near(RgbAt(shot, sw, cardLeft, cardMid), clr::kWarn, 40);
      },
      5s))
      << "no ended card outline";
  keepScreenshot("desktop-ended.png", shot, sw, vw->R);

  // Closing the main windows ends both processes with status 0.
  ASSERT_TRUE(RequestClose(vd, viewMain->Id));
  auto vs = viewer_->Wait(5s);
  ASSERT_TRUE(vs) << "viewer-side kavo still running";
  EXPECT_EQ(*vs, 0) << fmt::format("{}", fmt::join(viewer_->Lines(), "\n"));
  ASSERT_TRUE(RequestClose(hd, hostMain->Id));
  auto hs = host_->Wait(5s);
  ASSERT_TRUE(hs) << "host kavo still running";
  EXPECT_EQ(*hs, 0) << fmt::format("{}", fmt::join(host_->Lines(), "\n"));
}

// Full screen, then Ctrl+C in desktop mode: the main window closes and the
// process ends with status 0, with a viewer connected.
TEST_F(DesktopEndToEnd, InterruptClosesEverything) {
  const std::string hd = hostX_->Display(), vd = viewX_->Display();
  std::optional<WindowGeometry> viewMain, vw;
  ASSERT_TRUE(WaitUntil([&] { return FindWindow(hd, "^Kavo$").has_value(); }, 15s));
  ASSERT_TRUE(WaitUntil([&] { return (viewMain = FindWindow(vd, "^Kavo$")).has_value(); }, 15s));
  ASSERT_TRUE(ConnectFromMainWindow(vd, *viewMain, "246810", kHostPin));
  ASSERT_TRUE(WaitUntil([&] { return (vw = FindWindow(vd, "246 810")).has_value(); }, 15s));
  ASSERT_TRUE(WaitUntil([&] { return WindowName(vd, vw->Id).find(" · 246 810 - Kavo") != std::string::npos; }, 15s));
  // F11 takes the viewer window to full screen and back.
  const Rect before = vw->R;
  ASSERT_TRUE(Xdo(vd, {"windowfocus", "--sync", vw->Id}));
  ASSERT_TRUE(Xdo(vd, {"key", "F11"}));
  EXPECT_TRUE(WaitUntil([&] { return (vw = FindWindow(vd, "246 810")) && vw->R == Rect{0, 0, 1600, 900}; }, 10s));
  ASSERT_TRUE(Xdo(vd, {"key", "F11"}));
  EXPECT_TRUE(WaitUntil([&] { return (vw = FindWindow(vd, "246 810")) && vw->R == before; }, 10s));

  EXPECT_EQ(host_->Stop(SIGINT, 10s), 0) << fmt::format("{}", fmt::join(host_->Lines(), "\n"));
  EXPECT_FALSE(FindWindow(hd, "^Kavo$").has_value());
  // The viewer side sees the session end.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string t = WindowName(vd, vw->Id);
        return t.starts_with("Session Ended · ") || t.starts_with("Disconnected · ");
      },
      15s))
      << WindowName(vd, vw->Id);
  EXPECT_EQ(viewer_->Stop(SIGINT, 10s), 0);
}

// Without the PIN the host's main window asks: its request card admits the
// viewer with a click, and no console or native consent dialog appears.
TEST_F(DesktopEndToEnd, RequestCardAdmitsViewer) {
  const std::string hd = hostX_->Display(), vd = viewX_->Display();
  std::optional<WindowGeometry> hostMain, viewMain, vw;
  ASSERT_TRUE(WaitUntil([&] { return (hostMain = FindWindow(hd, "^Kavo$")).has_value(); }, 15s));
  ASSERT_TRUE(WaitUntil([&] { return (viewMain = FindWindow(vd, "^Kavo$")).has_value(); }, 15s));
  ASSERT_TRUE(ConnectFromMainWindow(vd, *viewMain, "246810", ""));
  ASSERT_TRUE(WaitUntil([&] { return (vw = FindWindow(vd, "246 810")).has_value(); }, 15s));

  const Rect allow = MainHitRect(*hostMain, "allow_control", true, 0, 1);
  ASSERT_FALSE(allow.Empty());
  e2e::XClient hostGrab(hd);
  int hw = 0, hh = 0;
  std::vector<std::uint8_t> host;
  ASSERT_TRUE(WaitUntil(
      [&] {
        host = hostGrab.Grab(hw, hh);
        return Near(RgbAt(host, hw, allow.Left + 6, cy(allow)), clr::kPrimary, 8);
      },
      15s))
      << "no request card on the host";
  EXPECT_FALSE(FindWindow(hd, "Incoming Connection").has_value());
  keepScreenshot("desktop-request.png", host, hw, hostMain->R);
  EXPECT_TRUE(WindowName(vd, vw->Id).find(" · ") == std::string::npos) << "admitted before the click";

  ASSERT_TRUE(Click(hd, cx(allow), cy(allow)));
  EXPECT_TRUE(WaitUntil([&] { return WindowName(vd, vw->Id).find(" · 246 810 - Kavo") != std::string::npos; }, 15s))
      << WindowName(vd, vw->Id);
  EXPECT_TRUE(ShowsViewerInControl(
      *hostMain, [&](int& w) { return hostGrab.Grab(w, hh); }, 10s))
      << "the viewer was not admitted with control";
}

}  // namespace
}  // namespace kavo::nativeui
