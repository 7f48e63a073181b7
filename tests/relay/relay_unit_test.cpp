// The outbound queue, the hub's repair pacing and the limit keepers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

#include "protocol/control.h"
#include "protocol/frame.h"
#include "protocol/packets.h"
#include "relay/hub.h"
#include "relay/limits.h"
#include "relay/outbox.h"

namespace kavo::relay {
namespace {

using namespace std::chrono_literals;

// A video frame: a delta when droppable, a keyframe when the tag is
// 'K'..'N', else another essential frame (a refinement, say).
OutMsg Bin(std::uint8_t tag, bool droppable, std::size_t size = 10) {
  OutMsg m;
  m.kind = OutMsg::Kind::kBinary;
  auto v = std::make_shared<std::vector<std::uint8_t>>(size, tag);
  m.data = v;
  m.droppable = droppable;
  m.video = true;
  m.keyframe = !droppable && tag >= 'K' && tag <= 'N';
  return m;
}

OutMsg Text(std::uint8_t tag) {
  OutMsg m = Bin(tag, false);
  m.kind = OutMsg::Kind::kText;
  m.video = m.keyframe = false;
  return m;
}

// Plays the writer: it claims the box, then pairs each taken message with a Written call until
// Next finds nothing more. The result is empty when the claim is refused. A close marker becomes
// 'X' without its data being looked at.
std::string Drain(Outbox& box) {
  std::string order;
  OutMsg m;
  if (!box.Claim()) {
    return order;
  }
  while (box.Next(m)) {
    order += m.kind == OutMsg::Kind::kClose ? 'X' : static_cast<char>((*m.data)[0]);
    box.Written();
  }
  return order;
}

TEST(Outbox, DroppableFramesNeverQueueUpAndNeverJumpAnEssentialOne) {
  struct Case {
    const char* name;
    std::vector<OutMsg> pushes;
    std::string order;
    std::uint64_t replaced;  // reported to the pusher (the relay then asks for a keyframe)
    std::uint64_t dropped;
  } cases[] = {
      {"newer delta replaces a waiting one", {Bin('a', true), Bin('b', true), Bin('c', true)}, "c", 2, 2},
      {"text between does not stop it", {Bin('a', true), Text('t'), Bin('b', true)}, "bt", 1, 1},
      {"delta after a refinement waits behind it", {Bin('a', true), Bin('r', false), Bin('b', true)}, "arb", 0, 0},
      {"refinements all stay", {Bin('r', false), Bin('s', false)}, "rs", 0, 0},
      {"delta after a keyframe waits behind it", {Bin('K', false), Bin('b', true)}, "Kb", 0, 0},
      {"a keyframe takes the place of the video before it, not the text",
       {Bin('a', true), Bin('r', false), Text('t'), Bin('K', false), Bin('L', false), Bin('b', true)},
       "tLb",
       0,
       3},
  };
  for (auto& c : cases) {
    Outbox box({100, 1u << 20});
    std::uint64_t replaced = 0;
    for (auto& m : c.pushes) {
      const PushResult r = box.Push(m);
      EXPECT_TRUE(r == PushResult::kQueued || r == PushResult::kReplaced) << c.name;
      replaced += r == PushResult::kReplaced ? 1 : 0;
    }
    EXPECT_EQ(replaced, c.replaced) << c.name;
    EXPECT_EQ(Drain(box), c.order) << c.name;
    EXPECT_EQ(box.Dropped(), c.dropped) << c.name;
  }
}

// Deltas within the delay bytes (what the link carries in the time bound)
// all go out; beyond them the newest waiting one is replaced (the replace
// policy: fake frames cannot be trimmed); all of them can be dropped at once.
TEST(Outbox, DeltasQueueWithinTheDelayBytes) {
  Outbox box({100, 1u << 20, LateVideo::kReplace});
  box.SetDelayBytes(30);
  EXPECT_EQ(box.Push(Bin('a', true)), PushResult::kQueued);
  EXPECT_EQ(box.Push(Bin('b', true)), PushResult::kQueued);
  EXPECT_EQ(box.Push(Bin('c', true)), PushResult::kQueued);  // 30 bytes: still within
  EXPECT_EQ(box.Push(Bin('d', true)), PushResult::kReplaced);
  EXPECT_EQ(box.Push(Bin('K', false)), PushResult::kQueued);  // a keyframe still takes their place
  EXPECT_EQ(box.Push(Bin('e', true)), PushResult::kQueued);
  EXPECT_EQ(box.Push(Bin('f', true)), PushResult::kQueued);
  EXPECT_EQ(box.Push(Bin('g', true)), PushResult::kReplaced);
  EXPECT_EQ(Drain(box), "Keg");
  EXPECT_EQ(box.Dropped(), 5u);
  box.SetDelayBytes(0);  // as at the start: every delta replaces the waiting one
  box.Push(Bin('h', true));
  EXPECT_EQ(box.Push(Bin('i', true)), PushResult::kReplaced);
  box.Push(Text('t'));
  box.Push(Bin('r', false));
  box.DropDroppable();  // a keyframe has been asked for: only the deltas go
  EXPECT_EQ(Drain(box), "tr");
  EXPECT_EQ(box.Dropped(), 7u);
}

// Backlogged: an essential frame waits (the relay then holds back keyframe requests).
TEST(Outbox, BackloggedWhileAnEssentialFrameWaits) {
  Outbox box({100, 1u << 20});
  box.Push(Bin('d', true));
  box.Push(Text('t'));
  EXPECT_FALSE(box.Backlogged());  // deltas and text do not count
  box.Push(Bin('r', false));
  EXPECT_TRUE(box.Backlogged());
  ASSERT_TRUE(box.Claim());
  OutMsg m;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(box.Next(m));
    box.Written();
  }
  EXPECT_FALSE(box.Backlogged());  // taken by the writer
  box.Push(Bin('s', false));
  box.Abort();
  EXPECT_FALSE(box.Backlogged());
}

TEST(Outbox, LimitsRefuseEssentialAndDropDroppable) {
  Outbox box({3, 100});
  EXPECT_EQ(box.Push(Bin('a', false, 200)), PushResult::kQueued);  // an empty queue takes any size
  EXPECT_EQ(box.Push(Bin('b', false)), PushResult::kFull);         // over the bytes
  EXPECT_EQ(box.Push(Bin('c', true)), PushResult::kDropped);
  EXPECT_EQ(Drain(box), "a");
  // Three texts of 10 bytes make 30 of the 100 allowed, so the fourth is refused for the count of
  // 3 alone.
  for (char t : {'a', 'b', 'c'}) {
    EXPECT_EQ(box.Push(Text(t)), PushResult::kQueued);
  }
  EXPECT_EQ(box.Push(Text('d')), PushResult::kFull);  // over the count
  EXPECT_EQ(box.QueuedMessages(), 3u);
}

TEST(Outbox, CloseMarkerEndsTheQueueAfterWhatItHolds) {
  Outbox box({10, 1000});
  box.Push(Text('a'));
  box.PushClose(1000, "bye");
  EXPECT_EQ(box.Push(Text('b')), PushResult::kClosed);
  EXPECT_FALSE(box.Idle());
  EXPECT_EQ(Drain(box), "aX");
  OutMsg m;
  EXPECT_FALSE(box.Claim());
  EXPECT_FALSE(box.Next(m));
  EXPECT_TRUE(box.Idle());

  Outbox aborted({10, 1000});
  aborted.Push(Text('a'));
  ASSERT_TRUE(aborted.Claim());
  // Abort throws away the waiting text: even the drainer that already holds the claim gets nothing
  // more.
  aborted.Abort();
  EXPECT_FALSE(aborted.Next(m));
  EXPECT_EQ(aborted.Push(Text('b')), PushResult::kClosed);
  EXPECT_FALSE(aborted.Claim());
}

TEST(Outbox, OneDrainerAtATimeAndNoMessageLeftWithoutOne) {
  Outbox box({10, 1000});
  EXPECT_FALSE(box.Claim());  // nothing queued
  box.Push(Text('a'));
  ASSERT_TRUE(box.Claim());
  // No second drainer is needed for b, since the one holding the claim finds it on its next call.
  box.Push(Text('b'));
  EXPECT_FALSE(box.Claim());  // already drained
  OutMsg m;
  ASSERT_TRUE(box.Next(m));
  EXPECT_FALSE(box.Idle());  // taken, not yet written
  box.Written();
  ASSERT_TRUE(box.Next(m));
  box.Written();
  EXPECT_FALSE(box.Next(m));  // the claim goes back with the empty queue
  EXPECT_TRUE(box.Idle());
  box.Push(Text('c'));
  EXPECT_TRUE(box.Claim());  // a push after the hand-back needs a new drainer
}

// A tiny viewer for trimmed frames: a picture of colour numbers, a tile
// paints its rectangle with the number in its payload, copy tiles first.
struct Canvas {
  static constexpr int kW = 256, kH = 192;
  std::vector<std::uint32_t> px = std::vector<std::uint32_t>(kW * kH, 0);
  std::vector<std::uint32_t> seqs;

  void Apply(const std::vector<std::uint8_t>& frame) {
    auto f = protocol::DecodeFrameV3(frame, {.CopyTiles = true});
    ASSERT_TRUE(f) << f.error().Message();
    seqs.push_back(f->Header.Seq);
    for (const auto& t : f->Tiles) {
      if (t.Codec == protocol::kCodecCopy) {
        const auto src = protocol::ReadCopySource(t.Payload);
        std::vector<std::uint32_t> block;
        for (int y = 0; y < t.H; ++y) {
          for (int x = 0; x < t.W; ++x) block.push_back(px[(src.Y + y) * kW + src.X + x]);
        }
        for (int y = 0; y < t.H; ++y) {
          for (int x = 0; x < t.W; ++x) px[(t.Y + y) * kW + t.X + x] = block[y * t.W + x];
        }
      }
    }
    for (const auto& t : f->Tiles) {
      if (t.Codec != protocol::kCodecCopy) {
        const std::uint32_t c = t.Payload[0] | t.Payload[1] << 8 | t.Payload[2] << 16 | t.Payload[3] << 24;
        for (int y = t.Y; y < t.Y + t.H; ++y) {
          std::fill_n(px.begin() + y * kW + t.X, t.W, c);
        }
      }
    }
  }
};

struct TestTile {
  int x, y, w, h;
  int copyX = -1, copyY = -1;  // a copy tile from there
};

OutMsg Frame(std::uint32_t seq, bool keyframe, const std::vector<TestTile>& tiles, std::size_t payload = 4) {
  std::vector<protocol::TileRect> out;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TestTile& t = tiles[i];
    protocol::TileRect r{.X = static_cast<std::uint16_t>(t.x),
                         .Y = static_cast<std::uint16_t>(t.y),
                         .W = static_cast<std::uint16_t>(t.w),
                         .H = static_cast<std::uint16_t>(t.h),
                         .Codec = 0,
                         .Payload = {}};
    if (t.copyX >= 0) {
      r.Codec = protocol::kCodecCopy;
      r.Payload = protocol::CopyPayload({static_cast<std::uint16_t>(t.copyX), static_cast<std::uint16_t>(t.copyY)});
    } else {
      const std::uint32_t colour = seq * 16 + static_cast<std::uint32_t>(i) + 1;
      r.Codec = protocol::kCodecLossless;
      r.Payload.assign(std::max<std::size_t>(payload, 4), 0);
      std::memcpy(r.Payload.data(), &colour, 4);
    }
    out.push_back(std::move(r));
  }
  auto bytes = protocol::EncodeFrameV3({.Flags = static_cast<std::uint8_t>(keyframe ? protocol::kFlagKeyframe : 0),
                                        .Seq = seq,
                                        .FullW = Canvas::kW,
                                        .FullH = Canvas::kH},
                                       out, {.CopyTiles = true});
  EXPECT_TRUE(bytes);
  OutMsg m;
  m.kind = OutMsg::Kind::kBinary;
  m.data = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  m.droppable = protocol::IsDroppableVideoPacket(*m.data);
  m.video = true;
  m.keyframe = keyframe;
  return m;
}

// A congested viewer's queue, trimmed, still ends with the newest content of
// every pixel and every frame in order; the old policy loses frames on the
// same pushes. Random tiles on a 16-px grid overlap partly, so a tile is
// often covered only by the union of several newer ones; some frames copy.
TEST(Outbox, TrimmedQueueEndsWithTheNewestPictureAndEveryFrame) {
  const struct {
    LateVideo mode;
    bool copyTiles;  // the viewer reads them: a frame painted over shrinks to a copy onto itself
  } setups[] = {{LateVideo::kTrim, false}, {LateVideo::kTrim, true}, {LateVideo::kReplace, true}};
  for (const auto [mode, copyTiles] : setups) {
    for (int round = 0; round < 6; ++round) {
      std::mt19937 rng(round);
      auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
      Outbox box({1000, 1u << 20, mode});
      box.SetCopyTiles(copyTiles);
      box.SetDelayBytes(60);  // about one delta: the rest waits trimmed
      Canvas all, got;
      std::uint32_t seq = 1;
      std::uint64_t replaced = 0;
      auto push = [&](OutMsg m) {
        all.Apply(*m.data);
        replaced += box.Push(std::move(m)) != PushResult::kQueued ? 1 : 0;
      };
      // The keyframe's size bounds what may wait trimmed.
      std::vector<TestTile> whole;
      for (int y = 0; y < Canvas::kH; y += 64) {
        for (int x = 0; x < Canvas::kW; x += 64) whole.push_back({x, y, 64, 64});
      }
      push(Frame(seq++, true, whole, 400));
      // As the relay's writer: claim, then take until Next says no; the
      // link carries `budget` bytes.
      bool claimed = false;
      long budget = 0;
      auto take = [&] {
        OutMsg m;
        claimed = claimed || box.Claim();
        if (!claimed || !box.Next(m)) {
          claimed = false;
          return false;
        }
        got.Apply(*m.data);
        budget -= static_cast<long>(m.data->size());
        box.Written();
        return true;
      };
      take();  // the keyframe is on its way
      for (int i = 0; i < 300; ++i) {
        std::vector<TestTile> tiles;
        if (pick(0, 24) == 0) {
          const int w = pick(1, 4) * 16, h = pick(1, 4) * 16;
          tiles.push_back({pick(0, (Canvas::kW - w) / 16) * 16, pick(0, (Canvas::kH - h) / 16) * 16, w, h,
                           pick(0, (Canvas::kW - w) / 16) * 16, pick(0, (Canvas::kH - h) / 16) * 16});
        }
        for (int n = pick(1, 4); n > 0; --n) {
          const int w = pick(1, 6) * 16, h = pick(1, 6) * 16;
          tiles.push_back({pick(0, (Canvas::kW - w) / 16) * 16, pick(0, (Canvas::kH - h) / 16) * 16, w, h});
        }
        push(Frame(seq++, false, tiles));
        // The link carries about four fifths of an average delta's bytes
        // while a delta is made.
        for (budget += 45; budget > 0 && take();) {
        }
      }
      while (take()) {
      }
      if (mode == LateVideo::kTrim) {
        EXPECT_EQ(replaced, 0u) << "round " << round;
        EXPECT_GT(box.TrimmedTiles(), 0u);
        EXPECT_EQ(got.seqs, all.seqs) << "round " << round;
        EXPECT_TRUE(got.px == all.px) << "round " << round;
      } else {
        EXPECT_GT(replaced, 0u) << "round " << round;
        EXPECT_EQ(box.TrimmedTiles(), 0u);
      }
    }
  }
}

// A copy tile reads what older frames painted: nothing before it is trimmed,
// even where newer frames paint over; after it, trimming goes on.
TEST(Outbox, CopyTileKeepsOlderFramesWhole) {
  Outbox box({100, 1u << 20});
  box.Push(Frame(1, true, {{0, 0, 256, 192}}, 1000));
  box.SetDelayBytes(1);
  OutMsg first;
  ASSERT_TRUE(box.Claim());
  ASSERT_TRUE(box.Next(first));  // the keyframe is being written
  Canvas all, got;
  all.Apply(*first.data);
  got.Apply(*first.data);
  std::vector<OutMsg> frames;
  frames.push_back(Frame(2, false, {{0, 0, 64, 64}, {192, 128, 64, 64}}));  // A paints two cells
  frames.push_back(Frame(3, false, {{64, 0, 64, 64, 0, 0}}));               // B copies it next door
  frames.push_back(Frame(4, false, {{0, 0, 64, 64}, {128, 0, 64, 64}}));    // C paints over A
  frames.push_back(Frame(5, false, {{128, 0, 64, 64}}));                    // D paints over C's second tile
  std::vector<std::size_t> sizes;
  for (auto& f : frames) {
    sizes.push_back(f.data->size());
    all.Apply(*f.data);
    EXPECT_EQ(box.Push(std::move(f)), PushResult::kQueued);
  }
  box.Written();
  std::vector<std::size_t> sent;
  OutMsg m;
  while (box.Next(m)) {
    sent.push_back(m.data->size());
    got.Apply(*m.data);
    box.Written();
  }
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], sizes[0]) << "a frame before a copy tile was trimmed";
  EXPECT_EQ(sent[1], sizes[1]);
  EXPECT_LT(sent[2], sizes[2]) << "C keeps only the tile D does not paint over";
  EXPECT_EQ(box.TrimmedTiles(), 1u);
  EXPECT_TRUE(got.px == all.px);
  EXPECT_EQ(got.px[10 * Canvas::kW + 70], 2u * 16 + 1) << "the copy shows A's colour";
}

constexpr std::int64_t kSec = 1'000'000'000;

// Repairs follow the slow viewer's link: one keyframe asked for at a time,
// none while it waits in the viewer's queue, the next as soon as it is
// written, and at most one per interval.
class FakePeer final : public Peer {
 public:
  PushResult Send(OutMsg m) override {
    std::lock_guard lock(mu_);
    if (m.kind == OutMsg::Kind::kText) {
      texts_.emplace_back(m.data->begin(), m.data->end());
    } else {
      ++binaries_;
    }
    return m.droppable ? PushResult::kReplaced : PushResult::kQueued;  // every delta lost on the way
  }
  void CloseAfterFlush(std::uint16_t, std::string) override {}
  void Abort(std::uint16_t, std::string) override {}
  void SetReadLimit(std::size_t) override {}
  bool Backlogged() const override { return backlogged.load(); }
  void DropDeltas() override { ++dropped_deltas; }
  void OnEssentialWritten(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    written_ = std::move(fn);
  }

  void Written() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = written_;
    }
    ASSERT_TRUE(fn);
    fn();
  }
  std::vector<protocol::ControlMessage> Received(std::string_view type) const {
    std::lock_guard lock(mu_);
    std::vector<protocol::ControlMessage> out;
    for (const auto& t : texts_) {
      if (auto m = protocol::ParseControlMessage(t, HostTextLimits(1 << 16)); m && m->Type == type) {
        out.push_back(*m);
      }
    }
    return out;
  }

  int Binaries() const {
    std::lock_guard lock(mu_);
    return binaries_;
  }

  std::atomic<bool> backlogged{false};
  std::atomic<int> dropped_deltas{0};

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::function<void()> written_;
  int binaries_ = 0;
};

bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

TEST(Hub, RepairsFollowTheViewersLinkWithinTheInterval) {
  HubSettings s;
  s.repair_interval = 100ms;
  Hub hub(s);
  auto hostPeer = std::make_shared<FakePeer>();
  auto viewerPeer = std::make_shared<FakePeer>();
  HostHello hh;
  hh.code = "123456";
  hh.token = "t";
  hh.ip = "10.0.0.1";
  auto host = hub.RegisterHost(hh, hostPeer);
  ASSERT_TRUE(host);
  ViewerHello vh;
  vh.code = hh.code;
  vh.ip = "10.0.0.2";
  ASSERT_TRUE(hub.JoinViewer(vh, viewerPeer));
  const auto join = hostPeer->Received("join_request");
  ASSERT_EQ(join.size(), 1u);
  const std::string id = join[0].ViewerID;
  hub.HostText(host, R"({"type":"session_accepted","viewer_id":")" + id + R"("})");
  const auto delta = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{3, 0, 1, 2});

  const auto keyframe = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{3, 1, 1, 2});
  auto asked = [&] { return hostPeer->Received("request_keyframe").size(); };

  hub.HostBinary(host, delta);
  ASSERT_EQ(asked(), 1u);  // the first loss asks at once
  EXPECT_EQ(hostPeer->Received("request_keyframe")[0].ViewerID, id);
  EXPECT_EQ(viewerPeer->dropped_deltas, 1) << "deltas left waiting ahead of the keyframe asked for";
  hub.HostBinary(host, delta);  // while the keyframe is on its way: not sent, not asked again
  EXPECT_EQ(viewerPeer->Binaries(), 1);
  EXPECT_EQ(asked(), 1u);

  hub.HostBinary(host, keyframe);
  viewerPeer->backlogged = true;  // the keyframe waits in the viewer's queue
  hub.HostBinary(host, delta);
  EXPECT_EQ(viewerPeer->Binaries(), 3);
  std::this_thread::sleep_for(3 * s.repair_interval);
  EXPECT_EQ(asked(), 1u) << "asked again while a keyframe waits";
  viewerPeer->backlogged = false;
  viewerPeer->Written();
  EXPECT_EQ(asked(), 2u) << "not asked as soon as the keyframe was written";

  hub.HostBinary(host, keyframe);
  hub.HostBinary(host, delta);
  EXPECT_EQ(asked(), 2u) << "asked twice within the interval";
  EXPECT_TRUE(Eventually([&] { return asked() == 3u; })) << "the loss after the last request is never repaired";

  hub.HostBinary(host, delta);  // the host does not answer: asked again
  EXPECT_TRUE(Eventually([&] { return asked() == 4u; })) << "a keyframe that never came is not asked again";
  hub.HostBinary(host, keyframe);  // it repaints all lost before it
  viewerPeer->Written();
  std::this_thread::sleep_for(3 * s.repair_interval);
  EXPECT_EQ(asked(), 4u);
}

TEST(PinGuard, DelaysDoubleAfterTheFreeFailuresAndResetOnSuccess) {
  PinGuard g({.free_failures = 2, .base_delay = 2s, .max_delay = 10s, .forget = 100s});
  const std::string id = "123456";
  std::int64_t t = 1000 * kSec;
  // Failure number → the wait it leaves.
  const std::int64_t waits[] = {0, 0, 2, 4, 8, 10, 10};
  for (std::int64_t w : waits) {
    g.Failure(id, t);
    EXPECT_EQ(g.WaitNs(id, t), w * kSec);
    // Moves to the moment the wait runs out, so each failure comes as early as a caller obeying
    // the delay could cause it.
    t += w * kSec;
  }
  EXPECT_EQ(g.WaitNs("654321", t), 0);  // per ID
  g.Success(id);
  g.Failure(id, t);
  EXPECT_EQ(g.WaitNs(id, t), 0);
  // Failures are forgotten after a quiet spell.
  for (int i = 0; i < 4; ++i) {
    g.Failure(id, t);
  }
  EXPECT_GT(g.WaitNs(id, t), 0);
  EXPECT_EQ(g.WaitNs(id, t + 100 * kSec), 0);
}

TEST(RateLimiter, BurstThenRefill) {
  RateLimiter r(3, 2);  // 3 at once, then 2 a second
  std::int64_t t = 5 * kSec;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(r.Allow("1.2.3.4", t));
  }
  EXPECT_FALSE(r.Allow("1.2.3.4", t));
  EXPECT_TRUE(r.Allow("5.6.7.8", t));  // per address
  // Half a second at 2 per second earns back exactly one use, so the second call is refused again.
  t += kSec / 2;
  EXPECT_TRUE(r.Allow("1.2.3.4", t));
  EXPECT_FALSE(r.Allow("1.2.3.4", t));

  RateLimiter small(1, 1, 2);  // a full table forgets idle addresses, else refuses new ones
  EXPECT_TRUE(small.Allow("a", t));
  EXPECT_TRUE(small.Allow("b", t));
  EXPECT_FALSE(small.Allow("c", t));
  EXPECT_TRUE(small.Allow("c", t + 5 * kSec));
}

TEST(ConnCounter, CountsPerAddress) {
  ConnCounter c(2);
  EXPECT_TRUE(c.Acquire("a"));
  EXPECT_TRUE(c.Acquire("a"));
  // A refused Acquire must not be counted. If it were, the count would be 3, one Release would
  // leave 2, and the Acquire after it would fail.
  EXPECT_FALSE(c.Acquire("a"));
  EXPECT_TRUE(c.Acquire("b"));
  c.Release("a");
  EXPECT_TRUE(c.Acquire("a"));
  EXPECT_EQ(c.Count("a"), 2);
}

}  // namespace
}  // namespace kavo::relay
