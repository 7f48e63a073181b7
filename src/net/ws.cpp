// WebSocket connections on an io_context thread pool, a strand per connection.
#include <algorithm>
#include <cctype>
#include <deque>
#include <thread>

#include "core/log.h"
#include "net/ws_internal.h"

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace kavo::net {

using namespace detail;

// This and the functions below build their error on first use and return the same object
// afterwards, so the references stay valid until static destruction.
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
const core::Error& ErrMessageTooSlow() {
  static const core::Error e("message too slow");
  return e;
}
const core::Error& ErrOverBudget() {
  static const core::Error e("read budget exceeded");
  return e;
}

// Takes all of n or nothing, without a lock. A failed exchange reloads held and the limit is
// tested again, so concurrent takers cannot pass max_ together: with max_ 100 and 60 held, a
// request for 50 is refused.
bool ReadBudget::TryTake(std::size_t n) {
  std::size_t held = held_.load();
  do {
    if (held + n > max_) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

// Must return exactly what TryTake granted; giving back more would wrap the unsigned counter.
void ReadBudget::Give(std::size_t n) { held_.fetch_sub(n); }

struct IoPool::Impl {
  asio::io_context ioc;
  // Keeps run() from returning while there is no work.
  asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(ioc)};
  std::vector<std::thread> threads;
};

// Starts at least one thread, even when asked for 0.
IoPool::IoPool(unsigned threads) : impl_(std::make_unique<Impl>()) {
  for (unsigned i = 0; i < std::max(threads, 1u); ++i) {
    impl_->threads.emplace_back([this] {
      // An exception from a handler passes through run(), which may simply be called again;
      // without the loop each one would cost the pool a thread.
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

// Stops without waiting for queued work, then joins. It must not run on one of the pool's own
// threads, which would have to join itself.
IoPool::~IoPool() {
  impl_->guard.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
}

namespace detail {

// The pool that runs every connection's asynchronous work unless a dial
// names another. Its threads are joined at process exit; the sentinels they
// hand out are made first, so that they are destroyed after the pool.
asio::io_context& ioContext() {
  static IoPool pool = [] {
    for (auto* sentinel : {&ErrClosed, &ErrPeerClosed, &ErrWriteTimeout, &ErrMessageTooBig, &ErrPongTimeout,
                           &ErrMessageTooSlow, &ErrOverBudget}) {
      sentinel();
    }
    // Built in place without a move, which matters because the threads have captured this. An
    // unknown core count of 0 gives 2 threads, and 16 cores give 8.
    return IoPool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
  }();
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

// An IPv4 peer on an IPv6 socket appears as a mapped address and is shown in plain IPv4 form. Real
// IPv6 addresses get brackets to set the port apart.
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

// Errors are ignored on purpose of tuning: the connection works without these options. Zero sizes
// keep the system's defaults.
void applyTcpOptions(tcp::socket& s, const TcpOptions& o) {
  error_code ec;
  if (o.no_delay) s.set_option(tcp::no_delay(true), ec);
  if (o.send_buffer > 0) s.set_option(asio::socket_base::send_buffer_size(o.send_buffer), ec);
  if (o.receive_buffer > 0) s.set_option(asio::socket_base::receive_buffer_size(o.receive_buffer), ec);
  if (o.keep_alive > core::Duration::zero()) {
    s.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(__linux__)
    // Whole seconds, at least 1: a keep_alive of 500 ms would otherwise be cut to 0.
    int secs =
        static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(o.keep_alive).count()));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
    ::setsockopt(s.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
#endif
  }
}

}  // namespace detail

// One queued write (text, binary or ping), completed exactly once: done is
// set, then onDone runs.
struct WriteOp {
  enum class Kind { kText, kBinary, kPing } kind = Kind::kBinary;
  std::vector<uint8_t> owned;  // a copy of the caller's bytes, or
  SharedBytes shared;          // bytes shared with other writes
  // The maximum means no deadline, and watchDeadline then arms no timer.
  core::Clock::time_point deadline = core::Clock::time_point::max();
  std::function<void(core::Status)> onDone;
  // Once set, part of the frame may be on the wire, so the op stays in the queue until its write
  // handler runs.
  bool started = false;   // strand only
  bool finished = false;  // strand only
  bool timedOut = false;  // strand only
  // Written before done is set, so a waiter may read it once done has fired, but not earlier.
  core::Status result;
  core::Event done;

  // The view points into this op, which must outlive the write; the queue holds it until then.
  std::span<const uint8_t> bytes() const {
    return shared ? std::span<const uint8_t>(*shared) : std::span<const uint8_t>(owned);
  }
};

namespace {

template <class Next>
class WsImpl : public WsStream<Next>, public std::enable_shared_from_this<WsImpl<Next>> {
  using Impl = WsConn::Impl;
  using Impl::closeRequested, Impl::ended, Impl::done, Impl::mu, Impl::remoteClose, Impl::pongWaiters, Impl::remoteAddr,
      Impl::localAddr, Impl::remoteIp;

 public:
  // ws_ must be the first member, as the executor and timers are built from it. They share the
  // connection's strand, so the private state below needs no lock.
  explicit WsImpl(Next&& next)
      : ws_(std::move(next)),
        ex_(ws_.get_executor()),
        closeTimer_(ws_.get_executor()),
        writeTimer_(ws_.get_executor()),
        messageTimer_(ws_.get_executor()) {}

  websocket::stream<Next>& stream() override { return ws_; }
  void keepTlsContext(std::shared_ptr<asio::ssl::context> ctx) override { tlsCtx_ = std::move(ctx); }

  // Call before the handshake and the first read, since nothing here is posted to the strand.
  void prepare(const WsOptions& o) override {
    // The limit is enforced here while reading, so that an oversized message
    // ends the connection at once instead of waiting on a close handshake.
    ws_.read_message_max(0);
    readLimit_ = o.read_limit;
    messageWindow_ = o.message_window;
    minReadRate_ = o.min_read_rate;
    budget_ = o.budget;
    // Beast requires a write buffer of at least 8 bytes.
    if (o.write_buffer > 0) ws_.write_buffer_bytes(std::max<std::size_t>(o.write_buffer, 8));
    ws_.auto_fragment(false);
    if (o.read_buffer > 0) rbuf_.reserve(o.read_buffer);
    keepBuffer_ = std::max<std::size_t>(o.read_buffer, 64u << 10);
    idleTimeout_ = o.idle_timeout;
    // Captures a plain this because ws_ owns the callback; a shared_ptr would be a cycle. Any pong
    // releases every waiter, as payloads are not compared, and the events are set outside mu so
    // that a woken Ping can lock it at once.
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

  // Runs after the handshake and before a WsConn is handed out, so the address strings can be read
  // without a lock later.
  void opened() override {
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
    // In Beast this timeout also covers the closing handshake, which is what it is for here.
    t.handshake_timeout = kCloseGrace;
    t.idle_timeout = idleTimeout_ > core::Duration::zero()
                         ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(idleTimeout_)
                         : websocket::stream_base::none();
    // With an idle timeout Beast pings a quiet peer, so one that still answers is not cut off.
    t.keep_alive_pings = idleTimeout_ > core::Duration::zero();
    ws_.set_option(t);
  }

  // Like the other public calls, this posts to the strand, so it may come from any thread and fn
  // is not run inside the call.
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

  // The op may have finished while this was on its way, and then nothing happens. A write under
  // way gets its timeout result from onWrite through timedOut; whether or not the op had started,
  // teardown follows.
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

  // Lets the blocking calls detect that they would wait for work that needs their own thread.
  bool onOwnStrand() const override {
    auto* strand = ex_.target<asio::strand<asio::io_context::executor_type>>();
    return strand != nullptr && strand->running_in_this_thread();
  }

  void setReadLimit(std::size_t n) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), n] { self->readLimit_ = n; });
  }

  void setUnsentLimit(int bytes) override {
#if defined(__linux__)
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), bytes] {
      auto& sock = beast::get_lowest_layer(self->ws_).socket();
      // The socket may have been closed before this posted step runs.
      if (sock.is_open()) ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes));
    });
#else
    (void)bytes;
#endif
  }

  void close(uint16_t code, std::string reason) override {
    // Set before posting, so that other threads see the close at once and start no new blocking
    // write.
    closeRequested = true;
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), code, reason = std::move(reason)]() mutable {
      self->doClose(code, std::move(reason));
    });
  }

 private:
  // The result is stored before done is set because a blocked writer reads it right after waking.
  // onDone is moved out first, and since it runs on the strand it must not block.
  void finish(WriteOp& op, core::Status s) {
    if (op.finished) return;
    op.finished = true;
    op.result = std::move(s);
    auto fn = std::move(op.onDone);
    op.done.Set();
    if (fn) fn(op.result);
  }

  void startRead(std::function<void(core::Result<WsMessage>)> fn) {
    // One read at a time. After the end, the stored reason is returned again to each later reader.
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
    // Asks for one byte more than the limit allows, so that an excess can be seen: with a limit of
    // 100 and 30 bytes held, 71. The inner min stops the subtraction from wrapping if the limit
    // was lowered below what is held.
    if (readLimit_ > 0) want = std::min(kStep, readLimit_ - std::min(readLimit_, rbuf_.size()) + 1);
    // A message's first read is short, so that the size its frame header
    // declares is checked before much of it is held.
    constexpr std::size_t kFirstRead = 16u << 10;
    if (readLimit_ > 0 && rbuf_.size() == 0) want = std::min(want, kFirstRead);
    beastReading_ = true;
    ws_.async_read_some(rbuf_, want,
                        [self = this->shared_from_this()](error_code ec, std::size_t) { self->onRead(ec); });
  }

  // Ends the connection over something the peer sent.
  void refuse(const core::Error& err, websocket::close_code code, const char* reason) {
    rbuf_.clear();
    rbuf_.shrink_to_fit();
    giveBudget();
    // Set before doClose, which hands this error to the waiting reader and fills in ErrClosed only
    // if there is none.
    endError_ = err;
    doClose(static_cast<uint16_t>(code), reason);
  }

  // Resetting charged_ makes repeated calls harmless; teardown calls this again after a read has
  // already given its share back.
  void giveBudget() {
    if (budget_ && charged_ > 0) budget_->Give(charged_);
    charged_ = 0;
  }

  // While a message is coming in, each window must bring enough of it.
  void watchMessage() {
    // Off unless both a window and a rate are set, and one timer at a time.
    if (messageTimerArmed_ || messageWindow_ <= core::Duration::zero() || minReadRate_ == 0) return;
    messageTimerArmed_ = true;
    windowStartBytes_ = rbuf_.size();
    messageTimer_.expires_after(messageWindow_);
    // gen ties the timer to its message, so a callback already queued when that message ended does
    // nothing to the next one.
    messageTimer_.async_wait([self = this->shared_from_this(), gen = messageGen_](error_code ec) {
      self->messageTimerArmed_ = false;
      if (ec || self->closing_ || self->torn_ || gen != self->messageGen_) return;
      const double secs = std::chrono::duration<double>(self->messageWindow_).count();
      // With a 5 s window and a rate of 1000, a message must grow by 5000 bytes: going from 2000
      // to 6000 is 4000 and ends the connection.
      if (static_cast<double>(self->rbuf_.size() - self->windowStartBytes_) <
          secs * static_cast<double>(self->minReadRate_)) {
        self->refuse(ErrMessageTooSlow(), websocket::close_code::policy_error, "message too slow");
        return;
      }
      self->watchMessage();
    });
  }

  // Runs after each partial read: checks size and budget, then either reads on or delivers the
  // complete message. An error ends the connection.
  void onRead(error_code ec) {
    beastReading_ = false;
    // Over the limit already, or declared to be by the frame under way.
    const std::size_t declared = !ec && !ws_.is_message_done() ? ws_.read_size_hint(1) : 0;
    // The declared rest of the frame counts too: with a limit of 100, 30 bytes held and 90 to
    // come, 90 > 70 refuses the message before it is buffered.
    if (!ec && readLimit_ > 0 &&
        (rbuf_.size() > readLimit_ || declared > readLimit_ - std::min(readLimit_, rbuf_.size())) && !closing_ &&
        !torn_) {
      refuse(ErrMessageTooBig(), websocket::close_code::too_big, "message too big");
      return;
    }
    if (!ec && budget_ && rbuf_.size() > charged_ && !closing_ && !torn_) {
      // Charges just the growth since the last read, so charged_ matches what this message holds
      // in the buffer.
      if (!budget_->TryTake(rbuf_.size() - charged_)) {
        refuse(ErrOverBudget(), websocket::close_code::policy_error, "too much data held");
        return;
      }
      charged_ = rbuf_.size();
    }
    if (!ec && !ws_.is_message_done() && !closing_ && !torn_) {
      watchMessage();
      readMore();
      return;
    }
    ++messageGen_;  // the message is complete (or the connection failed): its window is over
    if (messageTimerArmed_) messageTimer_.cancel();
    giveBudget();
    // Cleared before the call because startRead refuses a new read while readFn_ is set; a
    // moved-from std::function is not guaranteed to be empty.
    auto fn = std::move(readFn_);
    readFn_ = nullptr;
    if (!ec) {
      WsMessage msg;
      msg.type = ws_.got_text() ? WsMessageType::kText : WsMessageType::kBinary;
      auto data = rbuf_.cdata();
      auto* p = static_cast<const uint8_t*>(data.data());
      msg.data.assign(p, p + data.size());
      rbuf_.consume(rbuf_.size());
      // One large message should not pin its memory for the rest of the connection.
      if (rbuf_.capacity() > keepBuffer_) rbuf_.shrink_to_fit();
      if (fn) fn(std::move(msg));
      return;
    }
    core::Error err = ErrClosed();
    // After a local close the socket error is just a result of it, so the reader gets ErrClosed.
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
    // The first reason is kept, and it must be stored before teardown, which would fill in
    // ErrClosed.
    if (!endError_) endError_ = err;
    teardown();
    if (fn) fn(err);
  }

  // Starts the next write if none is running, since Beast allows one at a time. The op stays at
  // the front until onWrite removes it, which keeps its bytes alive.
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
    // The text flag belongs to the stream, so it is set again for each message.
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
    // Moving the expiry aborts the earlier wait, whose callback is told apart by
    // operation_aborted.
    writeTimer_.expires_at(deadline);
    writeTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec != asio::error::operation_aborted) self->onDeadline();
    });
  }

  void onDeadline() {
    timerArmed_ = false;
    if (torn_ || !writing_ || queue_.empty() || !queue_.front()->started) return;
    auto& op = *queue_.front();
    // Armed for 5 s by an earlier write, the timer may find a front op due at 8 s; it then waits
    // on for that one.
    if (op.deadline > core::Clock::now()) {
      watchDeadline(op.deadline);
      return;
    }
    op.timedOut = true;
    teardown();  // a half-written frame cannot be taken back
  }

  void onWrite(error_code ec) {
    writing_ = false;
    // The front is still the op that was started: abortWrite and failQueued remove only ops that
    // were not.
    auto op = queue_.front();
    queue_.pop_front();
    if (ec) {
      // The timeout is tested first, because the teardown that ended this write also set torn_ and
      // produced ec.
      finish(*op, op->timedOut ? ErrWriteTimeout() : (closing_ || torn_) ? ErrClosed() : netError("write failed", ec));
      teardown();
      return;
    }
    finish(*op, core::Ok());
    pump();
  }

  // Starts a closing handshake: queued writes and a waiting reader fail first, then the close
  // frame goes out. closing_ is set before any callback runs, so work they submit is refused.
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
    // A peer that does not answer the close frame is cut off after the grace period.
    closeTimer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->teardown();
    });
    // A control frame carries at most 125 bytes, and the close code takes 2 of them.
    if (reason.size() > 123) reason.resize(123);
    websocket::close_reason cr(static_cast<websocket::close_code>(code), beast::string_view(reason));
    writing_ = true;
    ws_.async_close(cr, [self = this->shared_from_this()](error_code) {
      self->writing_ = false;
      self->teardown();
    });
  }

  // Keeps the op under way, whose buffer is still in use and which onWrite will pop. Callbacks
  // cannot change queue_ during the loop because write() posts.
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

  // The single end of every connection, and it runs once. The flags are set before any callback,
  // so those already see the connection as ended.
  void teardown() {
    if (torn_) return;
    torn_ = true;
    ended = true;
    if (!endError_) endError_ = ErrClosed();
    failQueued();
    error_code ec;
    // The timers' callbacks hold references to this object, which cancelling releases early.
    closeTimer_.cancel();
    writeTimer_.cancel();
    messageTimer_.cancel();
    giveBudget();
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    // Cancel first: Wine never completes a pending asynchronous write when the
    // socket is only closed.
    beast::get_lowest_layer(ws_).socket().cancel(ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    // If a Beast read is still pending, onRead will deliver the error; calling fn here as well
    // would report it twice.
    if (readFn_ && !beastReading_) {
      auto fn = std::move(readFn_);
      readFn_ = nullptr;
      fn(*endError_);
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      // Wakes blocked Ping calls, which then find ended set and return ErrClosed.
      for (auto& w : pongWaiters) w->Set();
      pongWaiters.clear();
    }
    // Comes last, so that whoever waits on it, such as the server's untrack, sees a finished
    // connection.
    done.Set();
  }

  websocket::stream<Next> ws_;
  asio::any_io_executor ex_;
  asio::steady_timer closeTimer_;
  asio::steady_timer writeTimer_;
  asio::steady_timer messageTimer_;
  core::Duration messageWindow_{0};
  std::size_t minReadRate_ = 0;
  std::size_t windowStartBytes_ = 0;
  std::uint64_t messageGen_ = 0;
  bool messageTimerArmed_ = false;
  std::shared_ptr<ReadBudget> budget_;
  std::size_t charged_ = 0;  // of budget_, for the message coming in
  core::Clock::time_point armedFor_{};
  bool timerArmed_ = false;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  // Holds the message coming in and is emptied when that is delivered, so its size is the
  // message's length so far.
  beast::flat_buffer rbuf_;
  std::size_t keepBuffer_ = 64u << 10;
  std::size_t readLimit_ = 0;
  core::Duration idleTimeout_{0};
  std::deque<std::shared_ptr<WriteOp>> queue_;
  std::function<void(core::Result<WsMessage>)> readFn_;
  std::optional<core::Error> endError_;
  // True while a data, ping or close frame is being sent.
  bool writing_ = false;
  bool beastReading_ = false;
  // closing_ stops new reads and writes while the close frame may still go out; torn_ means the
  // socket has been closed.
  bool closing_ = false;
  bool torn_ = false;
};

}  // namespace

template <class Next>
std::shared_ptr<WsStream<Next>> detail::MakeWsStream(Next&& next) {
  return std::make_shared<WsImpl<Next>>(std::move(next));
}

// The template is defined in this source file, so the stream types used elsewhere must be
// instantiated here.
template std::shared_ptr<WsStream<PlainStream>> detail::MakeWsStream<PlainStream>(PlainStream&&);
template std::shared_ptr<WsStream<TlsStream>> detail::MakeWsStream<TlsStream>(TlsStream&&);

// ---- WsConn facade ----

WsConn::WsConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Does not wait: the handlers still pending hold the implementation until the connection has been
// torn down.
WsConn::~WsConn() { Close(); }

namespace {

const core::Error& errOwnThread() {
  static const core::Error e("blocking call on the connection's own io thread");
  return e;
}

}  // namespace

core::Result<WsMessage> WsConn::Read() {
  // The result arrives through this strand, so waiting on it here would block forever.
  if (impl_->onOwnStrand()) return errOwnThread();
  struct Slot {
    core::Event done;
    std::optional<core::Result<WsMessage>> result;
  };
  // Shared with the callback, which may still be inside Set() when this function returns.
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

// Queues the write and waits until the deadline, then asks the strand to abort it and waits a
// little longer for the result. The bytes are copied because the function can return while the
// write still uses them.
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
    // Without done, op->result may still be written by the strand, so it is not read.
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

// Shares the bytes instead of copying them, and null data is sent as an empty message. done runs
// on the strand, where the blocking calls return an error.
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

void WsConn::SetUnsentLimit(int bytes) { impl_->setUnsentLimit(bytes); }

core::Status WsConn::Ping(core::Duration timeout) {
  static std::atomic<uint64_t> counter{0};
  auto deadline = core::Clock::now() + timeout;
  auto waiter = std::make_shared<core::Event>();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Registered before the ping is sent, as the pong could otherwise arrive first and be missed.
    // Beast handles pongs while reading, so a read must be in progress for this to succeed.
    impl_->pongWaiters.push_back(waiter);
  }
  uint64_t id = ++counter;
  auto st = writeBlocking(*impl_, WriteOp::Kind::kPing, reinterpret_cast<const uint8_t*>(&id), sizeof(id), deadline);
  if (st.ok() && !waiter->WaitUntil(deadline)) st = ErrPongTimeout();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& w = impl_->pongWaiters;
    // Needed after a timeout or a failed write; after a pong the list was already emptied and
    // nothing is found.
    w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
  }
  // teardown sets the waiter as well, so a wake-up alone does not prove that a pong came.
  if (st.ok() && impl_->ended) return ErrClosed();
  return st;
}

void WsConn::Close() { CloseWithCode(static_cast<uint16_t>(websocket::close_code::normal), ""); }

void WsConn::CloseWithCode(uint16_t code, std::string_view reason) {
  // The first close wins; later codes and reasons are dropped.
  if (impl_->closeRequested.exchange(true)) return;
  impl_->close(code, std::string(reason));
}

// True from the moment a close is requested, which can be before Done() fires.
bool WsConn::Closed() const { return impl_->ended || impl_->closeRequested; }

const core::Event& WsConn::Done() const { return impl_->done; }

// Returns a copy taken under mu, since the strand may be storing the close info at the same time.
std::optional<CloseInfo> WsConn::RemoteClose() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->remoteClose;
}

const std::string& WsConn::RemoteAddress() const { return impl_->remoteAddr; }
const std::string& WsConn::LocalAddress() const { return impl_->localAddr; }
const std::string& WsConn::RemoteIP() const { return impl_->remoteIp; }

}  // namespace kavo::net
