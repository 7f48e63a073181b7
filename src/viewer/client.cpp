/*
 * Runs one viewer session against a relay, from dialling to clean-up. Start launches the session
 * thread, whose run() connects, sends the hello message and reads until the connection or the
 * session ends; binary messages go to frames_, text messages to the control handler. Beside it one
 * thread sends mouse moves, one sends pings, repeats keyframe requests and computes rates, and one
 * closes the connection on cancellation. Outgoing messages mostly go through routes_, which holds
 * the relay route and any direct ones. The state shown to the user lives in stats_ under mu_, and
 * callbacks get their data after that lock is released.
 */
#include "viewer/client.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "kavo/build_config.h"
#include "net/url.h"
#include "platform/process.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "viewer/routes.h"

namespace kavo::viewer {

namespace {

using namespace std::chrono_literals;

constexpr auto kRelayWriteTimeout = 6s;
// Far shorter than the normal write limit, because Disconnect waits for this write on the caller's
// thread and a stalled link must not hold it up.
constexpr auto kEndSessionWriteTimeout = 300ms;
constexpr std::size_t kRelayReadLimit = 64u << 20;
// A keyframe request after a missed frame is repeated after this long (or
// four round trips, whichever is longer) while the keyframe is still owed:
// the host and the relay space keyframes 250 ms apart per viewer, and a
// request inside that spacing may be dropped on the way.
constexpr auto kRepairRetry = 1s;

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

// The client has a cancellable context of its own, so Disconnect works before Start and without
// touching the caller's context. Start ties the parent to it.
Client::Client(Config cfg, Callbacks cb)
    : cfg_(std::move(cfg)),
      cb_(std::move(cb)),
      ctx_(core::Context::WithCancel(core::Context::Background())),
      routes_(errNotConnected()) {}

// Checks and completes the configuration without touching the network. Only a bad code fails here;
// a malformed relay URL shows up later, in run().
core::Result<std::unique_ptr<Client>> Client::New(Config cfg, Callbacks cb) {
  auto code = protocol::NormalizeCode(cfg.Code);
  if (!code) {
    return code.error();
  }
  cfg.Code = *code;
  std::string base(core::TrimSpace(cfg.RelayWSBase));
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  if (base.empty()) {
    base = std::string("wss://") + build::kDefaultRelayHost;
  }
  cfg.RelayWSBase = base;
  // Trimming serves only the test for blank; a name that was given is kept as written.
  if (core::TrimSpace(cfg.ViewerName).empty()) {
    cfg.ViewerName = platform::HostName();
    if (cfg.ViewerName.empty()) {
      cfg.ViewerName = "Kavo Native";
    }
  }
  cfg.InitialPreset = protocol::ResolvePreset(cfg.InitialPreset).Name;
  if (cfg.MaxPicturePixels == 0) {
    cfg.MaxPicturePixels = kDefaultMaxPicturePixels;
  }

  std::unique_ptr<Client> c(new Client(std::move(cfg), std::move(cb)));
  // Written without the lock, since no other thread knows the object yet.
  Stats& st = c->stats_;
  st.Code = c->cfg_.Code;
  st.FormattedCode = protocol::FormatCode(c->cfg_.Code);
  st.State = State::kIdle;
  st.StatusText = "Ready";
  st.Preset = c->cfg_.InitialPreset;
  st.Route = std::string(protocol::kRouteRelay);
  // Marks the round trip as not measured; repairDue counts it as 0.
  st.RTTMs = -1;
  c->winStart_ = core::Clock::now();
  c->frames_.SetMaxPixels(c->cfg_.MaxPicturePixels);
  return c;
}

// The order matters: Disconnect makes the session thread finish, and once that is joined it can
// start no more workers, so joinAll comes last. The session thread runs callbacks, so a callback
// must not destroy the client: the thread would have to join itself.
Client::~Client() {
  Disconnect();
  if (sessionThread_.joinable()) {
    sessionThread_.join();
  }
  if (parentHook_) {
    parent_.RemoveOnDone(parentHook_);
  }
  joinAll();
}

// A second call does nothing, so each client serves one session. The parent's hook captures a copy
// of the context and not the client, and so does not depend on the client's lifetime.
void Client::Start(const core::Context& parent) {
  if (started_) {
    return;
  }
  started_ = true;
  parent_ = parent;
  core::Context self = ctx_;
  parentHook_ = parent_.OnDone([self] { self.Cancel(); });
  // Reported before the thread exists, so it cannot overwrite a later state set by run().
  setState(State::kConnecting, fmt::format("Connecting to Kavo {}...", protocol::FormatCodeSpaced(cfg_.Code)), "");
  sessionThread_ = std::thread([this] { run(); });
}

Stats Client::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool Client::WithFramebufferUpdate(const FramebufferFn& fn) { return frames_.WithUpdate(fn); }

// A base path "/kavo/" becomes "/kavo/ws/viewer", and one that already ends in "/ws/viewer" is not
// extended again. Other query keys of the base are kept, while code and viewer replace keys of the
// same name.
core::Result<std::string> Client::BuildDialURL() const {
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

void Client::run() {
  // Sets done_ on every way out of run(), early returns included. Being declared first, it is
  // destroyed last, after the other locals.
  struct DoneOnExit {
    core::Event& e;
    ~DoneOnExit() { e.Set(); }
  } doneOnExit{done_};

  auto url = BuildDialURL();
  if (!url) {
    setState(State::kError, "Invalid relay URL", url.error().Message());
    return;
  }

  net::DialOptions opts;
  opts.connect_timeout = 12s;
  opts.handshake_timeout = 12s;
  opts.ws.read_limit = kRelayReadLimit;
  opts.ws.read_buffer = 262144;
  opts.ws.write_buffer = 131072;
  // Input messages are small, and Nagle's algorithm could hold them back to merge them.
  opts.ws.tcp.no_delay = true;
  opts.ws.tcp.send_buffer = 65536;
  opts.ws.tcp.receive_buffer = 262144;
  opts.ws.tcp.keep_alive = 15s;
  auto dialed = net::DialWebSocket(*url, opts, ctx_);
  if (!dialed) {
    // Cancelling ctx_ also breaks off the dial, so a failure after that is the user's own
    // disconnect and not an error.
    if (ctx_.Cancelled()) {
      setState(State::kEnded, "Disconnected.", "");
    } else {
      setState(State::kError, "Connection failed", "Could not reach relay: " + dialed.error().Message());
    }
    return;
  }
  net::WsConnPtr conn = *dialed;
  auto relay = std::make_shared<WsRoute>(conn, protocol::RouteKind::kRelay, kRelayWriteTimeout);
  // From here endSession can find the connection and close it. If it ran earlier it found none and
  // only cancelled ctx_, which the check below catches.
  routes_.Set(relay);
  // Disconnect may have run before the connection was stored.
  if (ctx_.Cancelled()) {
    conn->Close();
  }

  // The session's end signal: cancelled at clean-up, and with the session.
  core::Context sess = core::Context::WithCancel(ctx_);
  auto ended = std::make_shared<core::Event>();
  // Read blocks and does not look at the context, so cancellation reaches it by closing the
  // connection. The ended flag tells this thread that clean-up is already under way and will do
  // the closing.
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
  // Announced only when configured, so the host learns from the hello whether this viewer takes
  // copy tiles.
  if (cfg_.CopyTiles) {
    hello.Caps = {std::string(protocol::cap::kCopyTile)};
  }
  (void)sendJSON(hello);

  std::thread mouseThread([this, sess] {
    // The three functions tell the coalescer whether sending is allowed, which route is in use and
    // how to send a position. They run on this thread, so the route is read under the lock.
    mouse_.Run(sess, MouseCoalescer::Sink{[this] { return canSendControl(); },
                                          [this] {
                                            std::lock_guard lock(mu_);
                                            return stats_.Route;
                                          },
                                          [this](double x, double y) { sendMouseMove(x, y); }});
  });
  std::thread telemetryThread([this, sess] { telemetryAndPingLoop(sess); });

  // The session thread itself does the reading. False means the connection ended, which needs a
  // closing state unless one is already set: a refused picture, for example, sets kError and then
  // closes the connection, and that error must stay visible.
  const bool final = readLoop(*conn, false);
  if (!final) {
    bool isFinal = false;
    {
      std::lock_guard lock(mu_);
      isFinal = stats_.State == State::kDenied || stats_.State == State::kEnded || stats_.State == State::kError;
    }
    if (!isFinal) {
      setState(State::kEnded, ctx_.Cancelled() ? "Disconnected." : "Connection closed.", "");
    }
  }

  // Clean-up.
  ended->Set();
  // Comes after the ended flag, so the watcher wakes up and leaves without closing anything. The
  // same cancellation ends the mouse and telemetry loops, which the joins below wait for.
  sess.Cancel();
  closeRTC(true);
  closeRoute(protocol::RouteKind::kLAN);
  routes_.Take(protocol::RouteKind::kRelay, relay);
  conn->Close();
  watcherThread.join();
  mouseThread.join();
  telemetryThread.join();
}

// Returns true when the control handler reports the end of the session and false when reading
// fails. A text message that cannot be parsed is skipped and does not end the session.
bool Client::readLoop(net::WsConn& conn, bool direct) {
  for (;;) {
    auto msg = conn.Read();
    if (!msg) {
      return false;
    }
    if (!msg->IsText()) {
      handleBinaryFrame(msg->data);
      continue;
    }
    auto cm = protocol::ParseControlMessage(msg->Text());
    if (cm && handleControlMessage(*cm, direct)) {
      return true;
    }
  }
}

// The callback gets a copy and runs without the lock, so it may call GetStats. It runs on
// whichever thread changed the state.
void Client::setState(State s, const std::string& status, const std::string& errText) {
  Stats copy;
  {
    std::lock_guard lock(mu_);
    stats_.State = s;
    stats_.StatusText = status;
    stats_.ErrorText = errText;
    // The rates describe a live picture, and the telemetry loop stops updating them outside
    // kConnected, so old values would stay on display.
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

void Client::publish() {
  if (!cb_.OnStateChange) {
    return;
  }
  Stats copy = GetStats();
  cb_.OnStateChange(copy);
}

// The answer is a snapshot: the mode may change before the message that follows is sent.
bool Client::canSendControl() const {
  std::lock_guard lock(mu_);
  return stats_.State == State::kConnected && stats_.Mode == protocol::kModeControl;
}

// ---- frames ----

void Client::handleBinaryFrame(std::span<const std::uint8_t> msg) {
  // Taken before decoding, as the starting point of the time that countFrame reports.
  const core::Clock::time_point received = core::Clock::now();
  auto out = frames_.Apply(msg);
  if (!out) {
    return;
  }
  // The error state is set before the session ends, because run() keeps a final state it finds and
  // would otherwise report a plain closed connection.
  if (out->Fatal) {
    core::Logf("[viewer] frame refused: {}", *out->Fatal);
    setState(State::kError, "Remote picture cannot be shown", out->Fatal->Message());
    endSession(true);
    return;
  }
  bool acked = false;
  // A failed send does not stop the handling; the frame is then counted without an
  // acknowledgement.
  if (out->Ack) {
    acked = sendBinary(protocol::EncodeFrameAck(out->Seq)).ok();
  }
  if (out->RequestKeyframe) {
    requestKeyframe();
  }
  if (out->Count) {
    countFrame(out->Header, acked, msg.size(), received, out->CopyTiles);
  }
}

// Updates the running totals and the window that telemetryAndPingLoop turns into rates.
// Acknowledgement and keyframe request have been sent by now, so the measured time includes them.
void Client::countFrame(const protocol::FrameHeader& hdr, bool acked, std::size_t msgLen,
                        core::Clock::time_point received, int copyTiles) {
  const double decodeMs = std::chrono::duration<double, std::milli>(core::Clock::now() - received).count();
  {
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
    winBytes_ += static_cast<std::int64_t>(msgLen);
  }
  if (cb_.OnFrame) {
    cb_.OnFrame(hdr);
  }
}

// The wait is the longer of 1 s and four round trips: 400 ms gives 1.6 s, while 100 ms or an
// unmeasured -1 gives 1 s. Outside kConnected nothing is due.
bool Client::repairDue() {
  std::int64_t rtt = -1;
  {
    std::lock_guard lock(mu_);
    if (stats_.State != State::kConnected) {
      return false;
    }
    rtt = stats_.RTTMs;
  }
  // A lost request is repeated; on a slow link the keyframe may still be on
  // its way, and the round trip (measured through the same queues) says how
  // long that can take.
  const core::Duration retry =
      std::max<core::Duration>(kRepairRetry, std::chrono::milliseconds(4 * std::max<std::int64_t>(rtt, 0)));
  return frames_.RepairDue(core::Clock::now(), retry);
}

// A failed send needs no handling here, since the telemetry loop asks again while the keyframe is
// owed.
void Client::requestKeyframe() {
  protocol::ControlMessage m;
  m.Type = protocol::msg::kRequestKeyframe;
  (void)sendJSON(m);
}

// ---- send paths ----

core::Status Client::sendJSON(const protocol::ControlMessage& m) {
  const std::string text = protocol::MarshalControlMessage(m);
  return routes_.Send([&](protocol::Route& r) { return r.SendText(text); });
}

core::Status Client::sendBinary(std::span<const std::uint8_t> data) {
  return routes_.SendBinary(protocol::ShareBytes(data));
}

// This is the sending end of the coalescer; the public SendMouseMove only offers positions to it.
// Without an RTC route, or when its peer does not take the move, the position goes out as a binary
// message through routes_. The cast relies on routes of this kind being RTCPeerRoute objects.
void Client::sendMouseMove(double x, double y) {
  if (auto rtc = std::static_pointer_cast<RTCPeerRoute>(routes_.Best(protocol::RouteKind::kRTC));
      rtc && rtc->Peer().SendMouseMove(x, y)) {
    return;
  }
  (void)sendBinary(protocol::EncodeBinaryMouseMove(x, y));
}

// ---- ending ----

void Client::closeRoute(protocol::RouteKind kind) {
  // The route leaves the table before it is closed, so new sends no longer pick it. A missing
  // route is fine, which lets the watcher, clean-up and endSession all call this.
  protocol::RoutePtr r = routes_.Take(kind);
  if (!r) {
    return;
  }
  r->Close();
}

void Client::Disconnect() { endSession(true); }

// Runs once, whoever calls first: the user, the destructor or a refused frame. The goodbye must be
// written before ctx_ is cancelled, because cancellation makes the watcher close the connection.
// It goes straight to the connection, so that the short time limit applies to it.
void Client::endSession(bool sayGoodbye) {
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
  // Null while the dial is still running or after clean-up; then cancelling ctx_ is all that is
  // needed.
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

void Client::spawn(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back(std::move(fn));
}

// The threads are moved out under the lock and joined without it, so a worker can still call spawn
// while it is being waited for. The loop repeats until no new ones have appeared.
void Client::joinAll() {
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

// Ticks once a second until the session is cancelled. A ping goes out on every second tick, so
// every 2 s, and only while connected.
void Client::telemetryAndPingLoop(core::Context sess) {
  auto nextTick = core::Clock::now() + 1s;
  int ticks = 0;
  for (;;) {
    if (sess.Wait(nextTick - core::Clock::now())) {
      return;
    }
    // Advances from the planned time and not from now, so the time spent in a pass does not add up
    // to drift.
    nextTick += 1s;
    ++ticks;
    if (ticks % 2 == 0) {
      bool connected;
      {
        std::lock_guard lock(mu_);
        connected = stats_.State == State::kConnected;
      }
      if (connected) {
        protocol::ControlMessage ping;
        ping.Type = protocol::msg::kPing;
        ping.T = core::UnixMillis();
        (void)sendJSON(ping);
      }
    }
    // Looked at once per tick, so a repeat due after 1.6 s may go out up to a second later.
    if (repairDue()) {
      requestKeyframe();
    }
    Stats copy;
    {
      std::lock_guard lock(mu_);
      if (stats_.State != State::kConnected) {
        continue;
      }
      const auto now = core::Clock::now();
      double secs = std::chrono::duration<double>(now - winStart_).count();
      // Guards the divisions below against an empty or negative span.
      if (secs <= 0) {
        secs = 1;
      }
      // For 30 frames and 512000 bytes in 2 s this gives 15 FPS and 250 KBps. The counters are
      // reset under the same lock that countFrame takes, so no frame is lost between two windows.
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

// ---- input and transfers ----

void Client::SendMouseMove(double x, double y) {
  // Only hands the position over; the mouse thread does the sending. The right to control is
  // tested again there, as it may be gone by then.
  if (canSendControl()) {
    mouse_.Offer(x, y);
  }
}

// Without control the input is dropped and Ok returned, as with the wheel and the keys. A click in
// a view-only session is not an error.
core::Status Client::SendMouseButton(const std::string& button, bool down, double x, double y) {
  if (!canSendControl()) {
    return core::Ok();
  }
  // A waiting move is older than this click and would pull the pointer back if sent after it. The
  // message carries its own position, so nothing is lost.
  mouse_.Forget();
  protocol::ControlMessage m;
  m.Type = down ? protocol::msg::kMouseDown : protocol::msg::kMouseUp;
  m.Button = button;
  m.X = ClampUnit(x);
  m.Y = ClampUnit(y);
  return sendJSON(m);
}

core::Status Client::SendMouseWheel(int amount) {
  if (!canSendControl() || amount == 0) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kMouseWheel;
  m.DeltaY = static_cast<double>(amount);
  return sendJSON(m);
}

// A virtual key of 0 names no key and is not sent.
core::Status Client::SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext) {
  if (!canSendControl() || vk == 0) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kKeyEvent;
  m.Action = down ? "down" : "up";
  m.VK = vk;
  m.Scan = scan;
  m.Ext = ext;
  return sendJSON(m);
}

core::Status Client::SendCombo(const std::vector<std::string>& keys) {
  if (!canSendControl() || keys.empty()) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kCombo;
  m.Keys = keys;
  return sendJSON(m);
}

// The resolved name is stored even when not connected, so the choice shows in the stats; the host
// is told only during a connection.
core::Status Client::SendQuality(const std::string& name) {
  const std::string resolved = protocol::ResolvePreset(name).Name;
  bool connected;
  {
    std::lock_guard lock(mu_);
    stats_.Preset = resolved;
    connected = stats_.State == State::kConnected;
  }
  if (!connected) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kQuality;
  m.Preset = resolved;
  return sendJSON(m);
}

// Needs a connection but not control mode, since asking for control is useful exactly when it is
// lacking.
core::Status Client::SendRequestControl() {
  {
    std::lock_guard lock(mu_);
    if (stats_.State != State::kConnected) {
      return core::Ok();
    }
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kRequestControl;
  return sendJSON(m);
}

// Unlike mouse and key input, this returns an error without control, so the caller can tell the
// user why nothing happened. The clipboard and file calls do the same.
core::Status Client::SelectMonitor(int index) {
  if (!canSendControl()) {
    return core::Error("view-only session: monitor switch disabled");
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kSelectMonitor;
  m.Monitor = index;
  return sendJSON(m);
}

core::Status Client::SendClipboard(const std::string& text) {
  if (!canSendControl()) {
    return core::Error("view-only session: clipboard push disabled");
  }
  auto m = ClipboardMessage(text);
  // If the text cannot be made into a message, that error is returned and nothing is sent.
  return m ? sendJSON(*m) : core::Status(m.error());
}

core::Status Client::SendFile(const std::string& path) {
  if (!canSendControl()) {
    return core::Error("view-only session: file transfer disabled");
  }
  // The message is built on the calling thread, and an error in building it goes back to the
  // caller before anything is sent.
  auto m = FileDropMessage(path);
  return m ? sendJSON(*m) : core::Status(m.error());
}

}  // namespace kavo::viewer
