// The relay's contract, end to end over real sockets on 127.0.0.1.

#include <gtest/gtest.h>

#include "core/log.h"
#include "testkit.h"

namespace kavo::relay {
namespace {

using namespace testkit;

// Drives a running relay with real host and viewer clients and checks what each side receives, in
// which order, and how its connection ends. A host registers an ID, viewers ask to join it, and
// the host's answer decides who gets its broadcasts. Many checks read the very next message, so an
// unexpected extra one fails the test just as a missing one does. Relay counts are mostly polled,
// because they may settle after a client has seen the effect.
std::vector<std::uint8_t> Frame(std::uint8_t flags, std::size_t size, std::uint8_t fill) {
  std::vector<std::uint8_t> f(size, fill);
  // These two bytes overwrite the fill, so size must be at least 2.
  f[0] = 3;
  f[1] = flags;
  return f;
}

class RelayContract : public RelayFixture {
 protected:
  // A relay is already running when a test body starts; a test that needs other options closes it
  // and starts another.
  void SetUp() override { StartRelay(); }
};

TEST_F(RelayContract, JoinRequestCarriesViewerAndFreshIds) {
  auto host = Host("123456");
  ControlMessage r1, r2;
  auto v1 = Viewer(*host, "123456", "Alice", &r1, "2468");
  auto v2 = Viewer(*host, "123456", "", &r2);
  EXPECT_EQ(r1.ViewerName, "Alice");       // hello's name wins
  EXPECT_EQ(r2.ViewerName, "query name");  // else the dial URL's
  EXPECT_EQ(r1.Pin, "2468");
  EXPECT_FALSE(r1.PinMatched);  // the host has no PIN
  EXPECT_TRUE(r2.Pin.empty());
  EXPECT_EQ(r1.ViewerID.size(), 16u);
  EXPECT_NE(r1.ViewerID, r2.ViewerID);
  // Both are counted although the host has accepted neither; admitted viewers have a count of
  // their own.
  EXPECT_EQ(relay_->Counts().viewers, 2);
}

TEST_F(RelayContract, PinMatchedFollowsTheHostsCurrentPin) {
  auto host = Host("222333", "tok", {{"pin", "1234"}});
  struct Case {
    const char* update;  // nullptr: keep; "": update_pin without a PIN
    const char* viewerPin;
    bool matched;
  } cases[] = {
      {nullptr, "1234", true}, {nullptr, "12345", false}, {nullptr, "123", false}, {nullptr, "", false},
      {"9999", "9999", true},  {nullptr, "1234", false},  {"", "9999", false},
  };
  std::string pin = "1234";
  for (const auto& c : cases) {
    if (c.update) {
      ControlMessage up = Msg("update_pin");
      up.Pin = c.update;
      host->Send(up);
      // The relay reads the update on the host's connection and a join on the
      // viewer's: a probe viewer shows when the update has been applied.
      const std::string probe = *c.update != '\0' ? c.update : pin;
      const bool probeMatches = *c.update != '\0';
      EXPECT_TRUE(PollUntil([&] {
        ControlMessage r;
        auto p = Viewer(*host, "222333", "probe", &r, probe);
        if (p) p->Close();
        (void)host->WaitFor("viewer_disconnected");
        return r.PinMatched == probeMatches;
      })) << "update "
          << c.update << " never applied";
      pin = c.update;
    }
    ControlMessage req;
    auto v = Viewer(*host, "222333", "v", &req, c.viewerPin);
    EXPECT_EQ(req.PinMatched, c.matched) << "pin " << c.viewerPin << " after update " << (c.update ? c.update : "-");
    v->Close();
    EXPECT_EQ(host->WaitFor("viewer_disconnected").ViewerID, req.ViewerID);
  }
}

TEST_F(RelayContract, UnknownIdAndFullHostAreRefused) {
  relay_->Close();
  RelayOptions o = FastOptions();
  o.max_viewers = 2;
  StartRelay(o);
  auto v = RelayClient::Dial(ViewerURL("999999"));
  ASSERT_TRUE(v);
  ControlMessage hello = Msg("hello");
  hello.Code = "999999";
  v->Send(hello);
  ControlMessage err = v->NextJSON();
  EXPECT_EQ(err.Type, "error");
  EXPECT_EQ(err.Code, "host_offline");
  EXPECT_FALSE(err.Message.empty());
  EXPECT_TRUE(v->WaitClosed());

  // Only admitted viewers fill the seats.
  auto host = Host("314159");
  std::string idA, idB;
  auto a = Admitted(*host, "314159", "a", &idA);
  auto b = Admitted(*host, "314159", "b", &idB);
  auto c = RelayClient::Dial(ViewerURL("314159"));
  ASSERT_TRUE(c);
  hello.Code = "314159";
  c->Send(hello);
  err = c->NextJSON();
  EXPECT_EQ(err.Code, "session_full");
  EXPECT_FALSE(err.Message.empty());
  EXPECT_TRUE(c->WaitClosed());
  // A seat that frees up can be taken again.
  a->Close();
  host->WaitFor("viewer_disconnected");
  auto d = Viewer(*host, "314159", "d");
  EXPECT_TRUE(d);
}

TEST_F(RelayContract, ForwardingRewritesSenderAndKeepsRelayMessagesToItself) {
  auto host = Host("111222");
  std::string idA, idB;
  auto a = Admitted(*host, "111222", "a", &idA);
  auto b = Admitted(*host, "111222", "b", &idB);

  // A viewer cannot speak for another viewer or as the relay.
  ControlMessage forged = Msg("request_control", idB);
  a->Send(forged);
  ControlMessage got = host->NextJSON();
  EXPECT_EQ(got.Type, "request_control");
  EXPECT_EQ(got.ViewerID, idA);
  // These types belong to the relay. Nothing is sent back for them, so the proof that they were
  // dropped is that the host's next message is the request_keyframe sent last. The same goes for
  // the malformed text, which also must not end a's connection.
  for (const char* t : {"host_registered", "join_request", "viewer_disconnected"}) {
    a->Send(Msg(t, idB));
  }
  a->SendText("{not json");
  a->Send(Msg("request_keyframe"));
  got = host->NextJSON();
  EXPECT_EQ(got.Type, "request_keyframe");
  EXPECT_EQ(got.ViewerID, idA);

  // Binary both ways, byte for byte.
  const std::vector<std::uint8_t> ack = {6, 1, 0, 0, 0};
  ASSERT_TRUE(a->SendBinary(ack).ok());
  auto bin = host->Next();
  ASSERT_TRUE(bin && !bin->IsText());
  EXPECT_EQ(bin->data, ack);
  const auto key = Frame(1, 5000, 0xAB);
  ASSERT_TRUE(host->SendBinary(key).ok());
  for (auto* v : {a.get(), b.get()}) {
    auto f = v->Next();
    ASSERT_TRUE(f && !f->IsText());
    EXPECT_EQ(f->data, key);
  }

  // A message with viewer_id reaches that viewer only, unchanged.
  const std::string text = R"({"type":"notice","viewer_id":")" + idB + R"(","message":"for b"})";
  host->SendText(text);
  host->SendText(R"({"type":"notice","message":"for all"})");
  auto toB = b->Next();
  ASSERT_TRUE(toB);
  // Comparing the raw text, not parsed fields, shows that the message was not serialised again on
  // the way.
  EXPECT_EQ(toB->Text(), text);
  EXPECT_EQ(b->NextJSON().Message, "for all");
  // This is a's first text message, so the one addressed to b did not reach it.
  EXPECT_EQ(a->NextJSON().Message, "for all");
}

TEST_F(RelayContract, OnlyAdmittedViewersGetBroadcastsAndDeniedOnesAreClosed) {
  auto host = Host("424242");
  std::string idA;
  auto a = Admitted(*host, "424242", "a", &idA);
  ControlMessage reqW, reqD;
  auto waiting = Viewer(*host, "424242", "w", &reqW);
  auto denied = Viewer(*host, "424242", "d", &reqD);

  host->SendText(R"({"type":"viewer_roster","viewers":[{"viewer_id":"x","viewer_name":"a","mode":"control"}]})");
  ASSERT_TRUE(host->SendBinary(Frame(1, 2000, 1)).ok());
  ControlMessage deny = Msg("session_denied", reqD.ViewerID);
  deny.Reason = "Wrong PIN.";
  host->Send(deny);
  host->Send(Msg("notice", reqW.ViewerID));

  EXPECT_EQ(a->NextJSON().Type, "viewer_roster");
  auto f = a->Next();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->IsText());
  // The first thing the waiting viewer sees is the message addressed to it.
  EXPECT_EQ(waiting->NextJSON().Type, "notice");
  ControlMessage d = denied->NextJSON();
  EXPECT_EQ(d.Type, "session_denied");
  EXPECT_EQ(d.Reason, "Wrong PIN.");
  EXPECT_TRUE(denied->WaitClosed());
  EXPECT_TRUE(PollUntil([&] { return relay_->Counts().viewers == 2; }));
  EXPECT_EQ(relay_->Counts().admitted, 1);
}

TEST_F(RelayContract, HostCommandsModeKickAndEndSession) {
  auto host = Host("515151");
  std::string idA, idB, idC;
  auto a = Admitted(*host, "515151", "a", &idA);
  auto b = Admitted(*host, "515151", "b", &idB, "view_only");
  auto c = Admitted(*host, "515151", "c", &idC);

  // The host's set_viewer_mode reaches the viewer as mode_changed, a different type, with the new
  // mode.
  ControlMessage mode = Msg("set_viewer_mode", idB);
  mode.Mode = "control";
  host->Send(mode);
  ControlMessage mc = b->NextJSON();
  EXPECT_EQ(mc.Type, "mode_changed");
  EXPECT_EQ(mc.ViewerID, idB);
  EXPECT_EQ(mc.Mode, "control");

  ControlMessage kick = Msg("kick_viewer", idA);
  kick.Reason = "Removed from session by host.";
  host->Send(kick);
  ControlMessage ended = a->NextJSON();
  EXPECT_EQ(ended.Type, "session_ended");
  EXPECT_EQ(ended.Reason, "Removed from session by host.");
  EXPECT_TRUE(a->WaitClosed());

  ControlMessage end = Msg("end_session");
  end.Reason = "Host ended the session.";
  end.KeepHost = true;
  host->Send(end);
  // a was kicked earlier, so b and c are the viewers still there to be told.
  for (auto* v : {b.get(), c.get()}) {
    ControlMessage e = v->NextJSON();
    EXPECT_EQ(e.Type, "session_ended");
    EXPECT_EQ(e.Reason, "Host ended the session.");
    EXPECT_TRUE(v->WaitClosed());
  }
  // keep_host: still registered, so a new viewer reaches it.
  auto again = Viewer(*host, "515151", "again");
  end.KeepHost = false;
  end.Reason = "Host agent shut down.";
  host->Send(end);
  EXPECT_EQ(again->NextJSON().Reason, "Host agent shut down.");
  EXPECT_TRUE(host->WaitClosed());
  // Read without polling: the host must no longer be counted once its client has seen the close.
  EXPECT_EQ(relay_->Counts().hosts, 0);
}

TEST_F(RelayContract, EitherSideLeavingIsReported) {
  auto host = Host("616161");
  std::string idA, idB;
  auto a = Admitted(*host, "616161", "a", &idA);
  auto b = Admitted(*host, "616161", "b", &idB);
  a->Close();
  ControlMessage gone = host->NextJSON();
  EXPECT_EQ(gone.Type, "viewer_disconnected");
  EXPECT_EQ(gone.ViewerID, idA);
  host->Close();
  ControlMessage ended = b->NextJSON();
  EXPECT_EQ(ended.Type, "session_ended");
  EXPECT_FALSE(ended.Reason.empty());
  EXPECT_TRUE(b->WaitClosed());
  EXPECT_TRUE(PollUntil([&] { return relay_->Counts().hosts == 0 && relay_->Counts().viewers == 0; }));
}

// Who gets an ID that a host already holds.
// Only the holder's token takes an ID over, even from a holder that no longer
// answers: its own process gets the ID back when it reconnects.
TEST_F(RelayContract, TakeoverNeedsTheSameToken) {
  struct Case {
    const char* name;
    bool replace;
    bool sameToken;
    bool holderAnswers;  // the first host reads, so it answers pings
    bool newcomerWins;
  } cases[] = {
      {"different token", false, false, true, false},
      {"replace, live holder", true, false, true, false},
      {"replace, same token", true, true, true, true},
      {"same token without replace", false, true, true, true},
      {"replace, unresponsive holder", true, false, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = std::to_string(700000 + ++n);
    auto first = RelayClient::Dial(HostURL(code, "first-token"), c.holderAnswers);
    ASSERT_TRUE(first);
    ASSERT_TRUE(PollUntil([&] { return relay_->Counts().hosts == 1; }));
    std::unique_ptr<RelayClient> viewer;
    if (c.holderAnswers) {
      EXPECT_EQ(first->NextJSON().Type, "host_registered");
      viewer = Viewer(*first, code, "watcher");
    }
    net::Query extra;
    if (c.replace) {
      extra["replace"] = "1";
    }
    auto second = RelayClient::Dial(HostURL(code, c.sameToken ? "first-token" : "other-token", extra));
    ASSERT_TRUE(second);
    if (c.newcomerWins) {
      EXPECT_EQ(second->NextJSON().Type, "host_registered");
      if (viewer) {
        EXPECT_EQ(viewer->NextJSON().Type, "session_ended");
        EXPECT_TRUE(first->WaitClosed());
        EXPECT_EQ(first->CloseCode(), 4000);
      }
      // The ID now leads to the newcomer.
      auto v2 = Viewer(*second, code, "next");
      EXPECT_TRUE(v2);
    } else {
      EXPECT_TRUE(second->WaitClosed());
      EXPECT_EQ(second->CloseCode(), 4009);
      if (c.holderAnswers) {
        auto v2 = Viewer(*first, code, "next");  // the holder keeps its viewers coming
        EXPECT_TRUE(v2);
      }
    }
    first->Close();
    second->Close();
    ASSERT_TRUE(PollUntil([&] { return relay_->Counts().hosts == 0; }));
  }
}

TEST_F(RelayContract, CloseEndsEverySession) {
  auto host = Host("818181");
  std::string id;
  auto v = Admitted(*host, "818181", "v", &id);
  relay_->Close();
  // The viewer is told by a message before its connection closes; for the host the test checks the
  // close code, 1001, which is WebSocket's "going away".
  EXPECT_EQ(v->NextJSON().Type, "session_ended");
  EXPECT_TRUE(v->WaitClosed());
  EXPECT_TRUE(host->WaitClosed());
  EXPECT_EQ(host->CloseCode(), 1001);
}

TEST_F(RelayContract, NoSecretInAnyLogLine) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto prev = core::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  {
    auto host = Host("454545", "secret-token-77", {{"pin", "8642"}});
    ControlMessage up = Msg("update_pin");
    up.Pin = "97531";
    host->Send(up);
    ControlMessage req;
    auto v = Viewer(*host, "454545", "v", &req, "97531");
    EXPECT_TRUE(req.PinMatched);
    ControlMessage acc = Msg("session_accepted", req.ViewerID);
    acc.LanToken = "lan-secret-4242";
    host->Send(acc);
    EXPECT_EQ(v->NextJSON().LanToken, "lan-secret-4242");
    auto wrong = Viewer(*host, "454545", "w", nullptr, "0000");
    auto taken = RelayClient::Dial(HostURL("454545", "secret-token-88"));
    EXPECT_TRUE(taken->WaitClosed());
  }
  relay_->Close();
  core::SetLogSink(prev);
  std::lock_guard lock(mu);
  EXPECT_FALSE(lines.empty());
  for (const auto& l : lines) {
    for (const char* secret : {"secret-token", "8642", "97531", "0000", "lan-secret"}) {
      EXPECT_EQ(l.find(secret), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace kavo::relay
