#include "agent/relay_session.h"

#include <thread>

#include "core/log.h"
#include "core/time.h"
#include "protocol/session.h"

namespace kavo::agent {
namespace {

constexpr auto kRelayWriteTimeout = std::chrono::seconds(6);
constexpr std::size_t kRelayReadLimit = 8u << 20;  // a 4 MiB file drop in Base64 fits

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
  while (!ctx.Cancelled()) {
    core::Status st = serve(ctx);
    if (ctx.Cancelled()) {
      break;
    }
    if (!st) {
      core::Logf("[kavo] relay disconnected: {}", st.error());
    }
    if (h_.OnDrop) {
      h_.OnDrop();
    }
    if (timing_.OnBackoff) {
      timing_.OnBackoff(backoff);
    }
    if (ctx.Wait(backoff)) {
      break;
    }
    if (backoff < maxBackoff) {
      backoff *= 2;
    }
  }
}

core::Status RelaySession::serve(const core::Context& root) {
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
  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      result = msg.error();
      break;
    }
    if (!msg->IsText()) {
      h_.OnBinary(msg->data);
      continue;
    }
    if (auto cm = protocol::ParseControlMessage(msg->Text())) {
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
