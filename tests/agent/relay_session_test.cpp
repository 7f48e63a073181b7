#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "net/url.h"
#include "net/ws.h"
#include "relay/relay.h"
#include "relay_client.h"
#include "viewer/client.h"

namespace kavo::agent {

using testsupport::RelayClient;
using testsupport::RunningRelay;

namespace {

// The reconnect waits a host announces (on its relay thread).
struct BackoffLog {
  std::mutex mu;
  std::vector<core::Duration> waits;

  void attach(Config& cfg) {
    cfg.Tuning.OnBackoff = [this](core::Duration d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
    };
  }
  std::vector<core::Duration> get() {
    std::lock_guard lock(mu);
    return waits;
  }
};

// Counts the clipboard thread's reads.
struct CountingClipboard : platform::Clipboard {
  // Tests set and read the text through this object directly, so their own access does not raise
  // the counter.
  platform::fake::FakeClipboard inner;
  // Raised on the clipboard thread while the test thread reads it, hence atomic.
  std::atomic<int> reads{0};
  core::Result<std::string> GetText() override {
    ++reads;
    return inner.GetText();
  }
  core::Status SetText(std::string_view text) override { return inner.SetText(text); }
};

TEST(RelaySession, RegistersAdmitsByPinAndAnswersPing) {
  RunningRelay relay;
  Config cfg;
  cfg.ServerWSURL = relay.hostURL();
  cfg.Headless = true;
  cfg.Pin = "2468";
  cfg.Name = "Test Host";
  RunningAgent host(cfg);
  ASSERT_TRUE(host.waitStatus("Ready"));
  EXPECT_TRUE(host.agent->GetSnapshot().Connected);

  auto viewer = RelayClient::Join(relay.port, host.agent->Code(), "Vera", "2468");
  ASSERT_TRUE(viewer);
  auto acc = viewer->Expect("session_accepted");
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Mode, "control");
  EXPECT_EQ(acc->Hostname, "Test Host");
  EXPECT_EQ(acc->HostType, "native");
  auto roster = viewer->Expect("viewer_roster");
  ASSERT_TRUE(roster);
  ASSERT_EQ(roster->Viewers.size(), 1u);
  EXPECT_EQ(roster->Viewers[0].Route, "AFR-RELAY");
  EXPECT_EQ(host.agent->GetSnapshot().Status, "In Session");

  auto pong = viewer->Ping(987654321);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->T, 987654321);

  // A viewer with the wrong PIN is refused at once.
  auto wrong = RelayClient::Join(relay.port, host.agent->Code(), "Mal", "0000");
  ASSERT_TRUE(wrong);
  auto denied = wrong->Expect("session_denied");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->Reason, "Wrong PIN.");

  // Shutting down says goodbye: the admitted viewer's session ends.
  host.stop();
  EXPECT_TRUE(host.done);
  EXPECT_TRUE(viewer->Expect("session_ended").has_value());
}

// The viewer client's Disconnect ends its session on the host, which goes
// back to waiting for viewers.
TEST(RelaySession, ViewerDisconnectReturnsHostToReady) {
  RunningRelay relay;
  Config cfg = AutoAcceptHost(relay.hostURL());
  RunningAgent host(cfg);
  ASSERT_TRUE(host.waitStatus("Ready"));

  viewer::Config vcfg;
  vcfg.RelayWSBase = fmt::format("ws://127.0.0.1:{}", relay.port);
  vcfg.Code = host.agent->Code();
  vcfg.ViewerName = "Vera";
  // With both direct routes off, the session stays on the relay and its end has to travel through
  // it.
  vcfg.DisableLAN = true;
  vcfg.DisableRTC = true;
  auto client = viewer::Client::New(vcfg, {});
  ASSERT_TRUE(client);
  (*client)->Start(core::Context::Background());
  ASSERT_TRUE(PollUntil([&] { return (*client)->GetStats().State == viewer::State::kConnected; }));
  // The two ends are awaited separately, since the client may report connected before the host's
  // status is seen to change.
  ASSERT_TRUE(host.waitStatus("In Session"));
  ASSERT_EQ(host.agent->GetSnapshot().ActiveViewers.size(), 1u);

  (*client)->Disconnect();
  EXPECT_TRUE((*client)->Done().WaitFor(5s));
  ASSERT_TRUE(host.waitStatus("Ready"));
  EXPECT_TRUE(host.agent->GetSnapshot().ActiveViewers.empty());
  // Only the viewer has left; the host's own connection to the relay must survive.
  EXPECT_TRUE(host.agent->GetSnapshot().Connected);
}

// Messages beyond what the reader holds for the session thread wait in the
// connection: none is lost and their order stays.
TEST(RelaySession, FloodOfMessagesIsServedInOrder) {
  RunningRelay relay;
  RunningAgent host(AutoAcceptHost(relay.hostURL()));
  ASSERT_TRUE(host.waitStatus("Ready"));
  auto viewer = RelayClient::Join(relay.port, host.agent->Code(), "V", "");
  ASSERT_TRUE(viewer && viewer->Expect("session_accepted"));
  constexpr int kPings = 700;
  for (int i = 1; i <= kPings; ++i) {
    protocol::ControlMessage ping;
    ping.Type = "ping";
    ping.T = i;
    ASSERT_TRUE(viewer->Write(ping));
  }
  for (int i = 1; i <= kPings; ++i) {
    auto pong = viewer->Expect("pong");
    ASSERT_TRUE(pong) << i;
    ASSERT_EQ(pong->T, i);
  }
}

TEST(RelaySession, DropGivesReconnectingAndBackoff) {
  BackoffLog backoffs;
  auto relay = std::make_unique<RunningRelay>();
  Config cfg = AutoAcceptHost(relay->hostURL());
  cfg.Tuning.BackoffBase = 10ms;
  backoffs.attach(cfg);
  RunningAgent host(cfg);
  ASSERT_TRUE(host.waitStatus("Ready"));
  auto viewer = RelayClient::Join(relay->port, host.agent->Code(), "V", "");
  ASSERT_TRUE(viewer && viewer->Expect("session_accepted"));
  ASSERT_EQ(host.agent->GetSnapshot().ActiveViewers.size(), 1u);

  viewer.reset();
  relay->server->Close();  // the relay goes away and stays away
  ASSERT_TRUE(host.waitStatus("Reconnecting"));
  ASSERT_TRUE(PollUntil([&] { return backoffs.get().size() >= 6; }));
  auto s = host.agent->GetSnapshot();
  EXPECT_EQ(s.Status, "Reconnecting");
  EXPECT_FALSE(s.Connected);
  EXPECT_TRUE(s.ActiveViewers.empty());  // a drop forgets every viewer
  const auto waits = backoffs.get();
  std::vector<core::Duration> first(waits.begin(), waits.begin() + 6);
  // The registered connection is redialled at once, then the waits grow.
  EXPECT_EQ(first, (std::vector<core::Duration>{0ms, 10ms, 20ms, 40ms, 80ms, 80ms}));
}

// A host that loses its relay connection registers its ID again with its
// token at once, long before the first back-off wait would end.
TEST(RelaySession, DroppedHostReregistersAtOnce) {
  RunningRelay relay;
  BackoffLog backoffs;
  Config cfg = AutoAcceptHost(relay.hostURL());
  cfg.Tuning.BackoffBase = 60s;
  backoffs.attach(cfg);
  RunningAgent host(cfg);
  ASSERT_TRUE(host.waitStatus("Ready"));
  const std::string code = host.agent->Code();
  const auto url = AgentTestPeer::dialURL(*host.agent);
  ASSERT_TRUE(url);
  ASSERT_NE(url->find("token="), std::string::npos);

  AgentTestPeer::dropRelay(*host.agent);
  ASSERT_TRUE(PollUntil([&] { return !backoffs.get().empty(); }));
  ASSERT_TRUE(PollUntil([&] { return host.agent->GetSnapshot().Connected; }, 5s));
  EXPECT_EQ(host.agent->Code(), code);
  EXPECT_EQ(AgentTestPeer::dialURL(*host.agent).value(), *url);  // same ID, same token
  EXPECT_EQ(backoffs.get(), (std::vector<core::Duration>{0ms}));
  auto viewer = RelayClient::Join(relay.port, code, "V", "");
  ASSERT_TRUE(viewer && viewer->Expect("session_accepted"));

  // A second drop soon after waits: the host does not spin against a relay
  // that drops every registration.
  AgentTestPeer::dropRelay(*host.agent);
  ASSERT_TRUE(PollUntil([&] { return backoffs.get().size() == 2; }));
  EXPECT_EQ(backoffs.get()[1], 60s);
}

// An answer that is no WebSocket upgrade names the URL (without its query,
// which holds the token) and what was expected.
TEST(RelaySession, NonUpgradeAnswerNamesTheURL) {
  RunningRelay relay;
  LogCapture logs;
  Config cfg = AutoAcceptHost(fmt::format("ws://127.0.0.1:{}/no/such/endpoint", relay.port));
  cfg.Tuning.BackoffBase = 10ms;
  std::atomic<int> retries{0};
  cfg.Tuning.OnBackoff = [&](core::Duration) { ++retries; };
  RunningAgent host(cfg);
  ASSERT_TRUE(PollUntil([&] { return retries.load() >= 1; }));
  const std::string want = fmt::format(
      "[kavo] relay disconnected: websocket handshake failed: ws://127.0.0.1:{}/no/such/endpoint answered http 404 "
      "where a websocket upgrade (101) was expected",
      relay.port);
  EXPECT_TRUE(logs.contains(want)) << (logs.lines().empty() ? "" : logs.lines().back());
  EXPECT_FALSE(logs.contains("token="));
}

TEST(RelaySession, CodeCollisionSwitchesRandomIDOnly) {
  RunningRelay relay([] {
    relay::RelayOptions o;
    o.probe_timeout = 500ms;
    return o;
  }());
  Config holderCfg;
  holderCfg.ServerWSURL = relay.hostURL();
  holderCfg.Headless = true;
  holderCfg.Code = "123456";
  RunningAgent holder(holderCfg);
  ASSERT_TRUE(holder.waitStatus("Ready"));

  // A random ID that happens to be taken: the agent picks another one.
  LogCapture logs;
  Config randomCfg;
  randomCfg.ServerWSURL = relay.hostURL();
  randomCfg.Headless = true;
  randomCfg.Tuning.BackoffBase = 10ms;
  // The code is planted through the test peer and not through Config, so the agent still treats it
  // as random and may change it. Set in Config, it would be kept, as the third agent shows.
  RunningAgent second(randomCfg, [](HostAgent& a) { AgentTestPeer::setCode(a, "123456"); });
  ASSERT_TRUE(second.waitStatus("Ready"));
  std::string code = second.agent->Code();
  EXPECT_NE(code, "123456");
  // The log splits the code after three digits, so 654321 would read 654-321.
  EXPECT_TRUE(logs.contains("[kavo] code collision; switched to " + code.substr(0, 3) + "-" + code.substr(3)));

  // A fixed ID is kept: the agent goes on redialling with replace=1.
  std::atomic<int> retries{0};
  // Takes over the short backoff from randomCfg; the configured code is what changes the outcome.
  Config fixedCfg = randomCfg;
  fixedCfg.Code = "123456";
  fixedCfg.Tuning.OnBackoff = [&](core::Duration) { ++retries; };
  RunningAgent third(fixedCfg);
  // Two backoffs show that the agent was turned away repeatedly and still did not switch codes.
  ASSERT_TRUE(PollUntil([&] { return retries.load() >= 2; }, 15s));
  EXPECT_EQ(third.agent->Code(), "123456");
  EXPECT_EQ(third.agent->GetSnapshot().Status, "Reconnecting");
  // The repeated dialling must not push out the agent that already holds the code.
  EXPECT_EQ(holder.agent->GetSnapshot().Status, "Ready");
}

TEST(RelaySession, KillSessionWithStopEndsRun) {
  LogCapture logs;
  RunningRelay relay;
  Config cfg = AutoAcceptHost(relay.hostURL());
  RunningAgent host(cfg);
  ASSERT_TRUE(host.waitStatus("Ready"));
  auto viewer = RelayClient::Join(relay.port, host.agent->Code(), "V", "");
  ASSERT_TRUE(viewer && viewer->Expect("session_accepted"));
  host.agent->KillSession(true);
  ASSERT_TRUE(PollUntil([&] { return host.done.load(); }));
  EXPECT_EQ(host.agent->GetSnapshot().Status, "Stopping");
  auto ended = viewer->Expect("session_ended");
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Reason, "Host ended the session.");
  // The relay dropped the stopping host; it did not register again.
  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[kavo] online!") != std::string::npos; }),
            1);
}

TEST(RelaySession, ClipboardSyncSkipsEchoesAndOversizedText) {
  RunningRelay relay;
  Config cfg = AutoAcceptHost(relay.hostURL());
  cfg.Tuning.ClipboardPoll = 20ms;
  auto clip = std::make_shared<CountingClipboard>();
  RunningAgent host(cfg, {}, clip);
  ASSERT_TRUE(host.waitStatus("Ready"));
  ASSERT_TRUE(clip->inner.SetText("before anyone"));
  auto viewer = RelayClient::Join(relay.port, host.agent->Code(), "V", "");
  ASSERT_TRUE(viewer && viewer->Expect("session_accepted"));
  auto first = viewer->Expect("clipboard_sync");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "before anyone");

  // Text from the viewer goes to the host clipboard and is not sent back.
  protocol::ControlMessage set;
  set.Type = "clipboard_set";
  set.Text = "from viewer";
  ASSERT_TRUE(viewer->Write(set));
  ASSERT_TRUE(PollUntil([&] { return *clip->inner.GetText() == "from viewer"; }));
  ASSERT_TRUE(clip->inner.SetText(std::string(300000, 'x')));  // too large to broadcast
  const int reads = clip->reads.load();
  ASSERT_TRUE(PollUntil([&] { return clip->reads.load() >= reads + 2; }));  // polled and skipped
  ASSERT_TRUE(clip->inner.SetText("after"));
  auto next = viewer->Expect("clipboard_sync");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Text, "after");
}

}  // namespace

}  // namespace kavo::agent
