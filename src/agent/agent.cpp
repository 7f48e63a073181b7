#include "agent/agent.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/crypto.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "kavo/build_config.h"
#include "net/url.h"
#include "platform/process.h"
#include "platform/services.h"

namespace kavo::agent {
namespace {

constexpr std::string_view kDefaultRelayHost = build::kDefaultRelayHost;
std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

std::string CleanPin(std::string_view pin) {
  // Trimming comes before the cut, so leading spaces do not use up the 16 bytes: two spaces and
  // "1234" give "1234". The min keeps a shorter PIN whole.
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

HostAgent::HostAgent(platform::HostPlatform plat, Config cfg)
    : cfg_(std::move(cfg)),
      plat_(std::move(plat)),
      admission_(Admission::Policy{cfg_.AutoAccept, cfg_.ViewOnly, cfg_.Headless}) {
  RelaySession::Timing timing{cfg_.Tuning.BackoffBase, cfg_.Tuning.KeepAlive, cfg_.Tuning.OnBackoff};
  RelaySession::Handlers h;
  h.DialURL = [this] { return buildDialURL(); };
  h.OnControl = [this](const protocol::ControlMessage& m) { handleControlMessage(m); };
  h.OnBinary = [this](std::span<const std::uint8_t> data) { handleBinaryMessageFrom("", data); };
  h.OnAck = [this](std::uint32_t seq) { pacer_.OnAck(seq); };
  h.OnClosed = [this](const std::optional<net::CloseInfo>& close) { afterRelayClosed(close); };
  h.OnDrop = [this] { afterRelayDrop(); };
  relay_ = std::make_shared<RelaySession>(std::move(timing), std::move(h));
}

HostAgent::~HostAgent() {
  workers_.Stop();
  relay_->Close();
}

core::Result<std::shared_ptr<HostAgent>> HostAgent::New(platform::HostPlatform plat, Config cfg) {
  if (cfg.ServerWSURL.empty()) {
    if (kDefaultRelayHost.empty()) {
      return core::Error("no relay server configured: pass --server ws://host:port/ws/host");
    }
    cfg.ServerWSURL = fmt::format("wss://{}/ws/host", kDefaultRelayHost);
  }
  // Runs after the relay default is filled in, so the built-in relay also yields a viewer URL.
  if (cfg.ViewerURL.empty()) {
    cfg.ViewerURL = DeriveViewerURL(cfg.ServerWSURL);
  }
  if (cfg.Name.empty()) {
    cfg.Name = platform::HostName();
    if (cfg.Name.empty()) {
      cfg.Name = "Windows-PC";
    }
  }
  std::string code;
  // A fixed code that does not normalise stops start-up; it is not replaced by a random one.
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

  // The constructor is private, so make_shared cannot reach it. cfg is moved from here on; the
  // lines below read a->cfg_ instead.
  std::shared_ptr<HostAgent> a(new HostAgent(std::move(plat), std::move(cfg)));
  a->relayWSBase_ = DeriveWSBase(a->cfg_.ServerWSURL);
  a->osName_ = a->plat_.Services ? a->plat_.Services->OSName() : std::string("Linux");
  // Two hex digits a byte: 12 random bytes give 24 characters here, and 16 give 32 for the LAN
  // token.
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
  // The result of the send is ignored because the PIN is already stored: if the relay is down,
  // buildDialURL puts the new value into the next dial.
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
    // Calls a copy, so the callback may itself use operations that lock mu_, such as GetSnapshot,
    // without deadlock. A copy taken just before SetOnChange replaces the function can still run
    // afterwards.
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
  // The fields above are fixed once New returns and need no lock; from here on the state can
  // change under other threads.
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
  for (const Roster::Entry* e : roster_.InJoinOrder()) {
    ViewerSummary vs{e->Session->ID(), e->Session->Name(), e->Mode, std::string(protocol::kRouteRelay),
                     e->ControlRequested};
    if (protocol::RoutePtr direct = e->Session->Direct()) {  // mu_ then the route set's lock: the allowed order
      vs.Route = direct->Label();
      // A WebRTC label replaces whatever is there, any other direct label only the relay default.
      // A LAN viewer followed by a WebRTC one shows WebRTC, and so does the reverse order.
      if (direct->Kind() == protocol::RouteKind::kRTC || s.Route == protocol::kRouteRelay) {
        s.Route = vs.Route;
      }
    }
    s.ActiveViewers.push_back(std::move(vs));
  }
  s.Pending = roster_.Pending();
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
  startLANServer(root);

  // Blocks for the life of the session, reconnects included.
  relay_->Run(root);
  // The session can also end while ctx is still live. The capture and clipboard threads watch
  // root, so without this cancel the joins below could wait forever.
  root.Cancel();
  stopLANServer();
  if (capture.joinable()) {
    capture.join();
  }
  clipboard.join();
  return core::Ok();
}

void HostAgent::afterRelayDrop() {
  std::vector<ViewerSessionPtr> gone;
  {
    std::lock_guard lock(mu_);
    // Emptying the roster also makes ReadPassState report inactive, which sends the streaming loop
    // into its idle wait and makes it forget its reference picture.
    gone = roster_.Clear();
    for (const auto& v : gone) {
      // The WebRTC route is taken out of the session before closeSession runs below, since that
      // closes the direct routes still in it.
      if (auto rtc = v->Routes().Take(protocol::RouteKind::kRTC)) {
        detachedRTC_.push_back(std::move(rtc));  // WebRTC peers outlive a relay drop
      }
    }
    connected_ = false;
    status_ = std::string(kStatusReconnecting);
    fps_ = 0;
    kbps_ = 0;
  }
  for (const auto& v : gone) {
    closeSession(v);
  }
  pacer_.Reset();
  notifyChange();
}

core::Result<std::string> HostAgent::buildDialURL() const {
  auto u = net::ParseUrl(cfg_.ServerWSURL);
  if (!u) {
    return u.error();
  }
  if (u->path.empty() || u->path == "/") {
    u->path = "/ws/host";  // a relay given by its address alone
  }
  // Parameters already in the configured URL are kept unless set below. That is why an empty PIN
  // is erased explicitly: otherwise one given in the URL would still be sent.
  net::Query q = net::ParseQuery(u->raw_query);
  std::string pin;
  {
    // Code and PIN are read at each call, so a code switched by afterRelayClosed or a PIN from
    // SetPin takes effect on the next dial.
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

void HostAgent::afterRelayClosed(const std::optional<net::CloseInfo>& close) {
  // Only close code 4009, handled here as a code collision, leads to a new code. A fixed code is
  // kept, and buildDialURL asks for replacement instead. If generation fails, the old code stays.
  if (!close || close->code != 4009 || !cfg_.Code.empty()) {
    return;
  }
  if (auto fresh = protocol::GenerateRandomCode()) {
    {
      std::lock_guard lock(mu_);
      code_ = *fresh;
    }
    core::Logf("[kavo] code collision; switched to {}", protocol::FormatCode(*fresh));
    notifyChange();
  }
}

// ---- Send paths ----

ViewerSessionPtr HostAgent::session(const std::string& viewerID) const {
  std::lock_guard lock(mu_);
  return roster_.Session(viewerID);
}

std::vector<ViewerSessionPtr> HostAgent::sessions() const {
  // Returns a copy of the list, so callers can send to each viewer without holding mu_.
  std::lock_guard lock(mu_);
  return roster_.Sessions();
}

core::Status HostAgent::sendJSONToViewer(const std::string& viewerID, const protocol::ControlMessage& m) {
  // An empty ID or a viewer not in the roster falls through to the relay.
  if (auto s = viewerID.empty() ? nullptr : session(viewerID)) {
    return s->Routes().SendControl(m);
  }
  return sendJSON(m);
}

core::Status HostAgent::sendDirectJSONToViewer(const std::string& viewerID, const protocol::ControlMessage& m) {
  auto s = session(viewerID);
  if (!s) {
    return core::Ok();
  }
  core::Status st = s->Routes().SendControl(m, protocol::RouteKind::kLAN);
  // Having no direct route counts as success here; a real send failure is still returned.
  return st || core::Is(st.error(), ErrNotConnected()) ? core::Ok() : st;
}

// send can run several times for one message, so it must not consume what it captures. With three
// viewers, two of them on direct routes, it makes two direct sends and one relay send for the
// third. lastErr can be set even when the result is true.
bool HostAgent::deliverToAll(const std::function<core::Status(protocol::Route&)>& send, bool relayWhenNone,
                             std::optional<core::Error>& lastErr) {
  const std::vector<ViewerSessionPtr> all = sessions();
  bool delivered = false;
  bool needRelay = relayWhenNone && all.empty();
  for (const auto& v : all) {
    core::Status st = v->Routes().Send(send, protocol::RouteKind::kLAN);
    if (st) {
      delivered = true;
      continue;
    }
    // Not connected just means no direct route, so it is not recorded as a failure. Either way
    // this viewer needs the relay.
    if (!core::Is(st.error(), ErrNotConnected())) {
      lastErr = st.error();
    }
    needRelay = true;
  }
  if (needRelay) {
    if (core::Status st = send(*relay_)) {
      delivered = true;
    } else {
      lastErr = st.error();
    }
  }
  return delivered;
}

core::Status HostAgent::sendJSONBroadcast(const protocol::ControlMessage& m) {
  std::optional<core::Error> lastErr;
  if (deliverToAll([&](protocol::Route& r) { return r.SendControl(m); }, true, lastErr) || !lastErr) {
    return core::Ok();
  }
  return *lastErr;
}

core::Status HostAgent::SendBinaryVideo(const protocol::SharedBytes& packet, std::uint32_t seq) {
  std::optional<core::Error> lastErr;
  // One successful delivery is enough for success. With no viewers the relay is not tried and an
  // error results, so the streaming loop leaves its reference unchanged and the next delta covers
  // the same areas.
  if (deliverToAll([&](protocol::Route& r) { return r.SendVideo(packet, seq); }, false, lastErr)) {
    return core::Ok();
  }
  if (lastErr) {
    return *lastErr;
  }
  return core::Error("no active viewer transport");
}

std::string HostAgent::CurrentRoute() {
  std::vector<std::string> labels;
  // Viewers on the relay add no label, so the list is empty when nobody has a direct route.
  for (const auto& v : sessions()) {
    if (auto direct = v->Direct()) {
      labels.push_back(direct->Label());
    }
  }
  return protocol::PreferredRouteLabel(labels);
}

// ---- Streaming loop ----

StreamHost::PassState HostAgent::ReadPassState() {
  std::lock_guard lock(mu_);
  // All inputs of a pass are read under one lock, so they belong to the same moment.
  PassState st{!roster_.Empty() && connected_, preset_, forceKeyframe_, cfg_.Planner};
  // One frame goes to every viewer: copy tiles only when all apply them.
  const std::vector<ViewerSessionPtr> all = roster_.Sessions();
  // all_of is true for an empty list, hence the separate test. One viewer that cannot apply copies
  // turns them off for everybody.
  st.CopyTiles =
      !all.empty() && std::all_of(all.begin(), all.end(), [](const ViewerSessionPtr& s) { return s->CopyTiles(); });
  return st;
}

void HostAgent::signalCapture() {
  // The loop can be waiting in two places: on this channel, or inside the damage source, which is
  // interrupted separately below.
  wakeCapture_.TrySend(core::Unit{});
  if (plat_.Capturer) {
    if (platform::DamageSource* d = plat_.Capturer->AsDamageSource()) {
      d->InterruptDamageWait();
    }
  }
}

// The streaming loop calls this after a successful send, so a request outlasts a failed capture,
// encode or send and is tried again on the next pass.
void HostAgent::ClearForceKeyframe() {
  std::lock_guard lock(mu_);
  forceKeyframe_ = false;
}

void HostAgent::forceKeyframe() {
  std::lock_guard lock(mu_);
  // Sets the flag only; a caller that wants the keyframe at once must also call signalCapture.
  forceKeyframe_ = true;
}

// kbps is in units of 1024 bytes a second: 61440 bytes sent over 1.5 s arrive here as 40.
void HostAgent::PublishStats(double fps, double kbps) {
  {
    std::lock_guard lock(mu_);
    fps_ = fps;
    kbps_ = kbps;
  }
  notifyChange();
}

}  // namespace kavo::agent
