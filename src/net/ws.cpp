// WebSocket connections, the dialer and the HTTP server, on one shared
// io_context thread pool with a strand per connection.
#include <utility>  // asio's awaitable needs std::exchange declared first

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/log.h"
#include "net/http.h"
#include "net/tls.h"
#include "net/ws.h"

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace kavo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

const core::Error& ErrClosed() {
  static const core::Error e("connection closed");
  return e;
}
const core::Error& ErrPeerClosed() {
  static const core::Error e("closed by peer");
  return e;
}
const core::Error& ErrWriteTimeout() {
  static const core::Error e("write timeout");
  return e;
}
const core::Error& ErrMessageTooBig() {
  static const core::Error e("message too big");
  return e;
}
const core::Error& ErrPongTimeout() {
  static const core::Error e("pong timeout");
  return e;
}

struct IoPool::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ioc)};
  std::vector<std::thread> threads;
};

IoPool::IoPool(unsigned threads) : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    impl_->threads.emplace_back([this] {
      for (;;) {
        try {
          impl_->ioc.run();
          return;
        } catch (const std::exception& e) {
          core::Logf("[net] io handler failed: {}", e.what());
        }
      }
    });
  }
}

IoPool::~IoPool() {
  impl_->guard.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

namespace {

// How long a close handshake may take before the socket is closed anyway.
constexpr auto kCloseGrace = std::chrono::seconds(1);
// Bound on waiting for an aborted operation to report back.
constexpr auto kAbortGrace = std::chrono::seconds(5);

// The pool that runs every connection's asynchronous work unless a dial
// names another. Its threads are joined at process exit.
asio::io_context& ioContext() {
  static IoPool pool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  return pool.impl().ioc;
}

asio::io_context& ioContextOf(IoPool* pool) { return pool != nullptr ? pool->impl().ioc : ioContext(); }

std::string lowerText(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

core::Error netError(const std::string& prefix, const error_code& ec) {
  return core::Error(prefix + ": " + lowerText(ec.message()));
}

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string ipText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

void applyTcpOptions(tcp::socket& s, const TcpOptions& o) {
  error_code ec;
  if (o.no_delay) s.set_option(tcp::no_delay(true), ec);
  if (o.send_buffer > 0) s.set_option(asio::socket_base::send_buffer_size(o.send_buffer), ec);
  if (o.receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(o.receive_buffer), ec);
  if (o.keep_alive > core::Duration::zero()) {
    s.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(__linux__)
    int secs =
        static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(o.keep_alive).count()));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
#endif
  }
}

template <class T>
struct IsTls : std::false_type {};
template <class T>
struct IsTls<beast::ssl_stream<T>> : std::true_type {};

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

// Something the server can shut down when it closes.
struct Closer {
  virtual ~Closer() = default;
  virtual void shutdown() = 0;
};

// One queued write (text, binary or ping), completed exactly once: done is
// set, then onDone runs.
struct WriteOp {
  enum class Kind { kText, kBinary, kPing } kind = Kind::kBinary;
  std::vector<uint8_t> owned;  // a copy of the caller's bytes, or
  SharedBytes shared;          // bytes shared with other writes
  core::Clock::time_point deadline = core::Clock::time_point::max();
  std::function<void(core::Status)> onDone;
  bool started = false;   // strand only
  bool finished = false;  // strand only
  bool timedOut = false;  // strand only
  core::Status result;
  core::Event done;

  std::span<const uint8_t> bytes() const {
    return shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>(owned);
  }
};

struct WsConn::Impl : Closer {
  virtual void readAsync(std::function<void(core::Result<WsMessage>)> fn) = 0;
  virtual void write(std::shared_ptr<WriteOp> op) = 0;
  virtual void abortWrite(std::shared_ptr<WriteOp> op) = 0;
  virtual void setReadLimit(std::size_t n) = 0;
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

namespace {

template <class Next>
class WsImpl : public WsConn::Impl, public std::enable_shared_from_this<WsImpl<Next>> {
 public:
  template <class... Args>
  explicit WsImpl(Args&&... args)
      : ws_(std::forward<Args>(args)...),
        ex_(ws_.get_executor()),
        closeTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()) {}

  websocket::stream<Next>& stream() { return ws_; }
  void keepTlsContext(std::shared_ptr<asio::ssl::context> ctx) { tlsCtx_ = std::move(ctx); }

  // Strand only: settings before the opening handshake.
  void prepare(const WsOptions& o) {
    // The limit is enforced here while reading, so that an oversized message
    // ends the connection at once instead of waiting on a close handshake.
    ws_.read_message_max(0);
    readLimit_ = o.read_limit;
    if (o.write_buffer > 0) ws_.write_buffer_bytes(std::max<std::size_t>(o.write_buffer, 8));
    ws_.auto_fragment(false);
    if (o.read_buffer > 0) rbuf_.reserve(o.read_buffer);
    keepBuffer_ = std::max<std::size_t>(o.read_buffer, 64u << 10);
    idleTimeout_ = o.idle_timeout;
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::pong) return;
      std::vector<std::shared_ptr<core::Event>> waiters;
      {
        std::lock_guard<std::mutex> lock(mu);
        waiters.swap(pongWaiters);
      }
      for (auto& w : waiters) w->Set();
    });
  }

  // Strand only: after a successful opening handshake.
  void opened() {
    auto& sock = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    auto re = sock.remote_endpoint(ec);
    if (!ec) {
      remoteAddr = endpointText(re);
      remoteIp = ipText(re);
    }
    auto le = sock.local_endpoint(ec);
    if (!ec) localAddr = endpointText(le);
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = kCloseGrace;
    t.idle_timeout = idleTimeout_ > core::Duration::zero()
                         ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(idleTimeout_)
                         : websocket::stream_base::none();
    t.keep_alive_pings = idleTimeout_ > core::Duration::zero();
    ws_.set_option(t);
  }

  void readAsync(std::function<void(core::Result<WsMessage>)> fn) override {
    asio::post(ws_.get_executor(),
               [self = this->shared_from_this(), fn = std::move(fn)]() mutable { self->startRead(std::move(fn)); });
  }

  void write(std::shared_ptr<WriteOp> op) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), op = std::move(op)]() mutable {
      if (self->closing_ || self->torn_) {
        self->finish(*op, ErrClosed());
        return;
      }
      self->queue_.push_back(std::move(op));
      self->pump();
    });
  }

  void abortWrite(std::shared_ptr<WriteOp> op) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), op = std::move(op)] {
      if (op->finished) return;
      op->timedOut = true;
      if (!op->started) {
        auto& q = self->queue_;
        q.erase(std::remove(q.begin(), q.end(), op), q.end());
        self->finish(*op, ErrWriteTimeout());
      }
      // A stuck write cannot be taken back: the connection ends.
      self->teardown();
    });
  }

  bool onOwnStrand() const override {
    auto* strand = ex_.target<asio::strand<asio::io_context::executor_type>>();
    return strand != nullptr && strand->running_in_this_thread();
  }

  void setReadLimit(std::size_t n) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), n] { self->readLimit_ = n; });
  }

  void close(uint16_t code, std::string reason) override {
    closeRequested = true;
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->doClose(code, std::move(reason));
    });
  }

 private:
  void finish(WriteOp& op, core::Status s) {
    if (op.finished) return;
    op.finished = true;
    op.result = std::move(s);
    auto fn = std::move(op.onDone);
    op.done.Set();
    if (fn) fn(op.result);
  }

  void startRead(std::function<void(core::Result<WsMessage>)> fn) {
    if (closing_ || torn_ || readFn_ || beastReading_) {
      fn(readFn_ || beastReading_ ? core::Error("read already pending") : endError_.value_or(ErrClosed()));
      return;
    }
    readFn_ = std::move(fn);
    readMore();
  }

  void readMore() {
    constexpr std::size_t kStep = 1u << 20;
    std::size_t want = kStep;
    if (readLimit_ > 0) want = std::min(kStep, readLimit_ - std::min(readLimit_, rbuf_.size()) + 1);
    beastReading_ = true;
    ws_.async_read_some(rbuf_, want,
                        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    beastReading_ = false;
    if (!ec && readLimit_ > 0 && rbuf_.size() > readLimit_ && !closing_ && !torn_) {
      rbuf_.clear();
      rbuf_.shrink_to_fit();
      endError_ = ErrMessageTooBig();
      doClose(static_cast<uint16_t>(websocket::close_code::too_big), "message too big");
      return;
    }
    if (!ec && !ws_.is_message_done() && !closing_ && !torn_) {
      readMore();
      return;
    }
    auto fn = std::move(readFn_);
    readFn_ = nullptr;
    if (!ec) {
      WsMessage msg;
      msg.type = ws_.got_text() ? WsMessageType::kText : WsMessageType::kBinary;
      auto data = rbuf_.cdata();
      auto* p = static_cast<const uint8_t*>(data.data());
      msg.data.assign(p, p + data.size());
      rbuf_.consume(rbuf_.size());
      if (rbuf_.capacity() > keepBuffer_) rbuf_.shrink_to_fit();
      if (fn) fn(std::move(msg));
      return;
    }
    core::Error err = ErrClosed();
    if (closing_ || torn_) {
      err = ErrClosed();
    } else if (ec == websocket::error::closed) {
      auto r = ws_.reason();
      {
        std::lock_guard<std::mutex> lock(mu);
        remoteClose = CloseInfo{static_cast<uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
      }
      err = ErrPeerClosed();
    } else if (ec == websocket::error::message_too_big) {
      err = ErrMessageTooBig();
    } else {
      err = netError("read failed", ec);
    }
    if (!endError_) endError_ = err;
    teardown();
    if (fn) fn(err);
  }

  void pump() {
    if (writing_ || queue_.empty() || torn_) return;
    auto op = queue_.front();
    if (op->deadline <= core::Clock::now()) {  // waited past its deadline behind earlier writes
      queue_.pop_front();
      finish(*op, ErrWriteTimeout());
      teardown();
      return;
    }
    op->started = true;
    writing_ = true;
    watchDeadline(op->deadline);
    auto self = this->shared_from_this();
    auto bytes = op->bytes();
    if (op->kind == WriteOp::Kind::kPing) {
      websocket::ping_data payload(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      ws_.async_ping(payload, [self](error_code ec) { self->onWrite(ec); });
      return;
    }
    ws_.text(op->kind == WriteOp::Kind::kText);
    ws_.async_write(asio::buffer(bytes.data(), bytes.size()),
                    [self](error_code ec, std::size_t) { self->onWrite(ec); });
  }

  // One timer per connection follows the deadline of the write in progress.
  // It is moved only when a write's deadline comes before the armed one; when
  // it fires early for a later write, it re-arms for that one.
  void watchDeadline(core::Clock::time_point deadline) {
    if (deadline == core::Clock::time_point::max()) return;
    if (timerArmed_ && armedFor_ <= deadline) return;
    timerArmed_ = true;
    armedFor_ = deadline;
    writeTimer_.expires_at(deadline);
    writeTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec != asio::error::operation_aborted) self->onDeadline();
    });
  }

  void onDeadline() {
    timerArmed_ = false;
    if (torn_ || !writing_ || queue_.empty() || !queue_.front()->started) return;
    auto& op = *queue_.front();
    if (op.deadline > core::Clock::now()) {
      watchDeadline(op.deadline);
      return;
    }
    op.timedOut = true;
    teardown();  // a half-written frame cannot be taken back
  }

  void onWrite(error_code ec) {
    writing_ = false;
    auto op = queue_.front();
    queue_.pop_front();
    if (ec) {
      finish(*op, op->timedOut ? ErrWriteTimeout() : (closing_ || torn_) ? ErrClosed() : netError("write failed", ec));
      teardown();
      return;
    }
    finish(*op, core::Ok());
    pump();
  }

  void doClose(uint16_t code, std::string reason) {
    if (closing_ || torn_) return;
    closing_ = true;
    if (!endError_) endError_ = ErrClosed();
    failQueued();
    if (readFn_) {
      auto fn = std::move(readFn_);
      readFn_ = nullptr;
      fn(*endError_);
    }
    if (writing_) {  // a frame is half out: no close frame possible
      teardown();
      return;
    }
    closeTimer_.expires_after(kCloseGrace);
    closeTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->teardown();
    });
    if (reason.size() > 123) reason.resize(123);
    websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason));
    writing_ = true;
    ws_.async_close(cr, [self = this->shared_from_this()](error_code) {
      self->writing_ = false;
      self->teardown();
    });
  }

  void failQueued() {
    std::deque<std::shared_ptr<WriteOp>> keep;
    for (auto& op : queue_) {
      if (op->started) {
        keep.push_back(op);
      } else {
        finish(*op, ErrClosed());
      }
    }
    queue_.swap(keep);
  }

  void teardown() {
    if (torn_) return;
    torn_ = true;
    ended = true;
    if (!endError_) endError_ = ErrClosed();
    failQueued();
    error_code ec;
    closeTimer_.cancel();
    writeTimer_.cancel();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    if (readFn_ && !beastReading_) {
      auto fn = std::move(readFn_);
      readFn_ = nullptr;
      fn(*endError_);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      for (auto& w : pongWaiters) w->Set();
      pongWaiters.clear();
    }
    done.Set();
  }

  websocket::stream<Next> ws_;
  asio::any_io_executor ex_;
  asio::steady_timer closeTimer_;
  asio::steady_timer writeTimer_;
  core::Clock::time_point armedFor_{};
  bool timerArmed_ = false;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  beast::flat_buffer rbuf_;
  std::size_t keepBuffer_ = 64u << 10;
  std::size_t readLimit_ = 0;
  core::Duration idleTimeout_{0};
  std::deque<std::shared_ptr<WriteOp>> queue_;
  std::function<void(core::Result<WsMessage>)> readFn_;
  std::optional<core::Error> endError_;
  bool writing_ = false;
  bool beastReading_ = false;
  bool closing_ = false;
  bool torn_ = false;
};

}  // namespace

// ---- WsConn facade ----

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsConn::~WsConn() { Close(); }

namespace {

const core::Error& errOwnThread() {
  static const core::Error e("blocking call on the connection's own io thread");
  return e;
}

}  // namespace

core::Result<WsMessage> WsConn::Read() {
  if (impl_->onOwnStrand()) return errOwnThread();
  struct Slot {
    core::Event done;
    std::optional<core::Result<WsMessage>> result;
  };
  auto slot = std::make_shared<Slot>();
  impl_->readAsync([slot](core::Result<WsMessage> r) {
    slot->result.emplace(std::move(r));
    slot->done.Set();
  });
  slot->done.Wait();
  return std::move(*slot->result);
}

void WsConn::ReadAsync(std::function<void(core::Result<WsMessage>)> fn) { impl_->readAsync(std::move(fn)); }

namespace {

core::Status writeBlocking(WsConn::Impl& impl, WriteOp::Kind kind, const uint8_t* p, std::size_t n,
                           core::Clock::time_point deadline) {
  if (impl.closeRequested || impl.ended) return ErrClosed();
  if (impl.onOwnStrand()) return errOwnThread();
  auto op = std::make_shared<WriteOp>();
  op->kind = kind;
  op->owned.assign(p, p + n);
  op->deadline = deadline;
  impl.write(op);
  if (!op->done.WaitUntil(deadline)) {
    impl.abortWrite(op);
    if (!op->done.WaitFor(kAbortGrace)) return ErrWriteTimeout();
  }
  return op->result;
}

}  // namespace

core::Status WsConn::WriteText(std::string_view text, core::Clock::time_point deadline) {
  return writeBlocking(*impl_, WriteOp::Kind::kText, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                       deadline);
}

core::Status WsConn::WriteBinary(std::span<const uint8_t> data, core::Clock::time_point deadline) {
  return writeBlocking(*impl_, WriteOp::Kind::kBinary, data.data(), data.size(), deadline);
}

void WsConn::WriteAsync(WsMessageType type, SharedBytes data, core::Clock::time_point deadline,
                        std::function<void(core::Status)> done) {
  auto op = std::make_shared<WriteOp>();
  op->kind = type == WsMessageType::kText ? WriteOp::Kind::kText : WriteOp::Kind::kBinary;
  op->shared = data ? std::move(data) : std::make_shared<const std::vector<uint8_t>>();
  op->deadline = deadline;
  op->onDone = std::move(done);
  impl_->write(std::move(op));
}

void WsConn::SetReadLimit(std::size_t bytes) { impl_->setReadLimit(bytes); }

core::Status WsConn::Ping(core::Duration timeout) {
  static std::atomic<uint64_t> counter{0};
  auto deadline = core::Clock::now() + timeout;
  auto waiter = std::make_shared<core::Event>();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->pongWaiters.push_back(waiter);
  }
  uint64_t id = ++counter;
  auto st = writeBlocking(*impl_, WriteOp::Kind::kPing, reinterpret_cast<const uint8_t*>(&id), sizeof(id), deadline);
  if (st.ok() && !waiter->WaitUntil(deadline)) st = ErrPongTimeout();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& w = impl_->pongWaiters;
    w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
  }
  if (st.ok() && impl_->ended) return ErrClosed();
  return st;
}

void WsConn::Close() { CloseWithCode(static_cast<uint16_t>(websocket::close_code::normal), ""); }

void WsConn::CloseWithCode(uint16_t code, std::string_view reason) {
  if (impl_->closeRequested.exchange(true)) return;
  impl_->close(code, std::string(reason));
}

bool WsConn::Closed() const { return impl_->ended || impl_->closeRequested; }

const core::Event& WsConn::Done() const { return impl_->done; }

std::optional<CloseInfo> WsConn::RemoteClose() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->remoteClose;
}

const std::string& WsConn::RemoteAddress() const { return impl_->remoteAddr; }
const std::string& WsConn::LocalAddress() const { return impl_->localAddr; }
const std::string& WsConn::RemoteIP() const { return impl_->remoteIp; }

// ---- Dialing ----

namespace {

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

std::string bareHost(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Strand only: makes the pending step of a dial fail at once.
template <class Next>
void interruptDial(WsImpl<Next>& impl, DialJob& job) {
  if (job.finished) return;
  job.resolver.cancel();
  auto& lowest = beast::get_lowest_layer(impl.stream());
  lowest.cancel();
  error_code ignored;
  lowest.socket().close(ignored);
}

template <class Next>
void armWatchdog(const std::shared_ptr<WsImpl<Next>>& impl, const std::shared_ptr<DialJob>& job, core::Duration d) {
  job->watchdog.expires_after(d);
  job->watchdog.async_wait([impl, job](error_code ec) {
    if (ec || job->finished) return;
    job->timedOut = true;
    interruptDial(*impl, *job);
  });
}

template <class Next>
asio::awaitable<void> dialFlow(std::shared_ptr<WsImpl<Next>> impl, std::shared_ptr<DialJob> job) {
  auto& ws = impl->stream();
  auto& lowest = beast::get_lowest_layer(ws);
  auto fail = [&](const std::string& what, error_code ec) {
    if (job->aborted) {
      job->error = core::Error("dial canceled");
    } else if (job->timedOut) {
      job->error = core::Error(job->phase + " timeout");
    } else {
      job->error = netError(what, ec ? ec : asio::error::operation_aborted);
    }
  };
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
    co_await lowest.async_connect(results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || interrupted()) {
      fail("connect failed", ec);
      goto done;
    }
    applyTcpOptions(lowest.socket(), job->options.ws.tcp);
    job->phase = "handshake";
    armWatchdog(impl, job, job->options.handshake_timeout);
    if constexpr (IsTls<Next>::value) {
      auto st = detail::ConfigureClientHost(ws.next_layer().native_handle(), bareHost(job->url.host));
      if (!st) {
        job->error = st.error();
        goto done;
      }
      co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                               asio::redirect_error(asio::use_awaitable, ec));
      if (ec || interrupted()) {
        std::string detail = detail::LastTlsError();
        fail("tls handshake failed", ec);
        if (!interrupted() && !detail.empty()) job->error = core::Error("tls handshake failed: " + detail);
        goto done;
      }
    }
    impl->prepare(job->options.ws);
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
          job->error = core::Errorf("websocket handshake failed: http {}", res.result_int());
        }
        goto done;
      }
    }
    impl->opened();
  } catch (const std::exception& e) {
    job->error = core::Error(lowerText(std::string("dial failed: ") + e.what()));
  }
done:
  job->finished = true;
  job->watchdog.cancel();
  if (job->error) {
    error_code ignored;
    lowest.socket().close(ignored);
  }
}

template <class Next>
core::Result<WsConnPtr> runDial(std::shared_ptr<WsImpl<Next>> impl, std::shared_ptr<DialJob> job,
                                const core::Context& ctx) {
  auto ex = impl->stream().get_executor();
  asio::co_spawn(ex, dialFlow<Next>(impl, job), [job](std::exception_ptr) { job->done.Set(); });
  auto abort = [ex, impl, job] {
    asio::post(ex, [impl, job] {
      if (job->finished) return;
      job->aborted = true;
      interruptDial(*impl, *job);
    });
  };
  auto cbId = ctx.OnDone(abort);
  auto limit = job->options.connect_timeout + job->options.handshake_timeout + kAbortGrace;
  bool finished = job->done.WaitFor(limit);
  if (cbId != 0) ctx.RemoveOnDone(cbId);
  if (!finished) {
    abort();
    job->done.WaitFor(kAbortGrace);
    return core::Error("dial timeout");
  }
  if (job->error) {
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
    auto strand = asio::make_strand(ioContextOf(options.pool));
    auto job = std::make_shared<DialJob>(strand);
    job->url = *u;
    job->options = options;
    if (u->scheme == "ws") {
      auto impl = std::make_shared<WsImpl<PlainStream>>(strand);
      return runDial<PlainStream>(impl, job, ctx);
    }
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    auto st = detail::ConfigureClientTls(tls->native_handle(), options.ca_file);
    if (!st) return st.error();
    auto impl = std::make_shared<WsImpl<TlsStream>>(strand, *tls);
    impl->keepTlsContext(tls);
    return runDial<TlsStream>(impl, job, ctx);
  } catch (const std::exception& e) {
    return core::Error(lowerText(std::string("dial failed: ") + e.what()));
  }
}

// ---- HTTP server ----

std::string HttpRequest::Header(std::string_view name) const {
  auto it = headers.find(lowerText(std::string(name)));
  return it == headers.end() ? "" : it->second;
}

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

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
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
  std::map<uint64_t, std::weak_ptr<Closer>> live;
  std::map<uint64_t, std::thread> threads;
  std::vector<uint64_t> finishedThreads;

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
    auto self = shared_from_this();
    threads.emplace(id, std::thread([self, id, fn = std::move(fn)] {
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

  void close() {
    std::vector<std::shared_ptr<Closer>> conns;
    std::map<uint64_t, std::thread> toJoin;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (stopping) return;
      stopping = true;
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
    acceptorClosed->WaitFor(kAbortGrace);
    for (auto& c : conns) c->shutdown();
    conns.clear();
    {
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

template <class Next>
struct Session : Closer, std::enable_shared_from_this<Session<Next>> {
  template <class... Args>
  explicit Session(Args&&... args)
      : stream(std::forward<Args>(args)...), ex(beast::get_lowest_layer(stream).get_executor()) {}
  void shutdown() override {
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
    auto [it, inserted] = r.headers.emplace(name, std::string(f.value()));
    if (!inserted) it->second += ", " + std::string(f.value());
  }
  r.body = req.body();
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

template <class Next>
asio::awaitable<void> upgradeFlow(std::shared_ptr<HttpServer::Impl> srv, std::shared_ptr<Session<Next>> session,
                                  http::request<http::string_body> req, HttpRequest hreq, WsUpgrade up) {
  session->upgraded = true;
  auto& lowest = beast::get_lowest_layer(session->stream);
  lowest.expires_never();
  applyTcpOptions(lowest.socket(), up.options.tcp);
  auto impl = std::make_shared<WsImpl<Next>>(std::move(session->stream));
  impl->keepTlsContext(srv->tls);
  auto& ws = impl->stream();
  impl->prepare(up.options);
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv->options.header_timeout);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws.set_option(t);
  ws.set_option(
      websocket::stream_base::decorator([](websocket::response_type& res) { res.set(http::field::server, "kavo"); }));
  error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  impl->opened();
  auto conn = std::make_shared<WsConn>(impl);
  auto id = srv->track(std::weak_ptr<Closer>(std::static_pointer_cast<WsConn::Impl>(impl)));
  if (!id) {
    conn->Close();
    co_return;
  }
  auto untrack = [srv, id = *id] { srv->untrack(id); };
  impl->done.OnSet(untrack);
  if (!up.on_conn) co_return;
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
    beast::flat_buffer buf;
    bool first = true;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(srv->options.max_header_bytes));
      parser.body_limit(srv->options.max_body_bytes);
      lowest.expires_after(
          first ? timeout : std::chrono::duration_cast<std::chrono::steady_clock::duration>(srv->options.idle_timeout));
      first = false;
      co_await http::async_read(stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      auto req = parser.release();
      HttpRequest hreq = toRequest(req, lowest.socket());
      RouteReply reply = HttpResponse::Text(404, "not found\n");
      if (const Route* route = srv->findRoute(hreq.path); route != nullptr && route->handler) {
        try {
          reply = route->handler(hreq);
        } catch (const std::exception& e) {
          core::Logf("[net] http handler failed: {}", e.what());
          reply = HttpResponse::Text(500, "internal error\n");
        }
      }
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
      lowest.expires_after(timeout);
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || !keepAlive) break;
    }
    lowest.socket().shutdown(tcp::socket::shutdown_send, ec);
  } catch (const std::exception& e) {
    core::Logf("[net] http session failed: {}", e.what());
  }
  srv->untrack(id);
}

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
    tcp::socket sock(asio::make_strand(ioContext()));
    co_await srv->acceptor.async_accept(sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!srv->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: pause briefly instead of spinning.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    {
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

core::Result<std::unique_ptr<HttpServer>> listenOn(const asio::ip::address& ip, uint16_t port,
                                                   std::vector<Route> routes, ServerOptions options) {
  error_code ec;
  auto impl = std::make_shared<HttpServer::Impl>(ioContext());
  impl->routes = std::move(routes);
  impl->options = options;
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
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return netError("listen failed", ec);
  auto bound = acc.local_endpoint(ec);
  if (ec) return netError("listen failed", ec);
  impl->port = bound.port();
  impl->address = endpointText(bound);
  asio::co_spawn(acc.get_executor(), acceptLoop(impl), asio::detached);
  return std::make_unique<HttpServer>(impl);
}

}  // namespace

core::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(std::string_view address, std::vector<Route> routes,
                                                             ServerOptions options) {
  std::string text(address);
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
