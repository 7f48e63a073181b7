/*
 * Tests the host agent from construction through admission to the choice of routes. Most tests
 * build an AgentHarness, dispatch the control messages a relay would deliver, and then compare the
 * agent's snapshot with the messages it wrote back. The snapshot is mostly read directly, while
 * written messages and work done on other threads are awaited. For WebRTC a fake factory hands out
 * peers that are ready at once and keeps their callbacks, so a test can play the part of the
 * remote side.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "net/url.h"

namespace kavo::agent {
namespace {

// ---- Construction, identity, dial URL ----

TEST(AgentNew, CodeNormalisationAndErrors) {
  struct Case {
    std::string code;
    std::string want;  // empty: New fails
  };
  // Spaces and dashes are dropped wherever they stand, and exactly six digits must remain; five
  // and seven mark the two sides of that limit.
  for (const auto& c : {Case{"123 456", "123456"}, Case{"123-456", "123456"}, Case{" 1 2 3 4 5 6 ", "123456"},
                        Case{"12345", ""}, Case{"1234567", ""}}) {
    platform::fake::FakePlatform fake;
    Config cfg;
    cfg.ServerWSURL = "ws://127.0.0.1:1/ws/host";
    cfg.Code = c.code;
    auto a = HostAgent::New(fake.Platform(), cfg);
    if (c.want.empty()) {
      ASSERT_FALSE(a) << c.code;
      EXPECT_EQ(a.error().Message(), "invalid --code: session code must contain exactly 6 digits");
    } else {
      ASSERT_TRUE(a) << c.code;
      EXPECT_EQ((*a)->Code(), c.want);
    }
  }
}

TEST(AgentNew, DefaultsAndDerivedURLs) {
  platform::fake::FakePlatform fake;
  Config cfg;
  cfg.ServerWSURL = "ws://127.0.0.1:8123/ws/host";
  // The spaces and capitals are there to show that the preset is trimmed and put in lower case.
  cfg.Preset = " CRISP ";
  auto a = HostAgent::New(fake.Platform(), cfg);
  ASSERT_TRUE(a);
  auto s = (*a)->GetSnapshot();
  // Nothing has been dialled or registered yet, so the agent starts as connecting and on the relay
  // route.
  EXPECT_EQ(s.Status, "Connecting");
  EXPECT_FALSE(s.Connected);
  EXPECT_EQ(s.Preset, "crisp");
  EXPECT_EQ(s.ViewerURL, "http://127.0.0.1:8123");
  EXPECT_EQ(s.RelayWSBase, "ws://127.0.0.1:8123");
  EXPECT_EQ(s.OS, "Fake OS");
  EXPECT_FALSE(s.Hostname.empty());
  // No code was configured, so the agent made one: six digits, the first not zero, shown in two
  // groups, as "123456" becomes "123-456".
  EXPECT_EQ(s.Code.size(), 6u);
  EXPECT_NE(s.Code[0], '0');
  EXPECT_EQ(s.FormattedCode, s.Code.substr(0, 3) + "-" + s.Code.substr(3));
  EXPECT_EQ(s.Route, "RELAY");
  EXPECT_FALSE(s.LANEnabled);
  // The injector learned the active monitor's bounds at construction.
  EXPECT_EQ(fake.Injector->BoundsCount(), 1);

  // Path and query are cut off while an explicit port stays. The scheme is swapped between its web
  // and WebSocket forms, keeping its secure or plain kind.
  EXPECT_EQ(DeriveViewerURL("wss://relay.example:443/ws/host?x=1"), "https://relay.example:443");
  EXPECT_EQ(DeriveWSBase("https://relay.example/ws/host"), "wss://relay.example");
  EXPECT_EQ(DeriveWSBase("http://relay.example/ws/host"), "ws://relay.example");

  // Without --server and without a built-in relay there is nothing to dial.
  Config none;
  auto b = HostAgent::New(fake.Platform(), none);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().Message().find("--server"), std::string::npos);
}

TEST(AgentDialURL, SortedFormEncodedQuery) {
  AgentHarness h([] {
    Config c;
    // The query already in the server address must survive beside the keys the agent adds.
    c.ServerWSURL = "ws://127.0.0.1:1/ws/host?zeta=1";
    c.Name = "My PC&co";
    return c;
  }());
  auto url = AgentTestPeer::dialURL(*h.agent);
  ASSERT_TRUE(url);
  auto u = net::ParseUrl(*url);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/ws/host");
  auto q = net::ParseQuery(u->raw_query);
  std::vector<std::string> keys;
  for (auto& [k, v] : q) keys.push_back(k);
  // Six keys exactly: five from the agent and zeta from the address. Neither pin nor replace is
  // there, as this host has no PIN and no fixed code.
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "name", "os", "token", "type", "zeta"}));
  EXPECT_EQ(q["code"], h.agent->Code());
  EXPECT_EQ(q["type"], "native");
  EXPECT_EQ(q["os"], "Fake OS");
  // Only the length of the token is checked, as its value is not known to the test.
  EXPECT_EQ(q["token"].size(), 24u);
  // Searched in the raw text, because parsing undoes the escaping: the space travels as "+" and
  // the "&" as "%26".
  EXPECT_NE(u->raw_query.find("name=My+PC%26co"), std::string::npos) << u->raw_query;
  // Keys appear in byte order.
  EXPECT_LT(u->raw_query.find("code="), u->raw_query.find("name="));
  EXPECT_LT(u->raw_query.find("type="), u->raw_query.find("zeta="));

  // A PIN and a fixed code add "pin" and "replace".
  AgentHarness fixed([] {
    Config c;
    c.Code = "123456";
    c.Pin = "42";
    return c;
  }());
  // Asking for "replace" goes with a code the user fixed; the first host, with a generated code,
  // sent none.
  auto q2 = net::ParseQuery(net::ParseUrl(*AgentTestPeer::dialURL(*fixed.agent))->raw_query);
  EXPECT_EQ(q2["pin"], "42");
  EXPECT_EQ(q2["replace"], "1");
  EXPECT_EQ(q2["code"], "123456");

  // A relay given without a path gets the host endpoint.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"ws://127.0.0.1:8080", "/ws/host"},
      {"ws://127.0.0.1:8080/", "/ws/host"},
      {"ws://127.0.0.1:8080?x=1", "/ws/host"},
      {"wss://relay.example:443/ws/host", "/ws/host"},
      {"ws://127.0.0.1:8080/kavo/ws/host", "/kavo/ws/host"},
  };
  // An address with no path or just "/" gets the default one, even when a query follows. A path
  // that is given stays whole, prefix included.
  for (const auto& [server, want] : paths) {
    Config c;
    c.ServerWSURL = server;
    AgentHarness p(c);
    auto got = net::ParseUrl(*AgentTestPeer::dialURL(*p.agent));
    ASSERT_TRUE(got) << server;
    EXPECT_EQ(got->path, want) << server;
  }
}

TEST(AgentPin, SetPinTrimsCutsAndTellsRelay) {
  AgentHarness h;
  h.agent->SetPin("  1234  ");
  EXPECT_EQ(h.agent->GetSnapshot().Pin, "1234");
  h.agent->SetPin("abcdefghijklmnopqrst");
  // Twenty letters go in and the first sixteen remain.
  EXPECT_EQ(h.agent->GetSnapshot().Pin, "abcdefghijklmnop");
  h.agent->SetPin("");
  // Each of the three calls tells the relay, the clearing one too, so three messages are awaited
  // before their order is checked.
  auto sent = h.relay->waitType("update_pin", 3);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].Pin, "1234");
  EXPECT_EQ(sent[1].Pin, "abcdefghijklmnop");
  // An empty PIN is left out of the JSON altogether, so a message with just the type is what
  // clears it.
  EXPECT_EQ(protocol::MarshalControlMessage(sent[2]), R"({"type":"update_pin"})");
  EXPECT_FALSE(h.agent->GetSnapshot().HasPin);
}

// ---- Admission ----

TEST(Admission, AutoAcceptGivesControlToFirstOnly) {
  AgentHarness h(AutoAcceptHost());
  LogCapture logs;
  // The second viewer's ID sorts before the first one's, so a list in ID order would fail the
  // checks below.
  h.dispatch(joinRequest("vB", "Bob"));
  h.dispatch(joinRequest("vA", ""));
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"vB=control", "vA=view_only"}));
  auto acc = h.relay->waitType("session_accepted", 2);
  ASSERT_EQ(acc.size(), 2u);
  EXPECT_EQ(acc[0].ViewerID, "vB");
  EXPECT_EQ(acc[0].HostType, "native");
  EXPECT_EQ(acc[0].Mode, "control");
  // The reply carries the size of the fake screen, which is also the size in the log line checked
  // further down.
  EXPECT_EQ(acc[0].Width, 640);
  EXPECT_EQ(acc[0].Height, 360);
  ASSERT_EQ(acc[0].Monitors.size(), 1u);
  EXPECT_EQ(acc[0].Monitors[0].Name, "Display 1");
  EXPECT_EQ(acc[0].Hostname, "PC");
  EXPECT_EQ(acc[0].OS, "Fake OS");
  EXPECT_EQ(acc[0].Preset, "balanced");
  EXPECT_TRUE(acc[0].LanAddrs.empty());  // no LAN listener: no offer
  EXPECT_TRUE(acc[0].LanToken.empty());
  EXPECT_EQ(acc[1].Mode, "view_only");

  auto s = h.agent->GetSnapshot();
  EXPECT_EQ(s.Status, "In Session");
  // The roster lists viewers in join order with the relay label.
  auto rosters = h.relay->waitType("viewer_roster", 2);
  // Each admission sends its own roster; the last one lists both viewers.
  ASSERT_EQ(rosters.size(), 2u);
  const auto& r = rosters.back().Viewers;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].ViewerID, "vB");
  // The roster's label for the relay differs from the plain "RELAY" that the snapshot shows.
  EXPECT_EQ(r[0].Route, "AFR-RELAY");
  // The second viewer gave no name, so a default takes its place.
  EXPECT_EQ(r[1].ViewerName, "Remote Viewer");
  EXPECT_TRUE(logs.contains("[kavo] accepted \"Bob\" in control mode (640x360)"));
  // A new viewer has no earlier frame to build on, so admission has to ask for a full picture.
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h.agent));
}

TEST(Admission, ViewOnlyFlagAppliesWithoutConsent) {
  AgentHarness h([] {
    Config c = AutoAcceptHost();
    c.ViewOnly = true;
    return c;
  }());
  h.dispatch(joinRequest("v1", "A"));
  // The first viewer would get control on an auto-accepting host; the view-only setting takes
  // precedence over that.
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"v1=view_only"}));
}

TEST(Admission, PinPaths) {
  AgentHarness h([] {
    Config c;
    c.Pin = "1234";
    c.Headless = true;
    return c;
  }());
  LogCapture logs;
  // Three ways in with a PIN set: a match is admitted at once, a wrong PIN is refused, and no PIN
  // at all leaves the request waiting for the host.
  h.dispatch(joinRequest("ok", "Good", "1234", true));
  h.dispatch(joinRequest("bad", "Mallory", "9999", false));
  h.dispatch(joinRequest("ask", "Quiet"));
  // Only the matching viewer is active at this point; the one without a PIN is neither admitted
  // nor denied.
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"ok=control"}));
  auto denied = h.relay->waitType("session_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].ViewerID, "bad");
  EXPECT_EQ(denied[0].Reason, "Wrong PIN.");
  EXPECT_TRUE(logs.contains("[kavo] denied viewer \"Mallory\" (wrong PIN)"));
  for (auto& l : logs.lines()) EXPECT_EQ(l.find("9999"), std::string::npos) << l;  // PINs are never logged

  auto s = h.agent->GetSnapshot();
  ASSERT_EQ(s.Pending.size(), 1u);
  EXPECT_EQ(s.Pending[0].ViewerID, "ask");
  EXPECT_EQ(s.Pending[0].Since.size(), 8u);
  EXPECT_TRUE(logs.contains("[kavo] incoming request from \"Quiet\" (viewer_id=ask) -- waiting for host consent"));
  // Headless: no dialog was shown.
  EXPECT_TRUE(h.fake.Services->ConsentRequests().empty());

  h.agent->Decide("ask", "view_only");
  h.agent->Decide("ask", "control");  // late second answer: ignored
  // The first viewer keeps control, and the consented one joins after it with the mode the host
  // chose.
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"ok=control", "ask=view_only"}));
  EXPECT_TRUE(h.agent->GetSnapshot().Pending.empty());
}

TEST(Admission, NoPinSetMatchedFlagStillWaits) {
  AgentHarness h([] {
    Config c;
    c.Headless = true;
    return c;
  }());
  // The request claims a matched PIN, but this host has none set. The claim must not admit anyone,
  // so the viewer waits for consent.
  h.dispatch(joinRequest("v1", "A", "", true));
  auto s = h.agent->GetSnapshot();
  EXPECT_TRUE(s.ActiveViewers.empty());
  EXPECT_EQ(s.Status, "Approval Needed");
  // The waiting viewer leaves: back to Ready.
  h.dispatch(fromViewer("viewer_disconnected", "v1"));
  s = h.agent->GetSnapshot();
  EXPECT_TRUE(s.Pending.empty());
  EXPECT_EQ(s.Status, "Ready");

  // Declining answers the viewer.
  h.dispatch(joinRequest("v2", "B"));
  h.agent->Decide("v2", "deny");
  auto denied = h.relay->waitType("session_denied");
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Reason, "Connection declined by host.");
  // With the last waiting request answered, the status falls back from "Approval Needed".
  EXPECT_EQ(h.agent->GetSnapshot().Status, "Ready");
}

TEST(Admission, NativeConsentWithoutUI) {
  struct Case {
    platform::ConsentAnswer answer;
    std::string wantMode;  // empty: refused
  };
  // The second field of the answer tells whether the host agreed; the empty mode goes with a
  // refusal.
  for (const auto& c :
       {Case{{"control", true}, "control"}, Case{{"view_only", true}, "view_only"}, Case{{"", false}, ""}}) {
    AgentHarness h;
    h.fake.Services->SetConsentAnswer(c.answer);
    h.dispatch(joinRequest("v1", "Dana"));
    // The answer may come from another thread, so the end of the wait is polled for instead of
    // being expected right after dispatch.
    ASSERT_TRUE(PollUntil([&] { return h.agent->GetSnapshot().Pending.empty(); }));
    EXPECT_EQ(h.fake.Services->ConsentRequests(), std::vector<std::string>{"Dana"});
    if (c.wantMode.empty()) {
      EXPECT_EQ(h.relay->waitType("session_denied").size(), 1u);
      EXPECT_TRUE(h.agent->GetSnapshot().ActiveViewers.empty());
    } else {
      const std::vector<std::string> want{"v1=" + c.wantMode};
      // Polled again, because the request may leave the pending list a moment before the viewer
      // shows up as active.
      EXPECT_TRUE(PollUntil([&] { return h.viewerModes() == want; })) << c.wantMode;
    }
  }
  // With the UI's main window up, the UI decides: no native dialog.
  AgentHarness ui;
  ui.agent->SetNativeUIActive(true);
  ui.dispatch(joinRequest("v1", "Eve"));
  EXPECT_EQ(ui.agent->GetSnapshot().Pending.size(), 1u);
  EXPECT_TRUE(ui.fake.Services->ConsentRequests().empty());
}

// A headless host without a UI cannot answer a waiting request: it is
// declined after a short time; with the UI up it stays for the UI.
TEST(Admission, UnanswerableRequestIsDeclinedSoon) {
  for (bool ui : {false, true}) {
    Config c;
    c.Headless = true;
    c.Pin = "1357";
    // The case with a UI gets the shorter limit, so that the 300 ms watch below lasts six times as
    // long as the limit.
    c.Tuning.UnansweredWait = ui ? 50ms : 100ms;
    AgentHarness h(c);
    h.agent->SetNativeUIActive(ui);
    h.dispatch(joinRequest("v1", "Nobody"));  // no PIN given: it waits
    ASSERT_EQ(h.agent->GetSnapshot().Pending.size(), 1u);
    if (ui) {
      // Still waiting well after the time-out would have declined it.
      h.dispatch(joinRequest("v2", "Later"));
      ASSERT_TRUE(PollUntil([&] { return h.agent->GetSnapshot().Pending.size() == 2; }));
      // Here the poll is expected to run out: no denial within 300 ms shows that the time limit
      // does not apply while the UI is up.
      EXPECT_FALSE(PollUntil([&] { return !h.relay->ofType("session_denied").empty(); }, 300ms));
      continue;
    }
    auto denied = h.relay->waitType("session_denied");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].ViewerID, "v1");
    EXPECT_EQ(denied[0].Reason, "Connection declined by host.");
    EXPECT_TRUE(h.agent->GetSnapshot().Pending.empty());
    EXPECT_EQ(h.agent->GetSnapshot().Status, "Ready");
    // The request was declined without a dialog, since a headless host shows none.
    EXPECT_TRUE(h.fake.Services->ConsentRequests().empty());
  }
}

TEST(Admission, PassControlAndModes) {
  AgentHarness h(AutoAcceptHost());
  h.dispatch(joinRequest("A", "a"));
  h.dispatch(joinRequest("B", "b"));
  h.dispatch(joinRequest("C", "c"));
  h.dispatch(fromViewer("request_control", "C"));
  h.dispatch(fromViewer("request_control", "A"));  // already in control: nothing
  {
    auto s = h.agent->GetSnapshot();
    ASSERT_EQ(s.ActiveViewers.size(), 3u);
    EXPECT_TRUE(s.ActiveViewers[2].ControlRequested);
    EXPECT_FALSE(s.ActiveViewers[0].ControlRequested);
  }
  // Three admissions and one request for control make four rosters. The request from A adds none,
  // as A is in control already.
  auto roster = h.relay->waitType("viewer_roster", 4);
  ASSERT_EQ(roster.size(), 4u);
  EXPECT_TRUE(roster.back().Viewers[2].ControlRequest);

  // Emptied so that the counts below cover the change of control alone.
  h.relay->clear();
  h.agent->PassControl("B");
  // Control moves to B alone: A drops to view-only, and C's open request is cleared without being
  // granted.
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"A=view_only", "B=control", "C=view_only"}));
  EXPECT_FALSE(h.agent->GetSnapshot().ActiveViewers[2].ControlRequested);
  auto sets = h.relay->waitType("set_viewer_mode", 3);
  ASSERT_EQ(sets.size(), 3u);
  // Collected by viewer ID, so the test does not depend on the order in which the three messages
  // were sent.
  std::map<std::string, std::string> got;
  for (auto& m : sets) got[m.ViewerID] = m.Mode;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"A", "view_only"}, {"B", "control"}, {"C", "view_only"}}));

  // SetViewerMode touches one viewer; any unknown mode is view-only.
  h.agent->SetViewerMode("A", "CONTROL");
  h.agent->SetViewerMode("C", "control");
  h.agent->SetViewerMode("nobody", "control");
  // C gains control while B keeps it: unlike PassControl, this call does not take it from the
  // others.
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"A=view_only", "B=control", "C=control"}));
  h.agent->PassControl("nobody");
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"A=view_only", "B=control", "C=control"}));
}

TEST(Admission, KickAndKillSession) {
  AgentHarness h(AutoAcceptHost());
  h.dispatch(joinRequest("A", "a"));
  h.dispatch(joinRequest("B", "b"));
  h.agent->KickViewer("A");
  auto kicks = h.relay->waitType("kick_viewer");
  ASSERT_EQ(kicks.size(), 1u);
  EXPECT_EQ(kicks[0].ViewerID, "A");
  EXPECT_EQ(kicks[0].Reason, "Removed from session by host.");
  // B does not inherit control when the controlling viewer is removed; the host has to pass it on.
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"B=view_only"}));
  h.agent->KickViewer("ghost");  // unknown: still tells the relay
  EXPECT_EQ(h.relay->waitType("kick_viewer", 2).size(), 2u);

  h.agent->KillSession(false);
  auto ends = h.relay->waitType("end_session");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].Reason, "Host ended the session.");
  // The session ends but the host stays registered with the relay, which is why the agent is still
  // connected and ready afterwards.
  EXPECT_TRUE(ends[0].KeepHost);
  auto s = h.agent->GetSnapshot();
  EXPECT_TRUE(s.ActiveViewers.empty());
  EXPECT_EQ(s.Status, "Ready");
  EXPECT_TRUE(s.Connected);
}

TEST(Admission, RelayEndSessionAndRosterLabels) {
  AgentHarness h(AutoAcceptHost());
  h.dispatch(joinRequest("zz", "first"));
  h.dispatch(joinRequest("aa", "second"));
  // A viewer with an open direct connection is shown on "LAN".
  auto lan = std::make_shared<RecordingRelay>();
  // Gives "aa" a direct writer with its own recorder, so that what travels over the LAN can be
  // told apart from relay traffic.
  AgentTestPeer::setDirect(*h.agent, "aa", std::make_shared<QueuedWriter>(lan, 2s));
  auto s = h.agent->GetSnapshot();
  ASSERT_EQ(s.ActiveViewers.size(), 2u);
  EXPECT_EQ(s.ActiveViewers[0].ViewerID, "zz");  // join order, not ID order
  EXPECT_EQ(s.ActiveViewers[0].Route, "RELAY");
  EXPECT_EQ(s.ActiveViewers[1].Route, "LAN");
  // One viewer is still on the relay, yet the overall route is the better one in use.
  EXPECT_EQ(s.Route, "LAN");
  EXPECT_EQ(AgentTestPeer::currentRoute(*h.agent), "LAN");

  // Writes are queued, so a late roster from the admissions could arrive after the clear and spoil
  // the count of one expected below.
  ASSERT_EQ(h.relay->waitType("viewer_roster", 2).size(), 2u);  // the admissions' rosters are out
  h.relay->clear();
  h.agent->SetViewerMode("aa", "control");  // relay: set_viewer_mode; direct: mode_changed and the roster
  auto roster = h.relay->waitType("viewer_roster");
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].Viewers[0].Route, "AFR-RELAY");
  EXPECT_EQ(roster[0].Viewers[1].Route, "LAN");
  EXPECT_EQ(h.relay->waitType("set_viewer_mode").size(), 1u);
  // The direct viewer gets its own copy of the roster besides the one sent through the relay.
  EXPECT_EQ(lan->waitType("viewer_roster").size(), 1u);
  auto changed = lan->waitType("mode_changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].Mode, "control");
  // A relay end_session naming one viewer drops it (closing its direct writer).
  h.dispatch(fromViewer("end_session", "aa"));
  // Only the named viewer goes, and the other keeps its control. With the direct writer gone, the
  // overall route returns to the relay.
  EXPECT_EQ(h.viewerModes(), (std::vector<std::string>{"zz=control"}));
  EXPECT_EQ(AgentTestPeer::currentRoute(*h.agent), "RELAY");
  // Without a viewer ID every viewer goes; the host stays Ready.
  h.dispatch(joinRequest("p", "pending"));
  h.dispatch(fromViewer("end_session", ""));
  s = h.agent->GetSnapshot();
  EXPECT_TRUE(s.ActiveViewers.empty());
  EXPECT_EQ(s.Status, "Ready");
}

// A WebRTC peer that is ready at once and records what it was asked to send.
class FakeHostPeer : public HostPeer {
 public:
  bool Ready() const override { return true; }
  bool Closed() const override { return closed.load(); }
  std::string RouteLabel() const override { return "P2P-UDP"; }
  core::Status SendControlJSON(const protocol::ControlMessage& m) override {
    std::lock_guard lock(mu);
    // Only the type is kept, which is enough to tell which route a message took.
    controls.push_back(m.Type);
    return core::Ok();
  }
  core::Status SendVideo(std::span<const std::uint8_t>, std::uint32_t seq) override {
    std::lock_guard lock(mu);
    videoSeqs.push_back(seq);
    return core::Ok();
  }
  core::Status HandleAnswer(const std::string&) override { return core::Ok(); }
  core::Status AddICECandidate(const std::string&) override { return core::Ok(); }
  void Close() override { closed.store(true); }

  bool sent(const std::string& type) {
    std::lock_guard lock(mu);
    return std::find(controls.begin(), controls.end(), type) != controls.end();
  }
  std::size_t videos() {
    std::lock_guard lock(mu);
    return videoSeqs.size();
  }

  // Atomic because tests poll it without the mutex while the agent may close the peer on another
  // thread.
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::vector<std::string> controls;
  std::vector<std::uint32_t> videoSeqs;
};

class FakePeerFactory : public HostPeerFactory {
 public:
  core::Result<std::shared_ptr<HostPeer>> NewHostPeer(const std::string&, HostPeerCallbacks cb) override {
    auto p = std::make_shared<FakeHostPeer>();
    std::lock_guard lock(mu);
    // Peer and callbacks are added under one lock, so index i means the same peer in both lists.
    peers.push_back(p);
    callbacks.push_back(std::move(cb));
    return std::shared_ptr<HostPeer>(p);
  }
  std::size_t made() {
    std::lock_guard lock(mu);
    return peers.size();
  }
  std::shared_ptr<FakeHostPeer> peer(std::size_t i) {
    std::lock_guard lock(mu);
    // An index not yet made throws, so a test first waits until made() has reached it.
    return peers.at(i);
  }
  HostPeerCallbacks callback(std::size_t i) {
    std::lock_guard lock(mu);
    // Returned as a copy, so the test runs the callback without holding the factory's lock. A
    // callback that led to a new peer would otherwise deadlock.
    return callbacks.at(i);
  }
  std::shared_ptr<FakeHostPeer> first() {
    std::lock_guard lock(mu);
    return peers.empty() ? nullptr : peers.front();
  }
  std::mutex mu;
  std::vector<std::shared_ptr<FakeHostPeer>> peers;
  std::vector<HostPeerCallbacks> callbacks;
};

TEST(Routes, ReadyWebRTCPeerCarriesControlAndVideoAndGoesWithTheViewer) {
  auto factory = std::make_shared<FakePeerFactory>();
  Config cfg = AutoAcceptHost();
  cfg.RTC = factory;
  AgentHarness h(cfg);
  h.dispatch(joinRequest("v", "Vic"));
  // The peer is made after the admission and possibly on another thread, so the test waits for the
  // route to change before it asks for the peer.
  ASSERT_TRUE(PollUntil([&] { return AgentTestPeer::currentRoute(*h.agent) == "P2P-UDP"; }));
  auto peer = factory->first();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(h.agent->GetSnapshot().ActiveViewers[0].Route, "P2P-UDP");

  // The admission's own messages went through the relay; they are dropped so that the checks at
  // the end see only what follows.
  h.relay->clear();
  auto ping = fromViewer("ping", "v");
  ping.T = 5;
  h.dispatch(ping);  // answered over the viewer's best route only
  EXPECT_TRUE(peer->sent("pong"));
  auto q = fromViewer("quality", "v");
  q.Preset = "saver";
  h.dispatch(q);  // a broadcast every viewer got directly: the relay is not needed
  EXPECT_TRUE(peer->sent("quality_ack"));
  // The 7 is the frame's sequence number, which the peer records. One viewer on one direct route
  // means one send.
  ASSERT_TRUE(AgentTestPeer::sendVideo(*h.agent, {3, 1, 0}, 7));
  EXPECT_EQ(peer->videos(), 1u);
  // Clearing the relay's record does not reset this count, so zero holds for the whole test.
  EXPECT_EQ(h.relay->binaryCount(), 0u);

  h.agent->KickViewer("v");  // told directly, then its peer is closed
  EXPECT_TRUE(peer->sent("session_ended"));
  // Polled, since the peer may be closed after KickViewer has returned.
  EXPECT_TRUE(PollUntil([&] { return peer->closed.load(); }));
  // Waiting for the kick also settles the two checks below: an earlier pong or quality_ack would
  // have been written before it.
  EXPECT_EQ(h.relay->waitType("kick_viewer").size(), 1u);
  // The relay writer keeps order: whatever it was given before the kick is out by now.
  EXPECT_TRUE(h.relay->ofType("pong").empty());
  EXPECT_TRUE(h.relay->ofType("quality_ack").empty());
  EXPECT_EQ(AgentTestPeer::currentRoute(*h.agent), "RELAY");
}

// A second admission of the same viewer replaces its peer; the old peer's
// late close leaves the new one in place and still forces a repaint.
// Commands outside the direct-channel set are dropped.
TEST(Routes, ReadmissionReplacesThePeerAndTheOldPeersCloseKeepsTheNewOne) {
  auto factory = std::make_shared<FakePeerFactory>();
  Config cfg = AutoAcceptHost();
  cfg.RTC = factory;
  AgentHarness h(cfg);
  h.dispatch(joinRequest("v", "Vic"));
  // The second join waits for the first peer, so that index 0 is surely the old peer and index 1
  // the new one.
  ASSERT_TRUE(PollUntil([&] { return factory->made() == 1; }));
  h.dispatch(joinRequest("v", "Vic"));
  ASSERT_TRUE(PollUntil([&] { return factory->made() == 2; }));
  EXPECT_TRUE(PollUntil([&] { return factory->peer(0)->closed.load(); }));
  EXPECT_FALSE(factory->peer(1)->closed.load());

  // Admission set the flag already; it is cleared so that the next check shows the effect of the
  // old peer's close alone.
  AgentTestPeer::clearForceKeyframe(*h.agent);
  // Plays the late report of a peer that has already been replaced.
  factory->callback(0).OnClose();
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h.agent));
  EXPECT_EQ(AgentTestPeer::currentRoute(*h.agent), "P2P-UDP");
  ASSERT_TRUE(AgentTestPeer::sendVideo(*h.agent, {3, 1, 0}, 9));
  // The frame reaches the new peer, which shows that the old one's close did not remove its route.
  EXPECT_EQ(factory->peer(1)->videos(), 1u);

  // Over the data channel, a viewer may not end the session or kick anyone.
  HostPeerCallbacks cb = factory->callback(1);
  // Sent as the viewer's own peer would deliver them. Through the relay's path, the same
  // end_session message does remove the viewer.
  cb.OnControlJSON(fromViewer("end_session", "v"));
  cb.OnControlJSON(fromViewer("kick_viewer", "v"));
  EXPECT_EQ(h.agent->GetSnapshot().ActiveViewers.size(), 1u);
  AgentTestPeer::clearForceKeyframe(*h.agent);
  // The flag was cleared just before, so finding it set proves that this command got through where
  // the two above did not.
  cb.OnControlJSON(fromViewer("request_keyframe", ""));  // a command of the set passes
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h.agent));
}

}  // namespace
}  // namespace kavo::agent
