// The WebRTC route between a real agent and a real viewer client in one
// process, signalling through a real relay on 127.0.0.1.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/rtc_route.h"
#include "agent_fixture.h"
#include "relay_client.h"
#include "rtc/rtc.h"
#include "viewer/client.h"

namespace kavo::agent {
namespace {

using testsupport::RunningRelay;

// Each test gets its own relay, and host and viewer both reach it over loopback. The rtc settings
// go in during SetUp, before a test body creates the agent or the client.
class RTCUpgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::Settings s;
    // With no ICE servers and loopback as the sole gathered address, connecting depends on nothing
    // outside this machine.
    s.DefaultICEServers.clear();
    s.GatherAddresses = {"127.0.0.1"};
    rtc::SetSettings(s);
  }

  // Returns once the viewer reports kConnected, or after 10 s with a recorded failure. EXPECT is
  // used because gtest's ASSERT macros do not compile in a function that returns a value.
  std::unique_ptr<viewer::Client> startViewer(HostAgent& host, bool disableRTC) {
    viewer::Config vcfg;
    vcfg.RelayWSBase = fmt::format("ws://127.0.0.1:{}", relay_.port);
    vcfg.Code = host.Code();
    vcfg.ViewerName = "Vera";
    // With the direct LAN route off, a "P2P-LAN" route in these tests stands for the data channel.
    vcfg.DisableLAN = true;
    vcfg.DisableRTC = disableRTC;
    vcfg.RTC = viewer::NewRTCPeerFactory();
    auto client = viewer::Client::New(vcfg, {});
    EXPECT_TRUE(client);
    (*client)->Start(core::Context::Background());
    EXPECT_TRUE(PollUntil([&] { return (*client)->GetStats().State == viewer::State::kConnected; }, 10s));
    return std::move(*client);
  }
  Config hostConfig() {
    Config cfg = AutoAcceptHost(relay_.hostURL());
    cfg.RTC = NewRTCHostPeerFactory();
    return cfg;
  }

  // A fixture member, so it outlives the host and viewer that live in the test bodies.
  RunningRelay relay_;
};

TEST_F(RTCUpgrade, BothSidesMoveToDataChannelsAndAKickEndsThePeer) {
  RunningAgent host(hostConfig());
  ASSERT_TRUE(host.waitStatus("Ready"));
  auto v = startViewer(*host.agent, false);
  ASSERT_TRUE(PollUntil([&] { return v->GetStats().Route == "P2P-LAN"; }, 10s)) << v->GetStats().Route;
  ASSERT_TRUE(PollUntil([&] { return host.agent->GetSnapshot().Route == "P2P-LAN"; }, 5s));
  const std::string id = host.agent->GetSnapshot().ActiveViewers.at(0).ViewerID;
  EXPECT_EQ(AgentTestPeer::currentRoute(*host.agent), "P2P-LAN");
  EXPECT_TRUE(PollUntil(
      [&] {
        auto s = v->GetStats();
        return s.RoomViewers.size() == 1 && s.RoomViewers[0].Route == "P2P-LAN";
      },
      5s));
  // The viewer's control messages take the data channel as well.
  ASSERT_TRUE(v->SendQuality("crisp").ok());
  EXPECT_TRUE(PollUntil([&] { return host.agent->GetSnapshot().Preset == "crisp"; }, 5s));

  // Kicked: told over the data channel, its peer closed, the host back on the relay.
  auto peer = AgentTestPeer::rtcRoute(*host.agent, id);
  // Taken before the kick, so that its Open() can still be polled afterwards.
  ASSERT_NE(peer, nullptr);
  host.agent->KickViewer(id);
  EXPECT_TRUE(PollUntil([&] { return v->GetStats().State == viewer::State::kEnded; }, 5s));
  EXPECT_TRUE(PollUntil([&] { return !peer->Open(); }, 5s));
  EXPECT_EQ(AgentTestPeer::currentRoute(*host.agent), "RELAY");
}

TEST_F(RTCUpgrade, UnansweredOfferIsAbandonedAfterTheReadyWait) {
  Config cfg = hostConfig();
  // Short enough for the offer to be given up well within the 5 s polls below.
  cfg.Tuning.RTCReadyWait = 300ms;
  RunningAgent host(cfg);
  ASSERT_TRUE(host.waitStatus("Ready"));
  auto v = startViewer(*host.agent, true);
  ASSERT_TRUE(PollUntil([&] { return host.agent->GetSnapshot().ActiveViewers.size() == 1; }));
  const std::string id = host.agent->GetSnapshot().ActiveViewers[0].ViewerID;
  // The order matters: a route must first be seen to exist, or the wait for nullptr would pass at
  // once, before an offer was made.
  ASSERT_TRUE(PollUntil([&] { return AgentTestPeer::rtcRoute(*host.agent, id) != nullptr; }, 5s));
  EXPECT_TRUE(PollUntil([&] { return AgentTestPeer::rtcRoute(*host.agent, id) == nullptr; }, 5s));
  // Giving up the offer leaves the viewer connected through the relay.
  EXPECT_EQ(v->GetStats().Route, "RELAY");
  EXPECT_EQ(v->GetStats().State, viewer::State::kConnected);
}

}  // namespace
}  // namespace kavo::agent
