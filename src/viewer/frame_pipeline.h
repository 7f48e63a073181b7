#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>

#include "core/sync.h"
#include "protocol/frame.h"
#include "viewer/framebuffer.h"

namespace kavo::viewer {

// Turns video messages into the framebuffer: decodes version-2 and
// version-3 frames, drops stale ones, composites the rest and says what the
// session owes the host in return (an acknowledgement, a keyframe request).
// Apply runs on the thread reading the route; WithUpdate on any thread
// (usually the UI's); the framebuffer lock is held only while compositing.
class FramePipeline {
 public:
  // What one message asks of the session, in this order: acknowledge Seq,
  // request a keyframe, count the frame with Header.
  struct Outcome {
    bool Ack = false;
    std::uint32_t Seq = 0;
    bool RequestKeyframe = false;
    bool Count = false;
    int CopyTiles = 0;  // copy tiles in the frame
    protocol::FrameHeader Header;
    // The session cannot go on: a picture over the limit, or no memory for it.
    std::optional<core::Error> Fatal;
  };

  // Nothing for a message that is no frame or a stale one. Never throws.
  std::optional<Outcome> Apply(std::span<const std::uint8_t> msg);
  // Starts the stale-frame check afresh (after a monitor switch).
  void ResetSequence();

  // A keyframe is owed since a frame was missed (a gap in sequence numbers:
  // a queue on the way dropped a delta) and the last request for it is at
  // least retry old; the request counts as made now. Apply asks at once on
  // the gap itself; this repeats a request that may have been lost.
  bool RepairDue(core::Clock::time_point now, core::Duration retry);

  // fn(width, height, dirtyFull, firstDirtyRow, dirtyRows, refinement, bgra)
  // runs under the framebuffer lock; false when there is no picture yet.
  using UpdateFn = std::function<void(int, int, bool, int, int, bool, std::span<const std::uint8_t>)>;
  bool WithUpdate(const UpdateFn& fn);

  // Set before frames arrive.
  void SetDecodeOptions(const DecodeOptions& o) {
    decodeOpts_ = o;
    decodeOpts_.MaxPixels = fb_.MaxPixels;
  }
  // The largest picture accepted, in pixels (for the picture and for the
  // JPEG images of one frame together).
  void SetMaxPixels(std::uint64_t n) {
    decodeOpts_.MaxPixels = n;
    fb_.MaxPixels = n;
  }

 private:
  // A frame older than the last one applied (by less than 10000, so that a
  // restarted counter is not mistaken for an old frame); 0 is never stale.
  bool staleLocked(std::uint32_t seq) const;
  // Notes a frame about to be applied; true when a keyframe must be asked for.
  bool noteRepairLocked(std::uint32_t seq, bool keyframe);
  std::optional<Outcome> apply(std::span<const std::uint8_t> msg);
  std::optional<Outcome> applyV2(std::span<const std::uint8_t> msg);
  std::optional<Outcome> applyV3(std::span<const std::uint8_t> msg);

  DecodeOptions decodeOpts_;
  std::shared_mutex mu_;
  Framebuffer fb_;
  std::uint32_t lastAppliedSeq_ = 0;
  bool keyframeOwed_ = false;
  core::Clock::time_point askedAt_{};
};

}  // namespace kavo::viewer
