// The HTTP server: routes, plain responses and WebSocket upgrades.
#include <map>
#include <thread>

#include <boost/beast/http.hpp>

#include "core/log.h"
#include "net/http.h"
#include "net/tls.h"
#include "net/url.h"
#include "net/ws_internal.h"

namespace kavo::net {

using namespace detail;
namespace http = beast::http;

// Lowers the requested name because toRequest stores header names in lower case. A missing header
// and one with an empty value both give "".
std::string HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(lowerText(std::string(name)));
  return it == headers.end() ? "" : it->second;
}

// Connection is a list such as "keep-alive, Upgrade", so it is searched for the token, while the
// Upgrade value must match as a whole.
bool HttpRequest::IsWebSocketUpgrade() const {
  return lowerText(Header("upgrade")) == "websocket" &&
         lowerText(Header("connection")).find("upgrade") != std::string::npos;
}

HttpResponse HttpResponse::Text(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// State shared by the HttpServer object, the accept loop, the sessions and the handler threads,
// which hold it by shared_ptr. routes, options, tls, port and address are filled in by listenOn
// before the accept loop starts and are read without a lock from then on.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  // The acceptor gets a strand of its own so that close() can post the closing there instead of
  // racing with a pending accept.
  explicit Impl(asio::io_context& ioc) : acceptor(asio::make_strand(ioc)) {}

  tcp::acceptor acceptor;
  std::vector<Route> routes;
  ServerOptions options;
  std::shared_ptr<asio::ssl::context> tls;
  uint16_t port = 0;
  std::string address;

  std::mutex mu;  // guards everything below
  bool stopping = false;
  uint64_t nextId = 1;
  // Weak pointers, so that being listed here does not keep a finished connection alive.
  std::map<uint64_t, std::weak_ptr<Closer>> live;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finishedThreads;

  // The stopping check and the insert share one lock: either close() finds the connection in live,
  // or the caller gets nullopt and must drop the connection itself.
  std::optional<uint64_t> track(std::weak_ptr<Closer> c) {
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return std::nullopt;
    uint64_t id = nextId++;
    live.emplace(id, std::move(c));
    return id;
  }
  void untrack(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    live.erase(id);
  }

  // Runs fn on a thread owned by the server; false when stopping.
  bool spawn(std::function<void()> fn) {
    // Ended threads are collected on the next spawn, since a std::thread must be joined or
    // detached before it is destroyed. A thread lists its id under mu as its last step, so the
    // joins below wait just for the thread to exit.
    std::vector<std::thread> reap;
    std::lock_guard<std::mutex> lock(mu);
    if (stopping) return false;
    for (auto id : finishedThreads) {
      auto it = threads.find(id);
      if (it != threads.end()) {
        reap.push_back(std::move(it->second));
        threads.erase(it);
      }
    }
    finishedThreads.clear();
    uint64_t id = nextId++;
    // Keeps Impl alive for a thread that close() detaches and that may outlast the HttpServer.
    auto self = shared_from_this();
    threads.emplace(id, std::thread([self, id, fn = std::move(fn)] {
                      // An exception leaving a thread function would end the process through
                      // std::terminate.
                      try {
                        fn();
                      } catch (const std::exception& e) {
                        core::Logf("[net] connection handler failed: {}", e.what());
                      }
                      std::lock_guard<std::mutex> lock(self->mu);
                      self->finishedThreads.push_back(id);
                    }));
    for (auto& t : reap) t.join();  // already finished
    return true;
  }

  // An exact route wins at once wherever it stands; otherwise the longest matching prefix does,
  // and the earlier of two equal ones. With prefixes "/api" (4) and "/api/v1" (7), the path
  // "/api/v1/x" gets the second. The pointer refers into routes and is valid as long as Impl is.
  const Route* findRoute(const std::string& path) const {
    const Route* best = nullptr;
    for (const auto& r : routes) {
      if (!r.prefix && r.path == path) return &r;
      if (r.prefix && path.compare(0, r.path.size(), r.path) == 0 && (!best || r.path.size() > best->path.size())) {
        best = &r;
      }
    }
    return best;
  }

  // Stops in a fixed order: refuse new work, close the acceptor, shut down the connections, then
  // join the handler threads, whose blocking calls end once their connections do. A second call
  // returns at once, even if the first is still waiting.
  void close() {
    std::vector<std::shared_ptr<Closer>> conns;
    std::map<uint64_t, std::thread> toJoin;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      stopping = true;
      // Strong references are taken under the lock but used after it, because untrack locks mu too
      // and std::mutex is not recursive.
      for (auto& [id, w] : live) {
        if (auto c = w.lock()) conns.push_back(std::move(c));
      }
      live.clear();
    }
    auto acceptorClosed = std::make_shared<core::Event>();
    asio::post(acceptor.get_executor(), [self = shared_from_this(), acceptorClosed] {
      error_code ec;
      self->acceptor.close(ec);
      acceptorClosed->Set();
    });
    // The wait is bounded, so close() goes on even if the acceptor's strand does not get to run
    // the posted closing in time.
    acceptorClosed->WaitFor(kAbortGrace);
    for (auto& c : conns) c->shutdown();
    conns.clear();
    {
      // With stopping set, spawn adds no more threads, so this takes all of them. They are joined
      // without mu, which each one needs to list its id before it ends.
      std::lock_guard<std::mutex> lock(mu);
      toJoin.swap(threads);
      finishedThreads.clear();
    }
    for (auto& [id, t] : toJoin) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // Close called from a handler thread: it is about to return
      } else {
        t.join();
      }
    }
  }
};

namespace {

// One accepted connection during its HTTP phase. stream must be declared before ex, since members
// are initialised in declaration order and ex is read from stream.
template <class Next>
struct Session : Closer, std::enable_shared_from_this<Session<Next>> {
  template <class... Args>
  explicit Session(Args&&... args)
      : stream(std::forward<Args>(args)...), ex(beast::get_lowest_layer(stream).get_executor()) {}
  void shutdown() override {
    // Posted to the connection's strand, where sessionFlow also runs, so upgraded and the socket
    // need no lock. After an upgrade the stream has been moved out and the WebSocket's own entry
    // in live takes over.
    asio::post(ex, [self = this->shared_from_this()] {
      if (self->upgraded) return;
      error_code ec;
      beast::get_lowest_layer(self->stream).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->stream).close();
    });
  }
  Next stream;
  asio::any_io_executor ex;  // kept: stream is moved out on upgrade
  bool upgraded = false;     // strand only
};

// Splits the target before decoding, so that an escaped "?" stays in the path: "/a%20b?x=1" gives
// the path "/a b" and x=1 in the query. A path with a bad escape is kept as written.
HttpRequest toRequest(const http::request<http::string_body>& req, const tcp::socket& sock) {
  HttpRequest r;
  r.method = std::string(req.method_string());
  r.target = std::string(req.target());
  std::string_view target = r.target;
  auto q = target.find('?');
  auto path = PathUnescape(target.substr(0, q));
  r.path = path ? *path : std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.query = ParseQuery(target.substr(q + 1));
  for (const auto& f : req) {
    auto name = lowerText(std::string(f.name_string()));
    // Repeated headers are joined in the order received: two fields with the values 1 and 2 become
    // "1, 2".
    auto [it, inserted] = r.headers.emplace(name, std::string(f.value()));
    if (!inserted) it->second += ", " + std::string(f.value());
  }
  r.body = req.body();
  // The peer may be gone already; the address fields then keep their defaults and the request is
  // still served.
  error_code ec;
  auto re = sock.remote_endpoint(ec);
  if (!ec) {
    r.remote_addr = endpointText(re);
    r.remote_ip = ipText(re);
  }
  auto le = sock.local_endpoint(ec);
  if (!ec) r.local_addr = endpointText(le);
  return r;
}

http::response<http::string_body> toResponse(const HttpResponse& hr, const http::request<http::string_body>& req,
                                             bool keepAlive) {
  http::response<http::string_body> res{static_cast<http::status>(hr.status), req.version()};
  res.set(http::field::server, "kavo");
  res.set(http::field::content_type, hr.content_type);
  // set() replaces a field, so a handler's own headers override the Server and Content-Type values
  // above.
  for (const auto& [k, v] : hr.headers) res.set(k, v);
  res.keep_alive(keepAlive);
  if (req.method() == http::verb::head) {
    res.content_length(hr.body.size());  // the length of what GET would send, without the body
  } else {
    res.body() = hr.body;
    res.prepare_payload();
  }
  return res;
}

// Turns an HTTP session into a WebSocket connection and hands it to the route's on_conn.
// sessionFlow has untracked the session by now, so the connection is tracked anew under its own id
// once the handshake is done.
template <class Next>
asio::awaitable<void> upgradeFlow(std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<Session<Next>> session,
                                  http::request<http::string_body> req, HttpRequest hreq, WsUpgrade up) {
  // Set before the stream is moved out, so that a shutdown() already posted does not touch the
  // moved-from stream.
  session->upgraded = true;
  auto& lowest = beast::get_lowest_layer(session->stream);
  // The WebSocket layer has timeouts of its own, and the TCP stream's timer must not fire beneath
  // them.
  lowest.expires_never();
  applyTcpOptions(lowest.socket(), up.options.tcp);
  auto impl = MakeWsStream<Next>(std::move(session->stream));
  impl->keepTlsContext(srv->tls);
  auto& ws = impl->stream();
  impl->prepare(up.options);
  websocket::stream_base::timeout t{};
  // header_timeout bounds the handshake; opened() then replaces these settings with the
  // connection's own.
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv->options.header_timeout);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(
      websocket::stream_base::decorator([](websocket::response_type& res) { res.set(http::field::server, "kavo"); }));
  error_code ec;
  // The upgrade request has already been read from the stream, so it is passed in rather than read
  // again.
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  impl->opened();
  auto conn = std::make_shared<WsConn>(impl);
  auto id = srv->track(std::weak_ptr<Closer>(std::static_pointer_cast<WsConn::Impl>(impl)));
  // The server began to stop during the handshake, when close() could not see this connection.
  if (!id) {
    conn->Close();
    co_return;
  }
  auto untrack = [srv, id = *id] { srv->untrack(id); };
  impl->done.OnSet(untrack);
  // Without a callback, conn is the last WsConn and its destructor closes the connection.
  if (!up.on_conn) co_return;
  // A handler on its own thread may use the blocking calls. One run below is on the connection's
  // strand, where Read and the blocking writes return an error instead of waiting.
  if (up.own_thread) {
    if (!srv->spawn([conn, hreq = std::move(hreq), fn = std::move(up.on_conn)]() mutable { fn(conn, hreq); })) {
      conn->Close();
    }
    co_return;
  }
  try {
    up.on_conn(conn, hreq);
  } catch (const std::exception& e) {
    core::Logf("[net] connection handler failed: {}", e.what());
  }
}

// Serves one connection: the TLS handshake if there is one, then requests in turn until an error,
// a request without keep-alive or an upgrade. It runs as a coroutine on the connection's strand
// and keeps srv and session alive.
template <class Next>
asio::awaitable<void> sessionFlow(std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<Session<Next>> session,
                                  uint64_t id) {
  auto& stream = session->stream;
  auto& lowest = beast::get_lowest_layer(stream);
  auto timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv->options.header_timeout);
  error_code ec;
  try {
    if constexpr (IsTls<Next>::value) {
      lowest.expires_after(timeout);
      co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        srv->untrack(id);
        co_return;
      }
    }
    // Lives across requests because a read can bring in bytes of the next request, which the next
    // parser must get.
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(srv->options.max_header_bytes));
      parser.body_limit(srv->options.max_body_bytes);
      // The first request must arrive within header_timeout; later ones have idle_timeout, which
      // covers both the wait and the read.
      lowest.expires_after(
          first ? timeout : std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv->options.idle_timeout));
      first = false;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto req = parser.release();
      HttpRequest hreq = toRequest(req, lowest.socket());
      // This reply stands when no route matches or the route has no handler.
      RouteReply reply = HttpResponse::Text(404, "not found\n");
      if (const Route* route = srv->findRoute(hreq.path); route != nullptr && route->handler) {
        try {
          reply = route->handler(hreq);
        } catch (const std::exception& e) {
          core::Logf("[net] http handler failed: {}", e.what());
          reply = HttpResponse::Text(500, "internal error\n");
        }
      }
      // up points into reply, so it is dead once reply is assigned below; the reply then holds an
      // HttpResponse, as std::get further down requires.
      if (auto* up = std::get_if<WsUpgrade>(&reply)) {
        if (!websocket::is_upgrade(req)) {
          reply = HttpResponse::Text(400, "websocket upgrade required\n");
        } else {
          srv->untrack(id);
          co_await upgradeFlow<Next>(srv, session, std::move(req), std::move(hreq), std::move(*up));
          co_return;
        }
      }
      auto& hr = std::get<HttpResponse>(reply);
      bool keepAlive = req.keep_alive();
      auto res = toResponse(hr, req, keepAlive);
      // A fresh deadline, so that time spent in the handler is not taken from the write.
      lowest.expires_after(timeout);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keepAlive) break;
    }
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  } catch (const std::exception& e) {
    core::Logf("[net] http session failed: {}", e.what());
  }
  // Reached after errors and exceptions too; erasing an id that is already gone does nothing.
  srv->untrack(id);
}

// The coroutine holds the strong reference that keeps the session alive. If the server is
// stopping, the session is dropped here and its socket closes with it.
template <class Next, class... Args>
void startSession(const std::shared_ptr<HttpServer::Impl>& srv, Args&&... args) {
  auto session = std::make_shared<Session<Next>>(std::forward<Args>(args)...);
  auto id = srv->track(std::weak_ptr<Closer>(session));
  if (!id) return;
  asio::co_spawn(beast::get_lowest_layer(session->stream).get_executor(), sessionFlow<Next>(srv, session, *id),
                 asio::detached);
}

asio::awaitable<void> acceptLoop(std::shared_ptr<HttpServer::Impl> srv) {
  asio::steady_timer backoff(srv->acceptor.get_executor());
  for (;;) {
    error_code ec;
    // Each connection gets a strand: its own handlers do not overlap, while different connections
    // run in parallel on the pool.
    tcp::socket sock(asio::make_strand(ioContext()));
    co_await srv->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // close() ends the loop by closing the acceptor, which completes the pending accept with an
      // error.
      if (!srv->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause briefly instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    {
      // Catches a socket accepted just before the acceptor was closed. The block ends the lock
      // before startSession, whose track() takes mu again.
      std::lock_guard<std::mutex> lock(srv->mu);
      if (srv->stopping) co_return;
    }
    beast::tcp_stream ts(std::move(sock));
    if (srv->tls) {
      startSession<TlsStream>(srv, std::move(ts), *srv->tls);
    } else {
      startSession<PlainStream>(srv, std::move(ts));
    }
  }
}

}  // namespace

HttpServer::HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { Close(); }

uint16_t HttpServer::Port() const { return impl_->port; }

std::string HttpServer::Address() const { return impl_->address; }

void HttpServer::Close() { impl_->close(); }

namespace {

// Builds and binds everything before the accept loop starts, so on an error the dropped Impl
// closes the acceptor and no connection has been taken.
core::Result<std::unique_ptr<HttpServer>> listenOn(const asio::ip::address& ip, uint16_t port,
                                                   std::vector<Route> routes, ServerOptions options) {
  error_code ec;
  auto impl = std::make_shared<HttpServer::Impl>(ioContext());
  impl->routes = std::move(routes);
  impl->options = options;
  // Either file name turns TLS on, so giving just one leads to an error and not to plain HTTP.
  if (!options.cert_file.empty() || !options.key_file.empty()) {
    try {
      impl->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    } catch (const std::exception& e) {
      return core::Error(lowerText(std::string("tls: ") + e.what()));
    }
    auto st = detail::ConfigureServerTls(impl->tls->native_handle(), options.cert_file, options.key_file);
    if (!st) return st.error();
  }
  tcp::endpoint ep(ip, port);
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  // Must come before bind to have an effect. Each step runs only if the one before it succeeded,
  // so ec holds the first error.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return netError("listen failed", ec);
  // Asks the socket for its address because port 0 lets the system choose one.
  auto bound = acc.local_endpoint(ec);
  if (ec) return netError("listen failed", ec);
  impl->port = bound.port();
  impl->address = endpointText(bound);
  asio::co_spawn(acc.get_executor(), acceptLoop(impl), asio::detached);
  return std::make_unique<HttpServer>(impl);
}

}  // namespace

// Takes "host:port" with a literal IP address; names are not resolved, so "localhost:80" gives
// "bad address". An empty host, as in ":8080", listens on all IPv4 addresses.
core::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view address, std::vector<Route> routes,
                                                             ServerOptions options) {
  std::string text(address);
  // The last colon is the separator, as an IPv6 host has colons too: "[::1]:8080" gives "::1" and
  // 8080.
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return core::Error("listen: address needs a port");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  try {
    port = std::stoi(text.substr(colon + 1));
  } catch (const std::exception&) {
    return core::Error("listen: bad port");
  }
  // Checked before the cast to uint16_t, which would turn 65536 into 0.
  if (port < 0 || port > 65535) return core::Error("listen: bad port");
  error_code ec;
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return core::Error("listen: bad address");
  try {
    return listenOn(ip, static_cast<uint16_t>(port), std::move(routes), std::move(options));
  } catch (const std::exception& e) {
    return core::Error(lowerText(std::string("listen failed: ") + e.what()));
  }
}

}  // namespace kavo::net
