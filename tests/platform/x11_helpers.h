#pragma once

// Small drawing helpers for X11 tests, and the start of a private X server
// (tests/support) that skips the test where Xvfb is missing.

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/linux/x11_inc.h"
#include "xvfb.h"  // tests/support

namespace kavo::platform::testing {

// Fills a root-window rectangle with a 0xRRGGBB colour and syncs.
void FillRoot(Display* d, int x, int y, int w, int h, unsigned long rgb);

// On a 3200 x 1080 screen: "KAVO-LEFT" 1280 x 720 at (0, 0) and the primary
// "KAVO-RIGHT" 1920 x 1080 at (1280, 0). False when RandR refuses.
bool DefineTwoMonitors(Display* d);

// The next event of one of the types (others are dropped), within timeoutMs.
bool NextEvent(Display* d, std::initializer_list<int> types, XEvent* out, int timeoutMs = 5000);

}  // namespace kavo::platform::testing

// Starts a private X server into `var` (a std::unique_ptr<XvfbServer>), or
// skips the test when Xvfb is not installed.
#define KAVO_START_XVFB_INTO(var, w, h)                                   \
  if (!::kavo::testsupport::HaveXvfb()) {                                 \
    GTEST_SKIP() << "Xvfb is not installed: X11 test skipped";            \
  }                                                                       \
  {                                                                       \
    auto var##Started = ::kavo::testsupport::XvfbServer::Start((w), (h)); \
    ASSERT_TRUE(var##Started) << var##Started.error().Message();          \
    var = std::move(*var##Started);                                       \
  }
#define KAVO_START_XVFB(var, w, h)                      \
  std::unique_ptr<::kavo::testsupport::XvfbServer> var; \
  KAVO_START_XVFB_INTO(var, w, h)
