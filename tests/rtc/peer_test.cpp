/*
 * Exercises the host and viewer peers against each other over loopback, and single peers where no
 * connection is wanted. A paired test starts a Pair, waits for both sides to report ready, then
 * sends on one peer and reads the queues that the other peer's callbacks fill. Waiting first
 * matters, because sends on a peer that is not ready return errors. Settings are shared by the
 * whole process: the fixture resets them before each test, and a test that needs different ones
 * sets them before creating its peers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/error.h"
#include "pair.h"
#include "protocol/frame.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "rtc/route.h"
#include "rtc/rtc.h"

namespace kavo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::next;
using testing::Pair;

// A version-3 frame of the given size: flags 0 is a droppable delta.
std::vector<std::uint8_t> frameV3(std::size_t size, std::uint8_t flags, std::uint8_t fill) {
  // The size must be at least 2, as the type and flags overwrite the first two bytes. The rest
  // stays `fill`, including the bytes where a real frame holds its sequence, so the number passed
  // to SendVideo does not appear in the packet.
  std::vector<std::uint8_t> p(size, fill);
  p[0] = protocol::kMsgFrameV3;
  p[1] = flags;
  return p;
}

class PeerTest : public ::testing::Test {
 protected:
  // Undoes what an earlier test may have left behind, such as a short silence time-out or an empty
  // address list.
  void SetUp() override { testing::useTestSettings(); }
};

TEST_F(PeerTest, BothSidesReadyOnLoopbackWithLANRoute) {
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  // Until a connection exists the host gives the general UDP label; the LAN label replaces it once
  // the two loopback addresses are connected.
  EXPECT_EQ(pair.hostRouteBeforeAnswer, protocol::kRouteP2PUDP);
  EXPECT_FALSE(pair.host->Ready());
  auto labels = pair.waitReady();
  ASSERT_TRUE(labels);
  EXPECT_EQ(labels->first, protocol::kRouteP2PLAN);
  EXPECT_EQ(labels->second, protocol::kRouteP2PLAN);
  EXPECT_TRUE(pair.host->Ready());
  EXPECT_TRUE(pair.viewer->Ready());
  EXPECT_EQ(pair.host->Route(), protocol::kRouteP2PLAN);
  EXPECT_EQ(RouteOf(pair.host.get()), protocol::kRouteP2PLAN);
  // RouteOf accepts a null peer and answers with the relay label.
  EXPECT_EQ(RouteOf(nullptr), protocol::kRouteAFRRelay);
}

TEST_F(PeerTest, CandidatesHeldBeforeTheAnswerAreApplied) {
  // The viewer gets no host candidate and the host sees the viewer's
  // candidates before the answer: only the held ones can connect them.
  Pair pair;
  // In this mode pumpHost keeps the answer back until it has passed on one candidate, and
  // pumpViewer throws the host's candidates away. If the early candidate were lost, waitReady
  // would time out.
  ASSERT_EQ(pair.start(testing::Signalling::kViewerCandidatesOnly), "");
  ASSERT_TRUE(pair.waitReady());
}

TEST_F(PeerTest, OfferThenCandidateObjectsOverUDPv4) {
  // Every interface: gathering sends nothing while there is no remote peer.
  auto s = CurrentSettings();
  s.GatherAddresses.clear();
  SetSettings(s);
  core::Chan<protocol::ControlMessage> signals(64);
  testing::HostEvents ev;
  auto peer = NewHostPeer("viewer-3", {}, ev.callbacks(signals));
  ASSERT_TRUE(peer);
  auto offer = next(signals);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Type, protocol::msg::kRtcOffer);
  EXPECT_EQ(offer->ViewerID, "viewer-3");
  EXPECT_NE(offer->SDP.find("webrtc-datachannel"), std::string::npos);
  bool loopback = false;
  // Ends after 2 s without a new candidate, so each one that arrived has been checked.
  while (auto cand = next(signals, 2s)) {
    EXPECT_EQ(cand->Type, protocol::msg::kRtcCandidate);
    EXPECT_EQ(cand->ViewerID, "viewer-3");
    const std::string& c = cand->Candidate;
    for (const char* member :
         {"{\"candidate\":\"candidate:", "\"sdpMid\":\"", "\"sdpMLineIndex\":0", "\"usernameFragment\":\""}) {
      EXPECT_NE(c.find(member), std::string::npos) << member << " in " << c;
    }
    std::string lower = c;
    // The lambda takes an unsigned char because std::tolower is undefined for negative values
    // other than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    EXPECT_NE(lower.find(" udp "), std::string::npos) << c;
    EXPECT_EQ(lower.find(".local"), std::string::npos) << "plain addresses only: " << c;
    EXPECT_EQ(lower.find("::"), std::string::npos) << "IPv4 only: " << c;
    loopback = loopback || c.find(" 127.0.0.1 ") != std::string::npos;
  }
  EXPECT_TRUE(loopback) << "loopback is gathered";
}

TEST_F(PeerTest, VideoPacketsArriveWhole) {
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());
  // Larger than one slice (several fragments), one slice exactly, and small.
  const std::vector<std::vector<std::uint8_t>> packets = {
      frameV3(300'000, protocol::kFlagKeyframe, 0x11),
      frameV3(kVideoSliceBytes, protocol::kFlagRefinement, 0x22),
      frameV3(40, protocol::kFlagKeyframe, 0x33),
  };
  // All three packets carry an essential flag. A delta could be refused here while the
  // 300,000-byte packet is still on its way out.
  std::uint32_t seq = 1;
  for (const auto& p : packets) {
    auto st = pair.host->SendVideo(p, seq++);
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Checks order as well as content: packets must come out in the order sent, each equal byte for
  // byte.
  for (const auto& p : packets) {
    auto got = next(pair.viewerEv.frames);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, p);
  }
}

TEST_F(PeerTest, ControlChannelPingAcksAndViewerID) {
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());

  // The host answers the ping itself, returning T unchanged and adding its viewer ID, which the
  // ping lacked.
  protocol::ControlMessage ping;
  ping.Type = std::string(protocol::msg::kPing);
  ping.T = 1234567;
  ASSERT_TRUE(pair.viewer->SendControlJSON(ping));
  auto pong = next(pair.viewerEv.control);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->Type, protocol::msg::kPong);
  EXPECT_EQ(pong->T, 1234567);
  EXPECT_EQ(pong->ViewerID, "viewer-1");

  // The host replaces the ID a viewer claims with the one it was created with, so a viewer cannot
  // speak for another.
  protocol::ControlMessage spoofed;
  spoofed.Type = std::string(protocol::msg::kRequestKeyframe);
  spoofed.ViewerID = "someone-else";
  ASSERT_TRUE(pair.viewer->SendControlJSON(spoofed));
  auto got = next(pair.hostEv.control);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Type, protocol::msg::kRequestKeyframe);
  EXPECT_EQ(got->ViewerID, "viewer-1");  // the ping never reached OnControlJSON

  // Acknowledgements are exactly 5 bytes; the control channel is ordered, so
  // the first ack seen is the valid one if the others were dropped.
  ASSERT_TRUE(pair.viewer->SendControlBinary(std::vector<std::uint8_t>{6, 1, 2, 3}));
  // The invalid packets are one byte short, one byte long, and the right length with a wrong type
  // byte. They go ahead of the valid one, so any that got through would be read first.
  ASSERT_TRUE(pair.viewer->SendControlBinary(std::vector<std::uint8_t>{6, 1, 2, 3, 4, 5}));
  ASSERT_TRUE(pair.viewer->SendControlBinary(std::vector<std::uint8_t>{0x42, 1, 2, 3, 4}));
  ASSERT_TRUE(pair.viewer->SendControlBinary(std::vector<std::uint8_t>{6, 1, 2, 3, 4}));
  auto ack = next(pair.hostEv.acks);
  ASSERT_TRUE(ack);
  // Bytes 1, 2, 3, 4 are read little-endian, which gives 0x04030201.
  EXPECT_EQ(*ack, 0x04030201u);
  // The host's reply channel stays usable both ways, also for encoded text.
  ASSERT_TRUE(pair.host->SendControlText(R"({"type":"notice"})"));
  auto n = next(pair.viewerEv.control);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Type, protocol::msg::kNotice);
  EXPECT_EQ(pair.hostEv.acks.Size(), 0u);
}

TEST_F(PeerTest, MouseMovesPassTheSequenceFilter) {
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());

  // A real move on the mouse channel (sequence 1).
  ASSERT_TRUE(pair.viewer->SendMouseMove(0.25, 0.75));
  // The move has to arrive before the next ones are sent: those use another channel, and nothing
  // orders the two channels against each other.
  auto first = next(pair.hostEv.mouse);
  ASSERT_TRUE(first);
  EXPECT_NEAR(first->first, 0.25, 1e-4);
  EXPECT_NEAR(first->second, 0.75, 1e-4);

  // Sequenced moves sent in order on "control": x tells them apart.
  struct Move {
    std::uint32_t seq;
    bool passes;
  };
  // A move passes if its sequence minus the last accepted one, modulo 2^32, is above 0 and below
  // half the range. So 4 after 5 is old and 6 after 6 is a repeat. From 6 to 0xFFFFFFFF takes
  // three steps, since a single jump would look like going backwards. From 0xFFFFFFFF to 1 the
  // difference is 2, and from 1 to 0xFFFFFFFE it is -3.
  const std::vector<Move> moves = {
      {5, true},           {4, false},         {6, true},          {6, false},
      {0, false},          {0x70000000, true}, {0xE0000000, true}, {0xFFFFFFFF, true},  // forward across half the range
      {1, true},                                                                        // wrap-around: difference 2
      {0xFFFFFFFE, false},                                                              // older than 1
  };
  std::vector<double> expected;
  for (std::size_t i = 0; i < moves.size(); ++i) {
    // Steps of 1/64 are about 0.0156, far wider than the 1e-4 tolerance, so each x points to one
    // entry of the table.
    const double x = static_cast<double>(i + 1) / 64;
    ASSERT_TRUE(pair.viewer->SendControlBinary(protocol::EncodeMouseMoveSeq(moves[i].seq, x, 0.5)));
    if (moves[i].passes) {
      expected.push_back(x);
    }
  }
  // The plain form is never filtered: it also marks the end.
  ASSERT_TRUE(pair.viewer->SendControlBinary(protocol::EncodeBinaryMouseMove(0.9, 0.1)));
  expected.push_back(0.9);
  std::vector<double> got;
  // Six sequenced moves and the plain one are expected. A move let through by mistake shifts the
  // values: if sequence 4 passed, 2/64 would stand where 3/64 belongs.
  while (got.size() < expected.size()) {
    auto m = next(pair.hostEv.mouse);
    ASSERT_TRUE(m) << "after " << got.size() << " moves";
    got.push_back(m->first);
  }
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], expected[i], 1e-4) << "move " << i;
  }
}

TEST_F(PeerTest, MouseMovesTakeControlWhenMouseChannelIsLost) {
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());
  closeHostChannel(*pair.host, "mouse");
  // Losing "mouse" leaves the peer up. A move sent while the close is still
  // on its way may be lost; once the viewer has seen it, every move arrives
  // on "control".
  std::vector<bool> arrived;
  for (int i = 1; i <= 30; ++i) {
    const double x = static_cast<double>(i) / 64;
    ASSERT_TRUE(pair.viewer->SendMouseMove(x, 0.5));
    bool got = false;
    // Reads past late arrivals of earlier moves until this x turns up; 1 s without any move counts
    // it as lost.
    while (!got) {
      auto m = next(pair.hostEv.mouse, 1s);
      if (!m) {
        break;
      }
      got = std::abs(m->first - x) < 1e-4;
    }
    arrived.push_back(got);
  }
  // The first 10 moves may be lost while the close travels; the last 20 must all arrive.
  EXPECT_EQ(std::count(arrived.end() - 20, arrived.end(), true), 20);
  EXPECT_TRUE(pair.host->Ready());
  EXPECT_TRUE(pair.viewer->Ready());
  EXPECT_EQ(pair.hostEv.closes.load(), 0);
}

TEST_F(PeerTest, CongestedDeltaIsRefusedWhileKeyframesGo) {
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());
  const auto keyframe = frameV3(1'000'000, protocol::kFlagKeyframe, 0x44);
  const auto delta = frameV3(1000, 0, 0x55);
  int refused = 0;
  int keyframes = 0;
  // Each round puts a 1 MB keyframe in the send path with a small delta right behind it, and the
  // loop stops at the first refusal. Keyframes take the odd sequences and deltas the even ones.
  // The limit of 50 rounds keeps a peer that never refuses from looping forever.
  for (int i = 0; i < 50 && refused == 0; ++i) {
    ASSERT_TRUE(pair.host->SendVideo(keyframe, static_cast<std::uint32_t>(2 * i + 1)));
    ++keyframes;
    auto st = pair.host->SendVideo(delta, static_cast<std::uint32_t>(2 * i + 2));
    if (!st) {
      // Only the congestion error counts as a refusal; any other error fails the test.
      ASSERT_TRUE(core::Is(st.error(), ErrVideoCongested())) << st.error().Message();
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1) << "no delta refused after " << keyframes << " keyframes of 1 MB";
  // Essential packets are never refused for congestion.
  ASSERT_TRUE(pair.host->SendVideo(frameV3(2000, protocol::kFlagRefinement, 0x66), 1000));
  int keyframesSeen = 0;
  bool refinementSeen = false;
  // The refinement was sent last, so its arrival shows that the keyframes before it have come
  // through. Deltas accepted earlier may turn up too and are not counted.
  while (!refinementSeen) {
    auto f = next(pair.viewerEv.frames, 20s);
    ASSERT_TRUE(f) << keyframesSeen << " keyframes arrived";
    keyframesSeen += (*f)[1] == protocol::kFlagKeyframe ? 1 : 0;
    refinementSeen = (*f)[1] == protocol::kFlagRefinement;
  }
  EXPECT_EQ(keyframesSeen, keyframes);
}

TEST_F(PeerTest, CloseNotifiesOnceAfterReadyOnBothSides) {
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());
  pair.host->Close();
  // The second Close does nothing more, and OnClose still counts one call.
  pair.host->Close();
  EXPECT_TRUE(pair.host->Closed());
  EXPECT_FALSE(pair.host->Ready());
  EXPECT_EQ(pair.hostEv.closes.load(), 1);
  // The host closed its channels first, so the viewer learns at once.
  ASSERT_TRUE(pair.viewerEv.closed.WaitFor(5s));
  EXPECT_FALSE(pair.viewer->Ready());
  // The viewer has already closed by itself, so this call must not notify again.
  pair.viewer->Close();
  EXPECT_EQ(pair.viewerEv.closes.load(), 1);
  EXPECT_EQ(pair.hostEv.closes.load(), 1);

  // Once closed, every call here comes back with an error of its own: the video send can be
  // matched by kind, the others by their text.
  auto st = pair.host->SendVideo(frameV3(100, protocol::kFlagKeyframe, 0), 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), ErrVideoNotReady()));
  auto ctl = pair.viewer->SendControlJSON(protocol::ControlMessage{.Type = "ping"});
  ASSERT_FALSE(ctl);
  EXPECT_EQ(ctl.error().Message(), "webrtc control channel not ready");
  auto mv = pair.viewer->SendMouseMove(0.5, 0.5);
  ASSERT_FALSE(mv);
  EXPECT_EQ(mv.error().Message(), "webrtc peer not ready");
  auto answer = pair.host->HandleAnswer("v=0");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Message(), "peer closed or empty answer");
}

TEST_F(PeerTest, ACallbackMayCloseItsOwnPeer) {
  Pair pair;
  // Close runs here inside the peer's own callback, so it must not wait for that callback to
  // finish, or it would wait for itself. The hook is set before start, while no peer can be
  // reading it.
  pair.hostEv.onControl = [&pair](const protocol::ControlMessage&) { pair.host->Close(); };
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());
  ASSERT_TRUE(pair.viewer->SendControlJSON(protocol::ControlMessage{.Type = "request_keyframe"}));
  ASSERT_TRUE(pair.hostEv.closed.WaitFor(5s));
  pair.host->Close();  // from the test thread too: returns once the first Close is over
  EXPECT_EQ(pair.hostEv.closes.load(), 1);
  EXPECT_TRUE(pair.viewerEv.closed.WaitFor(5s));
}

TEST_F(PeerTest, PeerThatNeverBecameReadyClosesSilently) {
  core::Chan<protocol::ControlMessage> signals(64);
  testing::HostEvents ev;
  auto peer = NewHostPeer("viewer-1", {}, ev.callbacks(signals));
  ASSERT_TRUE(peer);
  auto& host = **peer;
  EXPECT_FALSE(host.Ready());
  EXPECT_EQ(host.Route(), protocol::kRouteP2PUDP);

  // White space counts as an empty answer and is refused before any SDP parsing matters.
  auto blank = host.HandleAnswer(" \n\t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "peer closed or empty answer");
  // An empty or blank candidate is accepted and has no effect, while broken JSON or a candidate
  // that is not a string is an error.
  EXPECT_TRUE(host.AddICECandidate(""));
  EXPECT_TRUE(host.AddICECandidate(R"({"candidate":"   ","sdpMLineIndex":0})"));
  EXPECT_FALSE(host.AddICECandidate("{not json"));
  EXPECT_FALSE(host.AddICECandidate(R"({"candidate":5})"));
  auto video = host.SendVideo(frameV3(100, protocol::kFlagKeyframe, 0), 1);
  ASSERT_FALSE(video);
  EXPECT_EQ(video.error().Message(), "webrtc video channel not ready");
  auto ctl = host.SendControlJSON(protocol::ControlMessage{.Type = "pong"});
  ASSERT_FALSE(ctl);
  EXPECT_EQ(ctl.error().Message(), "webrtc control channel not ready");

  host.Close();
  host.Close();
  EXPECT_TRUE(host.Closed());
  // OnClose is the counterpart of OnReady: a peer that never reported ready reports no close
  // either.
  EXPECT_EQ(ev.closes.load(), 0);
  EXPECT_TRUE(host.AddICECandidate("{not json")) << "a closed peer ignores candidates";
}

TEST_F(PeerTest, ViewerRefusesABlankOffer) {
  core::Chan<protocol::ControlMessage> signals(8);
  testing::ViewerEvents ev;
  auto v = NewViewerPeer("  \r\n", {}, ev.callbacks(signals));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(), "empty rtc_offer SDP");
  // Text that is not blank gets past the empty check and fails as SDP instead, so only the failure
  // is checked, not its message.
  auto bad = NewViewerPeer("this is not SDP", {}, ev.callbacks(signals));
  EXPECT_FALSE(bad);
  // Neither refused offer may leave a signal behind for the host.
  EXPECT_EQ(signals.Size(), 0u);
}

TEST_F(PeerTest, SilentPeerClosesAsFailed) {
  // Only the host has the short time-out: it closes for silence, and the
  // viewer learns of it through the closed channels.
  testing::useTestSettings(3s);
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());
  // Nothing is sent after ready, so the 3 s time-out runs out well within the 10 s allowed.
  ASSERT_TRUE(pair.hostEv.closed.WaitFor(10s));
  EXPECT_TRUE(pair.host->Closed());
  ASSERT_TRUE(pair.viewerEv.closed.WaitFor(10s));
  EXPECT_EQ(pair.hostEv.closes.load(), 1);
  EXPECT_EQ(pair.viewerEv.closes.load(), 1);
}

TEST_F(PeerTest, PeerNeverAnsweredClosesSilentlyAfterTheTimeOut) {
  testing::useTestSettings(1s);
  core::Chan<protocol::ControlMessage> signals(64);
  testing::HostEvents ev;
  auto peer = NewHostPeer("viewer-1", {}, ev.callbacks(signals));
  ASSERT_TRUE(peer);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Closed has to be polled, as no callback announces this close. The 10 s deadline leaves ample
  // room for the 1 s time-out.
  while (!(*peer)->Closed() && std::chrono::steady_clock::now() < deadline) {
    ev.closed.WaitFor(50ms);  // never set: OnClose is not due
  }
  EXPECT_TRUE((*peer)->Closed());
  EXPECT_EQ(ev.closes.load(), 0);
}

TEST_F(PeerTest, TrafficKeepsAPeerAlive) {
  testing::useTestSettings(3s);
  Pair pair;
  ASSERT_EQ(pair.start(), "");
  ASSERT_TRUE(pair.waitReady());
  // Pings every 300 ms for three time-outs: the host hears them, the viewer
  // hears the pongs.
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(pair.viewer->SendControlJSON(protocol::ControlMessage{.Type = "ping", .T = i}));
    ASSERT_TRUE(next(pair.viewerEv.control));
    // Waiting for a close doubles as the pause between pings: 30 rounds of 300 ms make at least 9
    // s, and a close shows up in the round where it happens.
    EXPECT_FALSE(pair.hostEv.closed.WaitFor(300ms));
  }
  EXPECT_TRUE(pair.host->Ready());
  EXPECT_TRUE(pair.viewer->Ready());
}

}  // namespace
}  // namespace kavo::rtc
