// The session's WebRTC route: answering the host's offer, the peer's
// candidates, and the switch onto the data channels and back.

#include "core/log.h"
#include "protocol/session.h"
#include "viewer/routes.h"
#include "viewer/session.h"

namespace kavo::viewer {

// What one peer's callbacks know of it; filled in under rtcMu_.
struct Session::RTCLink {
  std::weak_ptr<RTCPeer> peer;
  protocol::RoutePtr route;  // once ready
};

core::Status Session::sendRelayJSON(const protocol::ControlMessage& m) {
  protocol::RoutePtr relay = routes_.Get(protocol::RouteKind::kRelay);
  if (!relay) {
    return core::Error("viewer not connected");
  }
  return relay->SendControl(m);
}

void Session::AnswerOffer(const std::string& sdp) {
  spawn([this, sdp] { startRTC(sdp); });
}

void Session::startRTC(const std::string& sdp) {
  if (cfg_.DisableRTC) {
    return;
  }
  if (!cfg_.RTC) {
    core::Logf("[viewer] webrtc answer failed: {} (staying on relay/LAN)", "webrtc not available");
    return;
  }
  closeRTC(false);

  auto link = std::make_shared<RTCLink>();
  RTCPeerCallbacks cb;
  cb.SendSignal = [this](const protocol::ControlMessage& m) { (void)sendRelayJSON(m); };
  cb.OnReady = [this, link](const std::string& route) { onRTCReady(*link, route); };
  cb.OnClose = [this, link] { onRTCClose(*link); };
  cb.OnVideoFrame = [this](std::vector<std::uint8_t> packet) { handler_->OnBinary(packet); };
  cb.OnControlJSON = [this](const protocol::ControlMessage& m) {
    if (handler_->OnControl(m, true)) {
      End(false);
    }
  };

  // Held until the peer is stored: its callbacks and the host's candidates
  // find it.
  std::lock_guard lock(rtcMu_);
  if (rtcStopped_) {
    return;
  }
  auto made = cfg_.RTC->NewRTCPeer(sdp, std::move(cb));
  if (!made) {
    core::Logf("[viewer] webrtc answer failed: {} (staying on relay/LAN)", made.error());
    return;
  }
  link->peer = *made;
  rtcPeer_ = *made;
}

void Session::AddCandidate(const protocol::ControlMessage& m) {
  std::shared_ptr<RTCPeer> peer;
  {
    std::lock_guard lock(rtcMu_);
    peer = rtcPeer_;
  }
  if (peer) {
    peer->AddICECandidate(m.Candidate);
  }
}

void Session::closeRTC(bool forever) {
  std::shared_ptr<RTCPeer> peer;
  {
    std::lock_guard lock(rtcMu_);
    peer.swap(rtcPeer_);
    rtcStopped_ = rtcStopped_ || forever;
  }
  if (peer) {
    // Closing waits for the far side to see the channels close, and a ready
    // peer's OnClose takes rtcMu_.
    spawn([peer] { peer->Close(); });
  }
}

void Session::onRTCReady(RTCLink& link, const std::string& route) {
  protocol::RoutePtr replaced;
  {
    std::lock_guard lock(rtcMu_);
    auto peer = link.peer.lock();
    if (!peer || peer != rtcPeer_) {
      return;  // already replaced or forgotten: it is being closed
    }
    link.route = std::make_shared<RTCPeerRoute>(peer, route);
    replaced = routes_.Set(link.route);
  }
  if (replaced) {
    spawn([replaced] { replaced->Close(); });
  }
  core::Logf("[viewer] upgraded to {} (WebRTC)", route);
  Update([&](Stats& st) { st.Route = route; });
  Publish();
}

void Session::onRTCClose(RTCLink& link) {
  protocol::RoutePtr route;
  {
    std::lock_guard lock(rtcMu_);
    if (auto peer = link.peer.lock(); peer && peer == rtcPeer_) {
      rtcPeer_.reset();
    }
    // The link drops its route: the peer's callbacks hold the link, and the
    // route holds the peer.
    route.swap(link.route);
  }
  if (route) {
    routes_.Take(protocol::RouteKind::kRTC, route);
  }
  const std::string label = routes_.Label();  // "LAN" or "RELAY"
  Update([&](Stats& st) { st.Route = label; });
  Publish();
  RequestKeyframe();  // the host repaints over the remaining route
}

}  // namespace kavo::viewer
