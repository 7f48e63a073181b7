#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/error.h"
#include "protocol/control.h"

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

// Reported when the agent has no WebRTC stack.
const core::Error& ErrRTCUnavailable();  // "webrtc not available"

}  // namespace kavo::agent
