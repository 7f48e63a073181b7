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
  };

  virtual ~StreamHost() = default;
  virtual PassState ReadPassState() = 0;
  virtual void ClearForceKeyframe() = 0;
  virtual void PublishStats(double fps, double kbps) = 0;
  virtual AckPacer& Pacer() = 0;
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

// Marks every settle-grid cell a rectangle touches; when the frame was not
// downscaled only JPEG rectangles are marked (lossless ones are exact).
void markSettle(std::vector<std::uint8_t>& grid, int columns, int rows, std::span<const codec::PlannedRect> rects,
                bool downscaled);

// Runs until ctx is cancelled.
void RunCaptureLoop(StreamHost& host, const core::Context& ctx);

}  // namespace kavo::agent
