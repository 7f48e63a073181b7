/*
 * Drives the real consent dialog the way a user would, then checks the platform factory.
 * RunConsentDialog blocks until it has an answer, so show() runs it on another thread while the
 * test finds the window over its own connection, clicks it through X11Injector or sends it a close
 * message, and reads the answer from the future. The window must be found viewable before it is
 * clicked. The factory test instead steers MakeLinuxHostPlatform through the DISPLAY variable,
 * which the whole process shares.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "platform/linux/linux_platform.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/x11_common.h"
#include "platform/linux/x11_input.h"
#include "x11_helpers.h"

namespace kavo::platform::x11 {
namespace {

// The top-level window whose name is the consent caption, once it is viewable.
Window findDialog(Display* d, int timeoutMs) {
  // Polls the direct children of the root, which is enough while no window manager puts the dialog
  // inside a frame. Requiring a viewable window keeps a click from landing on the root before the
  // dialog is mapped. Returns 0 once the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    Window found = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
      for (unsigned i = 0; i < n && found == 0; ++i) {
        char* name = nullptr;
        XWindowAttributes wa;
        if (XFetchName(d, kids[i], &name) && name != nullptr) {
          if (std::string(name) == kConsentCaption && XGetWindowAttributes(d, kids[i], &wa) &&
              wa.map_state == IsViewable) {
            found = kids[i];
          }
          XFree(name);
        }
      }
      if (kids != nullptr) XFree(kids);
    }
    if (found != 0) return found;
    XEvent ev;
    // An empty type list matches no event, so this drains the queue and returns after about 20 ms.
    platform::testing::NextEvent(d, {}, &ev, 20);  // a bounded pause between polls
  }
  return 0;
}

class ConsentDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVO_START_XVFB_INTO(xvfb_, 640, 480);
    auto d = OpenDisplay(xvfb_->Display());
    ASSERT_TRUE(d);
    dpy_ = std::move(*d);
    auto inj = X11Injector::Open(xvfb_->Display());
    ASSERT_TRUE(inj);
    inj_ = std::move(*inj);
    inj_->SetMonitorBounds(MonitorInfo{0, "Display 1", 0, 0, 640, 480, true});
  }

  std::future<ConsentAnswer> show(core::Context ctx) {
    // A future from std::async blocks in its destructor until the dialog returns. If an assertion
    // leaves the test early, the time limit in ctx is what ends that wait.
    return std::async(std::launch::async,
                      [name = xvfb_->Display(), ctx] { return RunConsentDialog(name, "Bob \xC3\xA9", ctx); });
  }

  // Clicks the centre of a button of the dialog window w.
  void click(Window w, const ConsentButton& b) {
    int rx = 0, ry = 0;
    Window child;
    // Button positions are relative to the dialog, while the injector takes fractions of the
    // monitor. Since 0 to 1 spans the first to the last pixel, the divisor is the size minus one:
    // x = 320 gives 320 / 639, which maps back to 320.
    XTranslateCoordinates(dpy_.get(), w, DefaultRootWindow(dpy_.get()), b.X + b.W / 2, b.Y + b.H / 2, &rx, &ry, &child);
    ASSERT_TRUE(inj_->MouseButton("left", true, rx / 639.0, ry / 479.0));
    ASSERT_TRUE(inj_->MouseButton("left", false, rx / 639.0, ry / 479.0));
  }

  std::unique_ptr<testsupport::XvfbServer> xvfb_;
  DisplayPtr dpy_;
  std::unique_ptr<X11Injector> inj_;
};

TEST_F(ConsentDialogTest, ButtonsGiveTheThreeAnswers) {
  struct Case {
    int button;
    std::string mode;
    bool decided;
  };
  // Decided is true just for the two grants; the third button gives false and an empty mode.
  for (const Case& c : {Case{0, "control", true}, Case{1, "view_only", true}, Case{2, "", false}}) {
    SCOPED_TRACE(ConsentButtons()[static_cast<std::size_t>(c.button)].Label);
    auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
    auto fut = show(ctx);
    const Window w = findDialog(dpy_.get(), 10000);
    ASSERT_NE(w, 0u);
    // A failed ASSERT inside click() only leaves click(), so the test has to be stopped here.
    ASSERT_NO_FATAL_FAILURE(click(w, ConsentButtons()[static_cast<std::size_t>(c.button)]));
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const ConsentAnswer a = fut.get();
    EXPECT_EQ(a.Mode, c.mode);
    EXPECT_EQ(a.Decided, c.decided);
    EXPECT_FALSE(ctx.Cancelled());  // answered by the click, not by the time-out
  }
}

TEST_F(ConsentDialogTest, ClosingTheWindowRefuses) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(20));
  auto fut = show(ctx);
  const Window w = findDialog(dpy_.get(), 10000);
  ASSERT_NE(w, 0u);
  // What a window manager sends for the title bar's close button.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy_.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_.get(), "WM_DELETE_WINDOW", False));
  // With an empty event mask the server delivers the event to the client that created the window,
  // here the dialog's.
  XSendEvent(dpy_.get(), w, False, NoEventMask, &ev);
  // The next wait is on the future and not on X, so nothing else would push the message out of
  // Xlib's buffer.
  XFlush(dpy_.get());
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(fut.get().Decided);
  EXPECT_FALSE(ctx.Cancelled());
}

TEST_F(ConsentDialogTest, LinuxPlatformFactory) {
  const char* old = std::getenv("DISPLAY");
  // Copied at once, because changing the environment may invalidate the pointer from getenv.
  const std::string saved = old != nullptr ? old : "";
  unsetenv("DISPLAY");
  auto none = MakeLinuxHostPlatform();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "DISPLAY is not set: no X server to share");
  setenv("DISPLAY", ":99999", 1);
  EXPECT_FALSE(MakeLinuxHostPlatform());  // no such server
  setenv("DISPLAY", xvfb_->Display().c_str(), 1);
  auto p = MakeLinuxHostPlatform();
  // Restored before the checks on p, since a failing ASSERT there would leave DISPLAY pointing at
  // the private server for later tests.
  if (saved.empty()) {
    unsetenv("DISPLAY");
  } else {
    setenv("DISPLAY", saved.c_str(), 1);
  }
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_NE(p->Capturer->AsMonitorProvider(), nullptr);
  ASSERT_NE(p->Injector->AsBoundsInjector(), nullptr);
  auto f = p->Capturer->CaptureBGRA(320, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Width, 320);
  ASSERT_TRUE(p->Clipboard->SetText("factory"));
  EXPECT_EQ(*p->Clipboard->GetText(), "factory");
  EXPECT_TRUE(p->Services->OSName().starts_with("Linux"));
  EXPECT_TRUE(p->Capturer->Close());
}

}  // namespace
}  // namespace kavo::platform::x11
