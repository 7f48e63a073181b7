/*
 * Drives a relay over real WebSockets on loopback: one type starts a relay inside the test
 * process, the other connects to it as a viewer. A reader thread does all the receiving and sorts
 * messages into two channels, parsed control messages in one and binary frames in the other. Tests
 * take from each channel with a timeout, so waiting for a control message does not consume frames,
 * and the reverse. The reader closes both channels when the connection stops yielding messages.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/chan.h"
#include "net/url.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "relay/relay.h"

namespace kavo::testsupport {

using namespace std::chrono_literals;

// A viewer talking to the relay's viewer endpoint.
class TestViewer {
 public:
  static std::unique_ptr<TestViewer> Join(int port, const std::string& code, const std::string& name,
                                          const std::string& pin) {
    net::Query q{{"code", code}, {"viewer", name}};
    if (!pin.empty()) q["pin"] = pin;
    auto c = net::DialWebSocket(fmt::format("ws://127.0.0.1:{}/ws/viewer?{}", port, net::EncodeQuery(q)), {},
                                core::Context::Background());
    if (!c) {
      ADD_FAILURE() << c.error().Message();
      return nullptr;
    }
    auto v = std::unique_ptr<TestViewer>(new TestViewer(*c));
    protocol::ControlMessage hello;
    hello.Type = "hello";
    hello.Code = code;
    hello.ViewerName = name;
    hello.Preset = "balanced";
    // A failed send is recorded as a test failure, yet the viewer is still returned; only a failed
    // dial gives null.
    EXPECT_TRUE(v->send(hello));
    return v;
  }
  // A test client over any connection (e.g. a direct one to the host).
  static std::unique_ptr<TestViewer> Over(net::WsConnPtr c) {
    return std::unique_ptr<TestViewer>(new TestViewer(std::move(c)));
  }
  const net::WsConnPtr& conn() const { return conn_; }
  // Waits until the connection has ended.
  bool waitClosed(core::Duration timeout = 5s) { return conn_->Done().WaitFor(timeout); }
  ~TestViewer() {
    // Close comes before join because the reader leaves its loop only once Read fails; joining
    // first could wait forever on an open connection.
    conn_->Close();
    reader_.join();
  }
  core::Status send(const protocol::ControlMessage& m) {
    return conn_->WriteText(protocol::MarshalControlMessage(m), 2s);
  }
  // The next message of the type (others are skipped), waiting at most timeout.
  std::optional<protocol::ControlMessage> next(std::string_view type, core::Duration timeout = 5s) {
    auto deadline = core::Clock::now() + timeout;
    for (;;) {
      // Recomputed for each message, so skipped ones cannot stretch the wait: with a 5 s timeout
      // and 3 s spent on other types, Recv gets 2 s. Skipped messages are consumed and a later
      // call will not see them.
      auto left = deadline - core::Clock::now();
      if (left <= core::Duration::zero()) return std::nullopt;
      protocol::ControlMessage m;
      if (inbox_.Recv(m, left) != core::ChanStatus::kOk) return std::nullopt;
      if (m.Type == type) return m;
    }
  }
  // The next binary message (video frame), waiting at most timeout.
  std::optional<std::vector<std::uint8_t>> nextBinary(core::Duration timeout = 5s) {
    std::vector<std::uint8_t> out;
    if (frames_.Recv(out, timeout) != core::ChanStatus::kOk) return std::nullopt;
    return out;
  }

 private:
  explicit TestViewer(net::WsConnPtr c) : conn_(std::move(c)) {
    // Started in the constructor body, when both channels already exist; as an initializer placed
    // before them it could use them unconstructed.
    reader_ = std::thread([this] {
      for (;;) {
        auto msg = conn_->Read();
        if (!msg) break;
        if (!msg->IsText()) {
          frames_.TrySend(std::move(msg->data));
          continue;
        }
        if (auto m = protocol::ParseControlMessage(msg->Text())) inbox_.TrySend(*m);
      }
      inbox_.Close();
      frames_.Close();
    });
  }
  net::WsConnPtr conn_;
  core::Chan<protocol::ControlMessage> inbox_{1024};
  core::Chan<std::vector<std::uint8_t>> frames_{64};
  std::thread reader_;
};

struct RunningRelay {
  std::unique_ptr<relay::RelayServer> server;
  int port = 0;
  explicit RunningRelay(relay::RelayOptions opts = {}) {
    // Replaces any address the caller set. Port 0 lets the system pick a free one, so relays in
    // parallel tests do not collide; Start returns the port.
    opts.listen = "127.0.0.1:0";
    server = std::make_unique<relay::RelayServer>(opts);
    auto p = server->Start();
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    port = p ? *p : 0;
  }
  std::string hostURL() const { return fmt::format("ws://127.0.0.1:{}/ws/host", port); }
};

}  // namespace kavo::testsupport
