/*
 * Sets up, feeds and tears down the WebRTC route of a viewer. Starting one replaces the viewer's
 * earlier peer, asks the factory for a new one and gives it a limited time to open; the viewer's
 * answer and ICE candidates are then passed to the stored peer. A mutex for this signalling keeps
 * an early answer waiting until the route is in place. Replaced routes are closed on workers, and
 * a failed offer leaves the viewer's other routes alone.
 */
#include "agent/rtc.h"

#include "agent/agent.h"
#include "core/log.h"

namespace kavo::agent {

const core::Error& ErrRTCUnavailable() {
  static const core::Error e("webrtc not available");
  return e;
}

core::Status HostPeerRoute::SendText(std::string text) {
  auto m = protocol::ParseControlMessage(text);
  if (!m) {
    return m.error();
  }
  return peer_->SendControlJSON(*m);
}

core::Status HostPeerRoute::SendBinary(protocol::SharedBytes) {
  return core::Error("webrtc route carries only control messages and video");
}

// Closing a peer runs its OnClose, which locks rtcMu_. startRTC calls this with rtcMu_ held, so
// the close has to happen on another thread.
void HostAgent::closeRTCRoute(protocol::RoutePtr r) {
  if (r) {
    workers_.Spawn([r = std::move(r)](const core::Context&) { r->Close(); });
  }
}

void HostAgent::closeAllRTC() {
  std::vector<protocol::RoutePtr> all;
  {
    // Routes are only collected under the lock; handing them over for closing waits until it is
    // released.
    std::lock_guard lock(mu_);
    all.swap(detachedRTC_);
    for (const auto& v : roster_.Sessions()) {
      if (auto r = v->Routes().Take(protocol::RouteKind::kRTC)) {
        all.push_back(std::move(r));
      }
    }
  }
  for (auto& r : all) {
    closeRTCRoute(std::move(r));
  }
}

void HostAgent::startRTC(const std::string& viewerID) {
  ViewerSessionPtr s = viewerID.empty() ? nullptr : session(viewerID);
  if (!s) {
    return;
  }
  closeRTCRoute(s->Routes().Take(protocol::RouteKind::kRTC));
  if (!cfg_.RTC) {
    core::Logf("[kavo] webrtc offer failed for {}: {} (staying on relay/LAN)", viewerID, ErrRTCUnavailable());
    return;
  }
  // The route the callbacks belong to, filled in once it exists.
  auto self = std::make_shared<std::weak_ptr<protocol::Route>>();
  // Weak, like self: the session holds the route and the route holds the peer, so strong
  // references in the peer's callbacks would keep all of them alive.
  std::weak_ptr<ViewerSession> owner = s;
  auto changed = [this] {
    forceKeyframe();
    signalCapture();
    broadcastRoster();
    notifyChange();
  };
  HostPeerCallbacks cb;
  cb.SendSignal = [this](const protocol::ControlMessage& m) { (void)sendJSON(m); };
  cb.OnReady = [this, viewerID, changed](const std::string& route) {
    core::Logf("[kavo] viewer {} upgraded to {} (WebRTC)", viewerID, route);
    pacer_.OnDirectUpgrade();
    changed();
  };
  cb.OnClose = [this, owner, self, changed] {
    {
      std::lock_guard lock(rtcMu_);  // self is filled in under it
      // Empty if the peer closed before its route was stored or after the route was destroyed;
      // there is then no entry to take out.
      auto route = self->lock();
      if (auto s = owner.lock(); s && route) {
        s->Routes().Take(protocol::RouteKind::kRTC, route);  // only this peer's own entry
      }
    }
    changed();
  };
  cb.OnFrameAck = [this](std::uint32_t seq) { pacer_.OnAck(seq); };
  cb.OnMouseMove = [this, viewerID](double x, double y) {
    // Checked on each move, so a viewer that loses control is ignored from its next move on.
    if (!canControl(viewerID) || !plat_.Injector) {
      return;
    }
    afterInjection(viewerID, plat_.Injector->MouseMove(x, y));
  };
  cb.OnControlJSON = [this, viewerID](const protocol::ControlMessage& m) {
    if (!protocol::IsDirectChannelCommand(m.Type)) {
      return;
    }
    protocol::ControlMessage own = m;
    // The peer's own viewer ID replaces whatever the message carried, so a command is handled as
    // coming from the viewer at this end.
    own.ViewerID = viewerID;
    handleControlMessage(own);
  };

  std::shared_ptr<HostPeerRoute> route;
  {
    // The offer leaves before NewHostPeer returns: the answer waits here
    // until the route is stored.
    std::lock_guard lock(rtcMu_);
    auto made = cfg_.RTC->NewHostPeer(viewerID, std::move(cb));
    if (!made) {
      core::Logf("[kavo] webrtc offer failed for {}: {} (staying on relay/LAN)", viewerID, made.error());
      return;
    }
    route = std::make_shared<HostPeerRoute>(*made);
    *self = route;
    closeRTCRoute(s->Routes().Set(route));
  }
  // Gives up on a peer that is not open when the wait ends. The lambda keeps the route alive
  // meanwhile but holds the session weakly, so a viewer who has left is not kept. Wait returns
  // true when the agent is stopping, which skips the log line but still closes the peer.
  workers_.Spawn([owner, route, viewerID, wait = cfg_.Tuning.RTCReadyWait](const core::Context& stop) {
    const bool stopping = stop.Wait(wait);
    if (route->Open()) {
      return;
    }
    if (auto s = owner.lock()) {
      s->Routes().Take(protocol::RouteKind::kRTC, route);
    }
    if (!stopping) {
      core::Logf("[kavo] webrtc peer for {} not ready in time; abandoned", viewerID);
    }
    route->Close();
  });
}

void HostAgent::onRTCSignal(const protocol::ControlMessage& m) {
  ViewerSessionPtr s = session(m.ViewerID);
  if (!s) {
    return;
  }
  std::shared_ptr<HostPeerRoute> route;
  {
    std::lock_guard lock(rtcMu_);  // a peer being made is stored first
    // The cast relies on each kRTC route being a HostPeerRoute, the type startRTC stores. The
    // local pointer keeps the peer alive after the lock is released.
    route = std::static_pointer_cast<HostPeerRoute>(s->Routes().Get(protocol::RouteKind::kRTC));
  }
  if (!route) {
    return;
  }
  HostPeer& peer = route->Peer();
  // Any type other than an answer is taken as an ICE candidate, so callers must pass only these
  // two kinds.
  if (m.Type == protocol::msg::kRtcAnswer) {
    if (auto st = peer.HandleAnswer(m.SDP); !st) {
      core::Logf("[kavo] webrtc answer rejected: {}", st.error());
    }
  } else {
    (void)peer.AddICECandidate(m.Candidate);
  }
}

}  // namespace kavo::agent
