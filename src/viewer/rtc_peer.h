#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "protocol/control.h"

namespace kavo::viewer {

// The viewer side of a data-channel peer, as the send paths use it.
class RTCPeer {
 public:
  virtual ~RTCPeer() = default;
  virtual bool Ready() const = 0;
  virtual bool Closed() const = 0;
  // False when the control channel did not take the message.
  virtual bool SendControl(std::string_view text) = 0;
  virtual bool SendControlBinary(std::span<const std::uint8_t> data) = 0;
  // False when the mouse channel did not take the move.
  virtual bool SendMouseMove(double x, double y) = 0;
  virtual void AddICECandidate(std::string_view candidateJSON) = 0;
  // Once only; OnClose runs if the peer had been ready.
  virtual void Close() = 0;
};

// What a viewer peer reports to the client. Callbacks arrive on the WebRTC
// stack's threads, one at a time per peer; a callback may use the peer.
struct RTCPeerCallbacks {
  std::function<void(const protocol::ControlMessage&)> SendSignal;  // "rtc_answer", "rtc_candidate"
  std::function<void(const std::string& route)> OnReady;
  std::function<void()> OnClose;
  std::function<void(std::vector<std::uint8_t> packet)> OnVideoFrame;
  std::function<void(const protocol::ControlMessage&)> OnControlJSON;
};

// Answers host offers (sending "rtc_answer" through SendSignal before it
// returns).
class RTCPeerFactory {
 public:
  virtual ~RTCPeerFactory() = default;
  virtual core::Result<std::shared_ptr<RTCPeer>> NewRTCPeer(std::string_view offerSDP, RTCPeerCallbacks callbacks) = 0;
};

// Viewer peers on the process's WebRTC stack, with its default ICE servers;
// none when this build has no WebRTC stack (Windows).
std::shared_ptr<RTCPeerFactory> NewRTCPeerFactory();

}  // namespace kavo::viewer
