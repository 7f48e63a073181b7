/*
 * Drives the fake capturer, injector, consent service and clipboard, setting a state on the fake
 * object and reading the effect back through the calls that platform code makes. Platform() hands
 * out the same objects that FakePlatform holds, so a setting made on one side shows on the other.
 * The damage test is one long sequence: each TakeDamage clears what is pending, so the order of
 * its steps decides every later result.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/fake.h"

namespace kavo::platform::fake {
namespace {

TEST(FakeCapturer, PicturesMonitorsAndAlternatingBuffers) {
  FakePlatform fp;
  fp.Capturer->SetMonitors({MonitorInfo{0, "", 0, 0, 8, 4, true}, MonitorInfo{0, "", 8, 0, 4, 2, false}});
  // The last value, 3, lands in byte 2 of a BGRA pixel, which is what the Pix[2] checks below look
  // for.
  fp.Capturer->Fill(1, 1, 2, 3);
  auto mons = fp.Capturer->Monitors();
  ASSERT_EQ(mons.size(), 2u);
  EXPECT_EQ(mons[1].Name, "Display 2");
  // With two monitors the valid indexes are 0 and 1, so both 2 and -1 lie just outside. A refused
  // call must leave the active monitor as it was.
  EXPECT_FALSE(fp.Capturer->SetMonitor(2));
  EXPECT_FALSE(fp.Capturer->SetMonitor(-1));
  EXPECT_EQ(fp.Capturer->ActiveMonitor(), 0);
  ASSERT_TRUE(fp.Capturer->SetMonitor(1));
  EXPECT_EQ(fp.Capturer->Size(), (Size2{4, 2}));

  auto a = fp.Capturer->CaptureBGRA(0, false);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Width, 4);
  EXPECT_EQ(a->Pix[2], 3);
  auto b = fp.Capturer->CaptureBGRA(2, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Width, 2);
  EXPECT_NE(a->Pix.data(), b->Pix.data());  // the previous frame stays valid
  EXPECT_EQ(a->Pix[2], 3);
  EXPECT_EQ(fp.Capturer->LastRequest(), std::make_pair(std::int64_t{2}, true));

  // The active monitor vanishes: captures fall back to monitor 0.
  fp.Capturer->SetMonitors({MonitorInfo{0, "", 0, 0, 6, 6, true}});
  EXPECT_EQ(fp.Capturer->ActiveMonitor(), 0);
  EXPECT_EQ(fp.Capturer->CaptureBGRA(0, false)->Width, 6);

  fp.Capturer->SetCaptureError(core::Error("boom"));
  EXPECT_EQ(fp.Capturer->CaptureBGRA(0, false).error().Message(), "boom");
}

TEST(FakeCapturer, DamageOfTheActiveMonitor) {
  using namespace std::chrono_literals;
  FakeCapturer cap;
  // Damage support is optional: the accessor gives null until it is enabled, so a caller has to
  // test the pointer before using it.
  EXPECT_EQ(cap.AsDamageSource(), nullptr);
  cap.EnableDamage(true);
  DamageSource* src = cap.AsDamageSource();
  ASSERT_NE(src, nullptr);
  const core::Context bg = core::Context::Background();
  // Even a zero timeout succeeds here, because a new source starts with full damage pending and
  // its consumer must first fetch a whole picture.
  EXPECT_TRUE(src->WaitForDamage(bg, 0ms));
  EXPECT_TRUE(src->TakeDamage().Full);
  EXPECT_FALSE(src->WaitForDamage(bg, 20ms));
  cap.PaintRect(0, {630, 350, 20, 20}, 1, 2, 3);  // clipped to 640 x 360
  EXPECT_TRUE(src->WaitForDamage(bg, 0ms));
  EXPECT_TRUE(src->WaitForDamage(bg, 0ms));  // still pending until taken
  const Damage d = src->TakeDamage();
  EXPECT_FALSE(d.Full);
  // The painted square would reach 650 x 370, so clipping at 640 x 360 leaves 10 columns and 10
  // rows.
  EXPECT_EQ(d.Rects, (std::vector<PixelRect>{{630, 350, 10, 10}}));
  EXPECT_TRUE(src->TakeDamage().Empty());
  const PixelRect r{1, 2, 3, 4};
  auto f = src->CaptureDamagedBGRA(0, false, std::span<const PixelRect>(&r, 1));
  ASSERT_TRUE(f);
  // Pixel (635, 355) lies in the painted square but outside the requested region r. The fake still
  // returns the complete picture and merely records the regions it was given.
  EXPECT_EQ(f->Pix[static_cast<std::size_t>((355 * 640 + 635) * 4 + 2)], 3);
  EXPECT_EQ(cap.LastDamagedRegions(), (std::vector<PixelRect>{r}));
  // Another monitor's changes are not the active monitor's damage; a switch is full.
  cap.SetMonitors({MonitorInfo{0, "", 0, 0, 8, 4, true}, MonitorInfo{0, "", 8, 0, 4, 2, false}});
  (void)src->TakeDamage();
  cap.PaintRect(1, {0, 0, 2, 2}, 9, 9, 9);
  EXPECT_TRUE(src->TakeDamage().Empty());
  ASSERT_TRUE(cap.SetMonitor(1));
  EXPECT_TRUE(src->TakeDamage().Full);
  (void)src->TakeDamage();
  // The interrupt comes before the wait starts, so it has to be remembered until the next wait
  // consumes it.
  src->InterruptDamageWait();
  EXPECT_FALSE(src->WaitForDamage(bg, 5s));    // ends at once, nothing pending
  EXPECT_FALSE(src->WaitForDamage(bg, 20ms));  // the interrupt was used up
  core::Context done = core::Context::WithCancel(bg);
  done.Cancel();
  EXPECT_FALSE(src->WaitForDamage(done, 5s));
}

TEST(FakeInjector, RecordsAndReportsBlockedInput) {
  FakePlatform fp;
  HostPlatform hp = fp.Platform();
  ASSERT_NE(hp.Injector->AsBoundsInjector(), nullptr);
  hp.Injector->AsBoundsInjector()->SetMonitorBounds(MonitorInfo{1, "Display 2", 5, 0, 10, 10, false});
  EXPECT_EQ(fp.Injector->Bounds()->Left, 5);

  EXPECT_TRUE(hp.Injector->MouseMove(0.25, 0.5));
  // A refusal is a successful result carrying a text, not an error. The empty string in the next
  // check means the combination was sent.
  EXPECT_EQ(*hp.Injector->Combo({"ctrl", "alt", "del"}), kCtrlAltDelRefusal);
  EXPECT_EQ(*hp.Injector->Combo({"ctrl", "c"}), "");
  fp.Injector->SetBlocked(true);
  // A blocked call fails but is still recorded, which is why it appears as the third call below.
  auto st = hp.Injector->MouseButton("left", true, 1, 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrUIPIBlocked()));
  auto calls = fp.Injector->Calls();
  ASSERT_EQ(calls.size(), 3u);  // the refused combo sends nothing
  EXPECT_EQ(calls[0].What, InjectorCall::Kind::kMove);
  EXPECT_EQ(calls[1].Names, (std::vector<std::string>{"ctrl", "c"}));
  EXPECT_TRUE(calls[2].Down);
}

TEST(FakeServices, ConsentAnswerAndClipboard) {
  FakePlatform fp;
  // Without a prepared answer the request stays undecided, yet the name is logged, so "bob" is in
  // the list checked later.
  EXPECT_FALSE(fp.Services->ConfirmConsentNative("bob").Decided);
  fp.Services->SetConsentAnswer({"view_only", true});
  auto ans = fp.Platform().Services->ConfirmConsentNative("eve");
  EXPECT_EQ(ans.Mode, "view_only");
  EXPECT_EQ(fp.Services->ConsentRequests(), (std::vector<std::string>{"bob", "eve"}));

  ASSERT_TRUE(fp.Clipboard->SetText("hi"));
  EXPECT_EQ(*fp.Clipboard->GetText(), "hi");
  fp.Clipboard->SetError(core::Error("busy"));
  EXPECT_FALSE(fp.Clipboard->GetText());
}

}  // namespace
}  // namespace kavo::platform::fake
