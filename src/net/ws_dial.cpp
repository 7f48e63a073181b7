// Dialing a WebSocket: name resolution, TCP, TLS and the opening handshake.
#include <boost/beast/http.hpp>

#include "net/tls.h"
#include "net/url.h"
#include "net/ws_internal.h"

namespace kavo::net {

using namespace detail;
namespace http = beast::http;

namespace {

// State of one dial, shared by the coroutine, the watchdog handler and the blocked caller. It is
// held by shared_ptr because the caller may give up and return while the coroutine is still
// unwinding. The caller reads error and aborted only after done is set, so neither needs a lock.
struct DialJob {
  explicit DialJob(const asio::any_io_executor& ex) : resolver(ex), watchdog(ex) {}
  Url url;
  DialOptions options;
  tcp::resolver resolver;
  asio::steady_timer watchdog;
  std::optional<core::Error> error;
  std::string phase = "connect";
  bool timedOut = false;  // strand only
  bool aborted = false;   // strand only
  bool finished = false;  // strand only
  core::Event done;
};

// The resolver and the certificate check take an IPv6 literal without brackets: "[::1]" becomes
// "::1", while "example.com" passes unchanged.
std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Strand only: makes the pending step of a dial fail at once.
template <class Next>
void interruptDial(WsStream<Next>& impl, DialJob& job) {
  // Once finished, the stream may already belong to a WsConn, and closing it here would kill an
  // established connection.
  if (job.finished) return;
  job.resolver.cancel();
  auto& lowest = beast::get_lowest_layer(impl.stream());
  lowest.cancel();
  error_code ignored;
  lowest.socket().close(ignored);
}

// Re-arming replaces the earlier wait: expires_after cancels it, and its handler returns on the
// error code. So the handshake gets its full time however long the connect took.
template <class Next>
void armWatchdog(const std::shared_ptr<WsStream<Next>>& impl, const std::shared_ptr<DialJob>& job, core::Duration d) {
  job->watchdog.expires_after(d);
  job->watchdog.async_wait([impl, job](error_code ec) {
    if (ec || job->finished) return;
    job->timedOut = true;
    interruptDial(*impl, *job);
  });
}

template <class Next>
asio::awaitable<void> dialFlow(std::shared_ptr<WsStream<Next>> impl, std::shared_ptr<DialJob> job) {
  auto& ws = impl->stream();
  auto& lowest = beast::get_lowest_layer(ws);
  // An interrupted step reports only a generic abort, so the flags are looked at first to name the
  // real cause; a cancel wins over a timeout.
  auto fail = [&](const std::string& what, error_code ec) {
    if (job->aborted) {
      job->error = core::Error("dial canceled");
    } else if (job->timedOut) {
      job->error = core::Error(job->phase + " timeout");
    } else {
      job->error = netError(what, ec ? ec : asio::error::operation_aborted);
    }
  };
  // Checked after each awaited step even when ec is clear: a step may have succeeded just before
  // the interrupt ran, and the next one would then start on a closed socket.
  auto interrupted = [&] { return job->aborted || job->timedOut; };
  error_code ec;
  try {
    armWatchdog(impl, job, job->options.connect_timeout);
    auto results = co_await job->resolver.async_resolve(bareHost(job->url.host), std::to_string(job->url.port),
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec || interrupted()) {
      fail("resolve failed", ec);
      goto done;
    }
    if (!job->options.local_ip.empty()) {
      // The first resolved address, from the given local address.
      const auto local = asio::ip::make_address(job->options.local_ip, ec);
      if (!ec && !results.empty()) {
        // bind needs an open socket of the right address family, hence the explicit open. Port 0
        // lets the system choose the local port.
        lowest.socket().open(results.begin()->endpoint().protocol(), ec);
        if (!ec) lowest.socket().bind(tcp::endpoint(local, 0), ec);
        if (!ec)
          co_await lowest.async_connect(results.begin()->endpoint(), asio::redirect_error(asio::use_awaitable, ec));
      }
    } else {
      // Tries the resolved addresses in turn until one connects; all attempts share the one
      // connect_timeout.
      co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec || interrupted()) {
      fail("connect failed", ec);
      goto done;
    }
    applyTcpOptions(lowest.socket(), job->options.ws.tcp);
    job->phase = "handshake";
    armWatchdog(impl, job, job->options.handshake_timeout);
    if constexpr (IsTls<Next>::value) {
      // Has to precede the handshake, whose first message already carries the server name.
      auto st = detail::ConfigureClientHost(ws.next_layer().native_handle(), bareHost(job->url.host));
      if (!st) {
        job->error = st.error();
        goto done;
      }
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec || interrupted()) {
        // The local variable does not hide the namespace, as lookup before :: ignores variables.
        std::string detail = detail::LastTlsError();
        fail("tls handshake failed", ec);
        if (!interrupted() && !detail.empty()) job->error = core::Error("tls handshake failed: " + detail);
        goto done;
      }
    }
    impl->prepare(job->options.ws);
    // set replaces a field of the same name, so a "User-Agent" among the caller's headers
    // overrides the default.
    ws.set_option(websocket::stream_base::decorator([headers = job->options.headers](websocket::request_type& req) {
      req.set(http::field::user_agent, "kavo");
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    {
      websocket::response_type res;
      co_await ws.async_handshake(res, job->url.HostPort(), job->url.Target(),
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec || interrupted()) {
        fail("websocket handshake failed", ec);
        if (!interrupted() && res.result_int() != 0 && res.result_int() != 101) {
          // Named without the query, which may carry secrets.
          const std::string path = job->url.path.empty() ? "/" : job->url.path;
          job->error = core::Errorf(
              "websocket handshake failed: {}://{}{} answered http {} where a websocket upgrade (101) was expected",
              job->url.scheme, job->url.HostPort(), path, res.result_int());
        }
        goto done;
      }
    }
    impl->opened();
  } catch (const std::exception& e) {
    // Must be recorded here: runDial ignores the coroutine's exception pointer and takes an empty
    // error as success.
    job->error = core::Error(lowerText(std::string("dial failed: ") + e.what()));
  }
done:
  // Set on the strand with no suspension since the last check, so a timer or cancel that runs
  // later finds it and does nothing.
  job->finished = true;
  job->watchdog.cancel();
  if (job->error) {
    error_code ignored;
    lowest.socket().close(ignored);
  }
}

// Blocks the calling thread while dialFlow runs on the pool, so the pool needs another free thread
// to make progress.
template <class Next>
core::Result<WsConnPtr> runDial(std::shared_ptr<WsStream<Next>> impl, std::shared_ptr<DialJob> job,
                                const core::Context& ctx) {
  auto ex = impl->stream().get_executor();
  asio::co_spawn(ex, dialFlow<Next>(impl, job), [job](std::exception_ptr) { job->done.Set(); });
  // The flags belong to the strand, and a context callback may run on some other thread, so the
  // work is posted. The captured pointers let it outlive this call.
  auto abort = [ex, impl, job] {
    asio::post(ex, [impl, job] {
      if (job->finished) return;
      job->aborted = true;
      interruptDial(*impl, *job);
    });
  };
  auto cbId = ctx.OnDone(abort);
  // A backstop behind the watchdog, which normally ends the dial first: with the defaults, 12 s +
  // 12 s plus the grace.
  auto limit = job->options.connect_timeout + job->options.handshake_timeout + kAbortGrace;
  bool finished = job->done.WaitFor(limit);
  if (cbId != 0) ctx.RemoveOnDone(cbId);
  if (!finished) {
    abort();
    // Gives the coroutine a moment to unwind. The job's error is not read afterwards, since it may
    // still be being written.
    job->done.WaitFor(kAbortGrace);
    return core::Error("dial timeout");
  }
  if (job->error) {
    // A cancel that comes after the dial has finished leaves aborted false, and the connection is
    // returned as usual.
    if (job->aborted && ctx.Err()) return core::Error::Wrap("dial", *ctx.Err());
    return *job->error;
  }
  return std::make_shared<WsConn>(impl);
}

}  // namespace

core::Result<WsConnPtr> DialWebSocket(std::string_view url, const DialOptions& options, const core::Context& ctx) {
  auto u = ParseUrl(url);
  if (!u) return u.error();
  if (u->scheme != "ws" && u->scheme != "wss") return core::Errorf("unsupported scheme {:?}", u->scheme);
  if (ctx.Cancelled()) return core::Error::Wrap("dial", ctx.Err().value_or(core::ErrCanceled()));
  try {
    // Stream, resolver and watchdog all run on this one strand, which is what lets the job's flags
    // go without a lock.
    auto strand = asio::make_strand(ioContextOf(options.pool));
    auto job = std::make_shared<DialJob>(strand);
    job->url = *u;
    job->options = options;
    if (u->scheme == "ws") {
      auto impl = MakeWsStream<PlainStream>(PlainStream(strand));
      return runDial<PlainStream>(impl, job, ctx);
    }
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // Comes before the stream is built, because a TLS stream takes over the context's settings
    // when it is created.
    auto st = detail::ConfigureClientTls(tls->native_handle(), options.ca_file);
    if (!st) return st.error();
    auto impl = MakeWsStream<TlsStream>(TlsStream(strand, *tls));
    // The connection outlives this function, and with it the local pointer to the context.
    impl->keepTlsContext(tls);
    return runDial<TlsStream>(impl, job, ctx);
  } catch (const std::exception& e) {
    return core::Error(lowerText(std::string("dial failed: ") + e.what()));
  }
}

}  // namespace kavo::net
