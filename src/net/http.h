#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "net/url.h"
#include "net/ws.h"

namespace kavo::net {

// Header names are stored lowercased.
using Headers = std::map<std::string, std::string>;

struct HttpRequest {
  std::string method;       // "GET", ...
  std::string target;       // as sent: path plus query
  std::string path;         // percent-decoded path
  Query query;              // parsed and decoded query
  Headers headers;          // lowercased names
  std::string body;         // bounded by ServerOptions::max_body_bytes
  std::string remote_addr;  // "ip:port"
  std::string remote_ip;
  std::string local_addr;  // "ip:port" the request arrived on

  // Header value or "" (name in any case).
  std::string Header(std::string_view name) const;
  bool IsWebSocketUpgrade() const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  Headers headers;  // extra headers

  static HttpResponse Text(int status, std::string body);
};

// Reply that upgrades the request to a WebSocket. on_conn gets the connection
// on a thread of its own (own_thread) or, when own_thread is false, on an
// internal thread where it must not block (use WsConn::ReadAsync). A request
// that is not a valid upgrade gets status 400 and on_conn is not called.
struct WsUpgrade {
  WsOptions options;
  bool own_thread = true;
  std::function<void(WsConnPtr conn, const HttpRequest& req)> on_conn;
};

using RouteReply = std::variant<HttpResponse, WsUpgrade>;
// Runs on an internal thread: decide quickly (no long blocking).
using Handler = std::function<RouteReply(const HttpRequest&)>;

struct Route {
  std::string path;     // exact path, or a prefix when prefix is set
  bool prefix = false;  // the longest matching prefix wins; an exact match beats prefixes
  Handler handler;
};

struct ServerOptions {
  core::Duration header_timeout = 5s;  // limit on reading one request (headers and body)
  core::Duration idle_timeout = 60s;   // keep-alive wait for the next request
  std::size_t max_header_bytes = 16u << 10;
  std::size_t max_body_bytes = 1u << 20;
  // TLS when both are set (PEM files).
  std::string cert_file;
  std::string key_file;
};

// HTTP/1.1 server with WebSocket upgrade. Connections share an internal
// thread pool; only upgraded connections with own_thread take a thread each.
class HttpServer {
 public:
  // address: "ip:port"; port 0 picks a free one ("0.0.0.0:0", "127.0.0.1:0").
  // Starts serving at once. Unknown paths answer 404 "not found".
  static core::Result<std::unique_ptr<HttpServer>> Listen(std::string_view address, std::vector<Route> routes,
                                                          ServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  uint16_t Port() const;
  std::string Address() const;  // bound "ip:port"

  // Stops accepting, closes every connection (upgraded ones included) and
  // joins the handler threads, which must return once their connection has
  // closed. Once; later calls return at once.
  void Close();

  struct Impl;
  explicit HttpServer(std::shared_ptr<Impl> impl);  // made by Listen

 private:
  std::shared_ptr<Impl> impl_;
};

struct HttpResult {
  int status = 0;
  Headers headers;              // lowercased names
  int64_t content_length = -1;  // -1 when not given
  std::string body;             // empty when HttpGetOptions::on_data took the body
};

struct HttpGetOptions {
  core::Duration timeout = 30s;         // whole request, body included
  int64_t max_body_bytes = 64ll << 20;  // a longer body fails with "response too large"
  Headers headers;                      // extra request headers
  std::string ca_file;                  // extra trusted CA (https)
  int max_redirects = 0;                // 301/302/303/307/308 followed up to this many times
  // Called once when status and headers are in; an error aborts the request with it.
  std::function<core::Status(const HttpResult& head)> on_head;
  // When set, the body is streamed here in chunks of at most 32 KiB instead of
  // collected; total is the content length or -1. An error aborts with it.
  std::function<core::Status(std::span<const uint8_t> chunk, int64_t so_far, int64_t total)> on_data;
};

// GET over http or https (verified like DialWebSocket). Cancelled by ctx.
core::Result<HttpResult> HttpGet(std::string_view url, const HttpGetOptions& options, const core::Context& ctx);

}  // namespace kavo::net
