#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "protocol/control.h"
#include "protocol/route.h"

namespace kavo::agent {

// What a host WebRTC peer reports to the agent. Callbacks arrive on the
// WebRTC stack's threads.
struct HostPeerCallbacks {
  std::function<void(const protocol::ControlMessage&)> SendSignal;  // to the relay
  std::function<void(const std::string& route)> OnReady;
  std::function<void()> OnClose;
  std::function<void(std::uint32_t seq)> OnFrameAck;
  std::function<void(double x, double y)> OnMouseMove;
  std::function<void(const protocol::ControlMessage&)> OnControlJSON;
};

// The host end of one viewer's WebRTC connection.
class HostPeer {
 public:
  virtual ~HostPeer() = default;
  virtual bool Ready() const = 0;
  virtual bool Closed() const = 0;
  // "P2P-LAN" or "P2P-UDP".
  virtual std::string RouteLabel() const = 0;
  virtual core::Status SendControlJSON(const protocol::ControlMessage& m) = 0;
  virtual core::Status SendVideo(std::span<const std::uint8_t> packet, std::uint32_t seq) = 0;
  virtual core::Status HandleAnswer(const std::string& sdp) = 0;
  virtual core::Status AddICECandidate(const std::string& candidateJSON) = 0;
  // Closes the channels and the connection; runs OnClose once.
  virtual void Close() = 0;
};

// Creates host peers (and sends the offer through SendSignal).
class HostPeerFactory {
 public:
  virtual ~HostPeerFactory() = default;
  virtual core::Result<std::shared_ptr<HostPeer>> NewHostPeer(const std::string& viewerID,
                                                              HostPeerCallbacks callbacks) = 0;
};

// A host peer as one of its viewer's routes: open once ready, control
// messages over its control channel, video over its video channel.
class HostPeerRoute : public protocol::Route {
 public:
  explicit HostPeerRoute(std::shared_ptr<HostPeer> peer) : peer_(std::move(peer)) {}
  protocol::RouteKind Kind() const override { return protocol::RouteKind::kRTC; }
  std::string Label() const override { return peer_->RouteLabel(); }
  bool Open() const override { return peer_->Ready() && !peer_->Closed(); }
  // Texts are control messages here: parsed and sent as one.
  core::Status SendText(std::string text) override;
  core::Status SendBinary(protocol::SharedBytes data) override;
  core::Status SendControl(const protocol::ControlMessage& m) override { return peer_->SendControlJSON(m); }
  core::Status SendVideo(const protocol::SharedBytes& packet, std::uint32_t seq) override {
    return peer_->SendVideo(*packet, seq);
  }
  void Close() override { peer_->Close(); }
  HostPeer& Peer() const { return *peer_; }

 private:
  std::shared_ptr<HostPeer> peer_;
};

// Reported when the agent has no WebRTC stack.
const core::Error& ErrRTCUnavailable();  // "webrtc not available"

}  // namespace kavo::agent
