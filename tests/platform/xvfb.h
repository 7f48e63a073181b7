#pragma once

// A private Xvfb server per test and small drawing helpers for X11 tests.

#include <initializer_list>
#include <memory>
#include <string>

#include "platform/linux/x11_inc.h"

namespace kavo::platform::testing {

class Xvfb {
 public:
  // Starts "Xvfb -displayfd N -noreset -nolisten tcp -screen 0 WxHx24" and
  // waits (bounded) for its display number. nullptr with *why set on failure.
  static std::unique_ptr<Xvfb> Start(int width, int height, std::string* why);
  static bool Installed();
  ~Xvfb();

  const std::string& Name() const { return name_; }

 private:
  Xvfb() = default;
  int pid_ = -1;
  std::string name_;
};

// Fills a root-window rectangle with a 0xRRGGBB colour and syncs.
void FillRoot(Display* d, int x, int y, int w, int h, unsigned long rgb);

// On a 3200 x 1080 screen: "KAVO-LEFT" 1280 x 720 at (0, 0) and the primary
// "KAVO-RIGHT" 1920 x 1080 at (1280, 0). False when RandR refuses.
bool DefineTwoMonitors(Display* d);

// The next event of one of the types (others are dropped), within timeoutMs.
bool NextEvent(Display* d, std::initializer_list<int> types, XEvent* out, int timeoutMs = 5000);

}  // namespace kavo::platform::testing

// Starts an Xvfb into `var` or skips the test when Xvfb is not installed.
#define KAVO_START_XVFB(var, w, h)                                        \
  if (!::kavo::platform::testing::Xvfb::Installed()) {                    \
    GTEST_SKIP() << "Xvfb is not installed: X11 test skipped";            \
  }                                                                       \
  std::string var##Why;                                                   \
  auto var = ::kavo::platform::testing::Xvfb::Start((w), (h), &var##Why); \
  ASSERT_NE(var, nullptr) << var##Why
