// The agent's side of admission and the roster: it carries out what
// Admission decides, changes modes, removes viewers and ends sessions.

#include <tuple>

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

bool HostAgent::canControl(const std::string& viewerID) const {
  std::lock_guard lock(mu_);
  return roster_.CanControl(viewerID);
}

void HostAgent::setIdleStatusLocked(bool considerPending) {
  if (auto idle = roster_.IdleStatus(considerPending)) {
    status_ = std::string(*idle);
    fps_ = 0;
    kbps_ = 0;
  }
}

void HostAgent::closeSession(const ViewerSessionPtr& s) {
  if (!s) {
    return;
  }
  for (auto& r : s->Routes().TakeAll()) {
    if (r->Kind() == protocol::RouteKind::kLAN) {
      r->Close();
    } else if (r->Kind() == protocol::RouteKind::kRTC) {
      closeRTCRoute(std::move(r));
    }
  }
}

void HostAgent::sendDenied(const std::string& viewerID, std::string_view reason) {
  (void)sendJSON(Admission::Denied(viewerID, reason));
}

void HostAgent::onJoinRequest(const protocol::ControlMessage& m) {
  JoinContext now;
  {
    std::lock_guard lock(mu_);
    now.HasPin = !cfg_.Pin.empty();
    now.UIActive = nativeUIActive_;
    now.SomeoneControls = roster_.CanControl("");
  }
  now.HasConsentDialog = plat_.Services != nullptr;
  const JoinStep step = admission_.OnJoinRequest(m, now, clockNow());
  const std::string& id = step.Viewer.ViewerID;
  const std::string& name = step.Viewer.ViewerName;
  switch (step.Outcome) {
    case JoinStep::Verdict::kDeny:
      sendDenied(id, step.Reason);
      core::Logf("[kavo] denied viewer {:?} (wrong PIN)", name);
      return;
    case JoinStep::Verdict::kAdmit:
      acceptViewer(id, name, step.Mode);
      return;
    case JoinStep::Verdict::kWait:
      break;
  }
  {
    std::lock_guard lock(mu_);
    roster_.AddPending(step.Viewer);
    status_ = std::string(kStatusApproval);
  }
  core::Logf("[kavo] incoming request from {:?} (viewer_id={}) -- waiting for host consent", name, id);
  notifyChange();
  switch (step.Ask) {
    case ConsentPath::kUI:
      break;
    case ConsentPath::kNativeDialog:
      workers_.Spawn([this, services = plat_.Services, id, name](const core::Context&) {
        platform::ConsentAnswer a = services->ConfirmConsentNative(name);
        Decide(id, a.Decided ? a.Mode : std::string("deny"));
      });
      break;
    case ConsentPath::kTimeOut:
      // Nobody here can answer: refuse soon instead of holding a slot forever.
      workers_.Spawn([this, id](const core::Context& stop) {
        if (stop.Wait(cfg_.Tuning.UnansweredWait)) {
          return;
        }
        {
          std::lock_guard lock(mu_);
          if (nativeUIActive_) {
            return;
          }
        }
        Decide(id, "deny");
      });
      break;
  }
}

void HostAgent::Decide(const std::string& viewerID, std::string_view decision) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    auto p = roster_.TakePending(viewerID);
    if (!p) {
      return;
    }
    name = p->ViewerName;
    if (roster_.Empty() && !roster_.HasPending()) {
      status_ = std::string(kStatusReady);
    }
  }
  if (auto mode = Admission::ConsentMode(decision)) {
    acceptViewer(viewerID, name, *mode);
    return;
  }
  sendDenied(viewerID, kReasonDeclined);
  core::Logf("[kavo] denied viewer {:?}", name);
  notifyChange();
}

void HostAgent::acceptViewer(const std::string& id, const std::string& name, std::string_view rawMode) {
  AcceptInfo info;
  info.ViewerID = id;
  info.Mode = std::string(protocol::NormalizeMode(rawMode));
  if (plat_.Capturer) {
    const auto sz = plat_.Capturer->Size();
    info.Width = static_cast<int>(sz.Width);
    info.Height = static_cast<int>(sz.Height);
  }
  bool first = false;
  ViewerSessionPtr replaced;  // a second admission of the same viewer
  std::unique_lock announce(announceMu_);
  {
    std::lock_guard lock(mu_);
    replaced = roster_.Session(id);
    first = roster_.Admit(std::make_shared<ViewerSession>(id, name, relay_), info.Mode);
    forceKeyframe_ = true;
    status_ = std::string(kStatusInSession);
    info.Preset = preset_.Name;
  }
  closeSession(replaced);
  if (first) {
    pacer_.Reset();
  }
  std::tie(info.LanAddrs, info.LanToken) = currentLANInfo();
  std::tie(info.Monitors, info.ActiveMonitor) = monitorList();
  info.Hostname = cfg_.Name;
  info.OS = osName_;
  const protocol::ControlMessage acc = Admission::Accepted(std::move(info));
  (void)sendJSON(acc);
  announce.unlock();
  core::Logf("[kavo] accepted {:?} in {} mode ({}x{})", name, acc.Mode, acc.Width, acc.Height);
  broadcastRoster();
  workers_.Spawn([this, id](const core::Context&) { startRTC(id); });
  signalCapture();
  notifyChange();
}

void HostAgent::handleRequestControl(const std::string& viewerID) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    if (!roster_.RequestControl(viewerID)) {
      return;
    }
    name = roster_.Session(viewerID)->Name();
  }
  core::Logf("[kavo] viewer {:?} ({}) requested input control", name, viewerID);
  broadcastRoster();
  notifyChange();
}

void HostAgent::sendModeUpdates(const std::vector<ModeUpdate>& updates) {
  // The relay hears "set_viewer_mode" and tells the viewer; a direct route
  // hears "mode_changed" itself.
  for (const auto& u : updates) {
    protocol::ControlMessage m;
    m.ViewerID = u.ID;
    m.Mode = u.Mode;
    m.Type = protocol::msg::kSetViewerMode;
    (void)sendJSON(m);
    m.Type = protocol::msg::kModeChanged;
    (void)sendDirectJSONToViewer(u.ID, m);
  }
}

void HostAgent::PassControl(const std::string& viewerID) {
  std::vector<ModeUpdate> updates;
  {
    std::lock_guard lock(mu_);
    if (!roster_.Find(viewerID)) {
      return;
    }
    updates = roster_.PassControl(viewerID);
  }
  sendModeUpdates(updates);
  broadcastRoster();
  notifyChange();
}

void HostAgent::SetViewerMode(const std::string& viewerID, std::string_view rawMode) {
  std::optional<ModeUpdate> update;
  {
    std::lock_guard lock(mu_);
    update = roster_.SetMode(viewerID, rawMode);
  }
  if (!update) {
    return;
  }
  sendModeUpdates({*update});
  broadcastRoster();
  notifyChange();
}

void HostAgent::KickViewer(const std::string& viewerID) {
  ViewerSessionPtr s = session(viewerID);
  if (s && s->Direct()) {
    protocol::ControlMessage ended;
    ended.Type = protocol::msg::kSessionEnded;
    ended.Reason = std::string(kKickReason);
    (void)sendDirectJSONToViewer(viewerID, ended);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it leave before the route goes
  }
  bool remaining = false;
  {
    std::lock_guard lock(mu_);
    roster_.Remove(viewerID);
    setIdleStatusLocked(true);
    remaining = !roster_.Empty();
  }
  closeSession(s);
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
  ViewerSessionPtr s;
  bool remaining = false;
  {
    std::lock_guard lock(mu_);
    s = roster_.Remove(viewerID);
    setIdleStatusLocked(considerPending);
    remaining = !roster_.Empty();
  }
  closeSession(s);
  if (remaining) {
    broadcastRoster();
  } else {
    pacer_.Reset();
  }
  notifyChange();
}

void HostAgent::onEndSession(const protocol::ControlMessage& m) {
  if (!m.ViewerID.empty()) {
    removeViewer(m.ViewerID, false);
    return;
  }
  std::vector<ViewerSessionPtr> gone;
  {
    std::lock_guard lock(mu_);
    gone = roster_.Clear();
    setIdleStatusLocked(false);
  }
  for (const auto& v : gone) {
    closeSession(v);
  }
  closeAllRTC();
  pacer_.Reset();
  notifyChange();
}

void HostAgent::KillSession(bool stopHost) {
  const std::vector<ViewerSessionPtr> all = sessions();
  bool anyDirect = false;
  protocol::ControlMessage ended;
  ended.Type = protocol::msg::kSessionEnded;
  ended.Reason = std::string(kHostEnded);
  for (const auto& v : all) {
    anyDirect = anyDirect || v->Direct() != nullptr;
    (void)sendDirectJSONToViewer(v->ID(), ended);
  }
  protocol::ControlMessage end;
  end.Type = protocol::msg::kEndSession;
  end.Reason = std::string(kHostEnded);
  end.KeepHost = !stopHost;
  if (stopHost) {
    relay_->StopRedialing();  // the relay drops the host on this message: no new registration
  }
  (void)sendJSON(end);
  if (anyDirect || stopHost) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  std::vector<ViewerSessionPtr> gone;
  {
    std::lock_guard lock(mu_);
    gone = roster_.Clear();
    fps_ = 0;
    kbps_ = 0;
    status_ = std::string(stopHost ? kStatusStopping : kStatusReady);
  }
  for (const auto& v : gone) {
    closeSession(v);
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
