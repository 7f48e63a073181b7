#include "viewer/session.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "net/url.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "viewer/routes.h"

namespace kavo::viewer {

namespace {

using namespace std::chrono_literals;

constexpr auto kRelayWriteTimeout = 6s;
constexpr auto kEndSessionWriteTimeout = 300ms;
constexpr std::size_t kRelayReadLimit = 64u << 20;

const core::Error& errNotConnected() {
  static const core::Error e("viewer not connected");
  return e;
}

}  // namespace

std::string StateString(State s) {
  switch (s) {
    case State::kConnecting:
      return "Connecting";
    case State::kWaiting:
      return "Waiting";
    case State::kConnected:
      return "Connected";
    case State::kDenied:
      return "Denied";
    case State::kEnded:
      return "Ended";
    case State::kError:
      return "Error";
    default:
      return "Idle";
  }
}

Session::Session(const Config& cfg, const Callbacks& cb)
    : cfg_(cfg), cb_(cb), ctx_(core::Context::WithCancel(core::Context::Background())), routes_(errNotConnected()) {
  stats_.Code = cfg_.Code;
  stats_.FormattedCode = protocol::FormatCode(cfg_.Code);
  stats_.State = State::kIdle;
  stats_.StatusText = "Ready";
  stats_.Preset = cfg_.InitialPreset;
  stats_.Route = std::string(protocol::kRouteRelay);
  stats_.RTTMs = -1;
  winStart_ = core::Clock::now();
}

Session::~Session() { Join(); }

void Session::Start(const core::Context& parent, Handler& h) {
  if (started_) {
    return;
  }
  started_ = true;
  handler_ = &h;
  parent_ = parent;
  core::Context self = ctx_;
  parentHook_ = parent_.OnDone([self] { self.Cancel(); });
  SetState(State::kConnecting, fmt::format("Connecting to Kavo {}...", protocol::FormatCodeSpaced(cfg_.Code)), "");
  sessionThread_ = std::thread([this] { run(); });
}

void Session::Join() {
  End(true);
  if (sessionThread_.joinable()) {
    sessionThread_.join();
  }
  if (parentHook_) {
    parent_.RemoveOnDone(std::exchange(parentHook_, 0));
  }
  joinWorkers();
}

Stats Session::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

core::Result<std::string> Session::DialURL() const {
  auto u = net::ParseUrl(cfg_.RelayWSBase);
  if (!u) {
    return u.error();
  }
  // The endpoint goes on the path, so a query in the base stays intact.
  std::string& path = u->path;
  while (!path.empty() && path.back() == '/') {
    path.pop_back();
  }
  const std::string_view suffix = "/ws/viewer";
  if (!path.ends_with(suffix)) {
    path += suffix;
  }
  net::Query q = net::ParseQuery(u->raw_query);
  q["code"] = cfg_.Code;
  q["viewer"] = cfg_.ViewerName;
  if (!cfg_.Pin.empty()) {
    q["pin"] = cfg_.Pin;
  }
  u->raw_query = net::EncodeQuery(q);
  return u->String();
}

// ---- session thread ----

void Session::run() {
  struct DoneOnExit {
    core::Event& e;
    ~DoneOnExit() { e.Set(); }
  } doneOnExit{done_};

  auto url = DialURL();
  if (!url) {
    SetState(State::kError, "Invalid relay URL", url.error().Message());
    return;
  }

  net::DialOptions opts;
  opts.connect_timeout = 12s;
  opts.handshake_timeout = 12s;
  opts.ws.read_limit = kRelayReadLimit;
  opts.ws.read_buffer = 262144;
  opts.ws.write_buffer = 131072;
  opts.ws.tcp.no_delay = true;
  opts.ws.tcp.send_buffer = 65536;
  opts.ws.tcp.receive_buffer = 262144;
  opts.ws.tcp.keep_alive = 15s;
  auto dialed = net::DialWebSocket(*url, opts, ctx_);
  if (!dialed) {
    if (ctx_.Cancelled()) {
      SetState(State::kEnded, "Disconnected.", "");
    } else {
      SetState(State::kError, "Connection failed", "Could not reach relay: " + dialed.error().Message());
    }
    return;
  }
  net::WsConnPtr conn = *dialed;
  auto relay = std::make_shared<WsRoute>(conn, protocol::RouteKind::kRelay, kRelayWriteTimeout);
  routes_.Set(relay);
  // Disconnect may have run before the connection was stored.
  if (ctx_.Cancelled()) {
    conn->Close();
  }

  // The session's end signal: cancelled at clean-up, and with the session.
  core::Context sess = core::Context::WithCancel(ctx_);
  auto ended = std::make_shared<core::Event>();
  std::thread watcherThread([this, sess, ended, conn] {
    sess.Done().Wait();
    if (!ended->IsSet()) {
      closeRoute(protocol::RouteKind::kLAN);
      conn->Close();
    }
  });

  protocol::ControlMessage hello;
  hello.Type = protocol::msg::kHello;
  hello.Code = cfg_.Code;
  hello.ViewerName = cfg_.ViewerName;
  hello.Preset = cfg_.InitialPreset;
  if (cfg_.CopyTiles) {
    hello.Caps = {std::string(protocol::cap::kCopyTile)};
  }
  (void)SendJSON(hello);

  std::thread inputThread([this, sess] { handler_->RunInput(sess); });
  std::thread telemetryThread([this, sess] { telemetryAndPingLoop(sess); });

  const bool final = readLoop(*conn, false);
  if (!final) {
    bool isFinal = false;
    {
      std::lock_guard lock(mu_);
      isFinal = stats_.State == State::kDenied || stats_.State == State::kEnded || stats_.State == State::kError;
    }
    if (!isFinal) {
      SetState(State::kEnded, ctx_.Cancelled() ? "Disconnected." : "Connection closed.", "");
    }
  }

  // Clean-up.
  ended->Set();
  sess.Cancel();
  closeRTC(true);
  closeRoute(protocol::RouteKind::kLAN);
  routes_.Take(protocol::RouteKind::kRelay, relay);
  conn->Close();
  watcherThread.join();
  inputThread.join();
  telemetryThread.join();
}

bool Session::readLoop(net::WsConn& conn, bool direct) {
  for (;;) {
    auto msg = conn.Read();
    if (!msg) {
      return false;
    }
    if (!msg->IsText()) {
      handler_->OnBinary(msg->data);
      continue;
    }
    auto cm = protocol::ParseControlMessage(msg->Text());
    if (cm && handler_->OnControl(*cm, direct)) {
      return true;
    }
  }
}

void Session::SetState(State s, const std::string& status, const std::string& errText) {
  Stats copy;
  {
    std::lock_guard lock(mu_);
    stats_.State = s;
    stats_.StatusText = status;
    stats_.ErrorText = errText;
    if (s != State::kConnected) {
      stats_.FPS = 0;
      stats_.KBps = 0;
    }
    copy = stats_;
  }
  if (cb_.OnStateChange) {
    cb_.OnStateChange(copy);
  }
}

void Session::Publish() {
  if (!cb_.OnStateChange) {
    return;
  }
  Stats copy = GetStats();
  cb_.OnStateChange(copy);
}

bool Session::CanSendControl() const {
  std::lock_guard lock(mu_);
  return stats_.State == State::kConnected && stats_.Mode == protocol::kModeControl;
}

bool Session::Connected() const {
  std::lock_guard lock(mu_);
  return stats_.State == State::kConnected;
}

void Session::CountFrame(const protocol::FrameHeader& hdr, bool acked, std::size_t bytes, double decodeMs,
                         int copyTiles) {
  std::lock_guard lock(mu_);
  stats_.DecodeMs = decodeMs;
  stats_.FrameSeq = hdr.Seq;
  ++stats_.FramesTotal;
  stats_.CopyTilesTotal += static_cast<std::uint64_t>(copyTiles);
  switch (hdr.Type) {
    case protocol::kFrameKeyframe:
      ++stats_.KeyframesTotal;
      break;
    case protocol::kFrameDelta:
      ++stats_.DeltasTotal;
      break;
    case protocol::kFrameRefinement:
      ++stats_.CrispsTotal;
      break;
    default:
      break;
  }
  if (acked) {
    ++stats_.AcksSent;
  }
  stats_.RemoteWidth = hdr.FullW;
  stats_.RemoteHeight = hdr.FullH;
  ++winFrames_;
  winBytes_ += static_cast<std::int64_t>(bytes);
}

void Session::ResetRates() {
  std::lock_guard lock(mu_);
  winStart_ = core::Clock::now();
  winFrames_ = 0;
  winBytes_ = 0;
}

core::Status Session::SendQuality(const std::string& name) {
  const std::string resolved = protocol::ResolvePreset(name).Name;
  const bool connected = Update([&](Stats& st) {
    st.Preset = resolved;
    return st.State == State::kConnected;
  });
  if (!connected) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kQuality;
  m.Preset = resolved;
  return SendJSON(m);
}

void Session::RequestKeyframe() {
  protocol::ControlMessage m;
  m.Type = protocol::msg::kRequestKeyframe;
  (void)SendJSON(m);
}

// ---- send paths ----

core::Status Session::SendJSON(const protocol::ControlMessage& m) {
  const std::string text = protocol::MarshalControlMessage(m);
  return routes_.Send([&](protocol::Route& r) { return r.SendText(text); });
}

core::Status Session::SendBinary(std::span<const std::uint8_t> data) {
  return routes_.SendBinary(protocol::ShareBytes(data));
}

void Session::SendMouseMove(double x, double y) {
  if (auto rtc = std::static_pointer_cast<RTCPeerRoute>(routes_.Best(protocol::RouteKind::kRTC));
      rtc && rtc->Peer().SendMouseMove(x, y)) {
    return;
  }
  (void)SendBinary(protocol::EncodeBinaryMouseMove(x, y));
}

// ---- ending ----

void Session::closeRoute(protocol::RouteKind kind) {
  protocol::RoutePtr r = routes_.Take(kind);
  if (!r) {
    return;
  }
  r->Close();
}

void Session::End(bool sayGoodbye) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
  }
  closeRTC(true);
  closeRoute(protocol::RouteKind::kLAN);
  auto relay = std::static_pointer_cast<WsRoute>(routes_.Get(protocol::RouteKind::kRelay));
  net::WsConnPtr conn = relay ? relay->Conn() : nullptr;
  if (conn && sayGoodbye) {
    protocol::ControlMessage m;
    m.Type = protocol::msg::kEndSession;
    m.Reason = "Viewer disconnected.";
    (void)conn->WriteText(protocol::MarshalControlMessage(m), core::Clock::now() + kEndSessionWriteTimeout);
  }
  ctx_.Cancel();
  if (conn) {
    conn->Close();
  }
}

// ---- worker threads ----

void Session::spawn(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back(std::move(fn));
}

void Session::joinWorkers() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(threadsMu_);
      batch.swap(threads_);
    }
    if (batch.empty()) {
      return;
    }
    for (auto& t : batch) {
      t.join();
    }
  }
}

void Session::telemetryAndPingLoop(core::Context sess) {
  auto nextTick = core::Clock::now() + 1s;
  int ticks = 0;
  for (;;) {
    if (sess.Wait(nextTick - core::Clock::now())) {
      return;
    }
    nextTick += 1s;
    ++ticks;
    if (ticks % 2 == 0) {
      if (Connected()) {
        protocol::ControlMessage ping;
        ping.Type = protocol::msg::kPing;
        ping.T = core::UnixMillis();
        (void)SendJSON(ping);
      }
    }
    handler_->OnTick();
    Stats copy;
    {
      std::lock_guard lock(mu_);
      if (stats_.State != State::kConnected) {
        continue;
      }
      const auto now = core::Clock::now();
      double secs = std::chrono::duration<double>(now - winStart_).count();
      if (secs <= 0) {
        secs = 1;
      }
      stats_.FPS = static_cast<double>(winFrames_) / secs;
      stats_.KBps = static_cast<double>(winBytes_) / 1024.0 / secs;
      winFrames_ = 0;
      winBytes_ = 0;
      winStart_ = now;
      copy = stats_;
    }
    if (cb_.OnStateChange) {
      cb_.OnStateChange(copy);
    }
  }
}

}  // namespace kavo::viewer
