#include "agent/agent.h"
#include "core/log.h"
#include "core/time.h"
#include "platform/services.h"

namespace kavo::agent {
namespace {

constexpr std::string_view kKickReason = "Removed from session by host.";
constexpr std::string_view kHostEnded = "Host ended the session.";

std::string clockNow() {
  std::tm t = core::LocalTimeNow();
  return fmt::format("{:02d}:{:02d}:{:02d}", t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace

bool HostAgent::canControlLocked(const std::string& viewerID) const {
  if (!viewerID.empty()) {
    auto it = viewers_.find(viewerID);
    return it != viewers_.end() && protocol::ModeCanControl(it->second.Mode);
  }
  for (const auto& [id, v] : viewers_) {
    if (protocol::ModeCanControl(v.Mode)) {
      return true;
    }
  }
  return false;
}

bool HostAgent::canControl(const std::string& viewerID) const {
  std::lock_guard lock(mu_);
  return canControlLocked(viewerID);
}

void HostAgent::setIdleStatusLocked(bool considerPending) {
  if (!viewers_.empty()) {
    return;
  }
  status_ = std::string(considerPending && !pending_.empty() ? kStatusApproval : kStatusReady);
  fps_ = 0;
  kbps_ = 0;
}

void HostAgent::handleJoinRequest(const protocol::ControlMessage& m) {
  const std::string id = m.ViewerID;
  const std::string name = m.ViewerName.empty() ? std::string("Remote Viewer") : m.ViewerName;
  bool hasPin = false;
  bool autoAccept = cfg_.AutoAccept;
  bool viewOnly = cfg_.ViewOnly;
  bool uiActive = false;
  bool someoneControls = false;
  {
    std::lock_guard lock(mu_);
    hasPin = !cfg_.Pin.empty();
    uiActive = nativeUIActive_;
    someoneControls = canControlLocked("");
  }
  bool admit = autoAccept || (hasPin && m.PinMatched);
  if (!admit && hasPin && !m.Pin.empty()) {
    protocol::ControlMessage deny;
    deny.Type = protocol::msg::kSessionDenied;
    deny.ViewerID = id;
    deny.Reason = "Wrong PIN.";
    (void)sendJSON(deny);
    core::Logf("[kavo] denied viewer {:?} (wrong PIN)", name);
    return;
  }
  if (admit) {
    bool asViewer = viewOnly || someoneControls;
    acceptViewer(id, name, asViewer ? protocol::kModeViewOnly : protocol::kModeControl);
    return;
  }
  {
    std::lock_guard lock(mu_);
    pending_[id] = PendingViewer{id, name, m.PinMatched, clockNow()};
    status_ = std::string(kStatusApproval);
  }
  core::Logf("[kavo] incoming request from {:?} (viewer_id={}) -- waiting for host consent", name, id);
  notifyChange();
  if (!cfg_.Headless && !uiActive && plat_.Services) {
    auto services = plat_.Services;
    workers_.Spawn([this, services, id, name](const core::Context&) {
      platform::ConsentAnswer a = services->ConfirmConsentNative(name);
      Decide(id, a.Decided ? a.Mode : std::string("deny"));
    });
  }
}

void HostAgent::Decide(const std::string& viewerID, std::string_view decision) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(viewerID);
    if (it == pending_.end()) {
      return;
    }
    name = it->second.ViewerName;
    pending_.erase(it);
    if (viewers_.empty() && pending_.empty()) {
      status_ = std::string(kStatusReady);
    }
  }
  if (decision == protocol::kModeControl || decision == protocol::kModeViewOnly) {
    acceptViewer(viewerID, name, decision);
    return;
  }
  protocol::ControlMessage deny;
  deny.Type = protocol::msg::kSessionDenied;
  deny.ViewerID = viewerID;
  deny.Reason = "Connection declined by host.";
  (void)sendJSON(deny);
  core::Logf("[kavo] denied viewer {:?}", name);
  notifyChange();
}

void HostAgent::acceptViewer(const std::string& id, const std::string& name, std::string_view rawMode) {
  const std::string mode(protocol::NormalizeMode(rawMode));
  int width = 1280;
  int height = 720;
  if (plat_.Capturer) {
    auto sz = plat_.Capturer->Size();
    if (sz.Width > 0 && sz.Height > 0) {
      width = static_cast<int>(sz.Width);
      height = static_cast<int>(sz.Height);
    }
  }
  bool first = false;
  std::string presetName;
  {
    std::lock_guard lock(mu_);
    first = viewers_.empty();
    ++nextJoinSeq_;
    viewers_[id] = ViewerSession{id, name, mode, nextJoinSeq_, false, nullptr};
    forceKeyframe_ = true;
    status_ = std::string(kStatusInSession);
    presetName = preset_.Name;
  }
  if (first) {
    pacer_.Reset();
  }
  auto [lanAddrs, lanToken] = currentLANInfo();
  auto [monitors, active] = monitorList();

  protocol::ControlMessage acc;
  acc.Type = protocol::msg::kSessionAccepted;
  acc.ViewerID = id;
  acc.HostType = "native";
  acc.Mode = mode;
  acc.Width = width;
  acc.Height = height;
  acc.Monitors = std::move(monitors);
  acc.Monitor = active;
  acc.Hostname = cfg_.Name;
  acc.OS = osName_;
  acc.Preset = presetName;
  acc.LanAddrs = std::move(lanAddrs);
  acc.LanToken = std::move(lanToken);
  (void)sendJSON(acc);
  core::Logf("[kavo] accepted {:?} in {} mode ({}x{})", name, mode, width, height);
  broadcastRoster();
  workers_.Spawn([this, id](const core::Context&) { startRTC(id); });
  signalCapture();
  notifyChange();
}

void HostAgent::handleRequestControl(const std::string& viewerID) {
  std::string name;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    auto it = viewers_.find(viewerID);
    if (it != viewers_.end() && !protocol::ModeCanControl(it->second.Mode) && !it->second.ControlRequested) {
      it->second.ControlRequested = true;
      changed = true;
      name = it->second.Name;
    }
  }
  if (!changed) {
    return;
  }
  core::Logf("[kavo] viewer {:?} ({}) requested input control", name, viewerID);
  broadcastRoster();
  notifyChange();
}

void HostAgent::sendModeUpdates(const std::vector<ModeUpdate>& updates) {
  for (const auto& u : updates) {
    protocol::ControlMessage set;
    set.Type = protocol::msg::kSetViewerMode;
    set.ViewerID = u.ID;
    set.Mode = u.Mode;
    (void)sendJSON(set);
    protocol::ControlMessage changed;
    changed.Type = protocol::msg::kModeChanged;
    changed.ViewerID = u.ID;
    changed.Mode = u.Mode;
    (void)sendDirectJSONToViewer(u.ID, changed);
  }
}

void HostAgent::PassControl(const std::string& viewerID) {
  std::vector<ModeUpdate> updates;
  {
    std::lock_guard lock(mu_);
    if (viewers_.find(viewerID) == viewers_.end()) {
      return;
    }
    for (auto& [id, v] : viewers_) {
      std::string mode(id == viewerID ? protocol::kModeControl : protocol::kModeViewOnly);
      if (v.Mode != mode || v.ControlRequested) {
        v.Mode = mode;
        v.ControlRequested = false;
        updates.push_back({id, mode});
      }
    }
  }
  sendModeUpdates(updates);
  broadcastRoster();
  notifyChange();
}

void HostAgent::SetViewerMode(const std::string& viewerID, std::string_view rawMode) {
  const std::string mode(protocol::NormalizeMode(rawMode));
  {
    std::lock_guard lock(mu_);
    auto it = viewers_.find(viewerID);
    if (it == viewers_.end()) {
      return;
    }
    it->second.Mode = mode;
    it->second.ControlRequested = false;
  }
  sendModeUpdates({{viewerID, mode}});
  broadcastRoster();
  notifyChange();
}

void HostAgent::KickViewer(const std::string& viewerID) {
  bool admitted = false;
  std::shared_ptr<LanViewerConn> direct;
  {
    std::lock_guard lock(mu_);
    if (auto it = viewers_.find(viewerID); it != viewers_.end()) {
      admitted = true;
      direct = it->second.directConn;
    }
  }
  bool reachable = (direct && !direct->isClosed()) || readyRTCPeer(viewerID) != nullptr;
  if (admitted && reachable) {
    protocol::ControlMessage ended;
    ended.Type = protocol::msg::kSessionEnded;
    ended.Reason = std::string(kKickReason);
    (void)sendDirectJSONToViewer(viewerID, ended);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it leave before the route goes
  }
  bool remaining = false;
  {
    std::lock_guard lock(mu_);
    viewers_.erase(viewerID);
    pending_.erase(viewerID);
    setIdleStatusLocked(true);
    remaining = !viewers_.empty();
  }
  if (direct) {
    direct->close();
  }
  closeRTC(viewerID);
  protocol::ControlMessage kick;
  kick.Type = protocol::msg::kKickViewer;
  kick.ViewerID = viewerID;
  kick.Reason = std::string(kKickReason);
  (void)sendJSON(kick);
  if (remaining) {
    broadcastRoster();
  } else {
    pacer_.Reset();
  }
  notifyChange();
}

void HostAgent::removeViewer(const std::string& viewerID, bool considerPending) {
  std::shared_ptr<LanViewerConn> direct;
  bool remaining = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = viewers_.find(viewerID); it != viewers_.end()) {
      direct = it->second.directConn;
      viewers_.erase(it);
    }
    pending_.erase(viewerID);
    setIdleStatusLocked(considerPending);
    remaining = !viewers_.empty();
  }
  if (direct) {
    direct->close();
  }
  closeRTC(viewerID);
  if (remaining) {
    broadcastRoster();
  } else {
    pacer_.Reset();
  }
  notifyChange();
}

std::vector<std::shared_ptr<LanViewerConn>> HostAgent::forgetViewersLocked() {
  std::vector<std::shared_ptr<LanViewerConn>> direct;
  for (auto& [id, v] : viewers_) {
    if (v.directConn) {
      direct.push_back(v.directConn);
    }
  }
  viewers_.clear();
  pending_.clear();
  return direct;
}

void HostAgent::handleEndSession(const protocol::ControlMessage& m) {
  if (!m.ViewerID.empty()) {
    removeViewer(m.ViewerID, false);
    return;
  }
  std::vector<std::shared_ptr<LanViewerConn>> direct;
  {
    std::lock_guard lock(mu_);
    direct = forgetViewersLocked();
    setIdleStatusLocked(false);
  }
  for (auto& d : direct) {
    d->close();
  }
  closeAllRTC();
  pacer_.Reset();
  notifyChange();
}

void HostAgent::KillSession(bool stopHost) {
  std::vector<std::string> ids;
  bool anyDirect = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, v] : viewers_) {
      ids.push_back(id);
      anyDirect = anyDirect || (v.directConn && !v.directConn->isClosed());
    }
  }
  protocol::ControlMessage ended;
  ended.Type = protocol::msg::kSessionEnded;
  ended.Reason = std::string(kHostEnded);
  for (const auto& id : ids) {
    anyDirect = anyDirect || readyRTCPeer(id) != nullptr;
    (void)sendDirectJSONToViewer(id, ended);
  }
  protocol::ControlMessage end;
  end.Type = protocol::msg::kEndSession;
  end.Reason = std::string(kHostEnded);
  end.KeepHost = !stopHost;
  (void)sendJSON(end);
  if (anyDirect || stopHost) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  std::vector<std::shared_ptr<LanViewerConn>> direct;
  {
    std::lock_guard lock(mu_);
    direct = forgetViewersLocked();
    fps_ = 0;
    kbps_ = 0;
    status_ = std::string(stopHost ? kStatusStopping : kStatusReady);
  }
  for (auto& d : direct) {
    d->close();
  }
  closeAllRTC();
  pacer_.Reset();
  notifyChange();
  if (stopHost) {
    std::lock_guard lock(rootMu_);
    if (cancelRoot_) {
      cancelRoot_->Cancel();
    }
  }
}

void HostAgent::broadcastRoster() {
  Snapshot s = GetSnapshot();
  protocol::ControlMessage roster;
  roster.Type = protocol::msg::kViewerRoster;
  for (const auto& v : s.ActiveViewers) {
    std::string route = v.Route;
    if (route.empty() || route == protocol::kRouteRelay) {
      route = std::string(protocol::kRouteAFRRelay);
    }
    roster.Viewers.push_back(protocol::RosterViewer{v.ViewerID, v.ViewerName, v.Mode, route, v.ControlRequested});
  }
  (void)sendJSON(roster);
  for (const auto& v : s.ActiveViewers) {
    (void)sendDirectJSONToViewer(v.ViewerID, roster);
  }
}

}  // namespace kavo::agent
