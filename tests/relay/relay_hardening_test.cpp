// Attacks from outside with nothing but an ID: hijack, pre-admission traffic,
// hostile JSON, brute force, waiting viewers, and congestion repair.

#include <dirent.h>

#include <gtest/gtest.h>

#include <cstring>

#include "core/crypto.h"
#include "testkit.h"

namespace kavo::relay {
namespace {

using namespace testkit;

constexpr std::size_t kHostReadLimit = 8u << 20;  // what the host agent accepts on its relay connection

// {"type":TYPE,"monitors":[{},{},…]} of about `bytes` bytes.
std::string EmptyObjects(const std::string& type, std::size_t bytes) {
  std::string s = R"({"type":")" + type + R"(","monitors":[{})";
  while (s.size() + 5 < bytes) {
    s += ",{}";
  }
  return s + "]}";
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
  }
  return n;
}

class RelayHardening : public RelayFixture {};

// An attacker that is never admitted tries to knock the host off its ID and
// take it over, so that the owner's next PIN goes to the attacker's host.
TEST_F(RelayHardening, IdHijackFails) {
  StartRelay();
  const std::string code = "424242";
  auto hostURL = [&](const std::string& token, bool replace) {
    net::Query q{{"pin", "2468"}};
    if (replace) {
      q["replace"] = "1";
    }
    return HostURL(code, token, q);
  };
  auto host = RelayClient::Dial(hostURL("real-token", true), true, "", kHostReadLimit);
  ASSERT_TRUE(host);
  ASSERT_EQ(host->NextJSON().Type, "host_registered");

  // A waiting viewer's one large message does not reach the host at all.
  auto attacker = RelayClient::Dial(ViewerURL(code));
  ASSERT_TRUE(attacker);
  attacker->Send(Hello(code));
  ASSERT_EQ(attacker->NextJSON().Type, "join_pending");
  const std::string attackerID = host->WaitFor("join_request").ViewerID;
  (void)attacker->Conn().WriteText(EmptyObjects("quality", 7u << 20), kWait);
  EXPECT_TRUE(attacker->WaitClosed());

  // An admitted viewer's largest message reaches the host within its limit,
  // as the viewer's own bytes with the sender's ID.
  std::string id;
  auto viewer = Admitted(*host, code, "v", &id);
  ASSERT_TRUE(viewer);
  std::string big = R"({"type":"file_drop","viewer_id":"forged","name":"a.bin","data_base64":")";
  big += std::string(kHostReadLimit - 64 - big.size() - 2, 'A') + "\"}";
  viewer->SendText(big);
  auto got = host->Next(10s);
  ASSERT_TRUE(got);
  EXPECT_LE(got->data.size(), kHostReadLimit);
  auto drop = protocol::ParseControlMessage(got->Text());
  ASSERT_TRUE(drop.ok());
  EXPECT_EQ(drop->Type, "file_drop");
  EXPECT_EQ(drop->ViewerID, id);
  EXPECT_EQ(drop->DataBase64.size(),
            big.size() - std::strlen(R"({"type":"file_drop","viewer_id":"forged","name":"a.bin","data_base64":""})"));
  EXPECT_EQ(relay_->Counts().hosts, 1);

  // The host's connection drops all the same: its ID stays its token's.
  host->Close();
  ASSERT_TRUE(PollUntil([&] { return relay_->Counts().hosts == 0; }));
  auto evil = RelayClient::Dial(hostURL("evil-token", true));
  ASSERT_TRUE(evil);
  EXPECT_TRUE(evil->WaitClosed());
  EXPECT_EQ(evil->CloseCode(), 4009);
  host = RelayClient::Dial(hostURL("real-token", true), true, "", kHostReadLimit);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->NextJSON().Type, "host_registered");
  host->Send([] {
    ControlMessage m = Msg("update_pin");
    m.Pin = "2468";
    return m;
  }());
  ControlMessage req;
  auto owner = Viewer(*host, code, "owner", &req, "2468");
  ASSERT_TRUE(owner);
  EXPECT_TRUE(req.PinMatched);
  (void)attackerID;
}

TEST_F(RelayHardening, IdGraceEnds) {
  RelayOptions o = FastOptions();
  o.id_grace = 300ms;
  StartRelay(o);
  auto host = Host("515253", "first");
  host->Close();
  ASSERT_TRUE(PollUntil([&] { return relay_->Counts().hosts == 0; }));
  // Once the grace period is over, the ID is free for anyone.
  std::unique_ptr<RelayClient> other;
  EXPECT_TRUE(PollUntil(
      [&] {
        other = RelayClient::Dial(HostURL("515253", "second"));
        return other && other->NextJSON(1s).Type == "host_registered";
      },
      3s));
}

// Before admission only what admission needs reaches the host; afterwards
// keyframe requests are rate-limited per viewer.
TEST_F(RelayHardening, WaitingViewerPassesOnlyAdmissionMessages) {
  RelayOptions o = FastOptions();
  o.keyframe_interval = 10s;
  StartRelay(o);
  auto host = Host("606060");
  ControlMessage req;
  auto v = Viewer(*host, "606060", "w", &req);
  ASSERT_TRUE(v);
  for (const char* type : {"quality", "request_keyframe", "select_monitor", "mouse_down", "key_event", "clipboard_set",
                           "file_drop", "request_control", "rtc_answer", "join_request"}) {
    v->Send(Msg(type));
  }
  ControlMessage ping = Msg("ping");
  ping.T = 42;
  v->Send(ping);
  ControlMessage first = host->NextJSON();
  EXPECT_EQ(first.Type, "ping");
  EXPECT_EQ(first.ViewerID, req.ViewerID);
  EXPECT_EQ(first.T, 42);

  host->Send(Msg("session_accepted", req.ViewerID));
  EXPECT_EQ(v->NextJSON().Type, "session_accepted");
  for (int i = 0; i < 5; ++i) {
    v->Send(Msg("request_keyframe"));
  }
  v->Send(Msg("quality"));
  EXPECT_EQ(host->NextJSON().Type, "request_keyframe");
  EXPECT_EQ(host->NextJSON().Type, "quality");  // the other four were dropped
  v->Send(Msg("end_session"));
  EXPECT_EQ(host->NextJSON().Type, "end_session");
}

// Hostile JSON from an admitted viewer is refused by its shape before any
// tree is built; well-formed messages still pass.
TEST_F(RelayHardening, HostileJsonIsRefusedBeforeParsing) {
  StartRelay();
  auto host = Host("707070");
  std::string id;
  auto v = Admitted(*host, "707070", "v", &id);
  ASSERT_TRUE(v);
  v->SendText(EmptyObjects("quality", 1u << 20));                              // too many elements
  v->SendText(std::string(40, '[') + std::string(40, ']'));                    // too deep, not an object
  v->SendText(R"({"type":"quality","type":"clipboard_set"})");                 // a key twice
  v->SendText(R"({"type":"quality","preset":"crisp")");                        // cut short
  v->SendText(R"({"type":"clipboard_set","text":"caf\u00e9 \ud83d\ude00"})");  // escapes are fine
  ControlMessage m = host->NextJSON();
  EXPECT_EQ(m.Type, "clipboard_set");
  EXPECT_EQ(m.Text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(m.ViewerID, id);
}

TEST_F(RelayHardening, HostConnectionsTakeNoThreadEach) {
  StartRelay();
  std::vector<std::unique_ptr<RelayClient>> hosts;
  hosts.push_back(Host("800000"));
  const int before = ThreadCount();
  for (int i = 1; i <= 60; ++i) {
    hosts.push_back(Host(std::to_string(800000 + i)));
  }
  EXPECT_EQ(relay_->Counts().hosts, 61);
  // Each test host has a reader thread of its own; the relay adds none.
  EXPECT_LE(ThreadCount() - before, 60 + 4);
}

// Brute force against one ID from 127.0.0.x addresses.
TEST_F(RelayHardening, PinBudgetPerIdAndPerAddress) {
  RelayOptions o = FastOptions();
  o.pin_free_failures = 2;
  o.pin_base_delay = 10s;  // an address that failed must wait long
  o.pin_id_budget = 6;
  o.pin_address_budget = 2;
  StartRelay(o);
  const std::string code = "919191";
  auto host = Host(code, "t", {{"pin", "5555"}});
  auto attempt = [&](const std::string& pin, const std::string& from) {
    auto v = RelayClient::Dial(ViewerURL(code, pin), true, from);
    EXPECT_TRUE(v);
    v->Send(Hello(code));
    return v->NextJSON();
  };
  // One address fails as often as it may; it is then refused …
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(attempt("0000", "127.0.0.2").Type, "join_pending");
    EXPECT_FALSE(host->WaitFor("join_request").PinMatched);
  }
  EXPECT_EQ(attempt("5555", "127.0.0.2").Code, "too_many_attempts");
  // … but the owner elsewhere still gets in with the PIN.
  EXPECT_EQ(attempt("5555", "127.0.0.9").Type, "join_pending");
  EXPECT_TRUE(host->WaitFor("join_request").PinMatched);

  // Many addresses together spend the ID's budget: PINs are no longer
  // checked, the host is told, and requests go on for consent without a PIN.
  for (const char* from : {"127.0.0.3", "127.0.0.4"}) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(attempt("1234", from).Type, "join_pending");
      EXPECT_FALSE(host->WaitFor("join_request").PinMatched);
    }
  }
  ControlMessage notice = host->WaitFor("notice");
  EXPECT_NE(notice.Message.find("suspended"), std::string::npos);
  EXPECT_EQ(attempt("5555", "127.0.0.10").Type, "join_pending");
  ControlMessage consent = host->WaitFor("join_request");
  EXPECT_FALSE(consent.PinMatched);
  EXPECT_TRUE(consent.Pin.empty());
  // A host that reconnects hears it again.
  host.reset();
  host = Host(code, "t", {{"pin", "5555"}});
  EXPECT_EQ(host->NextJSON().Type, "notice");
}

// Viewers that wait have slots of their own: they cannot fill the session.
TEST_F(RelayHardening, WaitingViewersHaveTheirOwnSlots) {
  RelayOptions o = FastOptions();
  o.max_viewers = 2;
  o.max_waiting = 6;
  o.max_waiting_per_ip = 3;
  StartRelay(o);
  const std::string code = "929292";
  auto host = Host(code);
  std::vector<std::unique_ptr<RelayClient>> waiting;
  ControlMessage waitingReq;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(Viewer(*host, code, "w", &waitingReq, "", "127.0.0.2"));
  }
  auto refused = RelayClient::Dial(ViewerURL(code), true, "127.0.0.2");
  ASSERT_TRUE(refused);
  refused->Send(Hello(code));
  ControlMessage err = refused->NextJSON();
  EXPECT_EQ(err.Type, "error");
  EXPECT_EQ(err.Code, "rate_limited");
  // The owner from elsewhere gets in, and so does a second viewer.
  std::string a, b;
  auto owner = Admitted(*host, code, "owner", &a);
  auto second = Admitted(*host, code, "second", &b);
  ASSERT_TRUE(owner && second);
  // Only now is the session full, for anyone.
  auto late = RelayClient::Dial(ViewerURL(code), true, "127.0.0.5");
  ASSERT_TRUE(late);
  late->Send(Hello(code));
  EXPECT_EQ(late->NextJSON().Code, "session_full");
  // A waiting viewer the host accepts beyond the seats is refused as full.
  host->Send(Msg("session_accepted", waitingReq.ViewerID));
  EXPECT_EQ(waiting.back()->NextJSON().Code, "session_full");
  EXPECT_EQ(host->WaitFor("viewer_disconnected").ViewerID, waitingReq.ViewerID);
  EXPECT_EQ(relay_->Counts().admitted, 2);
}

// Offices share one address: a hundred viewers join within the default limits.
TEST_F(RelayHardening, HundredViewersFromOneAddressJoin) {
  RelayOptions o;  // the defaults, with the test's short time constants
  o.hello_timeout = FastOptions().hello_timeout;
  StartRelay(o);
  std::vector<std::unique_ptr<RelayClient>> hosts, viewers;
  for (int h = 0; h < 25; ++h) {  // from another address
    hosts.push_back(RelayClient::Dial(HostURL(std::to_string(300000 + h), "t"), true, "127.0.0.2"));
    ASSERT_TRUE(hosts.back());
    ASSERT_EQ(hosts.back()->NextJSON().Type, "host_registered");
  }
  int joined = 0;
  for (int i = 0; i < 100; ++i) {
    auto v = RelayClient::Dial(ViewerURL(std::to_string(300000 + i % 25)));
    ASSERT_TRUE(v);
    v->Send(Hello(std::to_string(300000 + i % 25)));
    joined += v->NextJSON().Type == "join_pending" ? 1 : 0;
    viewers.push_back(std::move(v));
  }
  EXPECT_EQ(joined, 100);
}

// A delta the relay drops for a congested viewer leaves that viewer's picture
// wrong: the relay asks the host for a keyframe on its behalf.
TEST_F(RelayHardening, DroppedDeltaAsksHostForKeyframe) {
  RelayOptions o = FastOptions();
  o.repair_interval = 200ms;
  StartRelay(o);
  auto host = Host("939393");
  std::string slowID;
  auto slow = SilentViewer(*host, "939393", &slowID);
  ASSERT_TRUE(slow);
  host->Send(Msg("session_accepted", slowID));
  ASSERT_TRUE(PollUntil([&] { return relay_->Counts().admitted == 1; }));
  std::vector<std::uint8_t> delta(100 * 1024, 0x5A);
  delta[0] = 3;
  delta[1] = 0;  // not a keyframe: droppable
  for (int i = 0; i < 200 && relay_->Counts().dropped_frames == 0; ++i) {
    ASSERT_TRUE(host->SendBinary(delta).ok());
  }
  ASSERT_GT(relay_->Counts().dropped_frames, 0u);
  for (int i = 0; i < 10; ++i) {  // more drops, within the interval
    ASSERT_TRUE(host->SendBinary(delta).ok());
  }
  ControlMessage ask = host->WaitFor("request_keyframe");
  EXPECT_EQ(ask.ViewerID, slowID);
  // After the last drop one more request follows within the interval.
  ask = host->WaitFor("request_keyframe");
  EXPECT_EQ(ask.ViewerID, slowID);
}

}  // namespace
}  // namespace kavo::relay
