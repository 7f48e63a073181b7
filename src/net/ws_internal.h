#pragma once

// Internal to src/net: what the WebSocket connection, the dialer and the HTTP
// server share. It includes the network stack; nothing outside src/net may.
#include <utility>  // asio's awaitable needs std::exchange declared first

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/text_internal.h"
#include "net/ws.h"

namespace kavo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Something the server can shut down when it closes.
struct Closer {
  virtual ~Closer() = default;
  virtual void shutdown() = 0;
};

struct WriteOp;

struct WsConn::Impl : Closer {
  virtual void readAsync(std::function<void(core::Result<WsMessage>)> fn) = 0;
  virtual void write(std::shared_ptr<WriteOp> op) = 0;
  virtual void abortWrite(std::shared_ptr<WriteOp> op) = 0;
  virtual void setReadLimit(std::size_t n) = 0;
  virtual void setUnsentLimit(int bytes) = 0;
  virtual void close(uint16_t code, std::string reason) = 0;
  // True on a thread that runs this connection's handlers, where blocking on it would deadlock.
  virtual bool onOwnStrand() const = 0;
  void shutdown() override { close(static_cast<uint16_t>(websocket::close_code::going_away), "server closing"); }

  std::atomic<bool> closeRequested{false};
  std::atomic<bool> ended{false};
  core::Event done;
  std::mutex mu;  // guards remoteClose and pongWaiters
  std::optional<CloseInfo> remoteClose;
  std::vector<std::shared_ptr<core::Event>> pongWaiters;
  std::string remoteAddr, localAddr, remoteIp;
};

namespace detail {

// How long a close handshake may take before the socket is closed anyway.
inline constexpr auto kCloseGrace = std::chrono::seconds(1);
// Bound on waiting for an aborted operation to report back.
inline constexpr auto kAbortGrace = std::chrono::seconds(5);

// The process-wide pool, created on first use; or the given one.
asio::io_context& ioContext();
asio::io_context& ioContextOf(IoPool* pool);

core::Error netError(const std::string& prefix, const error_code& ec);
// "ip:port" (IPv6 in brackets, IPv4-mapped addresses as IPv4) and the bare IP.
std::string endpointText(const tcp::endpoint& ep);
std::string ipText(const tcp::endpoint& ep);
void applyTcpOptions(tcp::socket& s, const TcpOptions& o);

template <class T>
struct IsTls : std::false_type {};
template <class T>
struct IsTls<beast::ssl_stream<T>> : std::true_type {};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// A connection over a concrete stream, as the dialer and the server set it up.
template <class Next>
struct WsStream : WsConn::Impl {
  virtual websocket::stream<Next>& stream() = 0;
  virtual void keepTlsContext(std::shared_ptr<asio::ssl::context> ctx) = 0;
  // Strand only: settings before the opening handshake.
  virtual void prepare(const WsOptions& o) = 0;
  // Strand only: after a successful opening handshake.
  virtual void opened() = 0;
};

// A connection taking over an unopened stream; for PlainStream and TlsStream.
template <class Next>
std::shared_ptr<WsStream<Next>> MakeWsStream(Next&& next);

}  // namespace detail
}  // namespace kavo::net
