/*
 * Turns the peer's plain yes or no into a core::Status, so that callers can handle a WebRTC route
 * and a WebSocket route in the same way.
 */
#include "viewer/routes.h"

#include "protocol/session.h"

namespace kavo::viewer {

std::string WsRoute::Label() const {
  // Whatever is not kRelay gets the LAN label.
  return std::string(kind_ == protocol::RouteKind::kRelay ? protocol::kRouteRelay : protocol::kRouteLAN);
}

core::Status RTCPeerRoute::SendText(std::string text) {
  if (peer_->SendControl(text)) {
    return core::Ok();
  }
  return core::Error("webrtc control channel did not take the message");
}

core::Status RTCPeerRoute::SendBinary(protocol::SharedBytes data) {
  if (peer_->SendControlBinary(*data)) {
    return core::Ok();
  }
  return core::Error("webrtc control channel did not take the message");
}

}  // namespace kavo::viewer
