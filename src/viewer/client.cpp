#include "viewer/client.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/crypto.h"
#include "core/log.h"
#include "core/time.h"
#include "net/url.h"
#include "protocol/packets.h"
#include "protocol/session.h"

#ifndef KAVO_DEFAULT_RELAY_HOST
#define KAVO_DEFAULT_RELAY_HOST ""
#endif

namespace kavo::viewer {

namespace {

using namespace std::chrono_literals;

constexpr auto kRelayWriteTimeout = 6s;
constexpr auto kLANWriteTimeout = 2s;
constexpr auto kEndSessionWriteTimeout = 300ms;
constexpr std::size_t kRelayReadLimit = 64u << 20;

std::string trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t b = 0, e = s.size();
  while (b < e && isSpace(s[b])) {
    ++b;
  }
  while (e > b && isSpace(s[e - 1])) {
    --e;
  }
  return std::string(s.substr(b, e - b));
}

double clampUnit(double v) {
  if (!std::isfinite(v)) {
    return 0;
  }
  return std::clamp(v, 0.0, 1.0);
}

std::string resolvedMode(const std::string& m) { return std::string(protocol::NormalizeMode(m)); }

std::span<const std::uint8_t> textBytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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

Client::Client(Config cfg, Callbacks cb)
    : cfg_(std::move(cfg)), cb_(std::move(cb)), ctx_(core::Context::WithCancel(core::Context::Background())) {}

core::Result<std::unique_ptr<Client>> Client::New(Config cfg, Callbacks cb) {
  auto code = protocol::NormalizeCode(cfg.Code);
  if (!code) {
    return code.error();
  }
  cfg.Code = *code;
  std::string base = trimSpace(cfg.RelayWSBase);
  while (!base.empty() && base.back() == '/') {
    base.pop_back();
  }
  if (base.empty()) {
    base = std::string("wss://") + KAVO_DEFAULT_RELAY_HOST;
  }
  cfg.RelayWSBase = base;
  if (trimSpace(cfg.ViewerName).empty()) {
    cfg.ViewerName = "Kavo Native";
  }
  cfg.InitialPreset = protocol::ResolvePreset(cfg.InitialPreset).Name;

  std::unique_ptr<Client> c(new Client(std::move(cfg), std::move(cb)));
  Stats& st = c->stats_;
  st.Code = c->cfg_.Code;
  st.FormattedCode = protocol::FormatCode(c->cfg_.Code);
  st.State = State::kIdle;
  st.StatusText = "Ready";
  st.Preset = c->cfg_.InitialPreset;
  st.Route = "RELAY";
  st.RTTMs = -1;
  c->winStart_ = core::Clock::now();
  return c;
}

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

void Client::Start(const core::Context& parent) {
  if (started_) {
    return;
  }
  started_ = true;
  parent_ = parent;
  core::Context self = ctx_;
  parentHook_ = parent_.OnDone([self] { self.Cancel(); });
  setState(State::kConnecting, fmt::format("Connecting to Kavo {}...", protocol::FormatCodeSpaced(cfg_.Code)), "");
  sessionThread_ = std::thread([this] { run(); });
}

Stats Client::GetStats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

bool Client::WithFramebufferUpdate(const FramebufferFn& fn) {
  std::unique_lock lock(fbMu_);
  const std::size_t need = static_cast<std::size_t>(std::max(fb_.Width, 0)) * std::max(fb_.Height, 0) * 4;
  if (fb_.Width <= 0 || fb_.Height <= 0 || fb_.BGRA.size() < need) {
    return false;
  }
  const bool full = fb_.DirtyFull;
  int first = 0, rows = 0;
  if (fb_.DirtyMinY < fb_.DirtyMaxY) {
    first = fb_.DirtyMinY;
    rows = fb_.DirtyMaxY - fb_.DirtyMinY;
  }
  fb_.DirtyFull = false;
  fb_.DirtyMinY = 0;
  fb_.DirtyMaxY = 0;
  fn(fb_.Width, fb_.Height, full, first, rows, fb_.LastType == 3, std::span<const std::uint8_t>(fb_.BGRA));
  return true;
}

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
  opts.ws.tcp.no_delay = true;
  opts.ws.tcp.send_buffer = 65536;
  opts.ws.tcp.receive_buffer = 262144;
  opts.ws.tcp.keep_alive = 15s;
  auto dialed = net::DialWebSocket(*url, opts, ctx_);
  if (!dialed) {
    if (ctx_.Cancelled()) {
      setState(State::kEnded, "Disconnected.", "");
    } else {
      setState(State::kError, "Connection failed", "Could not reach relay: " + dialed.error().Message());
    }
    return;
  }
  net::WsConnPtr conn = *dialed;
  {
    std::lock_guard lock(connMu_);
    conn_ = conn;
  }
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
      closeLANConn();
      conn->Close();
    }
  });

  protocol::ControlMessage hello;
  hello.Type = "hello";
  hello.Code = cfg_.Code;
  hello.ViewerName = cfg_.ViewerName;
  hello.Preset = cfg_.InitialPreset;
  (void)sendJSON(hello);

  std::thread mouseThread([this, sess] { mouseMoveLoop(sess); });
  std::thread telemetryThread([this, sess] { telemetryAndPingLoop(sess); });

  bool final = false;
  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      break;
    }
    if (!msg->IsText()) {
      handleBinaryFrame(msg->data);
      continue;
    }
    auto cm = protocol::ParseControlMessage(msg->Text());
    if (!cm) {
      continue;
    }
    if (handleControlMessage(*cm, false)) {
      final = true;
      break;
    }
  }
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
  sess.Cancel();
  closeLANConn();
  {
    std::lock_guard lock(connMu_);
    if (conn_ == conn) {
      conn_.reset();
    }
  }
  conn->Close();
  watcherThread.join();
  mouseThread.join();
  telemetryThread.join();
}

// ---- control messages ----

bool Client::handleControlMessage(const protocol::ControlMessage& m, bool direct) {
  const std::string& t = m.Type;
  if (t == "pong") {
    if (m.T > 0) {
      {
        std::lock_guard lock(mu_);
        if (direct || stats_.Route == "RELAY" || stats_.Route.empty()) {
          stats_.RTTMs = std::max<std::int64_t>(0, core::UnixMillis() - m.T);
        }
      }
      publish();
    }
    return false;
  }
  if (t == "error") {
    std::string text = trimSpace(m.Message);
    if (m.Code == "host_offline") {
      text = "Kavo ID offline";
    } else if (m.Code == "session_full") {
      text = "Kavo already has maximum viewers connected";
    }
    if (text.empty()) {
      text = "Connection error";
    }
    setState(State::kError, text, text);
    return true;
  }
  if (t == "notice") {
    if (!m.Message.empty() && cb_.OnNotice) {
      cb_.OnNotice(m.Message);
    }
    return false;
  }
  if (t == "rtc_offer") {
    if (!m.SDP.empty()) {
      std::string sdp = m.SDP;
      spawn([this, sdp] { startRTC(sdp); });
    }
    return false;
  }
  if (t == "quality_ack") {
    if (!m.Preset.empty()) {
      {
        std::lock_guard lock(mu_);
        stats_.Preset = protocol::ResolvePreset(m.Preset).Name;
      }
      publish();
    }
    return false;
  }
  if (t == "join_pending" || t == "waiting_approval") {
    setState(State::kWaiting, "Waiting for remote PC to accept...", "");
    return false;
  }
  if (t == "mode_changed") {
    const std::string mode = resolvedMode(m.Mode);
    std::string prev;
    {
      std::lock_guard lock(mu_);
      prev = stats_.Mode;
      stats_.Mode = mode;
    }
    publish();
    if (mode != prev && cb_.OnNotice) {
      cb_.OnNotice(mode == "control" ? "Host granted you Full Control" : "Host switched you to View Only");
    }
    return false;
  }
  if (t == "session_ended") {
    std::string reason = trimSpace(m.Reason);
    setState(State::kEnded, reason.empty() ? "Remote session ended." : reason, "");
    return true;
  }
  if (t == "viewer_roster") {
    {
      std::lock_guard lock(mu_);
      stats_.RoomViewers = m.Viewers;
      stats_.RoomCount = static_cast<int>(m.Viewers.size());
    }
    publish();
    return false;
  }
  if (t == "file_drop_ack") {
    if (cb_.OnFileDropAck) {
      cb_.OnFileDropAck(m.OK, m.Name, m.Path, m.Error);
    }
    return false;
  }
  if (t == "rtc_candidate") {
    std::shared_ptr<RTCPeer> peer;
    {
      std::lock_guard lock(rtcMu_);
      peer = rtcPeer_;
    }
    if (peer) {
      peer->AddICECandidate(m.Candidate);
    }
    return false;
  }
  if (t == "clipboard_sync") {
    {
      std::lock_guard lock(mu_);
      stats_.LastClipboard = m.Text;
    }
    if (cb_.OnClipboard) {
      cb_.OnClipboard(m.Text);
    }
    return false;
  }
  if (t == "session_denied") {
    std::string reason = trimSpace(m.Reason);
    if (reason.empty()) {
      reason = "Connection declined by host.";
    }
    setState(State::kDenied, reason, reason);
    return true;
  }
  if (t == "monitors_update") {
    handleMonitorsUpdate(m);
    return false;
  }
  if (t == "session_accepted") {
    handleSessionAccepted(m);
    return false;
  }
  return false;
}

void Client::handleMonitorsUpdate(const protocol::ControlMessage& m) {
  {
    std::unique_lock lock(fbMu_);
    lastAppliedSeq_ = 0;
  }
  std::string label;
  {
    std::lock_guard lock(mu_);
    if (!m.Monitors.empty()) {
      stats_.Monitors = m.Monitors;
    }
    stats_.ActiveMonitor = m.Monitor;
    if (m.Width > 0 && m.Height > 0) {
      stats_.RemoteWidth = m.Width;
      stats_.RemoteHeight = m.Height;
    }
    label = fmt::format("Display {}", stats_.ActiveMonitor + 1);
    if (stats_.ActiveMonitor >= 0 && stats_.ActiveMonitor < static_cast<int>(stats_.Monitors.size()) &&
        !stats_.Monitors[static_cast<std::size_t>(stats_.ActiveMonitor)].Name.empty()) {
      label = stats_.Monitors[static_cast<std::size_t>(stats_.ActiveMonitor)].Name;
    }
  }
  publish();
  if (cb_.OnNotice) {
    cb_.OnNotice("Viewing " + label);
  }
}

void Client::handleSessionAccepted(const protocol::ControlMessage& m) {
  const std::string mode = resolvedMode(m.Mode);
  const std::string preset = m.Preset.empty() ? cfg_.InitialPreset : m.Preset;
  Stats copy;
  {
    std::lock_guard lock(mu_);
    const std::string host = m.Hostname.empty() ? "Remote PC" : m.Hostname;
    stats_.State = State::kConnected;
    stats_.StatusText = "Connected to " + host;
    stats_.ErrorText.clear();
    stats_.Mode = mode;
    stats_.Route = "RELAY";
    stats_.RemoteWidth = m.Width;
    stats_.RemoteHeight = m.Height;
    stats_.RemoteHostname = host;
    stats_.RemoteOS = m.OS;
    stats_.Preset = preset;
    if (!m.Monitors.empty()) {
      stats_.Monitors = m.Monitors;
      stats_.ActiveMonitor = m.Monitor;
    } else {
      protocol::MonitorInfo one;
      one.Index = 0;
      one.Name = "Display 1";
      one.Width = m.Width;
      one.Height = m.Height;
      one.Primary = true;
      stats_.Monitors = {one};
      stats_.ActiveMonitor = 0;
    }
    winStart_ = core::Clock::now();
    winFrames_ = 0;
    winBytes_ = 0;
    copy = stats_;
  }
  if (cfg_.InitialPreset != preset) {
    (void)SendQuality(cfg_.InitialPreset);
  }
  protocol::ControlMessage ping;
  ping.Type = "ping";
  ping.T = core::UnixMillis();
  (void)sendJSON(ping);
  if (cb_.OnStateChange) {
    cb_.OnStateChange(copy);
  }
  if (!cfg_.DisableLAN && !m.LanAddrs.empty() && !m.LanToken.empty() && !m.ViewerID.empty()) {
    auto addrs = m.LanAddrs;
    auto token = m.LanToken;
    auto id = m.ViewerID;
    spawn([this, addrs, token, id, mode] { raceDirectLANUpgrade(addrs, token, id, mode); });
  }
}

void Client::setState(State s, const std::string& status, const std::string& errText) {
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

void Client::publish() {
  if (!cb_.OnStateChange) {
    return;
  }
  Stats copy = GetStats();
  cb_.OnStateChange(copy);
}

bool Client::canSendControl() const {
  std::lock_guard lock(mu_);
  return stats_.State == State::kConnected && stats_.Mode == "control";
}

// ---- frames ----

void Client::handleBinaryFrame(std::span<const std::uint8_t> msg) {
  const core::Clock::time_point received = core::Clock::now();
  if (!msg.empty() && msg[0] == 3) {
    handleBinaryFrameV3(msg, received);
    return;
  }
  auto v2 = protocol::DecodeFrame(msg);
  if (!v2) {
    return;
  }
  const protocol::FrameHeader& hdr = v2->Header;
  auto img = DecodeJPEG(v2->Payload);
  if (!img) {
    (void)sendAck(hdr.Seq);
    return;
  }
  core::Status st;
  {
    std::unique_lock lock(fbMu_);
    const std::uint32_t s = hdr.Seq, last = lastAppliedSeq_;
    if (s != 0 && last != 0 && s < last && last - s < 10000) {
      return;
    }
    st = fb_.CompositeDecoded(&*img, hdr);
    if (st && s != 0) {
      lastAppliedSeq_ = s;
    }
  }
  const bool acked = sendAck(hdr.Seq).ok();
  if (!st) {
    return;
  }
  countFrame(hdr, acked, msg.size(), received);
}

void Client::handleBinaryFrameV3(std::span<const std::uint8_t> msg, core::Clock::time_point received) {
  auto f = protocol::DecodeFrameV3(msg);
  if (!f) {
    return;
  }
  const protocol::FrameV3Header& h = f->Header;
  const std::uint32_t s = h.Seq;
  auto tiles = DecodeV3Tiles(f->Tiles, decodeOpts_);
  if (!tiles) {
    (void)sendAck(s);
    requestKeyframe();
    return;
  }
  core::Status st;
  {
    std::unique_lock lock(fbMu_);
    const std::uint32_t last = lastAppliedSeq_;
    if (s != 0 && last != 0 && s < last && last - s < 10000) {
      return;
    }
    st = fb_.CompositeV3(h.Version, h.Flags, s, h.FullW, h.FullH, h.TileCount, *tiles);
    if (s != 0) {
      lastAppliedSeq_ = s;
    }
  }
  const bool acked = sendAck(s).ok();
  if (!st) {
    requestKeyframe();
  }
  const protocol::FrameHeader hdr = protocol::SummarizeV3Header(h, std::span<const protocol::TileRectView>(f->Tiles));
  countFrame(hdr, acked, msg.size(), received);
}

void Client::countFrame(const protocol::FrameHeader& hdr, bool acked, std::size_t msgLen,
                        core::Clock::time_point received) {
  const double decodeMs = std::chrono::duration<double, std::milli>(core::Clock::now() - received).count();
  {
    std::lock_guard lock(mu_);
    stats_.DecodeMs = decodeMs;
    stats_.FrameSeq = hdr.Seq;
    ++stats_.FramesTotal;
    switch (hdr.Type) {
      case 1:
        ++stats_.KeyframesTotal;
        break;
      case 2:
        ++stats_.DeltasTotal;
        break;
      case 3:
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

core::Status Client::sendAck(std::uint32_t seq) {
  const auto ack = protocol::EncodeFrameAck(seq);
  return sendBinary(ack);
}

void Client::requestKeyframe() {
  protocol::ControlMessage m;
  m.Type = "request_keyframe";
  (void)sendJSON(m);
}

// ---- send paths ----

std::shared_ptr<RTCPeer> Client::readyRTC() const {
  std::lock_guard lock(rtcMu_);
  if (rtcPeer_ && rtcPeer_->Ready() && !rtcPeer_->Closed()) {
    return rtcPeer_;
  }
  return nullptr;
}

core::Status Client::writeLAN(bool binary, std::span<const std::uint8_t> data) {
  net::WsConnPtr lan;
  {
    std::lock_guard lock(lanMu_);
    lan = lanConn_;
  }
  if (!lan) {
    return errNotConnected();
  }
  core::Status st;
  {
    std::lock_guard lock(lanWriteMu_);
    const auto deadline = core::Clock::now() + kLANWriteTimeout;
    if (binary) {
      st = lan->WriteBinary(data, deadline);
    } else {
      st = lan->WriteText(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), deadline);
    }
  }
  if (!st) {
    closeLANConn();
  }
  return st;
}

core::Status Client::sendJSON(const protocol::ControlMessage& m) {
  const std::string text = protocol::MarshalControlMessage(m);
  if (auto peer = readyRTC(); peer && peer->SendControl(text)) {
    return core::Ok();
  }
  if (writeLAN(false, textBytes(text))) {
    return core::Ok();
  }
  return sendRelayText(text);
}

core::Status Client::sendRelayJSON(const protocol::ControlMessage& m) {
  {
    std::lock_guard lock(connMu_);
    if (!conn_) {
      return errNotConnected();
    }
  }
  return sendRelayText(protocol::MarshalControlMessage(m));
}

core::Status Client::sendRelayText(const std::string& text) {
  net::WsConnPtr conn;
  {
    std::lock_guard lock(connMu_);
    conn = conn_;
  }
  if (!conn) {
    return errNotConnected();
  }
  std::lock_guard lock(writeMu_);
  return conn->WriteText(text, core::Clock::now() + kRelayWriteTimeout);
}

core::Status Client::sendBinary(std::span<const std::uint8_t> data) {
  if (auto peer = readyRTC(); peer && peer->SendControlBinary(data)) {
    return core::Ok();
  }
  if (writeLAN(true, data)) {
    return core::Ok();
  }
  net::WsConnPtr conn;
  {
    std::lock_guard lock(connMu_);
    conn = conn_;
  }
  if (!conn) {
    return errNotConnected();
  }
  std::lock_guard lock(writeMu_);
  return conn->WriteBinary(data, core::Clock::now() + kRelayWriteTimeout);
}

// ---- ending ----

void Client::closeLANConn() {
  net::WsConnPtr lan;
  {
    std::lock_guard lock(lanMu_);
    lan.swap(lanConn_);
  }
  if (lan) {
    lan->Close();
  }
}

void Client::closeRTC() {
  std::shared_ptr<RTCPeer> peer;
  {
    std::lock_guard lock(rtcMu_);
    peer.swap(rtcPeer_);
  }
  if (peer) {
    spawn([peer] { peer->Close(); });
  }
}

void Client::Disconnect() { endSession(true); }

void Client::stopFromRemote() { endSession(false); }

void Client::endSession(bool sayGoodbye) {
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      return;
    }
    closed_ = true;
  }
  closeRTC();
  closeLANConn();
  net::WsConnPtr conn;
  {
    std::lock_guard lock(connMu_);
    conn = conn_;
  }
  if (conn && sayGoodbye) {
    protocol::ControlMessage m;
    m.Type = "end_session";
    m.Reason = "Viewer disconnected.";
    const std::string text = protocol::MarshalControlMessage(m);
    std::lock_guard lock(writeMu_);
    (void)conn->WriteText(text, core::Clock::now() + kEndSessionWriteTimeout);
  }
  ctx_.Cancel();
  if (conn) {
    conn->Close();
  }
}

// ---- routes not built in yet ----

void Client::startRTC(const std::string& sdp) {
  (void)sdp;
  if (cfg_.DisableRTC) {
    return;
  }
  core::Logf("[viewer] webrtc answer failed: {} (staying on relay/LAN)", "webrtc not available");
}

void Client::raceDirectLANUpgrade(std::vector<std::string> addrs, std::string token, std::string viewerID,
                                  std::string mode) {
  (void)addrs;
  (void)token;
  (void)viewerID;
  (void)mode;
}

// ---- worker threads ----

void Client::spawn(std::function<void()> fn) {
  std::lock_guard lock(threadsMu_);
  threads_.emplace_back(std::move(fn));
}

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

void Client::telemetryAndPingLoop(core::Context sess) {
  auto nextTick = core::Clock::now() + 1s;
  int ticks = 0;
  for (;;) {
    if (sess.Wait(nextTick - core::Clock::now())) {
      return;
    }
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
        ping.Type = "ping";
        ping.T = core::UnixMillis();
        (void)sendJSON(ping);
      }
    }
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

// ---- input and transfers ----

void Client::SendMouseMove(double x, double y) {
  if (!canSendControl()) {
    return;
  }
  {
    std::lock_guard lock(moveMu_);
    moveX_ = clampUnit(x);
    moveY_ = clampUnit(y);
    moveDirty_ = true;
  }
  (void)moveWake_.TrySend(core::Unit{});
}

void Client::mouseMoveLoop(core::Context sess) {
  bool sentBefore = false;
  core::Clock::time_point lastSend{};
  for (;;) {
    core::Unit u;
    if (moveWake_.Recv(u, sess) != core::ChanStatus::kOk) {
      return;
    }
    for (;;) {
      double x, y;
      {
        std::lock_guard lock(moveMu_);
        if (!moveDirty_) {
          break;
        }
        x = moveX_;
        y = moveY_;
        moveDirty_ = false;
      }
      std::string route;
      {
        std::lock_guard lock(mu_);
        route = stats_.Route;
      }
      if (sentBefore) {
        const core::Duration interval = protocol::IsFastRoute(route) ? core::Duration(5ms) : core::Duration(10ms);
        const auto since = core::Clock::now() - lastSend;
        if (since < interval) {
          if (sess.Wait(interval - since)) {
            return;
          }
          std::lock_guard lock(moveMu_);
          if (moveDirty_) {
            x = moveX_;
            y = moveY_;
            moveDirty_ = false;
          }
        }
      }
      if (!canSendControl()) {
        continue;
      }
      if (auto peer = readyRTC(); !(peer && peer->SendMouseMove(x, y))) {
        const auto pkt = protocol::EncodeBinaryMouseMove(x, y);
        (void)sendBinary(pkt);
      }
      sentBefore = true;
      lastSend = core::Clock::now();
    }
  }
}

core::Status Client::SendMouseButton(const std::string& button, bool down, double x, double y) {
  if (!canSendControl()) {
    return core::Ok();
  }
  {
    std::lock_guard lock(moveMu_);
    moveDirty_ = false;
  }
  protocol::ControlMessage m;
  m.Type = down ? "mouse_down" : "mouse_up";
  m.Button = button;
  m.X = clampUnit(x);
  m.Y = clampUnit(y);
  return sendJSON(m);
}

core::Status Client::SendMouseWheel(int amount) {
  if (!canSendControl() || amount == 0) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = "mouse_wheel";
  m.DeltaY = static_cast<double>(amount);
  return sendJSON(m);
}

core::Status Client::SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext) {
  if (!canSendControl() || vk == 0) {
    return core::Ok();
  }
  protocol::ControlMessage m;
  m.Type = "key_event";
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
  m.Type = "combo";
  m.Keys = keys;
  return sendJSON(m);
}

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
  m.Type = "quality";
  m.Preset = resolved;
  return sendJSON(m);
}

core::Status Client::SendRequestControl() {
  {
    std::lock_guard lock(mu_);
    if (stats_.State != State::kConnected) {
      return core::Ok();
    }
  }
  protocol::ControlMessage m;
  m.Type = "request_control";
  return sendJSON(m);
}

core::Status Client::SelectMonitor(int index) {
  if (!canSendControl()) {
    return core::Error("view-only session: monitor switch disabled");
  }
  protocol::ControlMessage m;
  m.Type = "select_monitor";
  m.Monitor = index;
  return sendJSON(m);
}

core::Status Client::SendClipboard(const std::string& text) {
  if (!canSendControl()) {
    return core::Error("view-only session: clipboard push disabled");
  }
  if (text.empty()) {
    return core::Error("clipboard is empty");
  }
  protocol::ControlMessage m;
  m.Type = "clipboard_set";
  m.Text = text.size() > kMaxClipboardBytes ? text.substr(0, kMaxClipboardBytes) : text;
  return sendJSON(m);
}

core::Status Client::SendFile(const std::string& path) {
  if (!canSendControl()) {
    return core::Error("view-only session: file transfer disabled");
  }
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    if (!ec) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    return core::Errorf("stat {}: {}", path, ec.message());
  }
  if (fs::is_directory(st)) {
    return core::Error("cannot send a folder; select a single file");
  }
  const auto size = fs::file_size(path, ec);
  if (ec) {
    return core::Errorf("stat {}: {}", path, ec.message());
  }
  if (size == 0) {
    return core::Error("selected file is empty");
  }
  if (size > static_cast<std::uintmax_t>(kMaxFileBytes)) {
    return core::Error("file exceeds 4 MB limit");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return core::Errorf("open {}: cannot read file", path);
  }
  // Read one byte past the limit to notice a file that grew meanwhile.
  std::vector<std::uint8_t> data(static_cast<std::size_t>(kMaxFileBytes) + 1);
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (in.bad()) {
    return core::Errorf("read {}: i/o error", path);
  }
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > static_cast<std::size_t>(kMaxFileBytes)) {
    return core::Error("file exceeds 4 MB limit");
  }
  const auto slash = path.find_last_of("/\\");
  protocol::ControlMessage m;
  m.Type = "file_drop";
  m.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  m.DataBase64 = core::Base64Encode(std::span<const std::uint8_t>(data));
  return sendJSON(m);
}

}  // namespace kavo::viewer
