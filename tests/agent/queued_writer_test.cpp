/*
 * Checks which packets a queued writer keeps, drops, reorders or refuses while its connection is
 * stalled. The fake connection holds each write at a gate, so a test can get one packet in flight,
 * queue others behind it, then open the gate and compare the recorded order. The tests wait for
 * the first write to start before queueing more; otherwise that packet could still be waiting and
 * the next one would meet a different state. Once set, the gate stays open for all later writes.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/queued_writer.h"

namespace kavo::agent {
namespace {

using namespace std::chrono_literals;

// A connection whose writes block until the test opens the gate.
class GatedConn : public WsTarget {
 public:
  struct Write {
    bool text;
    std::string data;
  };

  core::Status WriteText(std::string_view text, core::Duration timeout) override {
    return write(true, std::string(text), timeout);
  }
  core::Status WriteBinary(std::span<const std::uint8_t> data, core::Duration timeout) override {
    return write(false, std::string(data.begin(), data.end()), timeout);
  }
  void Close() override {
    closes++;
    // Closing also releases a write held at the gate, so that the writer thread can finish and be
    // joined.
    gate.Set();
  }

  core::Status write(bool text, std::string data, core::Duration timeout) {
    {
      std::lock_guard lock(mu);
      lastTimeout = timeout;
      started++;
    }
    // Waits without holding mu; otherwise waitStarted and snapshot would be stuck until the gate
    // opened.
    gate.Wait();
    std::lock_guard lock(mu);
    // A failed write has counted as started but is never added to writes.
    if (failWrites) {
      return core::Error("broken pipe");
    }
    writes.push_back({text, std::move(data)});
    return core::Ok();
  }

  // Waits until n writes have begun.
  bool waitStarted(int n) {
    // The deadline turns a stuck writer into a failed assertion instead of a test that hangs.
    auto deadline = core::Clock::now() + 5s;
    while (core::Clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (started >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  bool waitWrites(std::size_t n) {
    auto deadline = core::Clock::now() + 5s;
    while (core::Clock::now() < deadline) {
      {
        std::lock_guard lock(mu);
        if (writes.size() >= n) return true;
      }
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
  // Returns a copy, so the caller can inspect it while the writer thread may still be adding
  // entries.
  std::vector<Write> snapshot() {
    std::lock_guard lock(mu);
    return writes;
  }

  core::Event gate;
  // Atomic because tests read it without taking mu.
  std::atomic<int> closes{0};
  std::mutex mu;
  int started = 0;
  // Set before the writer is constructed, so no write can be running at that moment.
  bool failWrites = false;
  core::Duration lastTimeout{};
  std::vector<Write> writes;
};

// The second byte makes the packet a keyframe (1) or a plain delta (0). The tag only tells packets
// apart in the recorded writes.
protocol::SharedBytes keyframe(std::uint8_t tag) { return protocol::ShareBytes(std::vector<std::uint8_t>{3, 1, tag}); }
protocol::SharedBytes delta(std::uint8_t tag) { return protocol::ShareBytes(std::vector<std::uint8_t>{3, 0, tag}); }
std::string bytes(const protocol::SharedBytes& v) { return std::string(v->begin(), v->end()); }

TEST(QueuedWriter, DroppableClassification) {
  struct Case {
    std::vector<std::uint8_t> pkt;
    bool droppable;
  };
  // With first byte 3, either of the two lowest bits makes a packet essential: 4 has neither and
  // may be dropped, 3 has both. Packets too short to have a second byte are kept.
  const Case cases[] = {
      {{3, 0}, true},  {{3, 4, 9}, true},  // v3 delta (other bits set)
      {{3, 1}, false}, {{3, 2}, false},    // keyframe, refinement
      {{3, 3}, false}, {{2, 2}, true},     // v2 delta
      {{2, 1}, false}, {{6, 0, 0, 0, 0}, false}, {{3}, false}, {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsDroppablePacket(c.pkt), c.droppable) << testing::PrintToString(c.pkt);
  }
}

TEST(QueuedWriter, VideoSlotKeepsEssentialAndNewestDelta) {
  auto conn = std::make_shared<GatedConn>();
  QueuedWriter w(conn, 1s);
  ASSERT_TRUE(w.SendBinary(keyframe(1)));  // taken by the writer, stuck in write
  ASSERT_TRUE(conn->waitStarted(1));
  ASSERT_TRUE(w.SendBinary(keyframe(2)));  // waits in the slot
  EXPECT_TRUE(w.SendBinary(delta(3)));     // dropped silently: the essential one stays
  conn->gate.Set();
  ASSERT_TRUE(conn->waitWrites(2));
  // Closed before the snapshot, so the size check also covers a delta that would have been written
  // late.
  w.Close();
  auto got = conn->snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, bytes(keyframe(1)));
  EXPECT_EQ(got[1].data, bytes(keyframe(2)));
}

TEST(QueuedWriter, NewerDeltaReplacesWaitingDelta) {
  auto conn = std::make_shared<GatedConn>();
  QueuedWriter w(conn, 1s);
  ASSERT_TRUE(w.SendBinary(keyframe(1)));
  ASSERT_TRUE(conn->waitStarted(1));
  ASSERT_TRUE(w.SendBinary(delta(2)));
  // Both sends succeed, yet only the packet tagged 3 is written after the keyframe.
  ASSERT_TRUE(w.SendBinary(delta(3)));
  conn->gate.Set();
  ASSERT_TRUE(conn->waitWrites(2));
  w.Close();
  auto got = conn->snapshot();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, bytes(delta(3)));
}

TEST(QueuedWriter, EssentialBehindEssentialReportsCongestion) {
  auto conn = std::make_shared<GatedConn>();
  QueuedWriter w(conn, 1s);
  ASSERT_TRUE(w.SendBinary(keyframe(1)));
  ASSERT_TRUE(conn->waitStarted(1));
  ASSERT_TRUE(w.SendBinary(keyframe(2)));
  // The slot is taken and the gate is shut, so this send can only wait and give up. The time has
  // only a lower bound, which a slow machine cannot break.
  auto start = core::Clock::now();
  auto st = w.SendBinary(keyframe(3));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "lan video queue congested");
  EXPECT_GE(core::Clock::now() - start, 300ms);
  // A control text still overtakes the waiting video packet.
  ASSERT_TRUE(w.SendText("hello"));
  conn->gate.Set();
  ASSERT_TRUE(conn->waitWrites(3));
  auto got = conn->snapshot();
  // The order is keyframe 1, hello, keyframe 2. Keyframe 3 is missing because its send was
  // refused.
  EXPECT_FALSE(got[0].text);
  EXPECT_TRUE(got[1].text);
  EXPECT_EQ(got[1].data, "hello");
  EXPECT_EQ(got[2].data, bytes(keyframe(2)));
}

TEST(QueuedWriter, FullControlQueueReportsCongestion) {
  auto conn = std::make_shared<GatedConn>();
  QueuedWriter w(conn, 1s);
  ASSERT_TRUE(w.SendText("first"));
  ASSERT_TRUE(conn->waitStarted(1));
  // The first text is already in flight and takes no place in the queue, so exactly kControlQueue
  // more fit.
  for (std::size_t i = 0; i < QueuedWriter::kControlQueue; ++i) {
    ASSERT_TRUE(w.SendText("t" + std::to_string(i))) << i;
  }
  auto start = core::Clock::now();
  auto st = w.SendText("overflow");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "lan control queue congested");
  EXPECT_GE(core::Clock::now() - start, 200ms);
  conn->gate.Set();
  ASSERT_TRUE(conn->waitWrites(1 + QueuedWriter::kControlQueue));
  auto got = conn->snapshot();
  // Numbering starts at t0, so t47 is the last of 48 queued texts and the refused one was never
  // written.
  EXPECT_EQ(got.back().data, "t47");  // order kept
}

TEST(QueuedWriter, CloseIsOnceAndFailsEverySender) {
  auto conn = std::make_shared<GatedConn>();
  auto w = std::make_unique<QueuedWriter>(conn, 1s);
  ASSERT_TRUE(w->SendBinary(keyframe(1)));
  ASSERT_TRUE(conn->waitStarted(1));
  ASSERT_TRUE(w->SendBinary(keyframe(2)));
  // A sender waiting for the slot is released by close.
  std::thread closer([&] {
    // Gives the main thread time to start waiting, yet stays well below the 300 ms after which the
    // send would report congestion instead.
    std::this_thread::sleep_for(30ms);
    w->Close();
  });
  auto st = w->SendBinary(keyframe(3));
  closer.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrLanClosed()));
  w->Close();
  EXPECT_EQ(conn->closes.load(), 1);
  EXPECT_TRUE(!w->Open());
  // After close even a delta is an error, whereas a delta behind a waiting keyframe is dropped
  // with a success result.
  for (auto r : {w->SendText("x"), w->SendBinary(delta(1)), w->SendBinary(keyframe(1))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "lan connection closed");
  }
  w.reset();  // joins the writer thread
}

TEST(QueuedWriter, WriteErrorClosesAndTimeoutDefaults) {
  auto conn = std::make_shared<GatedConn>();
  conn->failWrites = true;
  conn->gate.Set();
  // A zero timeout selects the default of two seconds, which must also reach the connection.
  QueuedWriter w(conn, 0s);
  EXPECT_EQ(w.WriteTimeout(), 2s);
  ASSERT_TRUE(w.SendText("x"));
  auto deadline = core::Clock::now() + 5s;
  // SendText only queues, so it succeeds before the write fails on the writer thread. The closing
  // has to be waited for.
  while (!!w.Open() && core::Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(!w.Open());
  EXPECT_EQ(conn->closes.load(), 1);
  {
    std::lock_guard lock(conn->mu);
    EXPECT_EQ(conn->lastTimeout, 2s);
  }
}

}  // namespace
}  // namespace kavo::agent
