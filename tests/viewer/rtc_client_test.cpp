// The client's WebRTC route against the real in-process relay, a scripted
// host and a scripted peer: answering, candidates, the switch onto the peer
// and the fall-back when it closes.

#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "protocol/control.h"
#include "relay/relay.h"
#include "relay_client.h"
#include "test_frames.h"
#include "test_host.h"
#include "viewer/client.h"

namespace kavo::viewer {
namespace {

using namespace testhost;
using namespace std::chrono_literals;

// A peer the test drives: ready and closed when told, recording what the
// client sends on it.
class ScriptedPeer : public RTCPeer {
 public:
  // The callbacks stay in a public member so that a test can fire them itself, on its own thread,
  // in place of a real WebRTC stack.
  explicit ScriptedPeer(RTCPeerCallbacks cb) : cb(std::move(cb)) {}
  bool Ready() const override { return ready.load(); }
  bool Closed() const override { return closed.load(); }
  // Reports success every time, so a message handed to the peer never looks like a failed send to
  // the client.
  bool SendControl(std::string_view text) override {
    std::lock_guard lock(mu);
    texts.emplace_back(text);
    return true;
  }
  bool SendControlBinary(std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mu);
    binaries.emplace_back(data.begin(), data.end());
    return true;
  }
  bool SendMouseMove(double, double) override { return true; }
  void AddICECandidate(std::string_view c) override {
    std::lock_guard lock(mu);
    candidates.emplace_back(c);
  }
  void Close() override {
    // The exchange lets OnClose fire at most once: a second Close reads back true and does
    // nothing. A peer that never became ready closes silently. The lock is not held here, so the
    // callback may call back into the peer.
    if (!closed.exchange(true) && ready.load()) {
      cb.OnClose();
    }
  }
  // What the stack does when the channels open.
  void BecomeReady(const std::string& route) {
    // Set before the callback, so a client that asks Ready() from inside OnReady already gets
    // true.
    ready = true;
    cb.OnReady(route);
  }
  bool Sent(std::string_view type) {
    std::lock_guard lock(mu);
    for (const auto& t : texts) {
      // Text that does not parse is passed over and does not end the search.
      if (auto m = protocol::ParseControlMessage(t); m && m->Type == type) return true;
    }
    return false;
  }
  std::size_t Candidates() {
    std::lock_guard lock(mu);
    return candidates.size();
  }
  std::size_t Binaries() {
    std::lock_guard lock(mu);
    return binaries.size();
  }

  RTCPeerCallbacks cb;
  // Atomic because the test thread and the client's workers may both touch these flags without
  // taking the mutex.
  std::atomic<bool> ready{false};
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<std::string> texts;
  std::vector<std::vector<std::uint8_t>> binaries;
  std::vector<std::string> candidates;
};

class ScriptedRTC : public RTCPeerFactory {
 public:
  // Answers from inside the call, so the host can receive the answer before the client has been
  // given the peer that sent it.
  core::Result<std::shared_ptr<RTCPeer>> NewRTCPeer(std::string_view offer, RTCPeerCallbacks cb) override {
    auto p = std::make_shared<ScriptedPeer>(std::move(cb));
    {
      std::lock_guard lock(mu);
      peers.push_back(p);  // before the answer: the test looks for it once the host has that
    }
    protocol::ControlMessage answer;
    answer.Type = "rtc_answer";
    // Repeating the offer lets the test tie the answer to the offer it sent.
    answer.SDP = "answer to " + std::string(offer);
    p->cb.SendSignal(answer);
    return std::shared_ptr<RTCPeer>(p);
  }
  std::shared_ptr<ScriptedPeer> Peer(std::size_t i) {
    std::lock_guard lock(mu);
    // Null past the end lets a test wait for or rule out a peer without a separate count.
    return i < peers.size() ? peers[i] : nullptr;
  }
  std::mutex mu;
  std::vector<std::shared_ptr<ScriptedPeer>> peers;
};

class RTCClient : public ::testing::Test {
 protected:
  // rtc_ and disableRTC_ are read here while the config is built, so a derived fixture has to set
  // them before calling this.
  void SetUp() override {
    relay_ = std::make_unique<testsupport::RunningRelay>();
    host_ = std::make_unique<TestHost>();
    ASSERT_TRUE(host_->Register(relay_->port, "424242"));
    Config cfg;
    cfg.RelayWSBase = fmt::format("ws://127.0.0.1:{}", relay_->port);
    cfg.Code = "424242";
    cfg.RTC = rtc_;
    cfg.DisableRTC = disableRTC_;
    auto c = Client::New(cfg, {});
    ASSERT_TRUE(c);
    client_ = std::move(*c);
    client_->Start(core::Context::Background());
    viewerID_ = host_->Admit();
    // Admit speaks for the host's side only; the client takes the acceptance in on its own thread,
    // and the tests need it connected before they send offers.
    ASSERT_TRUE(eventually([&] { return client_->GetStats().State == State::kConnected; }));
  }
  void TearDown() override {
    // The client is destroyed first because its workers use the relay connection and the scripted
    // peers.
    client_.reset();
    host_.reset();
    relay_.reset();
  }
  protocol::ControlMessage toViewer(const std::string& type) {
    protocol::ControlMessage m;
    m.Type = type;
    m.ViewerID = viewerID_;
    return m;
  }
  protocol::ControlMessage candidate() {
    auto m = toViewer("rtc_candidate");
    m.Candidate = R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 5000 typ host","sdpMLineIndex":0})";
    return m;
  }

  bool disableRTC_ = false;
  std::shared_ptr<ScriptedRTC> rtc_ = std::make_shared<ScriptedRTC>();
  std::unique_ptr<testsupport::RunningRelay> relay_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<Client> client_;
  std::string viewerID_;
};

TEST_F(RTCClient, AnswersMovesOntoThePeerAndFallsBackWithAKeyframeRequest) {
  host_->Send(candidate());  // before any offer: no peer, dropped
  auto offer = toViewer("rtc_offer");
  offer.SDP = "v=0 offer";
  host_->Send(offer);
  auto answer = host_->Next("rtc_answer");
  ASSERT_TRUE(answer);  // always through the relay
  EXPECT_EQ(answer->SDP, "answer to v=0 offer");
  auto peer = rtc_->Peer(0);
  ASSERT_NE(peer, nullptr);
  host_->Send(candidate());
  // One candidate and not two: the one sent before the offer was not kept for the later peer.
  ASSERT_TRUE(eventually([&] { return peer->Candidates() == 1; }));

  peer->BecomeReady("P2P-UDP");
  // No polling is needed: OnReady runs on this thread, and the route has to be switched by the
  // time it returns.
  EXPECT_EQ(client_->GetStats().Route, "P2P-UDP");
  ASSERT_TRUE(client_->SendQuality("crisp").ok());
  EXPECT_TRUE(peer->Sent("quality"));
  // A frame from the video channel is decoded and acknowledged on the peer.
  const auto pic = testframes::Picture::Gradient(256, 128);
  // Decoding and acknowledging also happen within this call, so the counters below are read
  // directly. The 256 by 128 tile covers the whole picture.
  peer->cb.OnVideoFrame(testframes::Frame(pic, 1, protocol::kFlagKeyframe, {{0, 0, 256, 128, protocol::kCodecJPEG}}));
  EXPECT_EQ(client_->GetStats().KeyframesTotal, 1u);
  EXPECT_EQ(peer->Binaries(), 1u);

  // The channels drop: back on the relay, and the host is asked to repaint there.
  peer->Close();
  EXPECT_EQ(client_->GetStats().Route, "RELAY");
  EXPECT_TRUE(host_->Next("request_keyframe"));
  EXPECT_EQ(client_->GetStats().State, State::kConnected);
  // The same call that went to the peer as "crisp" now reaches the host through the relay, which
  // shows that sending moved back as well as the displayed route.
  ASSERT_TRUE(client_->SendQuality("saver").ok());
  auto q = host_->Next("quality");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Preset, "saver");
}

TEST_F(RTCClient, FinalMessageOnTheDataChannelEndsTheSessionAndClosesThePeer) {
  auto offer = toViewer("rtc_offer");
  offer.SDP = "v=0 offer";
  host_->Send(offer);
  ASSERT_TRUE(host_->Next("rtc_answer"));
  auto peer = rtc_->Peer(0);
  ASSERT_NE(peer, nullptr);
  peer->BecomeReady("P2P-LAN");
  protocol::ControlMessage ended;
  ended.Type = "session_ended";
  ended.Reason = "Removed from session by host.";
  // Delivered as if it had been read from the data channel; the relay carries no end message in
  // this test.
  peer->cb.OnControlJSON(ended);
  EXPECT_TRUE(eventually([&] { return client_->GetStats().State == State::kEnded; }));
  EXPECT_TRUE(eventually([&] { return peer->Closed(); }));
}

class RTCClientDisabled : public RTCClient {
 protected:
  void SetUp() override {
    // Must precede the base SetUp, which copies the flag into the client's config.
    disableRTC_ = true;
    RTCClient::SetUp();
  }
};

TEST_F(RTCClientDisabled, OffersAreNeverAnswered) {
  auto offer = toViewer("rtc_offer");
  offer.SDP = "v=0 offer";
  host_->Send(offer);
  auto pong = toViewer("pong");  // a later message: the offer has been handled by then
  pong.T = 1;
  host_->Send(pong);
  ASSERT_TRUE(eventually([&] { return client_->GetStats().RTTMs >= 0; }));
  client_.reset();  // joins the client's workers
  // With the workers joined no peer can turn up late, so this absence is final and needs no
  // waiting time.
  EXPECT_EQ(rtc_->Peer(0), nullptr);
  EXPECT_EQ(host_->Seen("rtc_answer"), 0);
}

}  // namespace
}  // namespace kavo::viewer
