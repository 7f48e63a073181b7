/*
 * Injects mouse and keyboard input through WindowsInjector and checks which window messages come
 * out at the other end. A topmost window covering the 1280 x 800 screen records them, and
 * PumpUntil runs its message loop until the expected ones arrive or time runs out. Because the
 * record accumulates, tests clear it between steps and then rely on its order, with index 0 being
 * the first input since the last clear.
 */
#include <gtest/gtest.h>

#include "platform/windows/win_input.h"

#include <windowsx.h>
#include "platform/windows/win_monitors.h"
#include "test_window.h"

namespace kavo::platform::win {
namespace {

using testing::Msg;
using testing::TestWindow;
using namespace std::chrono_literals;

bool has(const std::vector<Msg>& ms, UINT msg, WPARAM w) {
  for (const Msg& m : ms) {
    if (m.Message == msg && m.W == w) return true;
  }
  return false;
}

class Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(win_.Handle(), nullptr);
    // The injector needs the monitor rectangle before any normalised position can be turned into
    // pixels.
    inj_.SetMonitorBounds(EnumerateMonitors()[0]);
    // Let the window become active before anything is typed at it.
    win_.PumpUntil([&](const auto&) { return GetForegroundWindow() == win_.Handle(); }, 3s);
  }
  TestWindow win_{0, 0, 1280, 800, RGB(40, 40, 40)};
  WindowsInjector inj_;
};

// Normalised positions land on the mapped pixels of the monitor.
TEST_F(Injection, ClicksArriveAtTheMappedPositions) {
  // The expected pixels fit n * (size - 1), rounded: 0.25 * 1279 = 319.75 gives 320, and 0.75 *
  // 799 = 599.25 gives 599. The checks below allow one pixel either way.
  struct Case {
    double X, Y;
    int PX, PY;
    const char* Button;
    UINT Down;
  } cases[] = {
      {0.5, 0.5, 640, 400, "left", WM_LBUTTONDOWN},
      {0.25, 0.75, 320, 599, "Right", WM_RBUTTONDOWN},
      {0.0, 0.0, 0, 0, "left", WM_LBUTTONDOWN},
  };
  for (const Case& c : cases) {
    win_.Clear();
    ASSERT_TRUE(inj_.MouseButton(c.Button, true, c.X, c.Y).ok());
    ASSERT_TRUE(inj_.MouseButton(c.Button, false, c.X, c.Y).ok());
    // Waiting for the release as well keeps it from landing in the list after the next Clear,
    // where it would be taken for the next press.
    ASSERT_TRUE(win_.PumpUntil([&](const auto& ms) { return ms.size() >= 2; }, 3s)) << c.Button;
    const Msg& down = win_.Messages()[0];
    EXPECT_EQ(down.Message, c.Down);
    EXPECT_NEAR(GET_X_LPARAM(down.L), c.PX, 1) << c.X;
    EXPECT_NEAR(GET_Y_LPARAM(down.L), c.PY, 1) << c.Y;
  }
  // The window does not record moves, so the cursor position is polled instead. 1.0 must reach the
  // last pixel, 1279, and not 1280.
  POINT p;
  ASSERT_TRUE(inj_.MouseMove(1.0, 1.0).ok());
  ASSERT_TRUE(win_.PumpUntil([&](const auto&) { return GetCursorPos(&p) && p.x == 1279 && p.y == 799; }, 3s))
      << p.x << "," << p.y;
}

TEST_F(Injection, WheelSendsNotches) {
  // Had this sent a wheel message, it would be at index 0 and fail the delta check below.
  EXPECT_TRUE(inj_.MouseWheel(0).ok());  // nothing sent
  ASSERT_TRUE(inj_.MouseMove(0.5, 0.5).ok());
  ASSERT_TRUE(inj_.MouseWheel(100).ok());
  ASSERT_TRUE(win_.PumpUntil([](const auto& ms) { return !ms.empty(); }, 3s));
  EXPECT_EQ(win_.Messages()[0].Message, static_cast<UINT>(WM_MOUSEWHEEL));
  // A positive 100 scrolls down by one notch, which Windows expresses as a negative delta of 120.
  EXPECT_EQ(GET_WHEEL_DELTA_WPARAM(win_.Messages()[0].W), -120);
}

TEST_F(Injection, KeysAndUnicodeCharacters) {
  auto key = [&](const std::string& k, const std::string& code, bool ctrl = false) {
    KeyEvent ev;
    ev.Key = k;
    ev.Code = code;
    ev.Ctrl = ctrl;
    ev.Action = "down";
    EXPECT_TRUE(inj_.KeyEvent(ev).ok());
    ev.Action = "up";
    EXPECT_TRUE(inj_.KeyEvent(ev).ok());
  };
  key("a", "KeyA");
  ASSERT_TRUE(win_.PumpUntil([](const auto& ms) { return has(ms, WM_CHAR, 'a'); }, 3s));
  EXPECT_TRUE(has(win_.Messages(), WM_KEYDOWN, 'A'));
  EXPECT_TRUE(has(win_.Messages(), WM_KEYUP, 'A'));

  win_.Clear();
  key("ä", "KeyQ");  // a character the layout may lack is typed as text
  key("€", "");
  // The euro sign is typed last, so once it has arrived the earlier 0xE4 should be in the list
  // too.
  ASSERT_TRUE(win_.PumpUntil([](const auto& ms) { return has(ms, WM_CHAR, 0x20AC); }, 3s));
  EXPECT_TRUE(has(win_.Messages(), WM_CHAR, 0xE4));
  EXPECT_FALSE(has(win_.Messages(), WM_KEYDOWN, 'Q'));

  win_.Clear();
  KeyEvent raw;
  raw.VK = VK_RETURN;
  raw.Action = "down";
  ASSERT_TRUE(inj_.KeyEvent(raw).ok());
  // The upper-case spelling checks that the action is matched without regard to case.
  raw.Action = "UP";
  ASSERT_TRUE(inj_.KeyEvent(raw).ok());
  ASSERT_TRUE(win_.PumpUntil([](const auto& ms) { return has(ms, WM_KEYUP, VK_RETURN); }, 3s));
  for (const Msg& m : win_.Messages()) {
    if (m.Message == WM_KEYDOWN && m.W == VK_RETURN) {
      // Bits 16 to 23 of lParam hold the scan code. The event supplied only a virtual key, so the
      // injector has to derive the scan code itself.
      EXPECT_EQ((m.L >> 16) & 0xFF, static_cast<LPARAM>(MapVirtualKeyW(VK_RETURN, MAPVK_VK_TO_VSC)));
    }
  }
}

// Ctrl+Alt+Del is refused without sending anything; a later key is the first
// thing the window sees.
TEST_F(Injection, ComboRefusesCtrlAltDelAndPressesOthers) {
  // Stray spaces and mixed case must not get a combination past the refusal, which comes back as a
  // successful result carrying a text, not as an error.
  auto r = inj_.Combo({" Ctrl", "alt ", "Del"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kCtrlAltDelRefusal);
  KeyEvent ev;
  ev.Key = "b";
  ev.Code = "KeyB";
  ev.Action = "down";
  ASSERT_TRUE(inj_.KeyEvent(ev).ok());
  ASSERT_TRUE(win_.PumpUntil([](const auto& ms) { return has(ms, WM_KEYDOWN, 'B'); }, 3s));
  EXPECT_EQ(win_.Messages()[0].Message, static_cast<UINT>(WM_KEYDOWN));
  EXPECT_EQ(win_.Messages()[0].W, static_cast<WPARAM>('B'));
  ev.Action = "up";
  ASSERT_TRUE(inj_.KeyEvent(ev).ok());

  win_.Clear();
  r = inj_.Combo({"shift", "f5"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "");
  // Shift is expected to be released last, so its key-up marks the end of the combination and both
  // presses are recorded by then.
  ASSERT_TRUE(win_.PumpUntil([](const auto& ms) { return has(ms, WM_KEYUP, VK_SHIFT); }, 3s));
  std::vector<WPARAM> downs;
  for (const Msg& m : win_.Messages()) {
    if (m.Message == WM_KEYDOWN) downs.push_back(m.W);
  }
  EXPECT_EQ(downs, (std::vector<WPARAM>{VK_SHIFT, VK_F5}));
}

}  // namespace
}  // namespace kavo::platform::win
