// The Windows desktop application end to end, run by tests/e2e_windows/run.sh
// inside the Wine environment of scripts/test-windows.sh (DISPLAY is Wine's X
// screen): kavo.exe in desktop mode under Wine, a Linux relay on 127.0.0.1,
// a Linux host or viewer beside it on a private X server, xdotool as the user.
// Wine's screen has no window manager; a WmStateKeeper answers the window
// state that Wine waits for when it takes a window down.
//
//   KAVO_WINDOWS_BUILD_DIR=build/windows wine_desktop_test
//
// KAVO_E2E_LOGS names a folder for the screenshots (default: the current
// one); KAVO_UPDATE_SCREENSHOTS=1 also refreshes the main window's in docs/.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "desktop_driver.h"
#include "nativeui/main_view.h"
#include "nativeui/viewer_view.h"
#include "recording_canvas.h"
#include "subprocess.h"
#include "viewer/view_command.h"
#include "wm_state_keeper.h"
#include "xclient.h"
#include "xvfb.h"

namespace kavo::nativeui {
namespace {

using namespace std::chrono_literals;
using namespace driver;
using testsupport::Subprocess;
using testsupport::XvfbServer;

constexpr const char* kLinuxCode = "246810";
constexpr const char* kLinuxPin = "1357";
constexpr const char* kWineCode = "135790";
constexpr int kHostW = 1280, kHostH = 720;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

// Pixels of a screen rectangle within tol of a colour.
int countNear(const std::vector<std::uint8_t>& pic, int w, Rect r, Color c, int tol) {
  int n = 0;
  for (int y = r.Top; y < r.Bottom; ++y) {
    for (int x = r.Left; x < r.Right; ++x) {
      n += Near(RgbAt(pic, w, x, y), c, tol) ? 1 : 0;
    }
  }
  return n;
}

std::array<double, 3> meanRGB(const std::vector<std::uint8_t>& pic, int w, Rect r) {
  std::array<double, 3> sum{};
  for (int y = r.Top; y < r.Bottom; ++y) {
    for (int x = r.Left; x < r.Right; ++x) {
      const auto p = RgbAt(pic, w, x, y);
      for (int k = 0; k < 3; ++k) {
        sum[k] += p[k];
      }
    }
  }
  const double n = std::max(1, r.W() * r.H());
  return {sum[0] / n, sum[1] / n, sum[2] / n};
}

// The largest difference of block means (16 x 9 blocks) between the host's
// screen and the picture the viewer scaled into dest.
double blockDifference(const std::vector<std::uint8_t>& host, int hw, const std::vector<std::uint8_t>& shot, int sw,
                       Rect dest) {
  double worst = 0;
  constexpr int kCols = 16, kRows = 9;
  for (int by = 0; by < kRows; ++by) {
    for (int bx = 0; bx < kCols; ++bx) {
      const Rect hb{bx * kHostW / kCols, by * kHostH / kRows, (bx + 1) * kHostW / kCols, (by + 1) * kHostH / kRows};
      // The viewer block, one pixel in from each edge against scaling blur.
      const Rect vb{dest.Left + hb.Left * dest.W() / kHostW + 1, dest.Top + hb.Top * dest.H() / kHostH + 1,
                    dest.Left + hb.Right * dest.W() / kHostW - 1, dest.Top + hb.Bottom * dest.H() / kHostH - 1};
      const Rect hi{hb.Left + 2, hb.Top + 2, hb.Right - 2, hb.Bottom - 2};
      const auto a = meanRGB(host, hw, hi), b = meanRGB(shot, sw, vb);
      for (int k = 0; k < 3; ++k) {
        worst = std::max(worst, std::abs(a[k] - b[k]));
      }
    }
  }
  return worst;
}

// Screenshots go to the log folder; the main window's also to docs/ when
// asked to refresh it.
void keepScreenshot(const std::string& name, const std::vector<std::uint8_t>& pic, int w, Rect r, bool docs = false) {
  const auto png = Crop(pic, w, r);
  (void)viewer::WritePNG(envOr("KAVO_E2E_LOGS", ".") + "/" + name, r.W(), r.H(), png);
  if (docs && envOr("KAVO_UPDATE_SCREENSHOTS", "") == "1") {
    (void)viewer::WritePNG(std::string(KAVO_SOURCE_DIR) + "/docs/" + name, r.W(), r.H(), png);
  }
}

// xdotool's synchronous move waits for a motion event, which never comes
// when the pointer is already there (as after an earlier run): park it first.
bool parkPointer(const std::string& display) { return Xdo(display, {"mousemove", "0", "0"}).has_value(); }

int cx(Rect r) { return (r.Left + r.Right) / 2; }
int cy(Rect r) { return (r.Top + r.Bottom) / 2; }
Rect offset(Rect r, const WindowGeometry& g) {
  return {r.Left + g.R.Left, r.Top + g.R.Top, r.Right + g.R.Left, r.Bottom + g.R.Top};
}

std::string joined(Subprocess& p) { return fmt::format("{}", fmt::join(p.Lines(), "\n")); }

class WineDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    winBuild_ = envOr("KAVO_WINDOWS_BUILD_DIR", "");
    wineDisplay_ = envOr("DISPLAY", "");
    if (winBuild_.empty() || wineDisplay_.empty() || !std::filesystem::exists(winBuild_ + "/cmd/kavo/kavo.exe")) {
      GTEST_SKIP() << "no KAVO_WINDOWS_BUILD_DIR with kavo.exe, or no DISPLAY";
    }
    if (!testsupport::HaveXvfb() || !HaveXdotool()) {
      GTEST_SKIP() << "Xvfb or xdotool is not installed";
    }
    auto keeper = e2e::WmStateKeeper::Start(wineDisplay_);
    ASSERT_TRUE(keeper) << keeper.error().Message();
    keeper_ = std::move(*keeper);
    auto relay = Subprocess::Start({testsupport::BuildPath("cmd/kavo-relay/kavo-relay"), "--listen", "127.0.0.1:0"},
                                   Subprocess::Options{{}, true, false});
    ASSERT_TRUE(relay);
    relay_ = std::move(*relay);
    auto line = relay_->WaitForLine("listening on 127.0.0.1:", 10s);
    ASSERT_TRUE(line);
    port_ = line->substr(line->rfind(':') + 1);
    // A host configuration and recents of the test's own in Wine's profile.
    profile_ = std::filesystem::temp_directory_path() / ("kavo-wine-desktop-" + std::to_string(::getpid()));
    std::filesystem::create_directories(profile_);
  }

  void TearDown() override {
    // What kavo.exe logged, for the stage's log folder.
    if (wine_) {
      const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
      std::ofstream(envOr("KAVO_E2E_LOGS", ".") + "/wine-desktop-" + info->name() + ".log") << joined(*wine_) << "\n";
    }
    wine_.reset();
    linux_.reset();
    demo_.reset();
    relay_.reset();
    hostX_.reset();
    keeper_.reset();
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }

  std::string server() const { return "ws://127.0.0.1:" + port_ + "/ws/host"; }

  // kavo.exe in desktop mode on Wine's display.
  void startWine(std::vector<std::string> args) {
    args.insert(args.begin(),
                {envOr("KAVO_WINE", "/usr/bin/wine"), winBuild_ + "/cmd/kavo/kavo.exe", "--server", server()});
    auto p = Subprocess::Start(args, Subprocess::Options{{{"KAVO_RTC_ICE_SERVERS", ""},
                                                          {"USERPROFILE", "Z:" + profile_.string()},
                                                          {"HOME", profile_.string()}},
                                                         true,
                                                         false});
    ASSERT_TRUE(p);
    wine_ = std::move(*p);
    ASSERT_TRUE(wine_->WaitForLine("online!", 60s)) << joined(*wine_);
    ASSERT_TRUE(WaitUntil([&] { return (main_ = FindWindow(wineDisplay_, "^Kavo$")).has_value(); }, 30s))
        << joined(*wine_);
    ASSERT_TRUE(WaitUntil([&] { return keeper_->IsNormal(std::stoul(main_->Id)); }, 5s))
        << "the main window was not given its window state";
  }

  std::unique_ptr<Subprocess> startLinux(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::BuildPath("cmd/kavo/kavo"));
    auto p = Subprocess::Start(
        args, Subprocess::Options{
                  {{"DISPLAY", display}, {"HOME", profile_.string()}, {"KAVO_RTC_ICE_SERVERS", ""}}, true, false});
    return p ? std::move(*p) : nullptr;
  }

  // Closes the main window as a window manager would; the process status.
  std::optional<int> closeMain(std::chrono::milliseconds* took) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!RequestClose(wineDisplay_, main_->Id)) {
      return std::nullopt;
    }
    auto st = wine_->Wait(15s);
    *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    return st;
  }

  std::string winBuild_, wineDisplay_, port_;
  std::filesystem::path profile_;
  std::unique_ptr<XvfbServer> hostX_;
  std::unique_ptr<e2e::WmStateKeeper> keeper_;
  std::unique_ptr<Subprocess> relay_, demo_, linux_, wine_;
  std::optional<WindowGeometry> main_;
};

// The main window as the user sees it, a connection to a Linux host typed
// into it, the host's screen in the viewer window, a click that lands on the
// host, and the end of the process when the main window closes.
TEST_F(WineDesktop, ConnectWatchControlAndClose) {
  auto hx = XvfbServer::Start(kHostW, kHostH);
  ASSERT_TRUE(hx) << hx.error().Message();
  hostX_ = std::move(*hx);
  auto demo = Subprocess::Start({testsupport::BuildPath("cmd/kavo-demo-desktop/kavo-demo-desktop")},
                                Subprocess::Options{{{"DISPLAY", hostX_->Display()}}, false, false});
  ASSERT_TRUE(demo);
  demo_ = std::move(*demo);
  ASSERT_TRUE(demo_->WaitForLine("ready", 15s));
  linux_ =
      startLinux(hostX_->Display(), {"--headless", "--server", server(), "--code", kLinuxCode, "--pin", kLinuxPin});
  ASSERT_TRUE(linux_);
  ASSERT_TRUE(linux_->WaitForLine("online!", 20s)) << joined(*linux_);
  startWine({"--code", kWineCode});
  if (HasFatalFailure()) {
    return;
  }

  // The main window: ID and PIN where the layout puts them, in its colours.
  const std::string wd = wineDisplay_;
  const int W = main_->R.W(), H = main_->R.H();
  MainState st;
  st.Snap.Code = kWineCode;
  testing::RecordingCanvas rc;
  (void)PaintMain(rc, st, W, H, 96);
  const auto* idText = rc.Find("135 790");
  ASSERT_NE(idText, nullptr);
  const MainLayout l = ComputeMainLayout(W, H, 96, false);
  e2e::XClient wineGrab(wd);
  ASSERT_TRUE(wineGrab.ok());
  int sw = 0, sh = 0;
  std::vector<std::uint8_t> shot;
  const Rect idOnScreen = offset(idText->R, *main_);
  const Rect pinFrame = offset(l.HostPinBox, *main_);
  ASSERT_TRUE(WaitUntil(
      [&] {
        shot = wineGrab.Grab(sw, sh);
        // Online (the green dot of the header), the ID in large white digits
        // on the side panel, the PIN box framed and filled in the input
        // colours with its cue banner inside.
        const Rect status{main_->R.Left, main_->R.Top, main_->R.Left + 120, main_->R.Top + l.Header};
        return countNear(shot, sw, status, clr::kAccent, 40) > 4 &&
               countNear(shot, sw, idOnScreen, clr::kText, 40) > 200 &&
               Near(RgbAt(shot, sw, main_->R.Left + 4, main_->R.Top + l.Header + 4), clr::kPanel, 6) &&
               Near(RgbAt(shot, sw, pinFrame.Left + 2, cy(pinFrame)), clr::kInputBg, 6) &&
               countNear(shot, sw, pinFrame, clr::kBorder, 6) > pinFrame.W() &&
               countNear(shot, sw, {pinFrame.Left + 8, pinFrame.Top + 4, pinFrame.Right - 8, pinFrame.Bottom - 4},
                         clr::kInputBg, 24) < (pinFrame.W() - 16) * (pinFrame.H() - 8);
      },
      20s))
      << "main window not drawn as laid out";
  keepScreenshot("desktop-main-windows.png", shot, sw, main_->R, true);

  // Type the host's ID and PIN and press Connect.
  ASSERT_TRUE(parkPointer(wd));
  ASSERT_TRUE(ConnectFromMainWindow(wd, *main_, "246 810", kLinuxPin));
  std::optional<WindowGeometry> vw;
  ASSERT_TRUE(WaitUntil([&] { return (vw = FindWindow(wd, "246 810")).has_value(); }, 20s))
      << "no viewer window; kavo.exe said:\n"
      << joined(*wine_);
  ASSERT_TRUE(WaitUntil([&] { return WindowName(wd, vw->Id).find(" · 246 810 - Kavo") != std::string::npos; }, 20s))
      << WindowName(wd, vw->Id);
  vw = FindWindow(wd, "246 810");

  // The host's screen in the video area, scaled to fit.
  const Rect area{vw->R.Left, vw->R.Top + ControlBarHeight(96), vw->R.Right, vw->R.Bottom};
  const Rect local = ComputeVideoDestRect(0, 0, area.W(), area.H(), kHostW, kHostH);
  const Rect dest{area.Left + local.Left, area.Top + local.Top, area.Left + local.Right, area.Top + local.Bottom};
  e2e::XClient hostGrab(hostX_->Display());
  ASSERT_TRUE(hostGrab.ok());
  int hw = 0, hh = 0;
  std::vector<std::uint8_t> host;
  double diff = 255;
  EXPECT_TRUE(WaitUntil(
      [&] {
        host = hostGrab.Grab(hw, hh);
        shot = wineGrab.Grab(sw, sh);
        diff = blockDifference(host, hw, shot, sw, dest);
        return diff <= 12;
      },
      20s))
      << "the video area differs from the host's screen by " << diff << " in a block mean";
  keepScreenshot("desktop-viewer-windows.png", shot, sw, vw->R);

  // A click on the demo desktop's target lands there.
  auto target = demo_->WaitForLine("target ", 1s);
  ASSERT_TRUE(target);
  int tx = 0, ty = 0, tw = 0, th = 0;
  ASSERT_EQ(std::sscanf(target->c_str(), "target %d %d %d %d", &tx, &ty, &tw, &th), 4);
  const int hxC = tx + tw / 2, hyC = ty + th / 2;
  ASSERT_TRUE(parkPointer(wd));
  ASSERT_TRUE(Click(wd, dest.Left + hxC * dest.W() / kHostW, dest.Top + hyC * dest.H() / kHostH));
  auto clicked = demo_->WaitForLine("click ", 10s);
  ASSERT_TRUE(clicked) << "the click did not reach the host";
  int gx = 0, gy = 0, gb = 0;
  ASSERT_EQ(std::sscanf(clicked->c_str(), "click %d %d %d", &gx, &gy, &gb), 3);
  EXPECT_NEAR(gx, hxC, 3);
  EXPECT_NEAR(gy, hyC, 3);
  EXPECT_EQ(gb, 1);
  // A key typed while the viewer window has the focus (through the keyboard
  // hook while it captures).
  ASSERT_TRUE(Xdo(wd, {"type", "--delay", "40", "k"}));
  EXPECT_TRUE(demo_->WaitForLine("key k", 10s)) << "the key did not reach the host";

  // F11 (taken by the hook, never sent) covers the screen and gives the
  // window back.
  int rw = 0, rh = 0;
  (void)wineGrab.Grab(rw, rh);
  const Rect before = vw->R;
  ASSERT_TRUE(Xdo(wd, {"key", "F11"}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return (vw = FindWindow(wd, "246 810")) && vw->R == Rect{0, 0, rw, rh};
      },
      10s))
      << "not full screen: " << vw->R.Left << "," << vw->R.Top << " " << vw->R.W() << "x" << vw->R.H();
  ASSERT_TRUE(Xdo(wd, {"key", "F11"}));
  EXPECT_TRUE(WaitUntil([&] { return (vw = FindWindow(wd, "246 810")) && vw->R == before; }, 10s));
  EXPECT_FALSE(demo_->WaitForLine("key F11", 500ms)) << "F11 reached the host";

  // Closing the main window ends everything with status 0.
  std::chrono::milliseconds took{};
  auto status = closeMain(&took);
  ASSERT_TRUE(status) << "kavo.exe still running";
  EXPECT_EQ(*status, 0) << joined(*wine_);
  std::printf("[wine-desktop] the process ended %lld ms after the close request\n",
              static_cast<long long>(took.count()));
  // At most the agent's 1.5 s, and a margin for a loaded machine: about
  // 0.2 s on a quiet one, 1.2 s seen beside a parallel build.
  EXPECT_LE(took, 1500ms + 1500ms);
}

// A Linux viewer without the PIN asks the Wine host: the request card in its
// main window admits it in control mode with a click.
TEST_F(WineDesktop, RequestCardAdmitsViewer) {
  startWine({"--code", kWineCode, "--pin", "2468"});
  if (HasFatalFailure()) {
    return;
  }
  const std::string wd = wineDisplay_;
  linux_ = startLinux("", {"view", kWineCode, "--server", "ws://127.0.0.1:" + port_, "--seconds", "40"});
  ASSERT_TRUE(linux_);

  const Rect allow = MainHitRect(*main_, "allow_control", true, 0, 1);
  ASSERT_FALSE(allow.Empty());
  e2e::XClient wineGrab(wd);
  ASSERT_TRUE(wineGrab.ok());
  int sw = 0, sh = 0;
  std::vector<std::uint8_t> shot;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shot = wineGrab.Grab(sw, sh);
        return Near(RgbAt(shot, sw, allow.Left + 6, cy(allow)), clr::kPrimary, 8);
      },
      20s))
      << "no request card; kavo.exe said:\n"
      << joined(*wine_);
  keepScreenshot("desktop-request-windows.png", shot, sw, main_->R);
  EXPECT_FALSE(linux_->WaitForLine("state Connected", 100ms)) << "admitted before the click";

  ASSERT_TRUE(parkPointer(wd));
  ASSERT_TRUE(Click(wd, cx(allow), cy(allow)));
  EXPECT_TRUE(linux_->WaitForLine("state Connected", 20s)) << joined(*linux_);
  EXPECT_TRUE(wine_->WaitForLine("in control mode", 5s)) << joined(*wine_);
  EXPECT_TRUE(ShowsViewerInControl(
      *main_, [&](int& w) { return wineGrab.Grab(w, sh); }, 10s))
      << "the viewer was not admitted with control";

  // Ctrl+C closes the main window, ends the session and the process (0).
  EXPECT_EQ(wine_->Stop(SIGINT, 15s), 0) << joined(*wine_);
  EXPECT_FALSE(FindWindow(wd, "^Kavo$").has_value());
  EXPECT_TRUE(linux_->WaitForLine("state Ended", 10s)) << joined(*linux_);
}

}  // namespace
}  // namespace kavo::nativeui
