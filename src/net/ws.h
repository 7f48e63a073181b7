#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"

namespace kavo::net {

using namespace std::chrono_literals;

// Sentinels (match with core::Is).
const core::Error& ErrClosed();          // "connection closed": closed locally, or used after the end
const core::Error& ErrPeerClosed();      // "closed by peer": a close frame arrived (see RemoteClose)
const core::Error& ErrWriteTimeout();    // "write timeout": the deadline passed; the connection is closed
const core::Error& ErrMessageTooBig();   // "message too big": over the read limit; the connection is closed
const core::Error& ErrPongTimeout();     // "pong timeout"
const core::Error& ErrMessageTooSlow();  // "message too slow": a message arrived slower than the minimum rate
const core::Error& ErrOverBudget();      // "read budget exceeded": the connection's group holds too much

// Bytes that a group of connections (say, all of one address) may hold in
// partly received messages together. Thread-safe; shared by the connections.
class ReadBudget {
 public:
  explicit ReadBudget(std::size_t max_bytes) : max_(max_bytes) {}
  // Takes n bytes; false (and nothing taken) when that would pass the maximum.
  bool TryTake(std::size_t n);
  void Give(std::size_t n);
  std::size_t Held() const { return held_.load(); }

 private:
  const std::size_t max_;
  std::atomic<std::size_t> held_{0};
};

// Socket settings applied to the TCP connection under a WebSocket.
struct TcpOptions {
  bool no_delay = true;
  int send_buffer = 0;             // SO_SNDBUF in bytes; 0 keeps the system default
  int receive_buffer = 0;          // SO_RCVBUF in bytes; 0 keeps the system default
  core::Duration keep_alive = 0s;  // TCP keep-alive idle time and probe interval; 0 disables
};

// Settings of one WebSocket connection (either end).
struct WsOptions {
  std::size_t read_limit = 16u << 20;  // largest accepted message (0: none); a larger one ends the connection
  std::size_t read_buffer = 0;         // bytes reserved up front for incoming messages
  std::size_t write_buffer = 0;        // frame write buffer; 0 keeps the library default (4 KiB)
  // When positive: ping after half of it without traffic, end the connection
  // after all of it without any (needs a pending Read, which answers pings too).
  core::Duration idle_timeout = 0s;
  // When both are positive: once a message has begun to arrive, each
  // message_window must bring at least min_read_rate bytes per second of it,
  // or the connection ends (ErrMessageTooSlow, close code 1008).
  core::Duration message_window = 0s;
  std::size_t min_read_rate = 0;
  // Shared limit on what this connection and others hold in partly received
  // messages; going over it ends the connection (ErrOverBudget, 1008).
  std::shared_ptr<ReadBudget> budget;
  TcpOptions tcp;
};

class IoPool;

struct DialOptions {
  core::Duration connect_timeout = 12s;    // name resolution + TCP connect
  core::Duration handshake_timeout = 12s;  // TLS + WebSocket opening handshake
  WsOptions ws;
  std::map<std::string, std::string> headers;  // extra request headers (e.g. "User-Agent")
  // PEM file of an extra trusted CA, added to the system store (wss only).
  std::string ca_file;
  // The threads the connection runs on; null: the process-wide pool.
  IoPool* pool = nullptr;
  // Local address to connect from (e.g. another loopback address); empty: any.
  std::string local_ip;
};

// A private group of network threads, for connections that must not share
// the process-wide pool (e.g. a benchmark's clients next to the server they
// measure). It must outlive every connection dialled on it.
class IoPool {
 public:
  explicit IoPool(unsigned threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Message bytes that several writes may share without copying.
using SharedBytes = std::shared_ptr<const std::vector<uint8_t>>;

enum class WsMessageType { kText, kBinary };

struct WsMessage {
  WsMessageType type = WsMessageType::kBinary;
  std::vector<uint8_t> data;

  bool IsText() const { return type == WsMessageType::kText; }
  std::string_view Text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

struct CloseInfo {
  uint16_t code = 0;  // 0 when the close frame carried none
  std::string reason;
};

// One WebSocket connection. Thread-safe: one reader (Read or ReadAsync, one
// at a time) plus any number of writers; writes go out one at a time in call
// order. Destruction closes the connection. Shared with std::shared_ptr.
//
// Pings from the peer are answered while a read is pending; pongs are seen
// (Ping) only while a read is pending. Blocking calls (Read, Write*, Ping)
// made on the connection's own io thread (a ReadAsync callback, a WsUpgrade
// handler without own_thread) fail at once instead of deadlocking.
class WsConn {
 public:
  struct Impl;
  explicit WsConn(std::shared_ptr<Impl> impl);
  ~WsConn();
  WsConn(const WsConn&) = delete;
  WsConn& operator=(const WsConn&) = delete;

  // Blocks for the next message. Ends with ErrClosed after Close (promptly,
  // from any thread), ErrPeerClosed after a close frame, ErrMessageTooBig,
  // or a transport error.
  core::Result<WsMessage> Read();
  // Asynchronous form: fn runs once, on an internal thread, with the next
  // message or the error. fn must not block; it may call ReadAsync again.
  void ReadAsync(std::function<void(core::Result<WsMessage>)> fn);

  // Write one message; fails with ErrWriteTimeout when it is not fully
  // written by the deadline (which also closes the connection, since a
  // partly written frame cannot be recovered). The bytes are copied.
  core::Status WriteText(std::string_view text, core::Clock::time_point deadline);
  core::Status WriteBinary(std::span<const uint8_t> data, core::Clock::time_point deadline);
  core::Status WriteText(std::string_view text, core::Duration timeout) {
    return WriteText(text, core::Clock::now() + timeout);
  }
  core::Status WriteBinary(std::span<const uint8_t> data, core::Duration timeout) {
    return WriteBinary(data, core::Clock::now() + timeout);
  }

  // Queues one message without copying or waiting: the connection holds
  // data until the write has ended, and done (optional) runs once, on an
  // internal thread, with its result. done must not block; it may queue the
  // next write. A write that has not gone out by the deadline fails with
  // ErrWriteTimeout and ends the connection.
  void WriteAsync(WsMessageType type, SharedBytes data, core::Clock::time_point deadline,
                  std::function<void(core::Status)> done);

  // Applies to messages read after the call.
  void SetReadLimit(std::size_t bytes);
  // Bounds the bytes that wait unsent in the kernel (TCP_NOTSENT_LOWAT on
  // Linux; elsewhere nothing), e.g. to a fraction of a second of the peer's
  // rate, so that what is written late is not queued behind seconds of
  // older data. Bytes in flight are not limited.
  void SetUnsentLimit(int bytes);

  // Sends a ping and waits for a pong (any pong after this ping counts).
  core::Status Ping(core::Duration timeout);

  // Ends the connection: a normal close frame when no write is in progress
  // (given at most 1 s), then the socket closes. Pending and later calls fail
  // with ErrClosed. Only the first Close/CloseWithCode has an effect.
  void Close();
  // As Close, with the given close code (e.g. 4009) and reason (≤ 123 bytes).
  void CloseWithCode(uint16_t code, std::string_view reason);

  // True once the connection has ended (either side, or an error).
  bool Closed() const;
  // Set once the connection has ended.
  const core::Event& Done() const;
  // The close frame received from the peer, if any.
  std::optional<CloseInfo> RemoteClose() const;

  // "ip:port" of either end (IPv6 as "[addr]:port").
  const std::string& RemoteAddress() const;
  const std::string& LocalAddress() const;
  // The remote IP without port.
  const std::string& RemoteIP() const;

 private:
  std::shared_ptr<Impl> impl_;
};

using WsConnPtr = std::shared_ptr<WsConn>;

// Opens a WebSocket to a ws:// or wss:// URL. wss verifies the certificate
// chain (system store plus DialOptions::ca_file) and the host name (with SNI).
// ctx cancels the dial only; an established connection does not follow ctx.
core::Result<WsConnPtr> DialWebSocket(std::string_view url, const DialOptions& options, const core::Context& ctx);

}  // namespace kavo::net
