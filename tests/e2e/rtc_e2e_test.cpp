// The WebRTC route through the whole system: the kavo program as a headless
// host offers every admitted viewer a peer; viewer clients in this process
// answer (or not) and the session moves onto the data channels and back.
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "system.h"
#include "viewer/client.h"
#include "viewer/rtc_peer.h"

namespace kavo::e2e {
namespace {

// Real viewer peers that count the video packets their channels deliver.
class CountingRTC : public viewer::RTCPeerFactory {
 public:
  core::Result<std::shared_ptr<viewer::RTCPeer>> NewRTCPeer(std::string_view offerSDP,
                                                            viewer::RTCPeerCallbacks cb) override {
    auto deliver = std::move(cb.OnVideoFrame);
    cb.OnVideoFrame = [this, deliver](std::vector<std::uint8_t> packet) {
      ++videoPackets;
      deliver(std::move(packet));
    };
    auto made = inner_->NewRTCPeer(offerSDP, std::move(cb));
    if (made) {
      std::lock_guard lock(mu_);
      peers_.push_back(*made);
    }
    return made;
  }
  std::shared_ptr<viewer::RTCPeer> Last() {
    std::lock_guard lock(mu_);
    return peers_.empty() ? nullptr : peers_.back();
  }
  std::size_t Made() {
    std::lock_guard lock(mu_);
    return peers_.size();
  }

  std::atomic<int> videoPackets{0};

 private:
  std::shared_ptr<viewer::RTCPeerFactory> inner_ = viewer::NewRTCPeerFactory();
  std::mutex mu_;
  std::vector<std::shared_ptr<viewer::RTCPeer>> peers_;
};

class WebRTCEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveXvfb()) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    if (!viewer::NewRTCPeerFactory()) {
      GTEST_SKIP() << "no WebRTC stack in this build";
    }
    // The viewers' peers in this process stay on this machine too.
    ::setenv("KAVO_RTC_ICE_SERVERS", "", 1);
    ::setenv("KAVO_RTC_GATHER_ADDRESSES", "127.0.0.1", 1);
    sys_ = std::make_unique<System>();
    auto err = sys_->Start(800, 600, {"--animate"});
    ASSERT_FALSE(err.has_value()) << *err;
  }

  Viewer& connect(const std::string& name, const std::function<void(viewer::Config&)>& configure) {
    Viewer* v = sys_->Connect(name, kPin, 0, configure);
    EXPECT_NE(v, nullptr);
    EXPECT_TRUE(v->WaitState(viewer::State::kConnected, 15s)) << v->Stats().ErrorText;
    return *v;
  }
  static std::string route(Viewer& v) { return v.Stats().Route; }

  std::unique_ptr<System> sys_;
};

TEST_F(WebRTCEndToEnd, SessionMovesToDataChannelsAndFallsBackToRelayWithKeyframe) {
  auto rtc = std::make_shared<CountingRTC>();
  Viewer& v = connect("Rita", [&](viewer::Config& c) { c.RTC = rtc; });
  ASSERT_TRUE(waitUntil([&] { return route(v) == "P2P-LAN"; }, 10s)) << route(v);
  EXPECT_TRUE(sys_->Host().WaitForLine("upgraded to P2P-LAN (WebRTC)", 5s));
  // The host's roster shows the new route.
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = v.Stats();
        return s.RoomViewers.size() == 1 && s.RoomViewers[0].Route == "P2P-LAN";
      },
      5s));
  // The animated desktop's frames now come over the data channels.
  ASSERT_TRUE(waitUntil([&] { return rtc->videoPackets.load() >= 10; }, 10s)) << rtc->videoPackets.load();

  // The viewer's peer goes away: the session stays, on the relay, repainted.
  const auto keyframes = v.Stats().KeyframesTotal;
  auto peer = rtc->Last();
  ASSERT_NE(peer, nullptr);
  peer->Close();
  ASSERT_TRUE(waitUntil([&] { return route(v) == "RELAY"; }, 5s)) << route(v);
  EXPECT_TRUE(waitUntil([&] { return v.Stats().KeyframesTotal > keyframes; }, 10s));
  const int overRTC = rtc->videoPackets.load();
  const std::size_t frames = v.Frames().size();
  EXPECT_TRUE(waitUntil([&] { return v.Frames().size() >= frames + 10; }, 10s));
  EXPECT_EQ(rtc->videoPackets.load(), overRTC);
  EXPECT_EQ(v.Stats().State, viewer::State::kConnected);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto s = v.Stats();
        return s.RoomViewers.size() == 1 && s.RoomViewers[0].Route == "AFR-RELAY";
      },
      5s));
}

TEST_F(WebRTCEndToEnd, ViewerWithRTCDisabledStaysOnRelayAndHostAbandonsItsPeer) {
  auto rtc = std::make_shared<CountingRTC>();
  Viewer& v = connect("Dora", [&](viewer::Config& c) {
    c.RTC = rtc;
    c.DisableRTC = true;
  });
  // The host gives its unanswered peer 9 s.
  EXPECT_TRUE(sys_->Host().WaitForLine("not ready in time; abandoned", 20s));
  EXPECT_EQ(rtc->Made(), 0u);
  EXPECT_EQ(route(v), "RELAY");
  const std::size_t frames = v.Frames().size();
  EXPECT_TRUE(waitUntil([&] { return v.Frames().size() >= frames + 10; }, 10s));
  EXPECT_EQ(v.Stats().State, viewer::State::kConnected);
}

}  // namespace
}  // namespace kavo::e2e
