#pragma once

// The capture and streaming loop: turns the active monitor into version-3
// frames for every admitted viewer, paced by the acknowledgement pacer.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "agent/pacer.h"
#include "codec/plan.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/platform.h"
#include "protocol/control.h"
#include "protocol/route.h"
#include "protocol/session.h"

namespace kavo::agent {

// What the streaming loop needs from the host agent.
class StreamHost {
 public:
  struct PassState {
    bool Active = false;  // at least one admitted viewer and registered with the relay
    protocol::QualityPreset Preset;
    bool ForceKeyframe = false;
    codec::PlannerKind Planner = codec::PlannerKind::kSpecified;
    bool CopyTiles = false;  // every receiving viewer announced copy tiles
  };

  virtual ~StreamHost() = default;
  virtual PassState ReadPassState() = 0;
  virtual void ClearForceKeyframe() = 0;
  virtual void PublishStats(double fps, double kbps) = 0;
  virtual AckPacer& Pacer() = 0;
  // Wakes the loop; whoever sends on it also calls the capturer's
  // DamageSource::InterruptDamageWait, when it has one.
  virtual core::Chan<core::Unit>& WakeCapture() = 0;
  virtual core::Status SendBinaryVideo(const protocol::SharedBytes& packet, std::uint32_t seq) = 0;
  virtual std::string CurrentRoute() = 0;
  // The monitor list (never empty) and the active index.
  virtual std::pair<std::vector<protocol::MonitorInfo>, int> MonitorList() = 0;
  virtual void SyncMonitorBounds() = 0;
  virtual void Broadcast(const protocol::ControlMessage& msg) = 0;
  virtual void NotifyChange() = 0;
  virtual platform::Capturer& Capturer() = 0;
};

// Copies height rows of width * 4 bytes from a frame with the given stride
// into buf (reused when large enough) and returns exactly width * height * 4
// bytes of it.
std::span<const std::uint8_t> packFrame(std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> pix, int width,
                                        int height, int stride);

// Runs until ctx is cancelled. When the capturer is a damage source, a pass
// runs only when the screen changed (or a keyframe or refinement is due),
// never more often than the preset's frame rate.
void RunCaptureLoop(StreamHost& host, const core::Context& ctx);

}  // namespace kavo::agent
