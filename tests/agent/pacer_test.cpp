#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "agent/pacer.h"

namespace kavo::agent {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand, for round-trip samples.
struct ManualClock {
  std::atomic<core::Clock::rep> ticks{core::Clock::now().time_since_epoch().count()};
  core::Clock::time_point now() const { return core::Clock::time_point(core::Clock::duration(ticks.load())); }
  void advance(core::Duration d) { ticks += std::chrono::duration_cast<core::Clock::duration>(d).count(); }
};

AckPacer::Options manualOptions(ManualClock& clk) {
  AckPacer::Options o;
  o.Now = [&clk] { return clk.now(); };
  return o;
}

TEST(AckPacer, FullWindowWaitsForSafetyTimeoutThenFreesOneSlot) {
  AckPacer p;
  auto ctx = core::Context::Background();
  EXPECT_TRUE(p.WaitReady(ctx, nullptr));
  EXPECT_EQ(p.NextSeq(), 1u);
  EXPECT_EQ(p.NextSeq(), 2u);
  EXPECT_EQ(p.InFlight(), 2u);
  auto start = core::Clock::now();
  EXPECT_TRUE(p.WaitReady(ctx, nullptr));
  auto waited = core::Clock::now() - start;
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(p.InFlight(), 1u);
}

TEST(AckPacer, WaitEndsOnAckProgressExtraWakeOrCancel) {
  AckPacer::Options o;
  o.SafetyTimeout = 30s;  // only the events under test can end the wait
  AckPacer p(o);
  auto ctx = core::Context::Background();
  p.NextSeq();
  p.NextSeq();

  // Acknowledgement progress from another thread.
  std::thread acker([&] {
    std::this_thread::sleep_for(20ms);
    p.OnAck(1);
  });
  auto start = core::Clock::now();
  EXPECT_TRUE(p.WaitReady(ctx, nullptr));
  EXPECT_LT(core::Clock::now() - start, 10s);
  acker.join();
  EXPECT_EQ(p.InFlight(), 1u);

  // The extra wake returns true with the window still full.
  p.NextSeq();
  ASSERT_EQ(p.InFlight(), 2u);
  core::Chan<core::Unit> wake(4);
  ASSERT_TRUE(wake.TrySend(core::Unit{}));
  EXPECT_TRUE(p.WaitReady(ctx, &wake));
  EXPECT_EQ(p.InFlight(), 2u);

  // A repeated (old) acknowledgement is no progress; cancellation ends the wait.
  auto cctx = core::Context::WithCancel(ctx);
  std::thread canceller([&] {
    p.OnAck(1);
    std::this_thread::sleep_for(20ms);
    cctx.Cancel();
  });
  EXPECT_FALSE(p.WaitReady(cctx, &wake));
  canceller.join();
}

TEST(AckPacer, AckBoundsAndRoundTripSamples) {
  ManualClock clk;
  AckPacer p(manualOptions(clk));
  for (int i = 0; i < 3; ++i) p.NextSeq();
  // A future number does not move lastAck and has no ring record.
  p.OnAck(5);
  EXPECT_EQ(p.InFlight(), 3u);
  EXPECT_EQ(p.RTTMs(), -1);
  EXPECT_EQ(p.JitterMs(), 0);

  // Too late: 2.5 s gives no sample, but still counts as progress.
  clk.advance(2500ms);
  p.OnAck(1);
  EXPECT_EQ(p.InFlight(), 2u);
  EXPECT_EQ(p.RTTMs(), -1);

  // Estimator gains are 0.25 for both terms.
  p.Reset();
  p.NextSeq();
  clk.advance(100ms);
  p.OnAck(1);
  EXPECT_EQ(p.RTTMs(), 100);
  EXPECT_EQ(p.JitterMs(), 0);
  p.NextSeq();
  clk.advance(200ms);
  p.OnAck(2);
  EXPECT_EQ(p.RTTMs(), 125);  // 0.75*100 + 0.25*200
  EXPECT_EQ(p.JitterMs(), 25);
  // A repeated acknowledgement of a recorded frame samples again.
  clk.advance(100ms);
  p.OnAck(2);
  EXPECT_EQ(p.RTTMs(), 169);  // 0.75*125 + 0.25*300 = 168.75
}

TEST(AckPacer, OverwrittenRingSlotGivesNoSample) {
  ManualClock clk;
  AckPacer p(manualOptions(clk));
  p.NextSeq();                               // 1
  for (int i = 0; i < 33; ++i) p.NextSeq();  // 2..34; 33 lands in slot 1
  clk.advance(50ms);
  p.OnAck(1);
  EXPECT_EQ(p.RTTMs(), -1);
  p.OnAck(34);
  EXPECT_EQ(p.RTTMs(), 50);
}

TEST(AckPacer, WindowFollowsRouteAndRoundTrip) {
  ManualClock clk;
  AckPacer p(manualOptions(clk));
  EXPECT_EQ(p.MaxInFlight(), 2u);
  p.NextSeq();
  clk.advance(250ms);
  p.OnAck(1);
  EXPECT_EQ(p.MaxInFlight(), 3u);  // RELAY, srtt 250
  p.SetRoute("P2P-LAN");
  EXPECT_EQ(p.MaxInFlight(), 2u);
  p.SetRoute("");
  EXPECT_EQ(p.Route(), "P2P-LAN");
  p.SetRoute("RELAY");
  EXPECT_EQ(p.MaxInFlight(), 3u);
  p.SetRoute("P2P-UDP");
  EXPECT_EQ(p.MaxInFlight(), 3u);

  // Boundaries: below 110 ms the window is the minimum.
  struct Case {
    core::Duration rtt;
    std::uint32_t window;
  };
  for (auto c : {Case{109ms, 2}, Case{110ms, 3}, Case{400ms, 3}}) {
    p.Reset();
    p.NextSeq();
    clk.advance(c.rtt);
    p.OnAck(1);
    EXPECT_EQ(p.MaxInFlight(), c.window) << c.rtt.count();
  }

  // Reset keeps the route and restores the starting window.
  p.Reset();
  EXPECT_EQ(p.MaxInFlight(), 2u);
  EXPECT_EQ(p.Route(), "P2P-UDP");
  EXPECT_EQ(p.RTTMs(), -1);
  EXPECT_EQ(p.NextSeq(), 1u);
}

TEST(AckPacer, DirectUpgradeAndFlush) {
  ManualClock clk;
  AckPacer p(manualOptions(clk));
  p.NextSeq();
  p.NextSeq();
  p.OnDirectUpgrade();
  EXPECT_EQ(p.InFlight(), 0u);
  EXPECT_EQ(p.RTTMs(), 2);
  EXPECT_EQ(p.JitterMs(), 0);
  EXPECT_EQ(p.Route(), "LAN");
  EXPECT_EQ(p.MaxInFlight(), 2u);

  p.NextSeq();
  p.NextSeq();
  EXPECT_EQ(p.InFlight(), 2u);
  p.FlushInFlight();
  EXPECT_EQ(p.InFlight(), 0u);
  EXPECT_EQ(p.NextSeq(), 5u);
}

}  // namespace
}  // namespace kavo::agent
