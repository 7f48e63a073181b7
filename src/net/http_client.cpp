// HTTP GET on a private io_context run by the calling thread.
#include <utility>  // asio's awaitable needs std::exchange declared first

#include <algorithm>
#include <cctype>
#include <limits>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "net/http.h"
#include "net/text_internal.h"
#include "net/tls.h"

namespace kavo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::lowerText;

namespace {

constexpr std::size_t kChunk = 32u << 10;

// Strips the brackets of an IPv6 literal, "[::1]" to "::1", for the resolver and the TLS host
// setup; the Host header uses url.HostPort() instead.
std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// State shared by the coroutine, the watchdog handler and the loop in runOnce, all run on the
// calling thread, so no lock is needed. One job serves every redirect hop: finished, redirect and
// error are reset for each, while timedOut and aborted stay set.
struct GetJob {
  explicit GetJob(asio::io_context& ioc) : resolver(ioc), watchdog(ioc) {}
  tcp::resolver resolver;
  asio::steady_timer watchdog;
  std::function<void()> interrupt;  // closes the current socket
  bool timedOut = false;
  bool aborted = false;
  bool finished = false;
  std::optional<core::Error> error;
  HttpResult result;
  std::string redirect;  // Location of a redirect to follow
};

// Runs one request and leaves its outcome in job. Network errors arrive in ec instead of as
// exceptions, and each network step also checks interrupted(), since a step can succeed just as
// the job is stopped.
template <class Stream>
asio::awaitable<void> getFlow(GetJob& job, Stream& stream, const Url& url, const HttpGetOptions& opt,
                              bool followRedirect) {
  auto& lowest = beast::get_lowest_layer(stream);
  auto interrupted = [&] { return job.aborted || job.timedOut; };
  auto fail = [&](const std::string& what, error_code ec) {
    // An interrupt closes the socket, so ec would only report the side effect; the abort or
    // timeout that caused it comes first.
    if (job.aborted) {
      job.error = core::Error("request canceled");
    } else if (job.timedOut) {
      job.error = core::Error("request timeout");
    } else {
      job.error = core::Error(what + ": " + lowerText((ec ? ec : asio::error::operation_aborted).message()));
    }
  };
  error_code ec;
  auto results = co_await job.resolver.async_resolve(bareHost(url.host), std::to_string(url.port),
                                                     asio::redirect_error(asio::use_awaitable, ec));
  if (ec || interrupted()) co_return fail("resolve failed", ec);
  co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || interrupted()) co_return fail("connect failed", ec);
  lowest.socket().set_option(tcp::no_delay(true), ec);
  // native_handle() exists only on the TLS stream, so this branch has to vanish at compile time
  // for plain TCP. The host is set before the handshake, which needs it.
  if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
    auto st = detail::ConfigureClientHost(stream.native_handle(), bareHost(url.host));
    if (!st) {
      job.error = st.error();
      co_return;
    }
    co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || interrupted()) {
      std::string detail = detail::LastTlsError();
      fail("tls handshake failed", ec);
      if (!interrupted() && !detail.empty()) job.error = core::Error("tls handshake failed: " + detail);
      co_return;
    }
  }
  http::request<http::empty_body> req{http::verb::get, url.Target(), 11};
  req.set(http::field::host, url.HostPort());
  req.set(http::field::user_agent, "kavo");
  // The caller's headers come after the defaults and can replace them; keep_alive follows, so the
  // connection is still marked to close.
  for (const auto& [k, v] : opt.headers) req.set(k, v);
  req.keep_alive(false);
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || interrupted()) co_return fail("request failed", ec);

  beast::flat_buffer buf;
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(64u << 10);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // checked below
  co_await http::async_read_header(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || interrupted()) co_return fail("response failed", ec);

  auto& head = parser.get();
  job.result = HttpResult{};
  job.result.status = static_cast<int>(head.result_int());
  for (const auto& f : head) {
    auto [it, inserted] = job.result.headers.emplace(lowerText(std::string(f.name_string())), std::string(f.value()));
    if (!inserted) it->second += ", " + std::string(f.value());
  }
  if (auto len = parser.content_length()) job.result.content_length = static_cast<int64_t>(*len);
  int s = job.result.status;
  // Returns before on_head and the body, so callbacks see only the final response. Once the hops
  // are used up followRedirect is false, and the 3xx answer itself is the result.
  if (followRedirect && (s == 301 || s == 302 || s == 303 || s == 307 || s == 308)) {
    auto it = job.result.headers.find("location");
    if (it != job.result.headers.end() && !it->second.empty()) {
      job.redirect = it->second;
      co_return;
    }
  }
  // Rejects a declared excess before reading the body. An undeclared length is -1 and passes; the
  // running total below catches it.
  if (job.result.content_length > opt.max_body_bytes) {
    job.error = core::Error("response too large");
    co_return;
  }
  if (opt.on_head) {
    auto st = opt.on_head(job.result);
    if (!st) {
      job.error = st.error();
      co_return;
    }
  }
  std::vector<uint8_t> chunk(kChunk);
  int64_t total = 0;
  while (!parser.is_done()) {
    head.body().data = chunk.data();
    head.body().size = chunk.size();
    co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only means the chunk is full. After a read, size holds the unused space: with
    // 20000 left of 32768, n is 12768.
    if (ec == http::error::need_buffer) ec = {};
    if (ec || interrupted()) co_return fail("response failed", ec);
    std::size_t n = chunk.size() - head.body().size;
    if (n == 0) continue;
    // Counted before delivery, so the piece that crosses the limit never reaches on_data or the
    // body.
    total += static_cast<int64_t>(n);
    if (total > opt.max_body_bytes) {
      job.error = core::Error("response too large");
      co_return;
    }
    std::span<const uint8_t> piece(chunk.data(), n);
    if (opt.on_data) {
      auto st = opt.on_data(piece, total, job.result.content_length);
      if (!st) {
        job.error = st.error();
        co_return;
      }
    } else {
      job.result.body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    }
  }
  error_code ignored;
  lowest.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

// One request (no redirect handling of its own beyond reporting it).
core::Status runOnce(asio::io_context& ioc, GetJob& job, const Url& url, const HttpGetOptions& opt, bool follow,
                     const core::Context& ctx, core::Clock::time_point deadline) {
  // The coroutine holds references to these locals, so once it has started the function must not
  // return before job.finished. tls comes after tlsCtx and is destroyed first.
  std::optional<beast::tcp_stream> plain;
  std::optional<asio::ssl::context> tlsCtx;
  std::optional<beast::ssl_stream<beast::tcp_stream>> tls;
  if (url.scheme == "http") {
    plain.emplace(ioc);
    // Cancelling the resolver and closing the socket make the pending step fail, which wakes
    // getFlow so that it can finish.
    job.interrupt = [&] {
      job.resolver.cancel();
      plain->close();
    };
    asio::co_spawn(ioc, getFlow(job, *plain, url, opt, follow), [&](std::exception_ptr e) {
      // An exception that leaves getFlow, for example from a callback, becomes an error here;
      // finished is set either way to end the loop.
      if (e && !job.error) job.error = core::Error("request failed");
      job.finished = true;
    });
  } else {
    tlsCtx.emplace(asio::ssl::context::tls_client);
    auto st = detail::ConfigureClientTls(tlsCtx->native_handle(), opt.ca_file);
    if (!st) return st.error();
    tls.emplace(ioc, *tlsCtx);
    job.interrupt = [&] {
      job.resolver.cancel();
      beast::get_lowest_layer(*tls).close();
    };
    asio::co_spawn(ioc, getFlow(job, *tls, url, opt, follow), [&](std::exception_ptr e) {
      if (e && !job.error) job.error = core::Error("request failed");
      job.finished = true;
    });
  }
  // Each step below is bounded; the watchdog interrupts at the deadline.
  while (!job.finished) {
    if (ctx.Cancelled() && !job.aborted) {
      job.aborted = true;
      job.interrupt();
    }
    if (core::Clock::now() > deadline + std::chrono::seconds(5)) {
      job.interrupt();  // the watchdog did not get through: stop regardless
    }
    // Returns after one handler or 20 ms, so a cancelled ctx is noticed even while the network is
    // silent.
    ioc.run_one_for(std::chrono::milliseconds(20));
  }
  // Drain what the interrupted operations still owe before the streams go.
  ioc.restart();
  ioc.poll();
  // The function captures locals that are about to go; the watchdog tests for null before calling
  // it.
  job.interrupt = nullptr;
  if (job.error) {
    if (job.aborted && ctx.Err()) return core::Error::Wrap("request", *ctx.Err());
    return *job.error;
  }
  return core::Ok();
}

}  // namespace

core::Result<HttpResult> HttpGet(std::string_view url, const HttpGetOptions& options, const core::Context& ctx) {
  auto u = ParseUrl(url);
  if (!u) return u.error();
  try {
    asio::io_context ioc;
    GetJob job(ioc);
    auto deadline = core::Clock::now() + options.timeout;
    job.watchdog.expires_at(deadline);
    job.watchdog.async_wait([&](error_code ec) {
      if (ec || job.finished) return;
      job.timedOut = true;
      if (job.interrupt) job.interrupt();
    });
    Url current = *u;
    for (int hop = 0;; ++hop) {
      if (current.scheme != "http" && current.scheme != "https") {
        return core::Errorf("unsupported scheme {:?}", current.scheme);
      }
      if (ctx.Cancelled()) return core::Error::Wrap("request", ctx.Err().value_or(core::ErrCanceled()));
      job.finished = false;
      job.redirect.clear();
      job.error.reset();
      // With max_redirects 2, hops 0 and 1 may follow and hop 2 returns whatever arrives, so there
      // are at most three requests.
      auto st = runOnce(ioc, job, current, options, hop < options.max_redirects, ctx, deadline);
      if (!st) return st.error();
      if (job.redirect.empty()) break;
      // A Location such as "/a/b?x=1" keeps scheme, host and port: the path becomes "/a/b" and
      // raw_query "x=1".
      if (job.redirect.front() == '/') {
        current.path = job.redirect;
        current.raw_query.clear();
        if (auto q = current.path.find('?'); q != std::string::npos) {
          current.raw_query = current.path.substr(q + 1);
          current.path.resize(q);
        }
      } else {
        auto next = ParseUrl(job.redirect);
        if (!next) return core::Error::Wrap("bad redirect", next.error());
        current = *next;
      }
    }
    job.watchdog.cancel();
    return std::move(job.result);
  } catch (const std::exception& e) {
    return core::Error(lowerText(std::string("request failed: ") + e.what()));
  }
}

}  // namespace kavo::net
