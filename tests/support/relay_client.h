#pragma once

// The relay test client (a host or a viewer over real WebSockets on
// 127.0.0.1) and a relay on an ephemeral loopback port.

#include <gtest/gtest.h>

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

namespace kavo::testsupport {

using namespace std::chrono_literals;

// One WebSocket end with a reader thread that queues what arrives, in order
// (unless made silent: then nothing reads, so pings go unanswered and the
// socket fills up). Reads from the test thread only; writes from any.
class RelayClient {
 public:
  static constexpr core::Duration kWait = 5s;

  // from_ip: the loopback address to connect from (the relay sees it as the
  // client's address); read_limit: what this end accepts.
  static std::unique_ptr<RelayClient> Dial(const std::string& url, bool read = true, const std::string& from_ip = "",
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
    return std::unique_ptr<RelayClient>(new RelayClient(*c, read));
  }
  // A viewer on the relay's viewer endpoint that said hello.
  static std::unique_ptr<RelayClient> Join(int port, const std::string& code, const std::string& name,
                                           const std::string& pin) {
    net::Query q{{"code", code}, {"viewer", name}};
    if (!pin.empty()) {
      q["pin"] = pin;
    }
    auto v = Dial(fmt::format("ws://127.0.0.1:{}/ws/viewer?{}", port, net::EncodeQuery(q)));
    if (!v) {
      ADD_FAILURE() << "viewer dial failed";
      return nullptr;
    }
    protocol::ControlMessage hello;
    hello.Type = "hello";
    hello.Code = code;
    hello.ViewerName = name;
    hello.Preset = "balanced";
    EXPECT_TRUE(v->Write(hello));
    return v;
  }
  // A test client over any connection (e.g. a direct one to the host).
  static std::unique_ptr<RelayClient> Over(net::WsConnPtr c) {
    return std::unique_ptr<RelayClient>(new RelayClient(std::move(c), true));
  }
  ~RelayClient() {
    conn_->Close();
    if (reader_.joinable()) {
      reader_.join();
    }
  }
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  std::optional<net::WsMessage> Next(core::Duration wait = kWait) {
    net::WsMessage m;
    if (in_.Recv(m, wait) != core::ChanStatus::kOk) {
      return std::nullopt;
    }
    return m;
  }
  // The next message, which must be JSON; an empty Type when none came.
  protocol::ControlMessage NextJSON(core::Duration wait = kWait) {
    auto m = Next(wait);
    if (!m) {
      return {};
    }
    EXPECT_TRUE(m->IsText()) << "expected a text message";
    auto parsed = protocol::ParseControlMessage(m->Text());
    EXPECT_TRUE(parsed.ok()) << m->Text();
    return parsed.ok() ? *parsed : protocol::ControlMessage{};
  }
  // The next message of the type, skipping (and dropping) the others.
  std::optional<protocol::ControlMessage> Expect(std::string_view type, core::Duration wait = kWait) {
    const auto deadline = core::Clock::now() + wait;
    while (auto m = Next(deadline - core::Clock::now())) {
      if (m->IsText()) {
        if (auto p = protocol::ParseControlMessage(m->Text()); p && p->Type == type) {
          return *p;
        }
      }
    }
    return std::nullopt;
  }
  // As Expect; an empty Type when none came.
  protocol::ControlMessage WaitFor(std::string_view type, core::Duration wait = kWait) {
    return Expect(type, wait).value_or(protocol::ControlMessage{});
  }
  // The next binary message (a video frame), skipping (and dropping) text.
  std::optional<std::vector<std::uint8_t>> NextBinary(core::Duration wait = kWait) {
    const auto deadline = core::Clock::now() + wait;
    while (auto m = Next(deadline - core::Clock::now())) {
      if (!m->IsText()) {
        return std::move(m->data);
      }
    }
    return std::nullopt;
  }

  // Sends a "ping" carrying t; the next "pong".
  std::optional<protocol::ControlMessage> Ping(std::int64_t t, core::Duration wait = kWait) {
    protocol::ControlMessage ping;
    ping.Type = "ping";
    ping.T = t;
    if (!Write(ping)) {
      return std::nullopt;
    }
    return Expect("pong", wait);
  }

  core::Status Write(const protocol::ControlMessage& m) {
    return conn_->WriteText(protocol::MarshalControlMessage(m), kWait);
  }
  void Send(const protocol::ControlMessage& m) { ASSERT_TRUE(Write(m).ok()); }
  void SendText(std::string_view text) { ASSERT_TRUE(conn_->WriteText(text, kWait).ok()); }
  core::Status SendBinary(const std::vector<std::uint8_t>& data) { return conn_->WriteBinary(data, kWait); }

  // True once the connection has ended within the time.
  bool WaitClosed(core::Duration wait = kWait) { return ended_.WaitFor(wait) || conn_->Done().WaitFor(0s); }
  // Close code sent by the far end (0 when none).
  std::uint16_t CloseCode() {
    auto rc = conn_->RemoteClose();
    return rc ? rc->code : 0;
  }
  void Close() { conn_->Close(); }
  net::WsConn& Conn() { return *conn_; }

 private:
  RelayClient(net::WsConnPtr c, bool read) : conn_(std::move(c)) {
    if (read) {
      reader_ = std::thread([this] { readLoop(); });
    }
  }
  void readLoop() {
    for (;;) {
      auto m = conn_->Read();
      if (!m || in_.Send(std::move(*m), 10s) != core::ChanStatus::kOk) {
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

// A relay on 127.0.0.1 at a port of its choosing.
struct RunningRelay {
  std::unique_ptr<relay::RelayServer> server;
  int port = 0;
  explicit RunningRelay(relay::RelayOptions opts = {}) {
    opts.listen = "127.0.0.1:0";
    server = std::make_unique<relay::RelayServer>(opts);
    auto p = server->Start();
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    port = p ? *p : 0;
  }
  std::string base() const { return fmt::format("ws://127.0.0.1:{}", port); }
  std::string hostURL() const { return base() + "/ws/host"; }
};

}  // namespace kavo::testsupport
