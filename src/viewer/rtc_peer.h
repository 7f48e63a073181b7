#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/sync.h"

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
  virtual void Close() = 0;
};

}  // namespace kavo::viewer
