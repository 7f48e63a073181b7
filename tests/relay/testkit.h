#pragma once

// Test host and viewers for the relay: real WebSockets on 127.0.0.1.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "net/url.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "relay/relay.h"

namespace kavo::relay::testkit {

using namespace std::chrono_literals;
using protocol::ControlMessage;

inline constexpr core::Duration kWait = 5s;

// One WebSocket end with a reader thread that queues what arrives (unless
// made silent: then nothing reads, so pings go unanswered and the socket
// fills up).
class Client {
 public:
  // from_ip: the loopback address to connect from (the relay sees it as the
  // client's address); read_limit: what this end accepts.
  static std::unique_ptr<Client> Dial(const std::string& url, bool read = true, const std::string& from_ip = "",
                                      std::size_t read_limit = 32u << 20) {
    net::DialOptions o;
    o.connect_timeout = 3s;
    o.handshake_timeout = 3s;
    o.ws.read_limit = read_limit;
    o.local_ip = from_ip;
    auto c = net::DialWebSocket(url, o, core::Context::Background());
    if (!c) {
      return nullptr;
    }
    auto cl = std::unique_ptr<Client>(new Client(*c));
    if (read) {
      cl->reader_ = std::thread([p = cl.get()] { p->readLoop(); });
    }
    return cl;
  }
  ~Client() {
    conn_->Close();
    if (reader_.joinable()) {
      reader_.join();
    }
  }

  std::optional<net::WsMessage> Next(core::Duration wait = kWait) {
    net::WsMessage m;
    if (in_.Recv(m, wait) != core::ChanStatus::kOk) {
      return std::nullopt;
    }
    return m;
  }
  // The next message, which must be JSON; an empty Type when none came.
  ControlMessage NextJSON(core::Duration wait = kWait) {
    auto m = Next(wait);
    if (!m) {
      return {};
    }
    EXPECT_TRUE(m->IsText()) << "expected a text message";
    auto parsed = protocol::ParseControlMessage(m->Text());
    EXPECT_TRUE(parsed.ok()) << m->Text();
    return parsed.ok() ? *parsed : ControlMessage{};
  }
  // Skips other messages until one of the type arrives.
  ControlMessage WaitFor(std::string_view type, core::Duration wait = kWait) {
    const auto deadline = core::Clock::now() + wait;
    while (core::Clock::now() < deadline) {
      auto m = Next(deadline - core::Clock::now());
      if (!m) {
        break;
      }
      if (m->IsText()) {
        if (auto p = protocol::ParseControlMessage(m->Text()); p && p->Type == type) {
          return *p;
        }
      }
    }
    return {};
  }

  void Send(const ControlMessage& m) { SendText(protocol::MarshalControlMessage(m)); }
  void SendText(std::string_view text) { ASSERT_TRUE(conn_->WriteText(text, kWait).ok()); }
  core::Status SendBinary(const std::vector<std::uint8_t>& data) { return conn_->WriteBinary(data, kWait); }

  // True once the connection has ended within the time.
  bool WaitClosed(core::Duration wait = kWait) { return ended_.WaitFor(wait) || conn_->Done().WaitFor(0s); }
  // Close code sent by the relay (0 when none).
  std::uint16_t CloseCode() {
    auto rc = conn_->RemoteClose();
    return rc ? rc->code : 0;
  }
  void Close() { conn_->Close(); }
  net::WsConn& Conn() { return *conn_; }

 private:
  explicit Client(net::WsConnPtr c) : conn_(std::move(c)) {}
  void readLoop() {
    for (int i = 0; i < 1'000'000; ++i) {
      auto m = conn_->Read();
      if (!m) {
        break;
      }
      if (in_.Send(std::move(*m), 10s) != core::ChanStatus::kOk) {
        break;
      }
    }
    ended_.Set();
  }

  net::WsConnPtr conn_;
  core::Chan<net::WsMessage> in_{100000};
  std::thread reader_;
  core::Event ended_;
};

inline ControlMessage Msg(std::string type, std::string viewer_id = "") {
  ControlMessage m;
  m.Type = std::move(type);
  m.ViewerID = std::move(viewer_id);
  return m;
}

// A relay on 127.0.0.1:0 with short time constants, plus URL helpers.
class RelayFixture : public ::testing::Test {
 protected:
  static RelayOptions FastOptions() {
    RelayOptions o;
    o.hello_timeout = 2s;
    o.write_timeout = 3s;
    o.join_burst = 1000;
    o.join_per_second = 1000;
    o.max_conns_per_ip = 10000;
    o.max_waiting = 1000;
    o.max_waiting_per_ip = 1000;
    return o;
  }
  void StartRelay(RelayOptions o = FastOptions()) {
    relay_ = std::make_unique<RelayServer>(std::move(o));
    auto port = relay_->Start();
    ASSERT_TRUE(port.ok()) << port.error().Message();
    base_ = "ws://127.0.0.1:" + std::to_string(*port);
  }
  void TearDown() override {
    if (relay_) {
      relay_->Close();
    }
  }

  std::string HostURL(const std::string& code, const std::string& token, const net::Query& extra = {}) {
    net::Query q = extra;
    q["code"] = code;
    q["name"] = "Test PC";
    q["os"] = "linux";
    q["type"] = "native";
    q["token"] = token;
    return base_ + "/ws/host?" + net::EncodeQuery(q);
  }
  std::string ViewerURL(const std::string& code, const std::string& pin = "") {
    net::Query q;
    q["code"] = code;
    q["viewer"] = "query name";
    if (!pin.empty()) {
      q["pin"] = pin;
    }
    return base_ + "/ws/viewer?" + net::EncodeQuery(q);
  }

  // A registered host.
  std::unique_ptr<Client> Host(const std::string& code, const std::string& token = "tok-a",
                               const net::Query& extra = {}) {
    auto h = Client::Dial(HostURL(code, token, extra));
    EXPECT_TRUE(h) << "host dial failed";
    if (h) {
      EXPECT_EQ(h->NextJSON().Type, "host_registered");
    }
    return h;
  }
  // A viewer that said hello and is waiting; its join request is in *req.
  std::unique_ptr<Client> Viewer(Client& host, const std::string& code, const std::string& name,
                                 ControlMessage* req = nullptr, const std::string& pin = "",
                                 const std::string& from_ip = "") {
    auto v = Client::Dial(ViewerURL(code, pin), true, from_ip);
    EXPECT_TRUE(v) << "viewer dial failed";
    if (!v) {
      return nullptr;
    }
    ControlMessage hello = Msg("hello");
    hello.Code = code;
    hello.ViewerName = name;
    hello.Preset = "balanced";
    v->Send(hello);
    EXPECT_EQ(v->NextJSON().Type, "join_pending");
    ControlMessage r = host.WaitFor("join_request");
    EXPECT_EQ(r.Type, "join_request");
    if (req) {
      *req = r;
    }
    return v;
  }
  // A viewer the host admitted in the mode; its ID in *id.
  std::unique_ptr<Client> Admitted(Client& host, const std::string& code, const std::string& name, std::string* id,
                                   const std::string& mode = "control") {
    ControlMessage req;
    auto v = Viewer(host, code, name, &req);
    if (!v) {
      return nullptr;
    }
    ControlMessage acc = Msg("session_accepted", req.ViewerID);
    acc.HostType = "native";
    acc.Mode = mode;
    host.Send(acc);
    EXPECT_EQ(v->NextJSON().Type, "session_accepted");
    *id = req.ViewerID;
    return v;
  }

  std::unique_ptr<RelayServer> relay_;
  std::string base_;
};

// Polls cond until it holds or the time is up.
template <typename F>
bool Eventually(F cond, core::Duration wait = kWait) {
  const auto deadline = core::Clock::now() + wait;
  while (core::Clock::now() < deadline) {
    if (cond()) {
      return true;
    }
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

}  // namespace kavo::relay::testkit
