#include "agent/agent.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "core/log.h"
#include "core/time.h"
#include "net/url.h"
#include "platform/services.h"

#ifndef KAVO_DEFAULT_RELAY
#define KAVO_DEFAULT_RELAY ""
#endif

namespace kavo::agent {
namespace {

constexpr std::string_view kDefaultRelayHost = KAVO_DEFAULT_RELAY;
constexpr auto kRelayWriteTimeout = std::chrono::seconds(6);

// What a delivery to every viewer achieved.
struct Delivery {
  bool delivered = false;
  std::optional<core::Error> lastErr;
};

// Tries each viewer's ready WebRTC peer, then its open direct writer (closed
// when a write fails); the relay, which reaches every admitted viewer, is
// used once when any viewer is left (or, with relayWhenNone, when there is
// no viewer at all).
template <typename ReadyPeer, typename ViaPeer, typename ViaDirect, typename ViaRelay>
Delivery deliverToViewers(const std::vector<std::pair<std::string, std::shared_ptr<LanViewerConn>>>& targets,
                          bool relayWhenNone, ReadyPeer readyPeer, ViaPeer viaPeer, ViaDirect viaDirect,
                          ViaRelay viaRelay) {
  Delivery out;
  bool needRelay = relayWhenNone && targets.empty();
  for (const auto& [id, direct] : targets) {
    if (auto peer = readyPeer(id)) {
      if (auto st = viaPeer(*peer)) {
        out.delivered = true;
        continue;
      } else {
        out.lastErr = st.error();
      }
    }
    if (direct) {
      if (auto st = viaDirect(*direct)) {
        out.delivered = true;
        continue;
      } else {
        out.lastErr = st.error();
        direct->close();
      }
    }
    needRelay = true;
  }
  if (needRelay) {
    if (auto st = viaRelay()) {
      out.delivered = true;
    } else {
      out.lastErr = st.error();
    }
  }
  return out;
}
constexpr std::size_t kRelayReadLimit = 8u << 20;  // a 4 MiB file drop in Base64 fits

std::string trimmed(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return std::string(s);
}

std::string readFirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  if (in && std::getline(in, line)) {
    return trimmed(line);
  }
  return "";
}

std::string systemHostName() {
  if (auto n = readFirstLine("/proc/sys/kernel/hostname"); !n.empty()) return n;
  if (auto n = readFirstLine("/etc/hostname"); !n.empty()) return n;
  if (const char* c = std::getenv("COMPUTERNAME"); c != nullptr && *c != '\0') return c;
  return "";
}

// Adapts a WebSocket connection to the writer.
class WsConnTarget : public WsTarget {
 public:
  explicit WsConnTarget(net::WsConnPtr c) : c_(std::move(c)) {}
  core::Status WriteText(std::string_view text, core::Duration timeout) override {
    return c_->WriteText(text, timeout);
  }
  core::Status WriteBinary(std::span<const std::uint8_t> data, core::Duration timeout) override {
    return c_->WriteBinary(data, timeout);
  }
  void Close() override { c_->Close(); }

 private:
  net::WsConnPtr c_;
};

const core::Error& errNotConnected() {
  static const core::Error e("not connected");
  return e;
}

}  // namespace

std::string CleanPin(std::string_view pin) {
  return trimmed(pin).substr(0, std::min<std::size_t>(16, trimmed(pin).size()));
}

std::string DeriveViewerURL(std::string_view serverURL) {
  auto u = net::ParseUrl(serverURL);
  if (!u || u->host.empty()) {
    return fmt::format("https://{}", kDefaultRelayHost);
  }
  return fmt::format("{}://{}", u->scheme == "ws" ? "http" : "https", u->HostPort());
}

std::string DeriveWSBase(std::string_view serverURL) {
  auto u = net::ParseUrl(serverURL);
  if (!u || u->host.empty()) {
    return fmt::format("wss://{}", kDefaultRelayHost);
  }
  return fmt::format("{}://{}", (u->scheme == "ws" || u->scheme == "http") ? "ws" : "wss", u->HostPort());
}

HostAgent::HostAgent(platform::HostPlatform plat, Config cfg) : cfg_(std::move(cfg)), plat_(std::move(plat)) {}

HostAgent::~HostAgent() {
  workers_.Stop();
  std::shared_ptr<LanViewerConn> relay;
  {
    std::lock_guard lock(connMu_);
    relay = std::move(relayConn_);
    conn_.reset();
  }
  if (relay) {
    relay->close();
  }
}

core::Result<std::shared_ptr<HostAgent>> HostAgent::New(platform::HostPlatform plat, Config cfg) {
  if (cfg.ServerWSURL.empty()) {
    if (kDefaultRelayHost.empty()) {
      return core::Error("no relay server configured: pass --server ws://host:port/ws/host");
    }
    cfg.ServerWSURL = fmt::format("wss://{}/ws/host", kDefaultRelayHost);
  }
  if (cfg.ViewerURL.empty()) {
    cfg.ViewerURL = DeriveViewerURL(cfg.ServerWSURL);
  }
  if (cfg.Name.empty()) {
    cfg.Name = systemHostName();
    if (cfg.Name.empty()) {
      cfg.Name = "Windows-PC";
    }
  }
  std::string code;
  if (!cfg.Code.empty()) {
    auto c = protocol::NormalizeCode(cfg.Code);
    if (!c) {
      return core::Error::Wrap("invalid --code", c.error());
    }
    code = *c;
  } else {
    auto c = protocol::GenerateRandomCode();
    if (!c) {
      return core::Error::Wrap("failed to generate code", c.error());
    }
    code = *c;
  }
  std::array<std::uint8_t, 12> tok{};
  std::array<std::uint8_t, 16> lanTok{};
  if (auto st = core::RandomBytes(tok); !st) {
    return core::Error::Wrap("failed to generate code", st.error());
  }
  if (auto st = core::RandomBytes(lanTok); !st) {
    return core::Error::Wrap("failed to generate code", st.error());
  }
  cfg.Pin = CleanPin(cfg.Pin);

  std::shared_ptr<HostAgent> a(new HostAgent(std::move(plat), std::move(cfg)));
  a->relayWSBase_ = DeriveWSBase(a->cfg_.ServerWSURL);
  a->osName_ = a->plat_.Services ? a->plat_.Services->OSName() : std::string("Linux");
  a->token_ = core::HexLower(tok);
  a->lanToken_ = core::HexLower(lanTok);
  if (!a->cfg_.DropsDir.empty()) {
    a->dropsDir_ = a->cfg_.DropsDir;
  } else if (a->plat_.Services) {
    a->dropsDir_ = a->plat_.Services->DropsDir();
  }
  a->code_ = code;
  a->status_ = std::string(kStatusConnecting);
  a->preset_ = protocol::ResolvePreset(a->cfg_.Preset);
  a->syncMonitorBounds();
  return a;
}

std::string HostAgent::Code() const {
  std::lock_guard lock(mu_);
  return code_;
}

void HostAgent::SetPin(std::string_view pin) {
  std::string clean = CleanPin(pin);
  {
    std::lock_guard lock(mu_);
    cfg_.Pin = clean;
  }
  protocol::ControlMessage m;
  m.Type = protocol::msg::kUpdatePin;
  m.Pin = clean;
  (void)sendJSON(m);
  notifyChange();
}

void HostAgent::SetOnChange(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  onChange_ = std::move(fn);
}

void HostAgent::SetNativeUIActive(bool active) {
  std::lock_guard lock(mu_);
  nativeUIActive_ = active;
}

void HostAgent::SetCaptureLoop(CaptureLoopFn fn) { captureLoop_ = std::move(fn); }

void HostAgent::notifyChange() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onChange_;
  }
  if (fn) {
    fn();
  }
}

Snapshot HostAgent::GetSnapshot() const {
  auto [monitors, active] = monitorList();
  Snapshot s;
  s.Hostname = cfg_.Name;
  s.OS = osName_;
  s.ViewerURL = cfg_.ViewerURL;
  s.RelayWSBase = relayWSBase_;
  s.Monitors = std::move(monitors);
  s.ActiveMonitor = active;
  s.Route = std::string(protocol::kRouteRelay);
  std::lock_guard lock(mu_);
  s.Code = code_;
  s.FormattedCode = protocol::FormatCode(code_);
  s.Connected = connected_;
  s.Status = status_;
  s.Preset = preset_.Name;
  s.HasPin = !cfg_.Pin.empty();
  s.Pin = cfg_.Pin;
  s.LANEnabled = lanPort_ > 0 && !lanAddrs_.empty();
  s.FPS = fps_;
  s.KBps = kbps_;
  s.LastDrop = lastDropName_;
  std::vector<const ViewerSession*> order;
  for (const auto& [id, v] : viewers_) {
    order.push_back(&v);
  }
  std::sort(order.begin(), order.end(), [](const ViewerSession* a, const ViewerSession* b) {
    return a->JoinedSeq != b->JoinedSeq ? a->JoinedSeq < b->JoinedSeq : a->ID < b->ID;
  });
  for (const ViewerSession* v : order) {
    ViewerSummary vs{v->ID, v->Name, v->Mode, std::string(protocol::kRouteRelay), v->ControlRequested};
    if (auto peer = readyRTCPeer(v->ID)) {  // mu_ then rtcMu_: the allowed order
      vs.Route = peer->RouteLabel();
      s.Route = vs.Route;
    } else if (v->directConn && !v->directConn->isClosed()) {
      vs.Route = std::string(protocol::kRouteLAN);
      if (s.Route == protocol::kRouteRelay) {
        s.Route = vs.Route;
      }
    }
    s.ActiveViewers.push_back(std::move(vs));
  }
  for (const auto& [id, p] : pending_) {
    s.Pending.push_back(p);
  }
  return s;
}

// ---- Relay session ----

core::Status HostAgent::Run(const core::Context& ctx) {
  core::Context root = core::Context::WithCancel(ctx);
  {
    std::lock_guard lock(rootMu_);
    cancelRoot_ = root;
  }
  std::thread capture;
  if (captureLoop_) {
    capture = std::thread([this, root] { captureLoop_(*this, root); });
  }
  std::thread clipboard([this, root] { clipboardLoop(root); });

  core::Duration backoff = cfg_.Tuning.BackoffBase;
  const core::Duration maxBackoff = cfg_.Tuning.BackoffBase * 8;
  while (!root.Cancelled()) {
    core::Status st = connectAndServe(root);
    if (root.Cancelled()) {
      break;
    }
    if (!st) {
      core::Logf("[kavo] relay disconnected: {}", st.error());
    }
    afterRelayDrop();
    if (cfg_.Tuning.OnBackoff) {
      cfg_.Tuning.OnBackoff(backoff);
    }
    if (root.Wait(backoff)) {
      break;
    }
    if (backoff < maxBackoff) {
      backoff *= 2;
    }
  }
  root.Cancel();
  if (capture.joinable()) {
    capture.join();
  }
  clipboard.join();
  return core::Ok();
}

void HostAgent::afterRelayDrop() {
  std::vector<std::shared_ptr<LanViewerConn>> direct;
  {
    std::lock_guard lock(mu_);
    direct = forgetViewersLocked();
    connected_ = false;
    status_ = std::string(kStatusReconnecting);
    fps_ = 0;
    kbps_ = 0;
  }
  for (auto& d : direct) {
    d->close();
  }
  pacer_.Reset();
  notifyChange();
}

core::Result<std::string> HostAgent::buildDialURL() const {
  auto u = net::ParseUrl(cfg_.ServerWSURL);
  if (!u) {
    return u.error();
  }
  net::Query q = net::ParseQuery(u->raw_query);
  std::string pin;
  {
    std::lock_guard lock(mu_);
    q["code"] = code_;
    pin = cfg_.Pin;
  }
  q["name"] = cfg_.Name;
  q["os"] = osName_;
  q["type"] = "native";
  q["token"] = token_;
  if (!pin.empty()) {
    q["pin"] = pin;
  } else {
    q.erase("pin");
  }
  if (!cfg_.Code.empty()) {
    q["replace"] = "1";
  }
  u->raw_query = net::EncodeQuery(q);
  return u->String();
}

void HostAgent::attachRelay(net::WsConnPtr conn, std::shared_ptr<LanViewerConn> writer) {
  std::lock_guard lock(connMu_);
  conn_ = std::move(conn);
  relayConn_ = std::move(writer);
}

core::Status HostAgent::connectAndServe(const core::Context& root) {
  auto url = buildDialURL();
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
  auto writer = std::make_shared<LanViewerConn>(std::make_shared<WsConnTarget>(conn), kRelayWriteTimeout);
  attachRelay(conn, writer);

  core::Context session = core::Context::WithCancel(root);
  std::thread keepAlive([this, session] {
    while (!session.Wait(cfg_.Tuning.KeepAlive)) {
      protocol::ControlMessage ping;
      ping.Type = protocol::msg::kPing;
      ping.T = core::UnixMillis();
      (void)sendJSON(ping);
    }
  });
  std::thread watcher([this, session, root, writer] {
    session.Done().Wait();
    if (!root.Cancelled()) {
      return;  // the session ended by itself
    }
    protocol::ControlMessage bye;
    bye.Type = protocol::msg::kEndSession;
    bye.Reason = "Host agent shut down.";
    (void)writer->writeTextAndWait(protocol::MarshalControlMessage(bye));
    writer->close();
  });

  core::Status result;
  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      result = msg.error();
      break;
    }
    if (!msg->IsText()) {
      handleBinaryMessageFrom("", msg->data);
      continue;
    }
    auto cm = protocol::ParseControlMessage(msg->Text());
    if (!cm) {
      continue;
    }
    handleControlMessage(*cm);
  }
  if (auto rc = conn->RemoteClose(); rc && rc->code == 4009 && cfg_.Code.empty()) {
    if (auto fresh = protocol::GenerateRandomCode()) {
      {
        std::lock_guard lock(mu_);
        code_ = *fresh;
      }
      core::Logf("[kavo] code collision; switched to {}", protocol::FormatCode(*fresh));
      notifyChange();
    }
  }

  session.Cancel();
  keepAlive.join();
  watcher.join();
  {
    std::lock_guard lock(connMu_);
    if (conn_ == conn) {
      conn_.reset();
      relayConn_.reset();
    }
  }
  writer->close();
  return result;
}

// ---- Send paths ----

core::Status HostAgent::sendJSON(const protocol::ControlMessage& m) {
  std::shared_ptr<LanViewerConn> writer;
  net::WsConnPtr conn;
  {
    std::lock_guard lock(connMu_);
    writer = relayConn_;
    conn = conn_;
  }
  if (writer) {
    return writer->writeJSON(m);
  }
  if (conn) {
    std::string text = protocol::MarshalControlMessage(m);
    std::lock_guard lock(writeMu_);
    return conn->WriteText(text, kRelayWriteTimeout);
  }
  return errNotConnected();
}

core::Status HostAgent::sendBinary(std::span<const std::uint8_t> data) {
  std::shared_ptr<LanViewerConn> writer;
  net::WsConnPtr conn;
  {
    std::lock_guard lock(connMu_);
    writer = relayConn_;
    conn = conn_;
  }
  if (writer) {
    return writer->writeBinary(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  if (conn) {
    std::lock_guard lock(writeMu_);
    return conn->WriteBinary(data, kRelayWriteTimeout);
  }
  return errNotConnected();
}

core::Status HostAgent::sendJSONToViewer(const std::string& viewerID, const protocol::ControlMessage& m) {
  if (!viewerID.empty()) {
    if (auto peer = readyRTCPeer(viewerID)) {
      if (peer->SendControlJSON(m)) {
        return core::Ok();
      }
    }
    std::shared_ptr<LanViewerConn> direct;
    {
      std::lock_guard lock(mu_);
      if (auto it = viewers_.find(viewerID); it != viewers_.end()) {
        direct = it->second.directConn;
      }
    }
    if (direct && !direct->isClosed()) {
      if (direct->writeJSON(m)) {
        return core::Ok();
      }
      direct->close();
    }
  }
  return sendJSON(m);
}

core::Status HostAgent::sendJSONBroadcast(const protocol::ControlMessage& m) {
  const auto targets = deliveryTargets();
  const Delivery out = deliverToViewers(
      targets, targets.empty(), [this](const std::string& id) { return readyRTCPeer(id); },
      [&](HostPeer& peer) { return peer.SendControlJSON(m); },
      [&](LanViewerConn& direct) { return direct.writeJSON(m); }, [&] { return sendJSON(m); });
  if (out.delivered || !out.lastErr) {
    return core::Ok();
  }
  return *out.lastErr;
}

core::Status HostAgent::sendDirectJSONToViewer(const std::string& viewerID, const protocol::ControlMessage& m) {
  if (auto peer = readyRTCPeer(viewerID)) {
    if (peer->SendControlJSON(m)) {
      return core::Ok();
    }
  }
  std::shared_ptr<LanViewerConn> direct;
  {
    std::lock_guard lock(mu_);
    if (auto it = viewers_.find(viewerID); it != viewers_.end()) {
      direct = it->second.directConn;
    }
  }
  if (direct && !direct->isClosed()) {
    return direct->writeJSON(m);
  }
  return core::Ok();
}

core::Status HostAgent::sendBinaryVideo(std::span<const std::uint8_t> packet, std::uint32_t seq) {
  const Delivery out = deliverToViewers(
      deliveryTargets(), false, [this](const std::string& id) { return readyRTCPeer(id); },
      [&](HostPeer& peer) { return peer.SendVideo(packet, seq); },
      [&](LanViewerConn& direct) {
        return direct.writeBinary(std::vector<std::uint8_t>(packet.begin(), packet.end()));
      },
      [&] { return sendBinary(packet); });
  if (out.delivered) {
    return core::Ok();
  }
  if (out.lastErr) {
    return *out.lastErr;
  }
  return core::Error("no active viewer transport");
}

std::vector<std::pair<std::string, std::shared_ptr<LanViewerConn>>> HostAgent::deliveryTargets() const {
  std::vector<std::pair<std::string, std::shared_ptr<LanViewerConn>>> targets;
  std::lock_guard lock(mu_);
  for (const auto& [id, v] : viewers_) {
    targets.emplace_back(id, v.directConn && !v.directConn->isClosed() ? v.directConn : nullptr);
  }
  return targets;
}

std::string HostAgent::currentRoute() const {
  std::vector<std::string> ids;
  bool anyDirect = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, v] : viewers_) {
      ids.push_back(id);
      anyDirect = anyDirect || (v.directConn && !v.directConn->isClosed());
    }
  }
  std::string route(anyDirect ? protocol::kRouteLAN : protocol::kRouteRelay);
  for (const auto& id : ids) {
    if (auto peer = readyRTCPeer(id)) {
      std::string label = peer->RouteLabel();
      if (label == protocol::kRouteP2PLAN) {
        return label;
      }
      if (route == protocol::kRouteRelay || route == protocol::kRouteLAN) {
        route = label;
      }
    }
  }
  return route;
}

// ---- Streaming loop access ----

CaptureState HostAgent::captureState() const {
  std::lock_guard lock(mu_);
  return CaptureState{!viewers_.empty() && connected_, preset_, forceKeyframe_};
}

void HostAgent::clearForceKeyframe() {
  std::lock_guard lock(mu_);
  forceKeyframe_ = false;
}

void HostAgent::publishStats(double fps, double kbps) {
  {
    std::lock_guard lock(mu_);
    fps_ = fps;
    kbps_ = kbps;
  }
  notifyChange();
}

std::pair<std::vector<std::string>, std::string> HostAgent::currentLANInfo() const {
  // The direct LAN listener is not part of this build: no LAN offer.
  std::lock_guard lock(mu_);
  if (cfg_.DisableLAN || lanPort_ <= 0 || lanToken_.empty() || lanAddrs_.empty()) {
    return {};
  }
  return {lanAddrs_, lanToken_};
}

}  // namespace kavo::agent
