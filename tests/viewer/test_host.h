/*
 * Plays the host side of a session over a WebSocket, so that a test can decide step by step how
 * the host answers a viewer. Register must come first: it connects, starts the reader thread and
 * waits for the relay's confirmation. The reader sorts incoming messages into a text and a binary
 * queue, which Next and NextBinary drain on the test's thread. Both discard whatever they skip, so
 * a test has to ask for messages in the order they arrive.
 */
#pragma once

// A scripted host on the real relay, for the viewer's integration tests.

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/chan.h"
#include "core/crypto.h"
#include "net/ws.h"
#include "poll_until.h"
#include "protocol/control.h"

namespace kavo::viewer::testhost {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// Polls a condition until it holds or the deadline passes.
template <typename F>
bool eventually(F cond, core::Duration limit = kWait) {
  return testsupport::PollUntil(cond, limit, std::chrono::milliseconds(2));
}

// A host that registers with the relay and answers as each test scripts it.
class TestHost {
 public:
  // Closing the connection ends the blocking Read, which lets the join finish. The join must
  // happen here, because the queues the thread uses are destroyed before reader_, and destroying a
  // joinable std::thread terminates the program.
  ~TestHost() {
    if (conn_) {
      conn_->Close();
    }
    if (reader_.joinable()) {
      reader_.join();
    }
  }

  core::Status Register(int port, const std::string& code) {
    const std::string url = fmt::format("ws://127.0.0.1:{}/ws/host?code={}&name=TestHost&os=Linux&token={}&type=native",
                                        port, code, core::RandomHex(8));
    net::DialOptions opts;
    opts.ws.read_limit = 32u << 20;
    auto c = net::DialWebSocket(url, opts, core::Context::Background());
    if (!c) {
      return c.error();
    }
    conn_ = *c;
    reader_ = std::thread([this] {
      for (;;) {
        auto m = conn_->Read();
        if (!m) {
          // Closing the queues tells a waiting Next or NextBinary that nothing more will come.
          texts_.Close();
          binaries_.Close();
          return;
        }
        if (m->IsText()) {
          if (auto cm = protocol::ParseControlMessage(m->Text())) {
            {
              // The type is recorded before the message is moved into the queue, so Seen also
              // counts messages that Next has skipped or not reached yet.
              std::lock_guard l(mu_);
              seen_.push_back(cm->Type);
            }
            (void)texts_.TrySend(std::move(*cm));
          }
        } else {
          (void)binaries_.TrySend(std::move(m->data));
        }
      }
    });
    // The answer arrives through the reader thread, so that thread has to be running before this
    // wait.
    if (!Next("host_registered")) {
      return core::Error("host not registered");
    }
    return core::Ok();
  }

  // The next text message of this type; others before it are skipped.
  std::optional<protocol::ControlMessage> Next(const std::string& type, core::Duration limit = kWait) {
    // The deadline is fixed once, so skipped messages do not extend the wait.
    const auto deadline = core::Clock::now() + limit;
    for (;;) {
      protocol::ControlMessage m;
      const auto left = deadline - core::Clock::now();
      if (left <= 0s || texts_.Recv(m, left) != core::ChanStatus::kOk) {
        return std::nullopt;
      }
      if (m.Type == type) {
        return m;
      }
    }
  }

  // The next binary message with this first byte; others are skipped.
  std::optional<std::vector<std::uint8_t>> NextBinary(std::uint8_t first, core::Duration limit = kWait) {
    const auto deadline = core::Clock::now() + limit;
    for (;;) {
      std::vector<std::uint8_t> b;
      const auto left = deadline - core::Clock::now();
      if (left <= 0s || binaries_.Recv(b, left) != core::ChanStatus::kOk) {
        return std::nullopt;
      }
      if (!b.empty() && b[0] == first) {
        return b;
      }
    }
  }

  int Seen(const std::string& type) {
    std::lock_guard l(mu_);
    return static_cast<int>(std::count(seen_.begin(), seen_.end(), type));
  }

  // ASSERT_TRUE compiles only in functions that return void. On failure it leaves Send alone, and
  // the caller carries on.
  void Send(protocol::ControlMessage m) { ASSERT_TRUE(conn_->WriteText(protocol::MarshalControlMessage(m), 5s)); }
  void SendBinary(std::span<const std::uint8_t> b) { ASSERT_TRUE(conn_->WriteBinary(b, 5s)); }

  // Answers the next join request.
  std::string Admit(const std::string& mode = "control") {
    auto jr = Next("join_request");
    EXPECT_TRUE(jr);
    if (!jr) {
      return "";
    }
    protocol::ControlMessage a;
    a.Type = "session_accepted";
    // The ID from the join request ties this answer to the viewer that asked.
    a.ViewerID = jr->ViewerID;
    a.HostType = "native";
    a.Mode = mode;
    a.Width = 256;
    a.Height = 128;
    a.Hostname = "TestHost";
    a.OS = "Linux";
    a.Preset = "balanced";
    Send(a);
    return jr->ViewerID;
  }

 private:
  net::WsConnPtr conn_;
  std::thread reader_;
  core::Chan<protocol::ControlMessage> texts_{4096};
  core::Chan<std::vector<std::uint8_t>> binaries_{4096};
  // Guards seen_, which the reader thread appends to while the test's thread counts.
  std::mutex mu_;
  std::vector<std::string> seen_;
};

}  // namespace kavo::viewer::testhost
