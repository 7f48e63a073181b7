#include <gtest/gtest.h>

#include "platform/linux/x11_common.h"
#include "platform/linux/x11_input.h"
#include "x11_helpers.h"

namespace kavo::platform::x11 {
namespace {

using platform::testing::NextEvent;

// A window covering the left (secondary) monitor that records input.
struct TestWindow {
  DisplayPtr dpy;
  Window win = 0;

  bool open(const std::string& name) {
    auto d = OpenDisplay(name);
    if (!d) return false;
    dpy = std::move(*d);
    Display* x = dpy.get();
    if (!platform::testing::DefineTwoMonitors(x)) return false;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask =
        ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | PointerMotionMask | StructureNotifyMask;
    win = XCreateWindow(x, DefaultRootWindow(x), 0, 0, 1280, 720, 0, CopyFromParent, InputOutput, CopyFromParent,
                        CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(x, win);
    XEvent ev;
    if (!NextEvent(x, {MapNotify}, &ev)) return false;
    XSetInputFocus(x, win, RevertToParent, CurrentTime);
    XSync(x, False);
    return true;
  }

  // The keysym the server maps the event's keycode to now (a fresh query, so
  // remapped spare keycodes read correctly).
  KeySym keysymOf(const XEvent& ev) {
    int per = 0;
    KeySym* syms = XGetKeyboardMapping(dpy.get(), static_cast<KeyCode>(ev.xkey.keycode), 1, &per);
    const KeySym ks = syms != nullptr && per > 0 ? syms[0] : NoSymbol;
    if (syms != nullptr) XFree(syms);
    return ks;
  }

  // The next key event as (press?, keysym).
  std::pair<bool, KeySym> nextKey() {
    XEvent ev;
    if (!NextEvent(dpy.get(), {KeyPress, KeyRelease}, &ev)) return {false, NoSymbol};
    return {ev.type == KeyPress, keysymOf(ev)};
  }
};

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVO_START_XVFB_INTO(xvfb_, 3200, 1080);
    ASSERT_TRUE(tw_.open(xvfb_->Display()));
    auto inj = X11Injector::Open(xvfb_->Display());
    ASSERT_TRUE(inj) << inj.error().Message();
    inj_ = std::move(*inj);
    auto mons = EnumerateMonitors(tw_.dpy.get());
    ASSERT_EQ(mons.size(), 2u);
    ASSERT_EQ(mons[1].Left, 0);  // the secondary monitor under the test window
    inj_->SetMonitorBounds(mons[1]);
  }
  void TearDown() override {
    inj_.reset();
    tw_.dpy.reset();
  }

  std::unique_ptr<testsupport::XvfbServer> xvfb_;
  TestWindow tw_;
  std::unique_ptr<X11Injector> inj_;
};

TEST_F(X11InputTest, ButtonsAndMovesLandOnTheMappedPixels) {
  struct Case {
    const char* button;
    double x, y;
    unsigned wantButton;
    int wantX, wantY;
  };
  for (const Case& c : {Case{"left", 0, 0, 1, 0, 0}, Case{"RIGHT", 1, 1, 3, 1279, 719}, Case{"middle", 0, 1, 2, 0, 719},
                        Case{"unknown", 1, 0, 1, 1279, 0}}) {
    SCOPED_TRACE(c.button);
    ASSERT_TRUE(inj_->MouseButton(c.button, true, c.x, c.y));
    XEvent ev;
    ASSERT_TRUE(NextEvent(tw_.dpy.get(), {ButtonPress}, &ev));
    EXPECT_EQ(ev.xbutton.button, c.wantButton);
    EXPECT_EQ(ev.xbutton.x, c.wantX);
    EXPECT_EQ(ev.xbutton.y, c.wantY);
    ASSERT_TRUE(inj_->MouseButton(c.button, false, c.x, c.y));
    ASSERT_TRUE(NextEvent(tw_.dpy.get(), {ButtonRelease}, &ev));
    EXPECT_EQ(ev.xbutton.button, c.wantButton);
  }
  ASSERT_TRUE(inj_->MouseMove(1, 0.5));
  XEvent ev;
  for (int i = 0; i < 10; ++i) {  // the last motion event of the move
    ASSERT_TRUE(NextEvent(tw_.dpy.get(), {MotionNotify}, &ev));
    if (ev.xmotion.x == 1279) break;
  }
  EXPECT_EQ(ev.xmotion.x, 1279);
  EXPECT_EQ(ev.xmotion.y, 360);  // round(359.5 * 65535 / 1079) maps back to row 360
}

TEST_F(X11InputTest, WithoutBoundsThePrimaryMonitorIsUsed) {
  auto plain = X11Injector::Open(xvfb_->Display());
  ASSERT_TRUE(plain);
  auto pointer = [&] {
    Window r, c;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(tw_.dpy.get(), DefaultRootWindow(tw_.dpy.get()), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return std::make_pair(rx, ry);
  };
  // The injector's requests travel on its own connection: poll until the pointer settles.
  auto pointerAt = [&](std::pair<int, int> want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (pointer() != want && std::chrono::steady_clock::now() < deadline) {
      XEvent ev;
      NextEvent(tw_.dpy.get(), {}, &ev, 10);
    }
    return pointer();
  };
  // The primary monitor is 1920 x 1080 at (1280, 0).
  ASSERT_TRUE((*plain)->MouseMove(0, 0));
  EXPECT_EQ(pointerAt({1280, 0}), std::make_pair(1280, 0));
  ASSERT_TRUE((*plain)->MouseMove(1, 1));
  EXPECT_EQ(pointerAt({3199, 1079}), std::make_pair(3199, 1079));
  // Bounds with no size count as none.
  (*plain)->SetMonitorBounds(MonitorInfo{1, "Display 2", 0, 0, 0, 720, false});
  ASSERT_TRUE((*plain)->MouseMove(0, 0));
  EXPECT_EQ(pointerAt({1280, 0}), std::make_pair(1280, 0));
}

TEST_F(X11InputTest, WheelNotchesAccumulate) {
  // 100 -> -120: one notch down; -240 -> +288: two up, 48 left over; -60 -> +72: one more up.
  ASSERT_TRUE(inj_->MouseMove(0.5, 0.5));
  ASSERT_TRUE(inj_->MouseWheel(100));
  ASSERT_TRUE(inj_->MouseWheel(0));  // nothing
  ASSERT_TRUE(inj_->MouseWheel(-240));
  ASSERT_TRUE(inj_->MouseWheel(-60));
  // -240 -> +288 leaves 48 up; 30 down (-120) still gives one notch down.
  ASSERT_TRUE(inj_->MouseWheel(-240));
  ASSERT_TRUE(inj_->MouseWheel(30));
  std::vector<unsigned> got;
  XEvent ev;
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(NextEvent(tw_.dpy.get(), {ButtonPress}, &ev)) << i;
    got.push_back(ev.xbutton.button);
  }
  EXPECT_EQ(got, (std::vector<unsigned>{5, 4, 4, 4, 4, 4, 5}));
  // Nothing else was pressed: the next press is the probe click.
  ASSERT_TRUE(inj_->MouseButton("left", true, 0, 0));
  ASSERT_TRUE(NextEvent(tw_.dpy.get(), {ButtonPress}, &ev));
  EXPECT_EQ(ev.xbutton.button, 1u);
}

TEST_F(X11InputTest, KeysTextAndCombos) {
  ASSERT_TRUE(inj_->MouseMove(0.5, 0.5));  // keyboard focus follows the test window
  auto key = [&](const char* action, const char* k, const char* code) {
    KeyEvent ev;
    ev.Action = action;
    ev.Key = k;
    ev.Code = code;
    return inj_->KeyEvent(ev);
  };
  ASSERT_TRUE(key("down", "a", "KeyA"));
  ASSERT_TRUE(key("UP", "a", "KeyA"));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(true, KeySym{XK_a}));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(false, KeySym{XK_a}));

  KeyEvent raw;
  raw.Action = "down";
  raw.VK = 13;
  raw.Ext = true;
  ASSERT_TRUE(inj_->KeyEvent(raw));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(true, KeySym{XK_KP_Enter}));
  raw.Action = "up";
  ASSERT_TRUE(inj_->KeyEvent(raw));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(false, KeySym{XK_KP_Enter}));

  // Non-ASCII text goes through a remapped spare keycode as a Unicode keysym.
  ASSERT_TRUE(key("down", "\xE2\x82\xAC", ""));  // euro sign
  ASSERT_TRUE(key("up", "\xE2\x82\xAC", ""));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(true, KeySym{0x10020AC}));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(false, KeySym{0x10020AC}));
  ASSERT_TRUE(key("down", "\xC3\xA4", "KeyQ"));  // a-umlaut on a physical key: typed
  EXPECT_EQ(tw_.nextKey(), std::make_pair(true, KeySym{0xE4}));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(false, KeySym{0xE4}));
  ASSERT_TRUE(key("down", "\xCE\xB1\xCE\xB2", ""));  // two Greek letters, one after the other
  EXPECT_EQ(tw_.nextKey(), std::make_pair(true, KeySym{0x10003B1}));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(false, KeySym{0x10003B1}));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(true, KeySym{0x10003B2}));
  EXPECT_EQ(tw_.nextKey(), std::make_pair(false, KeySym{0x10003B2}));

  auto refused = inj_->Combo({"Ctrl", " alt ", "Del"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, kCtrlAltDelRefusal);
  auto combo = inj_->Combo({"ctrl", "shift", "esc"});
  ASSERT_TRUE(combo);
  EXPECT_EQ(*combo, "");
  // The refused combo sent nothing: the next keys are this combo's.
  const std::pair<bool, KeySym> want[] = {{true, XK_Control_L}, {true, XK_Shift_L},  {true, XK_Escape},
                                          {false, XK_Escape},   {false, XK_Shift_L}, {false, XK_Control_L}};
  for (const auto& w : want) EXPECT_EQ(tw_.nextKey(), w);
}

TEST_F(X11InputTest, ConcurrentCallersAllArrive) {
  // Each wheel call is one whole notch (press and release under the injector's
  // lock), so 100 calls from four threads give exactly 100 presses.
  ASSERT_TRUE(inj_->MouseMove(0.5, 0.5));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([this] {
      for (int i = 0; i < 25; ++i) (void)inj_->MouseWheel(-100);
    });
  for (auto& t : ts) t.join();
  int presses = 0;
  XEvent ev;
  while (presses < 101 && NextEvent(tw_.dpy.get(), {ButtonPress}, &ev, presses < 100 ? 5000 : 200)) {
    EXPECT_EQ(ev.xbutton.button, 4u);
    ++presses;
  }
  EXPECT_EQ(presses, 100);
}

}  // namespace
}  // namespace kavo::platform::x11
