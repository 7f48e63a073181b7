// The client against the real in-process relay and a scripted host.

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/time.h"
#include "net/http.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "protocol/packets.h"
#include "relay/relay.h"
#include "test_frames.h"
#include "test_host.h"
#include "viewer/client.h"

namespace kavo::viewer {
namespace {

using namespace testhost;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets its own relay on a free port, and starts the host and the client itself, so that
// it can choose their order or leave the host out.
class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    relay::RelayOptions o;
    o.listen = "127.0.0.1:0";
    relay_ = std::make_unique<relay::RelayServer>(o);
    auto p = relay_->Start();
    ASSERT_TRUE(p) << p.error().Message();
    port_ = *p;
  }
  void TearDown() override {
    // client_ is declared ahead of mu_ and the recorded strings, so by default it would outlive
    // them while its callbacks still use them. Resetting it here ends the client first.
    client_.reset();
    host_.reset();
    // Some tests have closed the relay themselves by now, so Close has to bear a second call.
    relay_->Close();
  }

  std::string base() const { return fmt::format("ws://127.0.0.1:{}", port_); }

  // May be called again within a test: assigning client_ destroys the previous client. The
  // recorded texts, clipboard and ack are not cleared between clients.
  void startClient(const std::string& code, const std::string& pin = "", const std::string& preset = "") {
    Callbacks cb;
    cb.OnStateChange = [this](const Stats& s) {
      std::lock_guard l(mu_);
      // State changes can repeat the same text, for instance when only a figure moved. Dropping
      // neighbours that are equal leaves the sequence of distinct status lines.
      if (texts_.empty() || texts_.back() != s.StatusText) {
        texts_.push_back(s.StatusText);
      }
    };
    cb.OnClipboard = [this](const std::string& t) {
      std::lock_guard l(mu_);
      clip_ = t;
    };
    cb.OnFileDropAck = [this](bool ok, const std::string& name, const std::string&, const std::string&) {
      std::lock_guard l(mu_);
      // Folds the result into one string: the file name on success, "failed" otherwise.
      ack_ = ok ? name : "failed";
    };
    Config cfg;
    cfg.RelayWSBase = base();
    cfg.Code = code;
    cfg.ViewerName = "Tester";
    cfg.Pin = pin;
    cfg.InitialPreset = preset;
    auto c = Client::New(cfg, std::move(cb));
    ASSERT_TRUE(c);
    client_ = std::move(*c);
    client_->Start(core::Context::Background());
  }

  void hostUp(const std::string& code) {
    host_ = std::make_unique<TestHost>();
    auto st = host_->Register(port_, code);
    ASSERT_TRUE(st) << st.error().Message();
  }

  bool waitState(State s) {
    return eventually([&] { return client_->GetStats().State == s; });
  }

  // Returns a copy, so the caller can look through it while callbacks go on adding.
  std::vector<std::string> texts() {
    std::lock_guard l(mu_);
    return texts_;
  }

  std::unique_ptr<relay::RelayServer> relay_;
  int port_ = 0;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<Client> client_;
  // Guards texts_, clip_ and ack_, which are written in client callbacks and read by the test.
  std::mutex mu_;
  std::vector<std::string> texts_;
  std::string clip_, ack_;
};

TEST_F(Session, AdmissionFramesAndDisconnect) {
  hostUp("246810");
  // The dash is dropped before the ID is used: the host is registered as 246810 and is still
  // found.
  startClient("246-810", "", "crisp");
  const std::string viewerID = host_->Admit("control");
  ASSERT_FALSE(viewerID.empty());
  ASSERT_TRUE(waitState(State::kConnected));
  Stats s = client_->GetStats();
  EXPECT_EQ(s.StatusText, "Connected to TestHost");
  EXPECT_EQ(s.Mode, "control");
  EXPECT_EQ(s.Route, "RELAY");

  // The wanted preset differs from the host's: the client asks for it, then pings.
  auto q = host_->Next("quality");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Preset, "crisp");
  EXPECT_EQ(q->ViewerID, viewerID);
  auto ping = host_->Next("ping");
  ASSERT_TRUE(ping);
  EXPECT_GT(ping->T, 0);
  protocol::ControlMessage pong;
  pong.Type = "pong";
  // The pong hands the ping's own T back for the round trip to be worked out from. RTTMs stays
  // negative until a pong has been taken in.
  pong.T = ping->T;
  pong.ViewerID = viewerID;
  host_->Send(pong);
  EXPECT_TRUE(eventually([&] { return client_->GetStats().RTTMs >= 0; }));

  // A keyframe is applied and acknowledged.
  const auto pic = testframes::Picture::Gradient(256, 128);
  host_->SendBinary(testframes::Frame(pic, 1, protocol::kFlagKeyframe, {{0, 0, 256, 128, protocol::kCodecJPEG}}));
  // The argument selects the kind of binary packet to wait for: 6 for frame acks here, 0x10 for
  // mouse moves further down.
  auto ack = host_->NextBinary(6);
  ASSERT_TRUE(ack);
  EXPECT_EQ(protocol::ParseFrameAck(*ack), 1u);
  EXPECT_TRUE(eventually([&] { return client_->GetStats().AcksSent == 1; }));

  // A frame whose JPEG tile is corrupt: acknowledged, then a keyframe request.
  auto bad = testframes::Frame(pic, 2, 0, {{0, 0, 64, 64, protocol::kCodecJPEG}});
  // Cuts 40 bytes off the end of the only tile's JPEG data. The headers stay whole, so the frame
  // still parses and the fault shows up only in the decoder.
  bad.resize(bad.size() - 40);
  // The data starts after a 12-byte frame header and a 13-byte tile header, and its length sits in
  // the last four bytes of the latter, at offset 21. A shortened message of 1025 bytes gives n =
  // 1000. Without this patch the tile would claim 40 bytes more than the message holds.
  const std::uint32_t n = static_cast<std::uint32_t>(bad.size() - 12 - 13);
  std::memcpy(&bad[12 + 9], &n, 4);
  host_->SendBinary(bad);
  ack = host_->NextBinary(6);
  ASSERT_TRUE(ack);
  EXPECT_EQ(protocol::ParseFrameAck(*ack), 2u);
  EXPECT_TRUE(host_->Next("request_keyframe"));
  // The corrupt frame was acknowledged but is not counted, so the total stays at the one keyframe.
  EXPECT_EQ(client_->GetStats().FramesTotal, 1u);

  // Messages of the table that reach the session.
  protocol::ControlMessage clip;
  clip.Type = "clipboard_sync";
  clip.Text = "from host";
  host_->Send(clip);
  protocol::ControlMessage fa;
  fa.Type = "file_drop_ack";
  fa.ViewerID = viewerID;
  fa.OK = true;
  fa.Name = "a.txt";
  host_->Send(fa);
  // Both results arrive through callbacks on the client's side, so they are polled together under
  // the lock.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard l(mu_);
    return clip_ == "from host" && ack_ == "a.txt";
  }));
  EXPECT_EQ(client_->GetStats().LastClipboard, "from host");

  client_->Disconnect();
  // The second call must be harmless: the host is to see a single end_session, which is checked
  // once the client is done.
  client_->Disconnect();
  auto end = host_->Next("end_session");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Reason, "Viewer disconnected.");
  ASSERT_TRUE(client_->Done().WaitFor(kWait));
  s = client_->GetStats();
  EXPECT_EQ(s.State, State::kEnded);
  EXPECT_EQ(s.StatusText, "Disconnected.");
  EXPECT_EQ(host_->Seen("end_session"), 1);
  const auto t = texts();
  ASSERT_FALSE(t.empty());
  // The first status shows the ID without its dash and in groups of three.
  EXPECT_EQ(t.front(), "Connecting to Kavo 246 810...");
}

TEST_F(Session, InputReachesTheHost) {
  hostUp("135790");
  startClient("135790");
  const std::string viewerID = host_->Admit("control");
  ASSERT_TRUE(waitState(State::kConnected));

  // Moves in a burst are coalesced; the newest position arrives, clamped.
  client_->SendMouseMove(0.1, 0.1);
  client_->SendMouseMove(0.2, 0.2);
  client_->SendMouseMove(0.3, 0.3);
  // Outside the range on both axes: x is raised to 0 and y lowered to 1.
  client_->SendMouseMove(-0.2, 1.7);
  std::vector<protocol::MouseMove> moves;
  for (;;) {
    // The first move gets the full wait. After that 300 ms of silence ends the loop, so a missing
    // final position fails the checks below and does not hang.
    auto p = host_->NextBinary(0x10, moves.empty() ? kWait : 300ms);
    if (!p) {
      break;
    }
    auto mm = protocol::DecodeMouseMovePacket(*p);
    ASSERT_TRUE(mm);
    moves.push_back(*mm);
    if (mm->X == 0 && mm->Y == 1) {
      break;
    }
  }
  ASSERT_FALSE(moves.empty());
  // The first position may go out at once. The ones after it replace each other while they wait,
  // so 0.2 and 0.3 give way to the clamped last move and at most two packets arrive.
  EXPECT_LE(moves.size(), 2u);
  EXPECT_EQ(moves.back().X, 0);
  EXPECT_EQ(moves.back().Y, 1);
  EXPECT_FALSE(moves.back().HasSeq);
  // NaN compares false with both bounds and could slip through a plain clamp; it has to come out
  // as 0.
  client_->SendMouseMove(std::nan(""), 0.5);
  auto p = host_->NextBinary(0x10);
  ASSERT_TRUE(p);
  EXPECT_EQ((*protocol::DecodeMouseMovePacket(*p)).X, 0);

  // Buttons clamp like moves: y = 2 becomes 1. 0.25 is exact in binary, so x can be compared for
  // equality.
  ASSERT_TRUE(client_->SendMouseButton("right", true, 0.25, 2));
  auto down = host_->Next("mouse_down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->Button, "right");
  EXPECT_EQ(down->X, 0.25);
  EXPECT_EQ(down->Y, 1);
  ASSERT_TRUE(client_->SendMouseWheel(-120));
  auto wheel = host_->Next("mouse_wheel");
  ASSERT_TRUE(wheel);
  EXPECT_EQ(wheel->DeltaY, -120);
  // False as the first argument means a release, hence "up"; the last argument comes back as Ext.
  ASSERT_TRUE(client_->SendRawKey(false, 0x41, 30, true));
  auto key = host_->Next("key_event");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Action, "up");
  EXPECT_EQ(key->VK, 0x41);
  EXPECT_TRUE(key->Ext);
  ASSERT_TRUE(client_->SendCombo({"ctrl", "alt", "delete"}));
  auto combo = host_->Next("combo");
  ASSERT_TRUE(combo);
  EXPECT_EQ(combo->Keys.size(), 3u);
  // An unknown preset is replaced by "balanced" and still sent; the call does not fail.
  ASSERT_TRUE(client_->SendQuality("nonsense"));
  auto q = host_->Next("quality");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Preset, "balanced");
  ASSERT_TRUE(client_->SelectMonitor(1));
  auto sel = host_->Next("select_monitor");
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Monitor, 1);

  // Text over the limit is cut to kMaxClipboardBytes, not refused.
  ASSERT_TRUE(client_->SendClipboard(std::string(300000, 'x')));
  auto cs = host_->Next("clipboard_set");
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->Text.size(), kMaxClipboardBytes);

  // The random part of the name keeps test runs that share the temp directory apart.
  const fs::path file = fs::temp_directory_path() / ("kavo-viewer-" + core::RandomHex(6) + ".bin");
  {
    // The stream closes at the end of this block, so the whole file is written before SendFile
    // opens it.
    std::ofstream out(file, std::ios::binary);
    // Exactly the limit, which shows that a file of kMaxFileBytes is still accepted.
    std::string data(static_cast<std::size_t>(kMaxFileBytes), '\0');
    for (std::size_t i = 0; i < data.size(); ++i) {
      // Gives each position a predictable byte that repeats only every 256 positions. At 12345 it
      // is 86415 mod 256 = 143, which the last check looks for after the base64 round trip.
      data[i] = static_cast<char>(i * 7);
    }
    out << data;
  }
  auto st = client_->SendFile(file.string());
  ASSERT_TRUE(st) << st.error().Message();
  auto drop = host_->Next("file_drop");
  // Removed ahead of the checks on drop, so that a failure there leaves no temp file behind.
  fs::remove(file);
  ASSERT_TRUE(drop);
  // Only the file name is sent, without its directory.
  EXPECT_EQ(drop->Name, file.filename().string());
  auto bytes = core::Base64Decode(drop->DataBase64);
  ASSERT_TRUE(bytes);
  ASSERT_EQ(bytes->size(), static_cast<std::size_t>(kMaxFileBytes));
  EXPECT_EQ((*bytes)[12345], static_cast<std::uint8_t>(12345 * 7));
}

// Takes about two seconds of real time: one telemetry window and one ping period.
TEST_F(Session, TelemetryAndPeriodicPing) {
  hostUp("868686");
  startClient("868686");
  host_->Admit("control");
  ASSERT_TRUE(waitState(State::kConnected));
  ASSERT_TRUE(host_->Next("ping"));  // the one that follows admission
  const auto pic = testframes::Picture::Gradient(256, 128);
  const auto frame = testframes::Frame(pic, 1, protocol::kFlagKeyframe, {{0, 0, 256, 128, protocol::kCodecLossless}});
  // Same sequence number: applied each time. One at a time, since the relay
  // lets a keyframe take the place of one still waiting for the viewer.
  for (std::uint64_t i = 1; i <= 5; ++i) {
    host_->SendBinary(frame);
    ASSERT_TRUE(eventually([&] { return client_->GetStats().FramesTotal == i; })) << i;
  }
  ASSERT_TRUE(eventually([&] { return client_->GetStats().FPS > 0; }, 3s));
  const Stats s = client_->GetStats();
  // Every frame has the same size, so whatever the window, bytes per frame
  // is the message length.
  EXPECT_NEAR(s.KBps / s.FPS, static_cast<double>(frame.size()) / 1024.0, 0.01);
  auto ping = host_->Next("ping", 4s);
  ASSERT_TRUE(ping);
  EXPECT_GT(ping->T, 0);
}

TEST_F(Session, RefusalsAndErrors) {
  // Nobody registered under the ID.
  startClient("111111");
  ASSERT_TRUE(client_->Done().WaitFor(kWait));
  Stats s = client_->GetStats();
  EXPECT_EQ(s.State, State::kError);
  EXPECT_EQ(s.StatusText, "Kavo ID offline");
  EXPECT_EQ(s.ErrorText, "Kavo ID offline");

  // Refused by the host, with and without a reason.
  hostUp("222222");
  // Each round starts a new client against the same registered host. The empty reason checks the
  // client's own default text.
  for (const std::string reason : {"Wrong PIN.", ""}) {
    startClient("222222", "9999");
    auto jr = host_->Next("join_request");
    ASSERT_TRUE(jr);
    EXPECT_EQ(jr->ViewerName, "Tester");
    protocol::ControlMessage d;
    d.Type = "session_denied";
    d.ViewerID = jr->ViewerID;
    d.Reason = reason;
    host_->Send(d);
    ASSERT_TRUE(client_->Done().WaitFor(kWait));
    s = client_->GetStats();
    const std::string want = reason.empty() ? "Connection declined by host." : reason;
    // A refusal by the host has its own state, apart from kError, which an unknown ID leads to.
    EXPECT_EQ(s.State, State::kDenied);
    EXPECT_EQ(s.StatusText, want);
    EXPECT_EQ(s.ErrorText, want);
  }
}

TEST_F(Session, RelayShutdownEndsTheSession) {
  hostUp("333333");
  startClient("333333");
  host_->Admit("view_only");
  ASSERT_TRUE(waitState(State::kConnected));
  // Refused by the client itself, with an error for the caller, because the host admitted it as
  // view_only.
  EXPECT_EQ(testframes::ErrText(client_->SelectMonitor(0)), "view-only session: monitor switch disabled");
  relay_->Close();
  ASSERT_TRUE(client_->Done().WaitFor(kWait));
  const Stats s = client_->GetStats();
  EXPECT_EQ(s.State, State::kEnded);
  // Only checked for being present, since the wording depends on how the connection was lost.
  EXPECT_FALSE(s.StatusText.empty());
  EXPECT_EQ(s.ErrorText, "");
  // The rate is set back at the end and does not keep its last value.
  EXPECT_EQ(s.FPS, 0);
  // Ended: control requests are no longer sent.
  EXPECT_TRUE(client_->SendRequestControl());
}

// A relay endpoint that says "join_pending" and then drops the connection
// (or, with keep set, holds it until the client leaves).
class DroppingRelay {
 public:
  explicit DroppingRelay(bool keep) {
    net::Route r;
    r.path = "/ws/viewer";
    r.handler = [this, keep](const net::HttpRequest& req) -> net::RouteReply {
      {
        // Stored before the upgrade, so the query is on record by the time the client has a
        // connection.
        std::lock_guard l(mu_);
        query_ = req.query;
      }
      net::WsUpgrade up;
      up.on_conn = [this, keep](net::WsConnPtr c, const net::HttpRequest&) {
        // The client speaks first: its hello is taken before join_pending is sent, so a client
        // that reached the waiting state has already had its hello recorded.
        auto hello = c->Read();
        if (hello && hello->IsText()) {
          std::lock_guard l(mu_);
          hello_ = std::string(hello->Text());
        }
        (void)c->WriteText(R"({"type":"join_pending"})", 2s);
        if (keep) {
          // Runs until Read yields nothing, which means the client has left. Without keep this is
          // skipped, and the close below hits a client that is still waiting for admission.
          while (auto m = c->Read()) {
            if (m->IsText()) {
              std::lock_guard l(mu_);
              after_.push_back(std::string(m->Text()));
            }
          }
        }
        c->Close();
      };
      return up;
    };
    auto srv = net::HttpServer::Listen("127.0.0.1:0", {r});
    EXPECT_TRUE(srv);
    // If listening failed, server_ stays null and Port() returns 0, which the test rejects before
    // it builds a URL.
    if (srv) {
      server_ = std::move(*srv);
    }
  }
  ~DroppingRelay() {
    if (server_) {
      // server_ is declared before the mutex and the recorded data, so it would be destroyed after
      // them; closing it here comes before its handlers lose what they write to.
      server_->Close();
    }
  }
  int Port() const { return server_ ? server_->Port() : 0; }
  std::string Hello() {
    std::lock_guard l(mu_);
    return hello_;
  }
  net::Query Query() {
    std::lock_guard l(mu_);
    return query_;
  }
  std::vector<std::string> After() {
    std::lock_guard l(mu_);
    return after_;
  }

 private:
  std::unique_ptr<net::HttpServer> server_;
  std::mutex mu_;
  std::string hello_;
  net::Query query_;
  std::vector<std::string> after_;
};

TEST(SessionDrop, LostConnectionAndDisconnectWhileWaiting) {
  for (const bool keep : {false, true}) {
    DroppingRelay relay(keep);
    ASSERT_GT(relay.Port(), 0);
    Config cfg;
    // The trailing slash is deliberate: the client must still arrive at /ws/viewer.
    cfg.RelayWSBase = fmt::format("ws://127.0.0.1:{}/", relay.Port());
    cfg.Code = "555-555";
    cfg.ViewerName = "Scripted";
    cfg.Pin = "2468";
    // Mixed case goes in, and the hello below must carry "saver".
    cfg.InitialPreset = "Saver";
    auto c = Client::New(cfg, {});
    ASSERT_TRUE(c);
    Client& client = **c;
    client.Start(core::Context::Background());
    if (keep) {
      // Waiting for kWaiting makes sure that join_pending was handled, so Disconnect is tested on
      // a pending join and not during the dial.
      ASSERT_TRUE(eventually([&] { return client.GetStats().State == State::kWaiting; }));
      client.Disconnect();
    }
    ASSERT_TRUE(client.Done().WaitFor(kWait));
    const Stats s = client.GetStats();
    EXPECT_EQ(s.State, State::kEnded);
    EXPECT_EQ(s.StatusText, keep ? "Disconnected." : "Connection closed.");
    EXPECT_EQ(s.ErrorText, "");
    // Compared as a whole string, so field order counts too. The PIN is absent here because it
    // travels in the query.
    EXPECT_EQ(relay.Hello(), R"({"type":"hello","code":"555555","viewer_name":"Scripted","preset":"saver","caps":["copy_tile"]})");
    const net::Query q = relay.Query();
    EXPECT_EQ(q.at("code"), "555555");
    EXPECT_EQ(q.at("viewer"), "Scripted");
    EXPECT_EQ(q.at("pin"), "2468");
    if (keep) {
      // Done can be set before the relay's handler has read the last message, hence the polling.
      EXPECT_TRUE(eventually([&] { return !relay.After().empty(); }));
      // No viewer ID in the message: the client was never accepted and so was never given one to
      // send.
      EXPECT_EQ(relay.After(), (std::vector<std::string>{R"({"type":"end_session","reason":"Viewer disconnected."})"}));
    }
  }
}

TEST_F(Session, UnreachableRelayAndBadURL) {
  // The relay really held this port until a moment ago; once it is closed, dialling the port finds
  // no listener.
  const int port = port_;
  relay_->Close();
  struct Case {
    std::string base, status, errPrefix;
  };
  const Case cases[] = {
      {fmt::format("ws://127.0.0.1:{}", port), "Connection failed", "Could not reach relay: "},
      {"::not a url::", "Invalid relay URL", ""},
  };
  for (const Case& k : cases) {
    Config cfg;
    cfg.RelayWSBase = k.base;
    cfg.Code = "444444";
    // A malformed URL does not make New fail. It is reported through the state after Start, in the
    // same way as a failed dial.
    auto c = Client::New(cfg, {});
    ASSERT_TRUE(c);
    (*c)->Start(core::Context::Background());
    ASSERT_TRUE((*c)->Done().WaitFor(kWait));
    const Stats s = (*c)->GetStats();
    EXPECT_EQ(s.State, State::kError);
    EXPECT_EQ(s.StatusText, k.status);
    // rfind with position 0 tests for a prefix. An empty prefix matches any text, so for the bad
    // URL the check that follows is the one that demands an error.
    EXPECT_EQ(s.ErrorText.rfind(k.errPrefix, 0), 0u) << s.ErrorText;
    EXPECT_FALSE(s.ErrorText.empty());
  }
}

}  // namespace
}  // namespace kavo::viewer
