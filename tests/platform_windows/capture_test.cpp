#include <gtest/gtest.h>

#include "platform/windows/win_capture.h"
#include "platform/windows/win_monitors.h"
#include "test_window.h"

namespace kavo::platform::win {
namespace {

using testing::TestWindow;
using namespace std::chrono_literals;

struct Px {
  int B, G, R;
};
Px at(const BGRAFrame& f, std::int64_t x, std::int64_t y) {
  const std::uint8_t* p = f.Pix.data() + y * f.Stride + 4 * x;
  return {p[0], p[1], p[2]};
}
bool isColour(Px p, int r, int g, int b) {
  return std::abs(p.R - r) <= 8 && std::abs(p.G - g) <= 8 && std::abs(p.B - b) <= 8;
}

TEST(Monitors, TheXScreenIsOnePrimaryDisplay) {
  const auto mons = EnumerateMonitors();
  ASSERT_EQ(mons.size(), 1u);
  EXPECT_EQ(mons[0], (MonitorInfo{0, "Display 1", 0, 0, 1280, 800, true}));
  EXPECT_EQ(VirtualDesktopBounds(), (DesktopBounds{0, 0, 1280, 800}));
}

// A window painted through the X server shows up in GDI frames, at native
// size and scaled, in both stretching modes.
TEST(WindowsCapturer, SeesAWindowOnTheXDisplay) {
  TestWindow win(200, 100, 400, 300, RGB(250, 20, 30));
  ASSERT_NE(win.Handle(), nullptr);
  WindowsCapturer cap;
  // The window appears once X has drawn it: poll the capture (bounded).
  bool seen = win.PumpUntil(
      [&](const auto&) {
        auto f = cap.CaptureBGRA(0, false);
        return f.ok() && isColour(at(*f, 400, 250), 250, 20, 30);
      },
      5s);
  ASSERT_TRUE(seen) << "the window never appeared in a frame";
  auto f = cap.CaptureBGRA(0, false);
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->Width, 1280);
  EXPECT_EQ(f->Height, 800);
  EXPECT_EQ(f->Stride, 4 * 1280);
  EXPECT_TRUE(isColour(at(*f, 210, 110), 250, 20, 30));
  EXPECT_TRUE(isColour(at(*f, 590, 390), 250, 20, 30));
  EXPECT_FALSE(isColour(at(*f, 150, 50), 250, 20, 30));
  EXPECT_FALSE(isColour(at(*f, 700, 500), 250, 20, 30));

  for (bool smooth : {false, true}) {
    auto s = cap.CaptureBGRA(640, smooth);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->Width, 640);
    EXPECT_EQ(s->Height, 400);
    EXPECT_TRUE(isColour(at(*s, 200, 125), 250, 20, 30)) << "smooth=" << smooth;
    EXPECT_FALSE(isColour(at(*s, 50, 20), 250, 20, 30)) << "smooth=" << smooth;
  }
}

// The pointer is drawn into the frame at its position, at native size and
// scaled; away from it the window's colour is untouched.
TEST(WindowsCapturer, DrawsTheCursor) {
  TestWindow win(0, 0, 1280, 800, RGB(10, 200, 10));
  WindowsCapturer cap;
  const auto differs = [](const BGRAFrame& f, std::int64_t x0, std::int64_t y0, std::int64_t n) {
    int count = 0;
    for (std::int64_t y = y0; y < y0 + n; ++y) {
      for (std::int64_t x = x0; x < x0 + n; ++x) count += !isColour(at(f, x, y), 10, 200, 10);
    }
    return count;
  };
  ASSERT_TRUE(SetCursorPos(300, 300));
  ASSERT_TRUE(win.PumpUntil(
      [&](const auto&) {
        auto f = cap.CaptureBGRA(0, false);
        return f.ok() && isColour(at(*f, 900, 600), 10, 200, 10) && differs(*f, 300, 300, 24) > 20;
      },
      5s))
      << "no cursor drawn at 300,300";
  auto f = cap.CaptureBGRA(0, false);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(differs(*f, 600, 500, 32), 0);
  auto s = cap.CaptureBGRA(640, false);
  ASSERT_TRUE(s.ok());
  EXPECT_GT(differs(*s, 150, 150, 12), 10);  // at least 12 x 12 output pixels
  EXPECT_EQ(differs(*s, 400, 300, 16), 0);
}

TEST(WindowsCapturer, FramesAlternateBetweenTwoBuffers) {
  WindowsCapturer cap;
  auto a = cap.CaptureBGRA(0, false);
  ASSERT_TRUE(a.ok());
  const auto* first = a->Pix.data();
  auto b = cap.CaptureBGRA(0, false);
  ASSERT_TRUE(b.ok());
  EXPECT_NE(b->Pix.data(), first);  // the previous frame stays valid
  auto c = cap.CaptureBGRA(0, false);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Pix.data(), first);
  EXPECT_FALSE(cap.SetMonitor(1).has_value());
  EXPECT_EQ(cap.SetMonitor(0)->Name, "Display 1");
}

// Wine has no desktop duplication: every frame comes from GDI, the latch holds
// until a monitor is selected again, and then duplication is tried once more.
TEST(DXGICapturer, FallsBackToGDIAndLatchesUntilSetMonitor) {
  TestWindow win(100, 100, 200, 200, RGB(20, 200, 40));
  DXGICapturer cap;
  ASSERT_TRUE(win.PumpUntil(
      [&](const auto&) {
        auto f = cap.CaptureBGRA(0, false);
        return f.ok() && isColour(at(*f, 200, 200), 20, 200, 40);
      },
      5s));
  auto s = cap.GetStats();
  EXPECT_EQ(s.DXGIFrames, 0);
  EXPECT_GE(s.GDIFrames, 1);
  EXPECT_EQ(s.SetupTries, 1) << s.LastSetupError;
  EXPECT_TRUE(s.Unsupported) << s.LastSetupError;
  EXPECT_NE(s.LastSetupError.find("DuplicateOutput failed: 0x80004001"), std::string::npos) << s.LastSetupError;

  ASSERT_TRUE(cap.CaptureBGRA(640, true).ok());
  EXPECT_EQ(cap.GetStats().SetupTries, 1);  // latched: no new attempt
  EXPECT_EQ(cap.Size(), (Size2{1280, 800}));

  ASSERT_TRUE(cap.SetMonitor(0).has_value());
  EXPECT_FALSE(cap.GetStats().Unsupported);
  ASSERT_TRUE(cap.CaptureBGRA(0, false).ok());
  EXPECT_EQ(cap.GetStats().SetupTries, 2);
  EXPECT_TRUE(cap.GetStats().Unsupported);
  EXPECT_TRUE(cap.Close().ok());
  EXPECT_TRUE(cap.Close().ok());
}

}  // namespace
}  // namespace kavo::platform::win
