#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/context.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_common.h"
#include "x11_helpers.h"

namespace kavo::platform::x11 {
namespace {

using namespace std::chrono_literals;
using platform::testing::FillRoot;

bool covers(const Damage& d, PixelRect want) {
  for (const PixelRect& r : d.Rects) {
    if (r.X <= want.X && r.Y <= want.Y && r.X + r.Width >= want.X + want.Width &&
        r.Y + r.Height >= want.Y + want.Height) {
      return true;
    }
  }
  return false;
}

std::uint32_t rgbAt(const BGRAFrame& f, std::int64_t x, std::int64_t y) {
  const auto* p = &f.Pix[static_cast<std::size_t>(y * f.Stride + 4 * x)];
  return std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

TEST(X11Damage, ReportsChangedRegionsAndWaitsForThem) {
  KAVO_START_XVFB(xvfb, 640, 480);
  auto client = OpenDisplay(xvfb->Display());
  ASSERT_TRUE(client);
  auto cap = X11Capturer::Open({xvfb->Display(), true, false});
  ASSERT_TRUE(cap) << cap.error().Message();
  DamageSource* src = (*cap)->AsDamageSource();
  ASSERT_NE(src, nullptr);
  const core::Context bg = core::Context::Background();

  // Nothing known yet: the first report is full.
  EXPECT_TRUE(src->WaitForDamage(bg, 0ms));
  EXPECT_TRUE(src->TakeDamage().Full);
  // A still screen: the wait runs to its timeout and reports nothing.
  const auto t0 = core::Clock::now();
  EXPECT_FALSE(src->WaitForDamage(bg, 60ms));
  EXPECT_GE(core::Clock::now() - t0, 60ms);
  EXPECT_TRUE(src->TakeDamage().Empty());

  FillRoot(client->get(), 100, 50, 10, 10, 0x00FF00);
  FillRoot(client->get(), 600, 400, 20, 30, 0x0000FF);
  ASSERT_TRUE(src->WaitForDamage(bg, 5s));
  // Both fills may arrive as one or several notifications: collect until both are in.
  Damage all;
  for (int i = 0; i < 50 && !(covers(all, {100, 50, 10, 10}) && covers(all, {600, 400, 20, 30})); ++i) {
    Damage d = src->TakeDamage();
    all.Rects.insert(all.Rects.end(), d.Rects.begin(), d.Rects.end());
    if (!covers(all, {600, 400, 20, 30})) (void)src->WaitForDamage(bg, 200ms);
  }
  EXPECT_TRUE(covers(all, {100, 50, 10, 10}));
  EXPECT_TRUE(covers(all, {600, 400, 20, 30}));
  EXPECT_FALSE(covers(all, {0, 0, 640, 480}));  // the regions, not the screen

  // A cancelled context ends the wait at once.
  core::Context ctx = core::Context::WithCancel(bg);
  ctx.Cancel();
  const auto t1 = core::Clock::now();
  EXPECT_FALSE(src->WaitForDamage(ctx, 5s));
  EXPECT_LT(core::Clock::now() - t1, 2s);
  // An interrupt from another thread ends a long wait early; one that comes
  // first ends the next wait at once.
  (void)src->TakeDamage();
  const auto t3 = core::Clock::now();
  std::thread interrupter([&] { src->InterruptDamageWait(); });  // before or during the wait: both end it
  EXPECT_FALSE(src->WaitForDamage(bg, 10s));
  interrupter.join();
  EXPECT_LT(core::Clock::now() - t3, 5s);
  src->InterruptDamageWait();
  const auto t4 = core::Clock::now();
  EXPECT_FALSE(src->WaitForDamage(bg, 10s));
  EXPECT_LT(core::Clock::now() - t4, 5s);
  EXPECT_FALSE(src->WaitForDamage(bg, 20ms));  // consumed
                                               // Closing the capturer while another thread waits: the wait still ends
  // within its time-out (false when it began first, true when it found the
  // capturer closed) and later calls report full damage without touching X.
  const auto t2 = core::Clock::now();
  std::thread waiter([&] { (void)src->WaitForDamage(bg, 200ms); });
  EXPECT_TRUE((*cap)->Close());
  waiter.join();
  EXPECT_LT(core::Clock::now() - t2, 2s);
  EXPECT_TRUE(src->TakeDamage().Full);
  EXPECT_TRUE(src->WaitForDamage(bg, 5s));
  // Without the option there is no damage source.
  auto plain = X11Capturer::Open({xvfb->Display(), true, false, false});
  ASSERT_TRUE(plain);
  EXPECT_EQ((*plain)->AsDamageSource(), nullptr);
}

TEST(X11Damage, CursorMovesCountWhenTheCursorIsDrawn) {
  KAVO_START_XVFB(xvfb, 640, 480);
  auto client = OpenDisplay(xvfb->Display());
  ASSERT_TRUE(client);
  Display* d = client->get();
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 200, 100);
  XSync(d, False);
  auto cap = X11Capturer::Open({xvfb->Display(), true, true});
  ASSERT_TRUE(cap);
  DamageSource* src = (*cap)->AsDamageSource();
  ASSERT_NE(src, nullptr);
  (void)src->TakeDamage();
  EXPECT_TRUE(src->TakeDamage().Empty());  // nothing moved
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 400, 300);
  XSync(d, False);
  const Damage moved = src->TakeDamage();
  EXPECT_TRUE(covers(moved, {200, 100, 1, 1}));  // where it was
  EXPECT_TRUE(covers(moved, {400, 300, 1, 1}));  // where it is
  EXPECT_TRUE(src->TakeDamage().Empty());
}

// Scaled outputs are brought up to date from the changed regions only: a
// cursor drawn into an earlier output must not stay behind in a later one.
TEST(X11Damage, ScaledOutputsLeaveNoCursorBehind) {
  KAVO_START_XVFB(xvfb, 640, 480);
  auto client = OpenDisplay(xvfb->Display());
  ASSERT_TRUE(client);
  Display* d = client->get();
  FillRoot(d, 0, 0, 640, 480, 0xFF0000);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 100, 100);
  XSync(d, False);
  auto cap = X11Capturer::Open({xvfb->Display(), true, true});
  ASSERT_TRUE(cap);
  DamageSource* src = (*cap)->AsDamageSource();
  ASSERT_NE(src, nullptr);
  const auto clean = [](const BGRAFrame& f, std::int64_t x0, std::int64_t y0) {
    for (std::int64_t y = y0; y < y0 + 24; ++y)
      for (std::int64_t x = x0; x < x0 + 24; ++x)
        if (rgbAt(f, x, y) != 0xFF0000u) return false;
    return true;
  };
  auto f = src->CaptureDamagedBGRA(320, false, {});
  ASSERT_TRUE(f);
  if (clean(*f, 40, 40)) GTEST_SKIP() << "no cursor image on this server";
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 500, 400);
  XSync(d, False);
  const PixelRect far{600, 0, 8, 8};
  for (int i = 0; i < 3; ++i) {  // both output buffers, twice
    f = src->CaptureDamagedBGRA(320, false, std::span<const PixelRect>(&far, 1));
    ASSERT_TRUE(f);
    EXPECT_TRUE((*cap)->LastCaptureWasPartial());
    EXPECT_TRUE(clean(*f, 40, 40)) << i;
  }
}

TEST(X11Damage, CapturesOnlyTheDamagedRegionsIntoTheRetainedPicture) {
  KAVO_START_XVFB(xvfb, 640, 480);
  auto client = OpenDisplay(xvfb->Display());
  ASSERT_TRUE(client);
  FillRoot(client->get(), 0, 0, 640, 480, 0xFF0000);
  auto cap = X11Capturer::Open({xvfb->Display(), true, false});
  ASSERT_TRUE(cap);
  DamageSource* src = (*cap)->AsDamageSource();
  ASSERT_NE(src, nullptr);
  // No retained picture yet: a full read.
  auto f = src->CaptureDamagedBGRA(0, false, {});
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_FALSE((*cap)->LastCaptureWasPartial());
  EXPECT_EQ(rgbAt(*f, 5, 5), 0xFF0000u);
  (void)src->TakeDamage();

  FillRoot(client->get(), 10, 10, 4, 4, 0x00FF00);
  FillRoot(client->get(), 300, 200, 4, 4, 0x0000FF);  // changed but not asked for
  XSync(client->get(), False);
  const PixelRect only{8, 8, 8, 8};
  f = src->CaptureDamagedBGRA(0, false, std::span<const PixelRect>(&only, 1));
  ASSERT_TRUE(f);
  EXPECT_TRUE((*cap)->LastCaptureWasPartial());
  EXPECT_EQ(rgbAt(*f, 11, 11), 0x00FF00u);
  EXPECT_EQ(rgbAt(*f, 301, 201), 0xFF0000u);  // the retained copy, not read again
  EXPECT_EQ(rgbAt(*f, 639, 479), 0xFF0000u);
  // Scaled output from the retained picture.
  f = src->CaptureDamagedBGRA(320, false, std::span<const PixelRect>(&only, 1));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Width, 320);
  EXPECT_EQ(rgbAt(*f, 6, 6), 0x00FF00u);
  // Again at that size: only the region is scaled, the rest stays.
  FillRoot(client->get(), 100, 60, 10, 10, 0x00FFFF);
  XSync(client->get(), False);
  const PixelRect box{96, 56, 20, 20};
  f = src->CaptureDamagedBGRA(320, false, std::span<const PixelRect>(&box, 1));
  ASSERT_TRUE(f);
  EXPECT_EQ(rgbAt(*f, 52, 32), 0x00FFFFu);
  EXPECT_EQ(rgbAt(*f, 6, 6), 0x00FF00u);
  EXPECT_EQ(rgbAt(*f, 150, 100), 0xFF0000u);
  // More than half the monitor: a full read.
  const PixelRect most{0, 0, 640, 300};
  f = src->CaptureDamagedBGRA(0, false, std::span<const PixelRect>(&most, 1));
  ASSERT_TRUE(f);
  EXPECT_FALSE((*cap)->LastCaptureWasPartial());
  EXPECT_EQ(rgbAt(*f, 301, 201), 0x0000FFu);
}

}  // namespace
}  // namespace kavo::platform::x11
