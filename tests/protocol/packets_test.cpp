/*
 * Checks the byte layout of the small binary packets (frame acknowledgement, mouse move, video
 * fragment) and the rules for cutting video packets up and joining them again. The codec tests
 * compare encoded bytes with literals, so a change of field order or endianness shows even when
 * encoder and decoder still agree with each other. The reassembler tests feed the output of
 * FragmentVideoPacket to a VideoReassembler in awkward orders. That object keeps state between
 * pushes, so the order of the Push calls within a test is part of what is tested.
 */
#include "protocol/packets.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/reassembler.h"

namespace kavo::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Fills n bytes from their index, modulo 256. The first byte is set separately because it decides
// how a packet is treated: pattern(3, 0x54) gives 0x54, 38, 69. With n of 0 there is no first byte
// to set.
Bytes pattern(std::size_t n, std::uint8_t first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + 7);
  if (n) b[0] = first;
  return b;
}

TEST(FrameAck, EncodeAndParse) {
  const auto a = EncodeFrameAck(0xDEADBEEF);
  // Type byte 6 comes first, then the number with its lowest byte first.
  EXPECT_EQ(Bytes(a.begin(), a.end()), (Bytes{6, 0xEF, 0xBE, 0xAD, 0xDE}));
  EXPECT_EQ(ParseFrameAck(a), 0xDEADBEEFu);
  // The length must be exactly five and the first byte 6, so one byte less, one more, another type
  // and an empty input are all refused.
  EXPECT_FALSE(ParseFrameAck(Bytes{6, 1, 2, 3}));
  EXPECT_FALSE(ParseFrameAck(Bytes{6, 1, 2, 3, 4, 5}));
  EXPECT_FALSE(ParseFrameAck(Bytes{7, 1, 2, 3, 4}));
  EXPECT_FALSE(ParseFrameAck(Bytes{}));
}

TEST(MouseMove, Normalize) {
  struct Case {
    double in;
    std::uint16_t want;
  };
  // Finite values are clamped to 0..1, scaled by 65535 and rounded to nearest. Infinity gives 0
  // although 1.5 gives 65535, so non-finite input has to be caught before the clamp.
  const std::vector<Case> cases = {
      {-0.5, 0},
      {0, 0},
      {1.5, 65535},
      {1, 65535},
      {0.5, 32768},   // 32767.5 rounds up
      {0.25, 16384},  // 16383.75
      {1.0 / 65535.0, 1},
      {std::nan(""), 0},
      {std::numeric_limits<double>::infinity(), 0},
      {-std::numeric_limits<double>::infinity(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeToAbs65535(c.in), c.want) << c.in;
}

TEST(MouseMove, BothFormsRoundTrip) {
  const auto plain = EncodeBinaryMouseMove(0.5, 1.0);
  // 0.5 becomes 32768, which is 0x8000 and so travels as 00 80.
  EXPECT_EQ(Bytes(plain.begin(), plain.end()), (Bytes{0x10, 0x00, 0x80, 0xFF, 0xFF}));
  auto p = DecodeMouseMovePacket(plain);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->HasSeq);
  EXPECT_EQ(p->Seq, 0u);
  // Decoding divides by 65535, so 0.5 comes back as 32768 / 65535, slightly above a half. Only
  // values that hit a step exactly, such as 0 and 1, survive unchanged.
  EXPECT_DOUBLE_EQ(p->X, 32768 / 65535.0);
  EXPECT_EQ(p->Y, 1.0);

  const auto seq = EncodeMouseMoveSeq(0x01020304, 0.0, 0.25);
  // The sequence number sits between the type byte and the coordinates, which makes nine bytes
  // instead of five.
  EXPECT_EQ(Bytes(seq.begin(), seq.end()), (Bytes{0x10, 4, 3, 2, 1, 0, 0, 0x00, 0x40}));
  auto s = DecodeMouseMovePacket(seq);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->HasSeq);
  EXPECT_EQ(s->Seq, 0x01020304u);
  EXPECT_EQ(s->X, 0.0);
  EXPECT_DOUBLE_EQ(s->Y, 16384 / 65535.0);

  // The length tells the two forms apart: 5 bytes without a sequence number, 9 with one. The
  // samples have 0, 1, 4, 6 and 10 bytes, plus one of the right length with a wrong type byte.
  for (const Bytes& bad : {Bytes{}, Bytes{0x10}, Bytes{0x10, 0, 0, 0}, Bytes{0x10, 0, 0, 0, 0, 0},
                           Bytes{0x11, 0, 0, 0, 0}, Bytes{0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0}}) {
    auto r = DecodeMouseMovePacket(bad);
    ASSERT_FALSE(r.ok()) << bad.size();
    EXPECT_EQ(r.error().Message(), "invalid binary mouse_move packet");
  }
}

TEST(Fragments, SplitRules) {
  // Short packets pass unchanged unless they start like a fragment.
  auto plain = FragmentVideoPacket(pattern(100, 3), 1);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], pattern(100, 3));
  auto empty = FragmentVideoPacket(Bytes{}, 1);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_TRUE(empty[0].empty());

  // Sent as it is, a packet that begins with 0x54 would look like a fragment to the receiver. It
  // is therefore wrapped as fragment 0 of 1, and 100 bytes grow to 109.
  auto wrapped = FragmentVideoPacket(pattern(100, 0x54), 0x0A0B0C0D);
  ASSERT_EQ(wrapped.size(), 1u);
  ASSERT_EQ(wrapped[0].size(), 109u);
  // Header layout: 0x54, four bytes of packet ID, two of index, two of count, each number with its
  // lowest byte first.
  EXPECT_EQ(Bytes(wrapped[0].begin(), wrapped[0].begin() + 9), (Bytes{0x54, 0x0D, 0x0C, 0x0B, 0x0A, 0, 0, 1, 0}));

  struct Case {
    std::size_t len;
    int size;
    std::vector<std::size_t> slices;
  };
  // A size of zero or less falls back to 49152. 100000 bytes then leave 100000 - 2 * 49152 = 1696
  // for the last slice, while 98304 divides evenly and must not produce an empty third fragment.
  const std::vector<Case> cases = {
      {100000, 0, {49152, 49152, 1696}},
      {100000, -5, {49152, 49152, 1696}},
      {98304, 49152, {49152, 49152}},
      {49153, 49152, {49152, 1}},
      {10, 3, {3, 3, 3, 1}},
  };
  for (const auto& c : cases) {
    const Bytes packet = pattern(c.len, 3);
    auto frags = FragmentVideoPacket(packet, 77, c.size);
    // Has to stop the test on a mismatch, because the loop below indexes c.slices by fragment
    // number.
    ASSERT_EQ(frags.size(), c.slices.size()) << c.len;
    Bytes joined;
    for (std::size_t i = 0; i < frags.size(); ++i) {
      const auto& f = frags[i];
      ASSERT_EQ(f.size(), 9 + c.slices[i]);
      EXPECT_EQ(f[0], 0x54);
      EXPECT_EQ(f[5] | (f[6] << 8), static_cast<int>(i));
      EXPECT_EQ(f[7] | (f[8] << 8), static_cast<int>(frags.size()));
      joined.insert(joined.end(), f.begin() + 9, f.end());
    }
    EXPECT_EQ(joined, packet);
  }
}

TEST(Reassembler, OutOfOrderWithDuplicate) {
  const Bytes packet = pattern(200000, 3);
  auto frags = FragmentVideoPacket(packet, 42);
  ASSERT_EQ(frags.size(), 5u);
  VideoReassembler r;
  // Six pushes for a packet of five fragments, yet index 2 is still missing. Counting pushes
  // instead of distinct indices would complete the packet too early.
  const std::vector<int> order = {3, 0, 3, 4, 1, 0};
  for (int i : order) EXPECT_FALSE(r.Push(frags[i]).has_value()) << i;
  auto whole = r.Push(frags[2]);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, packet);
  // The slot is free again: a late duplicate starts a new assembly, not a second packet.
  EXPECT_FALSE(r.Push(frags[2]).has_value());
}

TEST(Reassembler, PassThroughAndMalformed) {
  VideoReassembler r;
  EXPECT_FALSE(r.Push(Bytes{}).has_value());
  auto pass = r.Push(Bytes{3, 1, 2});
  ASSERT_TRUE(pass.has_value());
  EXPECT_EQ(*pass, (Bytes{3, 1, 2}));

  // Each sample breaks one rule: a header without payload, a count of 0, a count of 0x01 + 0x02 *
  // 256 = 513, and index 2 where a count of 2 permits only 0 and 1.
  const Bytes tooShort = {0x54, 1, 0, 0, 0, 0, 0, 1, 0};
  const Bytes count0 = {0x54, 1, 0, 0, 0, 0, 0, 0, 0, 9};
  const Bytes count513 = {0x54, 1, 0, 0, 0, 0, 0, 0x01, 0x02, 9};
  const Bytes indexPast = {0x54, 1, 0, 0, 0, 2, 0, 2, 0, 9};
  for (const Bytes& b : {tooShort, count0, count513, indexPast}) EXPECT_FALSE(r.Push(b).has_value());
  // A count of 512 is allowed; a single fragment of count 1 completes at once.
  const Bytes count512 = {0x54, 1, 0, 0, 0, 0, 0, 0x00, 0x02, 9};
  EXPECT_FALSE(r.Push(count512).has_value());
  auto single = r.Push(Bytes{0x54, 2, 0, 0, 0, 0, 0, 1, 0, 0x54, 0x55});
  ASSERT_TRUE(single.has_value());
  // The payload starts with 0x54 itself and must come back as it is, not be taken for another
  // fragment.
  EXPECT_EQ(*single, (Bytes{0x54, 0x55}));
}

// Four packets can be in assembly at once. Eviction goes by which was started first, not by how
// many fragments have arrived, and a fragment of an evicted packet starts it afresh in another
// packet's slot.
TEST(Reassembler, FifthPacketEvictsOldestStarted) {
  VideoReassembler r;
  std::vector<Bytes> packets;
  std::vector<std::vector<Bytes>> frags;
  for (std::uint32_t id = 0; id < 5; ++id) {
    packets.push_back(pattern(30, static_cast<std::uint8_t>(id)));
    frags.push_back(FragmentVideoPacket(packets.back(), id, 10));
    ASSERT_EQ(frags.back().size(), 3u);
  }
  // Start packets 0..3; make packet 0 nearly complete.
  EXPECT_FALSE(r.Push(frags[0][0]).has_value());
  EXPECT_FALSE(r.Push(frags[0][1]).has_value());
  for (int id = 1; id < 4; ++id) EXPECT_FALSE(r.Push(frags[id][0]).has_value());
  // Packet 4 takes packet 0's slot although packet 0 was the most complete.
  EXPECT_FALSE(r.Push(frags[4][0]).has_value());
  EXPECT_FALSE(r.Push(frags[0][2]).has_value());  // restarts 0, evicting 1
  // Packets 2, 3 and 4 still complete.
  for (int id : {2, 3, 4}) {
    EXPECT_FALSE(r.Push(frags[id][1]).has_value());
    auto whole = r.Push(frags[id][2]);
    ASSERT_TRUE(whole.has_value()) << id;
    EXPECT_EQ(*whole, packets[id]);
  }
  // Packet 1 lost its slot: its remaining fragments alone do not complete it.
  EXPECT_FALSE(r.Push(frags[1][1]).has_value());
  EXPECT_FALSE(r.Push(frags[1][2]).has_value());
}

TEST(Reassembler, ReusedSlotsAndBuffersStartClean) {
  VideoReassembler r;
  std::vector<std::vector<std::uint8_t>> frags;  // reused between packets
  Bytes out;
  // Twelve packets cycle every slot three times with shrinking and growing
  // fragment counts; stale parts from an earlier packet must not count.
  for (std::uint32_t id = 0; id < 12; ++id) {
    // Lengths run 25, 42, 59, 76, which at 10 bytes a slice is 3, 5, 6 and 8 fragments; the step
    // back from 8 to 3 is where leftovers would show.
    const Bytes packet = pattern(25 + 17 * (id % 4), static_cast<std::uint8_t>(3 + id));
    FragmentVideoPacketInto(packet, id, 10, frags);
    // The refilled vector must equal a fresh one, so surplus fragments of a longer predecessor
    // have to be removed.
    ASSERT_EQ(frags, FragmentVideoPacket(packet, id, 10));
    // Runs from the last index down to 1; index 0 is held back to complete the packet.
    for (std::size_t i = frags.size(); i-- > 1;) ASSERT_FALSE(r.Push(frags[i], out)) << id;
    ASSERT_TRUE(r.Push(frags[0], out)) << id;
    EXPECT_EQ(out, packet);
  }
  // An unfragmented message replaces what out held.
  ASSERT_TRUE(r.Push(Bytes{3, 9}, out));
  EXPECT_EQ(out, (Bytes{3, 9}));
}

// An assembly is identified by ID and fragment count together, so two packets with ID 9 can be in
// progress side by side without mixing their slices.
TEST(Reassembler, SameIdDifferentCountIsAnotherPacket) {
  VideoReassembler r;
  const Bytes a = pattern(20, 1), b = pattern(30, 2);
  auto fa = FragmentVideoPacket(a, 9, 10);  // 2 fragments
  auto fb = FragmentVideoPacket(b, 9, 10);  // 3 fragments
  EXPECT_FALSE(r.Push(fa[0]).has_value());
  EXPECT_FALSE(r.Push(fb[0]).has_value());
  EXPECT_FALSE(r.Push(fb[1]).has_value());
  auto wa = r.Push(fa[1]);
  ASSERT_TRUE(wa.has_value());
  EXPECT_EQ(*wa, a);
  auto wb = r.Push(fb[2]);
  ASSERT_TRUE(wb.has_value());
  EXPECT_EQ(*wb, b);
}

TEST(Reassembler, FedFromSeveralThreads) {
  VideoReassembler r;
  // Also the number of packets, and equal to the four assembly slots. With more packets in flight,
  // one could be evicted and never complete.
  constexpr int kThreads = 4;
  std::vector<Bytes> packets;
  std::vector<std::vector<Bytes>> frags;
  for (int id = 0; id < kThreads; ++id) {
    packets.push_back(pattern(5000 + id, 3));
    frags.push_back(FragmentVideoPacket(packets.back(), id, 100));
  }
  std::vector<std::vector<Bytes>> got(kThreads);
  std::vector<std::thread> threads;
  // Each thread feeds every packet's fragments with index = thread (mod threads).
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run. Each thread appends
    // only to got[t], so the results need no lock.
    threads.emplace_back([&, t] {
      for (int id = 0; id < kThreads; ++id) {
        for (std::size_t i = t; i < frags[id].size(); i += kThreads) {
          if (auto whole = r.Push(frags[id][i])) got[t].push_back(std::move(*whole));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<Bytes> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  // Scheduling decides which thread completes a packet and when, so both lists are sorted.
  // Equality then also rules out a packet delivered twice.
  std::sort(all.begin(), all.end());
  std::sort(packets.begin(), packets.end());
  EXPECT_EQ(all, packets);
}

TEST(VideoClass, EssentialAndDroppable) {
  struct Case {
    Bytes b;
    bool essential;
  };
  // Type 3 is droppable when bits 0x01 and 0x02 of its second byte are both clear, so 0x04 alone
  // is. Type 2 is droppable when that byte is 2. Anything else, including packets too short to
  // tell, counts as essential.
  const std::vector<Case> cases = {
      {{3, 0x00, 0}, false},   {{3, 0x04}, false}, {{3, 0x01}, true}, {{3, 0x02}, true}, {{3, 0x03}, true},
      {{2, 2, 0}, false},      {{2, 1}, true},     {{2, 3}, true},    {{3}, true},       {{}, true},
      {{6, 0, 0, 0, 0}, true}, {{0x54, 0}, true},  {{0x10, 0}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsEssentialVideoPacket(c.b), c.essential) << int(c.b.empty() ? -1 : c.b[0]) << " " << c.b.size();
    EXPECT_EQ(IsDroppableVideoPacket(c.b), !c.essential);
  }
}

}  // namespace
}  // namespace kavo::protocol
