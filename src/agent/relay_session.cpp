#include "agent/relay_session.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "core/log.h"
#include "core/time.h"
#include "protocol/packets.h"
#include "protocol/session.h"

namespace kavo::agent {
namespace {

constexpr auto kRelayWriteTimeout = std::chrono::seconds(6);
constexpr std::size_t kRelayReadLimit = 8u << 20;  // a 4 MiB file drop in Base64 fits

// Reads one relay connection on its network thread. Frame acknowledgements
// are handled right there (the pacer's update is short and thread-safe):
// with 100 viewers they are 3000 messages a second, and handing each one to
// the session thread cost two thread switches (host CPU 37 % of a core with
// 100 acknowledging viewers against 10 % with one). Every other message
// waits in order for the session thread; when kDepth are waiting, reading
// stops until it has caught up, so a slow handler slows the connection
// instead of filling memory.
class InboundReader {
 public:
  struct Item {
    std::optional<net::WsMessage> msg;
    std::optional<core::Error> err;  // the read that ended the connection
  };

  InboundReader(net::WsConnPtr conn, std::function<void(std::uint32_t)> onAck)
      : conn_(std::move(conn)), onAck_(std::move(onAck)) {}

  void Start() { arm(); }

  // The next message or the final error, in arrival order (session thread).
  // After the error nothing more arrives and no read is pending.
  Item Next() {
    std::unique_lock lock(mu_);
    arrived_.wait(lock, [&] { return !items_.empty(); });
    Item out = std::move(items_.front());
    items_.pop_front();
    const bool resume = paused_ && items_.size() <= kDepth / 2;
    paused_ = paused_ && !resume;
    lock.unlock();
    if (resume) {
      arm();
    }
    return out;
  }

 private:
  static constexpr std::size_t kDepth = 256;

  void arm() {
    conn_->ReadAsync([this](core::Result<net::WsMessage> r) { onRead(std::move(r)); });
  }

  // Network thread.
  void onRead(core::Result<net::WsMessage> r) {
    if (r && !r->IsText() && onAck_) {
      if (auto seq = protocol::ParseFrameAck(r->data)) {
        onAck_(*seq);
        arm();
        return;
      }
    }
    const bool end = !r;
    bool more = !end;
    {
      std::lock_guard lock(mu_);
      items_.push_back(end ? Item{std::nullopt, r.error()} : Item{std::move(*r), std::nullopt});
      if (more && items_.size() >= kDepth) {
        paused_ = true;
        more = false;
      }
      // Under the lock: once the session thread has the final item it may
      // destroy the reader, so nothing of it is touched after the unlock.
      arrived_.notify_one();
    }
    if (more) {
      arm();
    }
  }

  net::WsConnPtr conn_;
  std::function<void(std::uint32_t)> onAck_;
  std::mutex mu_;  // guards items_ and paused_
  std::condition_variable arrived_;
  std::deque<Item> items_;
  bool paused_ = false;  // no read pending until the session thread drains
};

}  // namespace

const core::Error& ErrNotConnected() {
  static const core::Error e("not connected");
  return e;
}

RelaySession::RelaySession(Timing timing, Handlers handlers) : timing_(std::move(timing)), h_(std::move(handlers)) {}

RelaySession::~RelaySession() {
  if (auto w = writer()) {
    w->Close();
  }
}

std::string RelaySession::Label() const { return std::string(protocol::kRouteRelay); }

std::shared_ptr<QueuedWriter> RelaySession::writer() const {
  std::lock_guard lock(mu_);
  return writer_;
}

void RelaySession::Attach(std::shared_ptr<QueuedWriter> w) {
  std::lock_guard lock(mu_);
  writer_ = std::move(w);
}

void RelaySession::detach(const std::shared_ptr<QueuedWriter>& w) {
  std::lock_guard lock(mu_);
  if (writer_ == w) {
    writer_.reset();
  }
}

core::Status RelaySession::SendText(std::string text) {
  auto w = writer();
  return w ? w->SendText(std::move(text)) : core::Status(ErrNotConnected());
}

core::Status RelaySession::SendControl(const protocol::ControlMessage& m) {
  auto w = writer();
  return w ? w->SendControl(m) : core::Status(ErrNotConnected());
}

core::Status RelaySession::SendBinary(protocol::SharedBytes data) {
  auto w = writer();
  return w ? w->SendBinary(std::move(data)) : core::Status(ErrNotConnected());
}

std::size_t RelaySession::BufferedAmount() const {
  auto w = writer();
  return w ? w->BufferedAmount() : 0;
}

void RelaySession::Close() {
  if (auto w = writer()) {
    w->Close();
  }
}

void RelaySession::Run(const core::Context& ctx) {
  core::Duration backoff = timing_.BackoffBase;
  const core::Duration maxBackoff = timing_.BackoffBase * 8;
  std::optional<core::Clock::time_point> lastImmediate;
  while (!ctx.Cancelled()) {
    bool registered = false;
    core::Status st = serve(ctx, registered);
    if (ctx.Cancelled()) {
      break;
    }
    if (noRedial_.load()) {
      // The host asked the relay to forget it; its own stop follows.
      ctx.Done().Wait();
      break;
    }
    if (!st) {
      core::Logf("[kavo] relay disconnected: {}", st.error());
    }
    if (h_.OnDrop) {
      h_.OnDrop();
    }
    // The relay keeps a dropped host's ID for its token only for a grace
    // period: a host that was registered dials again at once, and the
    // back-off starts over. At most once per longest wait, so a relay that
    // drops every registration cannot make the host spin.
    const auto now = core::Clock::now();
    core::Duration wait = backoff;
    if (registered && (!lastImmediate || now - *lastImmediate >= maxBackoff)) {
      lastImmediate = now;
      wait = core::Duration::zero();
      backoff = timing_.BackoffBase;
    }
    if (timing_.OnBackoff) {
      timing_.OnBackoff(wait);
    }
    if (wait == core::Duration::zero()) {
      continue;
    }
    if (ctx.Wait(wait)) {
      break;
    }
    if (backoff < maxBackoff) {
      backoff *= 2;
    }
  }
}

core::Status RelaySession::serve(const core::Context& root, bool& registered) {
  auto url = h_.DialURL();
  if (!url) {
    return url.error();
  }
  net::DialOptions opts;
  opts.connect_timeout = std::chrono::seconds(12);
  opts.handshake_timeout = std::chrono::seconds(12);
  opts.ws.read_buffer = 128u << 10;
  opts.ws.write_buffer = 128u << 10;
  opts.ws.read_limit = kRelayReadLimit;
  opts.ws.tcp.no_delay = true;
  opts.ws.tcp.send_buffer = 64 << 10;
  opts.ws.tcp.receive_buffer = 256 << 10;
  opts.ws.tcp.keep_alive = std::chrono::seconds(15);
  opts.pool = &pool_;
  auto dialed = net::DialWebSocket(*url, opts, root);
  if (!dialed) {
    return dialed.error();
  }
  net::WsConnPtr conn = *dialed;
  auto writer = std::make_shared<QueuedWriter>(NewWsConnTarget(conn), kRelayWriteTimeout, protocol::RouteKind::kRelay);
  Attach(writer);

  core::Context session = core::Context::WithCancel(root);
  std::thread keepAlive([this, session] {
    while (!session.Wait(timing_.KeepAlive)) {
      protocol::ControlMessage ping;
      ping.Type = protocol::msg::kPing;
      ping.T = core::UnixMillis();
      (void)SendControl(ping);
    }
  });
  std::thread watcher([session, root, writer] {
    session.Done().Wait();
    if (!root.Cancelled()) {
      return;  // the session ended by itself
    }
    protocol::ControlMessage bye;
    bye.Type = protocol::msg::kEndSession;
    bye.Reason = "Host agent shut down.";
    (void)writer->SendTextAndWait(protocol::MarshalControlMessage(bye));
    writer->Close();
  });

  core::Status result;
  InboundReader reader(conn, h_.OnAck);
  reader.Start();
  for (;;) {
    InboundReader::Item item = reader.Next();
    if (item.err) {
      result = *item.err;
      break;
    }
    const net::WsMessage& msg = *item.msg;
    if (!msg.IsText()) {
      h_.OnBinary(msg.data);
      continue;
    }
    if (auto cm = protocol::ParseControlMessage(msg.Text())) {
      registered = registered || cm->Type == protocol::msg::kHostRegistered;
      h_.OnControl(*cm);
    }
  }
  if (h_.OnClosed) {
    h_.OnClosed(conn->RemoteClose());
  }
  session.Cancel();
  keepAlive.join();
  watcher.join();
  detach(writer);
  writer->Close();
  return result;
}

}  // namespace kavo::agent
