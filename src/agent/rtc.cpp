#include "agent/rtc.h"

#include "agent/agent.h"
#include "core/log.h"

namespace kavo::agent {
namespace {
constexpr auto kRTCReadyWait = std::chrono::seconds(9);
}

const core::Error& ErrRTCUnavailable() {
  static const core::Error e("webrtc not available");
  return e;
}

std::shared_ptr<HostPeer> HostAgent::rtcPeer(const std::string& viewerID) const {
  std::lock_guard lock(rtcMu_);
  auto it = rtcPeers_.find(viewerID);
  return it == rtcPeers_.end() ? nullptr : it->second;
}

std::shared_ptr<HostPeer> HostAgent::readyRTCPeer(const std::string& viewerID) const {
  auto p = rtcPeer(viewerID);
  return (p && p->Ready() && !p->Closed()) ? p : nullptr;
}

void HostAgent::closeRTC(const std::string& viewerID) {
  std::shared_ptr<HostPeer> p;
  {
    std::lock_guard lock(rtcMu_);
    if (auto it = rtcPeers_.find(viewerID); it != rtcPeers_.end()) {
      p = std::move(it->second);
      rtcPeers_.erase(it);
    }
  }
  if (p) {
    workers_.Spawn([p](const core::Context&) { p->Close(); });
  }
}

void HostAgent::closeAllRTC() {
  std::map<std::string, std::shared_ptr<HostPeer>> all;
  {
    std::lock_guard lock(rtcMu_);
    all.swap(rtcPeers_);
  }
  for (auto& [id, p] : all) {
    workers_.Spawn([p = p](const core::Context&) { p->Close(); });
  }
}

void HostAgent::startRTC(const std::string& viewerID) {
  if (viewerID.empty()) {
    return;
  }
  closeRTC(viewerID);
  if (!cfg_.RTC) {
    core::Logf("[kavo] webrtc offer failed for {}: {} (staying on relay/LAN)", viewerID, ErrRTCUnavailable());
    return;
  }
  // The peer the callbacks belong to, filled in once it exists.
  auto self = std::make_shared<std::weak_ptr<HostPeer>>();
  HostPeerCallbacks cb;
  cb.SendSignal = [this](const protocol::ControlMessage& m) { (void)sendJSON(m); };
  cb.OnReady = [this, viewerID](const std::string& route) {
    core::Logf("[kavo] viewer {} upgraded to {} (WebRTC)", viewerID, route);
    pacer_.OnDirectUpgrade();
    {
      std::lock_guard lock(mu_);
      forceKeyframe_ = true;
    }
    signalCapture();
    broadcastRoster();
    notifyChange();
  };
  cb.OnClose = [this, viewerID, self] {
    {
      std::lock_guard lock(rtcMu_);
      auto it = rtcPeers_.find(viewerID);
      if (it != rtcPeers_.end() && it->second == self->lock()) {
        rtcPeers_.erase(it);
      }
    }
    {
      std::lock_guard lock(mu_);
      forceKeyframe_ = true;
    }
    signalCapture();
    broadcastRoster();
    notifyChange();
  };
  cb.OnFrameAck = [this](std::uint32_t seq) { pacer_.OnAck(seq); };
  cb.OnMouseMove = [this, viewerID](double x, double y) {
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
    own.ViewerID = viewerID;
    handleControlMessage(own);
  };

  std::shared_ptr<HostPeer> peer;
  {
    std::lock_guard lock(rtcMu_);
    auto made = cfg_.RTC->NewHostPeer(viewerID, std::move(cb));
    if (!made) {
      core::Logf("[kavo] webrtc offer failed for {}: {} (staying on relay/LAN)", viewerID, made.error());
      return;
    }
    peer = *made;
    *self = peer;
    rtcPeers_[viewerID] = peer;
  }
  workers_.Spawn([this, viewerID, peer](const core::Context& stop) {
    stop.Wait(kRTCReadyWait);
    if (peer->Ready() && !peer->Closed()) {
      return;
    }
    {
      std::lock_guard lock(rtcMu_);
      auto it = rtcPeers_.find(viewerID);
      if (it != rtcPeers_.end() && it->second == peer) {
        rtcPeers_.erase(it);
      }
    }
    peer->Close();
  });
}

void HostAgent::handleRTCSignal(const protocol::ControlMessage& m) {
  auto peer = rtcPeer(m.ViewerID);
  if (!peer) {
    return;
  }
  if (m.Type == protocol::msg::kRtcAnswer) {
    if (auto st = peer->HandleAnswer(m.SDP); !st) {
      core::Logf("[kavo] webrtc answer rejected: {}", st.error());
    }
  } else {
    (void)peer->AddICECandidate(m.Candidate);
  }
}

}  // namespace kavo::agent
