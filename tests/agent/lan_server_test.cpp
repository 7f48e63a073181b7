#include <gtest/gtest.h>

#include "agent/lan_server.h"
#include "agent/stream_host.h"
#include "agent_fixture.h"
#include "net/http.h"
#include "protocol/frame.h"
#include "relay_client.h"
#include "viewer/client.h"

namespace kavo::agent {
namespace {

using testsupport::RelayClient;
using testsupport::RunningRelay;

// The defaults describe an interface that is up and not loopback. The name is the same for all
// entries, so only the flags and the bytes can make a difference.
platform::InterfaceAddr addr(std::vector<std::uint8_t> ip, bool up = true, bool loopback = false) {
  return platform::InterfaceAddr{"eth0", up, loopback, std::move(ip)};
}

// Builds the 16-byte IPv4-mapped form: ten zero bytes, two 0xff bytes, then the IPv4 bytes.
// mapped(10, 1, 2, 3) is ::ffff:10.1.2.3.
std::vector<std::uint8_t> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

TEST(LANAddrs, ClassifiesPrivateRanges) {
  struct Case {
    std::vector<std::uint8_t> ip;
    bool priv;
    int prio;
  } cases[] = {
      {{192, 168, 1, 20}, true, 1},
      {{10, 0, 0, 5}, true, 2},
      {{172, 16, 0, 1}, true, 3},
      {{172, 31, 255, 255}, true, 3},
      {{172, 15, 0, 1}, false, 0},
      {{172, 32, 0, 1}, false, 0},
      {{127, 0, 0, 1}, false, 0},
      {{169, 254, 3, 4}, false, 0},
      {{0, 0, 0, 0}, false, 0},
      {{8, 8, 8, 8}, false, 0},
      {mapped(10, 1, 2, 3), true, 2},
      {mapped(127, 0, 0, 1), false, 0},
      {{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}, false, 0},  // not a mapped address
      {{10, 0, 0}, false, 0},
  };
  for (const auto& c : cases) {
    PrivateClass got = ClassifyPrivateIPv4(c.ip);
    EXPECT_EQ(got.Private, c.priv) << fmt::format("{}", fmt::join(c.ip, "."));
    EXPECT_EQ(got.Priority, c.prio) << fmt::format("{}", fmt::join(c.ip, "."));
  }
}

TEST(LANAddrs, OrdersByRangeThenTextAndCaps) {
  // The list holds a duplicate, a link-local address, loopback and an interface that is down.
  // Three addresses survive, ordered by class priority (192.168, then 10, then 172.16/12) and not
  // by their place in the list.
  std::vector<platform::InterfaceAddr> host = {
      addr({10, 0, 0, 5}),   addr({169, 254, 1, 1}), addr({192, 168, 1, 20}),      addr({127, 0, 0, 1}, true, true),
      addr({172, 20, 0, 3}), addr({10, 0, 0, 5}),    addr({192, 168, 9, 9}, false)};
  EXPECT_EQ(PrivateLANAddrs(host, 4242),
            (std::vector<std::string>{"192.168.1.20:4242", "10.0.0.5:4242", "172.20.0.3:4242"}));

  std::vector<platform::InterfaceAddr> eight;
  for (std::uint8_t i = 1; i <= 8; ++i) eight.push_back(addr({10, 0, 0, i}));
  eight.push_back(addr({192, 168, 0, 200}));
  auto capped = PrivateLANAddrs(eight, 80);
  ASSERT_EQ(capped.size(), 6u);
  EXPECT_EQ(capped.front(), "192.168.0.200:80");
  EXPECT_EQ(capped.back(), "10.0.0.5:80");  // byte order of the IP text

  // Nothing usable on interfaces that are up: the whole list is taken.
  std::vector<platform::InterfaceAddr> down = {addr({10, 9, 9, 9}, false), addr({127, 0, 0, 1}, true, true)};
  // The fallback relaxes only the up flag: loopback is still left out.
  EXPECT_EQ(PrivateLANAddrs(down, 80), (std::vector<std::string>{"10.9.9.9:80"}));
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. Either one empties the list,
  // although this host has usable addresses.
  EXPECT_TRUE(PrivateLANAddrs(host, 0).empty());
  EXPECT_TRUE(PrivateLANAddrs(host, 65536).empty());
}

// An agent with its LAN listener on every interface, offering 127.0.0.1, and
// one viewer admitted through the recorded relay.
struct LANFixture : ::testing::Test {
  std::unique_ptr<AgentHarness> h;
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  std::string addrText;
  std::string token;
  // Built together with the fixture, so it already exists when SetUp creates the agent.
  LogCapture logs;

  // The listener starts before the join, so that session_accepted can carry an address and a
  // token. If an ASSERT fails here, gtest skips the test body but still runs TearDown.
  void SetUp() override {
    Config cfg = AutoAcceptHost();
    // Loopback does not count as a private LAN address, so it has to be offered explicitly for the
    // test to reach the listener on its own machine.
    cfg.Tuning.ExtraLANIPs = {"127.0.0.1"};
    h = std::make_unique<AgentHarness>(cfg);
    AgentTestPeer::startLAN(*h->agent, ctx);
    h->dispatch(joinRequest("v1", "Vera"));
    auto acc = h->relay->waitType("session_accepted");
    ASSERT_EQ(acc.size(), 1u);
    ASSERT_FALSE(acc[0].LanAddrs.empty());
    addrText = acc[0].LanAddrs[0];
    token = acc[0].LanToken;
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(addrText.rfind("127.0.0.1:", 0), 0u);
  }
  void TearDown() override {
    ctx.Cancel();
    AgentTestPeer::stopLAN(*h->agent);
  }

  std::string url(const std::string& tok, const std::string& viewer) {
    net::Query q{{"mode", "control"}, {"token", tok}};
    if (!viewer.empty()) q["viewer_id"] = viewer;
    return fmt::format("ws://{}/ws/direct?{}", addrText, net::EncodeQuery(q));
  }
  std::unique_ptr<RelayClient> direct(const std::string& viewer = "v1") {
    auto c = net::DialWebSocket(url(token, viewer), {}, core::Context::Background());
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return nullptr;
    }
    return RelayClient::Over(*c);
  }
  std::string route() {
    auto s = h->agent->GetSnapshot();
    return s.ActiveViewers.empty() ? "" : s.ActiveViewers[0].Route;
  }
  // A ping answered on the direct connection: everything sent before it has
  // been handled.
  void roundTrip(RelayClient& d, std::int64_t t) {
    auto pong = d.Ping(t);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->T, t);
    EXPECT_EQ(pong->ViewerID, "v1");
  }
  std::size_t dropLines() {
    std::size_t n = 0;
    for (auto& l : logs.lines()) n += l.find("direct LAN dropped") != std::string::npos;
    return n;
  }
};

TEST_F(LANFixture, RefusesWrongCredentials) {
  std::string wrong = token;
  // Changes the last character only, keeping the length at 32. The conditional ensures that the
  // new character really differs.
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  // Each row breaks one thing: a wrong character, a token of 31 characters, no viewer ID, or an ID
  // that was never admitted. The body tells token failures from viewer failures.
  struct Case {
    std::string tok, viewer, body;
  } cases[] = {
      {wrong, "v1", "invalid token\n"},
      {token.substr(1), "v1", "invalid token\n"},
      {token, "", "unauthorized\n"},
      {token, "nobody", "unauthorized\n"},
  };
  for (const auto& c : cases) {
    std::string u = url(c.tok, c.viewer);
    u.replace(0, 2, "http");
    auto r = net::HttpGet(u, {}, core::Context::Background());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, 403) << c.body;
    EXPECT_EQ(r->body, c.body);
  }
  EXPECT_EQ(route(), "RELAY");
}

TEST_F(LANFixture, AttachesCarriesVideoAndEndsOnlyTheDirectRoute) {
  auto d = direct();
  ASSERT_TRUE(d);
  ASSERT_TRUE(PollUntil([&] { return route() == "LAN"; }));
  EXPECT_TRUE(PollUntil([&] { return logs.contains("upgraded to direct LAN (127.0.0.1:"); }));
  EXPECT_FALSE(logs.contains(token));
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h->agent));
  auto roster = d->Expect("viewer_roster");
  ASSERT_TRUE(roster);
  EXPECT_EQ(roster->Viewers.at(0).Route, "LAN");
  roundTrip(*d, 11);

  // Video prefers the direct route.
  const std::size_t relayFrames = h->relay->binaryCount();
  ASSERT_TRUE(AgentTestPeer::sendVideo(*h->agent, {protocol::kMsgFrameV3, protocol::kFlagKeyframe, 1, 2, 3}, 1));
  auto frame = d->NextBinary();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->size(), 5u);
  EXPECT_EQ(h->relay->binaryCount(), relayFrames);

  // Relay-only and unknown types change nothing.
  ASSERT_TRUE(d->Write(fromViewer("viewer_disconnected", "v1")));
  ASSERT_TRUE(d->Write(joinRequest("v9", "Mallory")));
  roundTrip(*d, 12);
  EXPECT_EQ(h->viewerModes(), (std::vector<std::string>{"v1=control"}));
  EXPECT_TRUE(h->agent->GetSnapshot().Pending.empty());

  // "end_session" gives up the direct route; the viewer stays admitted.
  h->relay->clear();
  AgentTestPeer::clearForceKeyframe(*h->agent);
  ASSERT_TRUE(d->Write(fromViewer("end_session", "")));
  EXPECT_TRUE(d->WaitClosed());
  ASSERT_TRUE(PollUntil([&] { return dropLines() == 1; }));
  EXPECT_EQ(route(), "RELAY");
  EXPECT_EQ(h->viewerModes(), (std::vector<std::string>{"v1=control"}));
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h->agent));
  auto rosters = h->relay->waitType("viewer_roster");
  ASSERT_FALSE(rosters.empty());
  EXPECT_EQ(rosters.back().Viewers.at(0).Route, "AFR-RELAY");
}

TEST_F(LANFixture, NewerConnectionReplacesOlderAndSurvivesItsDrop) {
  auto first = direct();
  ASSERT_TRUE(first);
  ASSERT_TRUE(PollUntil([&] { return route() == "LAN"; }));
  auto second = direct();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->WaitClosed());  // the host closed the older one
  roundTrip(*second, 21);
  first.reset();
  roundTrip(*second, 22);
  EXPECT_EQ(route(), "LAN");
  EXPECT_EQ(dropLines(), 0u);
  ASSERT_TRUE(AgentTestPeer::sendVideo(*h->agent, {protocol::kMsgFrameV3, protocol::kFlagKeyframe, 9}, 2));
  EXPECT_TRUE(second->NextBinary());
}

TEST_F(LANFixture, OversizedMessageEndsTheDirectConnectionOnly) {
  auto d = direct();
  ASSERT_TRUE(d);
  ASSERT_TRUE(PollUntil([&] { return route() == "LAN"; }));
  // A 4 MiB file drop in Base64 is accepted...
  protocol::ControlMessage drop = fromViewer("file_drop", "");
  drop.Name = "big.bin";
  drop.DataBase64 = std::string((4u << 20) / 3 * 4, 'A');
  ASSERT_TRUE(d->Write(drop));
  EXPECT_TRUE(d->Expect("file_drop_ack", 10s));  // dispatched (the fake has no drops folder)
  // ... a larger message is not. The host ends the connection once it has
  // read the length, so the write itself may be cut short (reset, broken
  // pipe, or an aborted connection under Wine).
  (void)d->Conn().WriteBinary(std::vector<std::uint8_t>(kDirectLANReadLimit + 1, 0), 10s);
  EXPECT_TRUE(d->WaitClosed(10s));
  ASSERT_TRUE(PollUntil([&] { return route() == "RELAY"; }));
  EXPECT_EQ(h->viewerModes(), (std::vector<std::string>{"v1=control"}));
}

TEST_F(LANFixture, RemovedViewerLosesItsDirectConnection) {
  auto d = direct();
  ASSERT_TRUE(d);
  ASSERT_TRUE(PollUntil([&] { return route() == "LAN"; }));
  h->dispatch(fromViewer("viewer_disconnected", "v1"));
  EXPECT_TRUE(d->WaitClosed());
  EXPECT_TRUE(h->agent->GetSnapshot().ActiveViewers.empty());
  // Its ID no longer opens the endpoint.
  std::string u = url(token, "v1");
  u.replace(0, 2, "http");
  auto r = net::HttpGet(u, {}, core::Context::Background());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "unauthorized\n");
}

TEST(LANListener, DisabledMeansNoOffer) {
  Config cfg = AutoAcceptHost();
  cfg.DisableLAN = true;
  // An address is configured all the same, so the empty offer can only be due to DisableLAN.
  cfg.Tuning.ExtraLANIPs = {"127.0.0.1"};
  AgentHarness h(cfg);
  auto ctx = core::Context::WithCancel(core::Context::Background());
  AgentTestPeer::startLAN(*h.agent, ctx);
  h.dispatch(joinRequest("v1", "Vera"));
  auto acc = h.relay->waitType("session_accepted");
  ASSERT_EQ(acc.size(), 1u);
  EXPECT_TRUE(acc[0].LanAddrs.empty());
  EXPECT_TRUE(acc[0].LanToken.empty());
  EXPECT_FALSE(h.agent->GetSnapshot().LANEnabled);
  ctx.Cancel();
  AgentTestPeer::stopLAN(*h.agent);
}

// The viewer client and the host agent over the real relay: the race wins
// the LAN route, frames arrive over it, and a drop falls back to the relay
// with a fresh keyframe.
TEST(LANSession, ViewerWinsTheRaceAndFallsBackAfterADrop) {
  RunningRelay relay;
  Config cfg = AutoAcceptHost(relay.hostURL());
  cfg.Tuning.ExtraLANIPs = {"127.0.0.1"};
  LogCapture logs;
  RunningAgent host(cfg, [](HostAgent& a) { a.SetCaptureLoop(StreamingCaptureLoop()); });
  ASSERT_TRUE(host.waitStatus("Ready"));

  std::mutex mu;
  // Declared before the client, as is the mutex, so both outlive the client whose callback refers
  // to them.
  std::vector<std::string> routes;
  viewer::Config vcfg;
  vcfg.RelayWSBase = fmt::format("ws://127.0.0.1:{}", relay.port);
  vcfg.Code = host.agent->Code();
  vcfg.ViewerName = "Vera";
  viewer::Callbacks cb;
  cb.OnStateChange = [&](const viewer::Stats& st) {
    std::lock_guard lock(mu);
    // Adds an entry only when the route changes while connected, so repeated callbacks on one
    // route leave a single entry.
    if (st.State == viewer::State::kConnected && (routes.empty() || routes.back() != st.Route)) {
      routes.push_back(st.Route);
    }
  };
  auto made = viewer::Client::New(vcfg, cb);
  ASSERT_TRUE(made);
  auto client = std::move(*made);
  client->Start(core::Context::Background());

  ASSERT_TRUE(PollUntil([&] { return client->GetStats().Route == "LAN"; }, 10s));
  ASSERT_TRUE(PollUntil([&] {
    auto s = host.agent->GetSnapshot();
    return !s.ActiveViewers.empty() && s.ActiveViewers[0].Route == "LAN";
  }));
  const std::string viewerID = host.agent->GetSnapshot().ActiveViewers[0].ViewerID;
  // The capture loop's frames now go over the LAN connection.
  const auto frames = client->GetStats().FramesTotal;
  ASSERT_TRUE(PollUntil([&] { return client->GetStats().FramesTotal > frames; }, 10s));

  // Read before the close. Taken later, the baseline could already include the fresh keyframe, and
  // the wait below might miss it.
  const auto keyframes = client->GetStats().KeyframesTotal;
  AgentTestPeer::closeLAN(*host.agent, viewerID);
  ASSERT_TRUE(PollUntil([&] { return client->GetStats().Route == "RELAY"; }, 10s));
  EXPECT_TRUE(PollUntil([&] { return client->GetStats().KeyframesTotal > keyframes; }, 10s));
  EXPECT_TRUE(PollUntil([&] { return logs.contains("direct LAN dropped; falling back to relay"); }));
  EXPECT_EQ(client->GetStats().State, viewer::State::kConnected);
  auto seen = [&] {
    std::lock_guard lock(mu);
    return routes;
  };
  // GetStats may show the new route before the callback has stored the third entry, so the list is
  // polled too.
  EXPECT_TRUE(PollUntil([&] { return seen().size() >= 3; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"RELAY", "LAN", "RELAY"}));
  client->Disconnect();
  EXPECT_TRUE(client->Done().WaitFor(10s));
}

}  // namespace
}  // namespace kavo::agent
