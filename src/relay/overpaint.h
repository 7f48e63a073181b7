#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "protocol/frame.h"

namespace kavo::relay {

// Trims the video frames waiting for a congested viewer: walked from the
// newest frame to the oldest, each waiting frame loses the tiles that newer
// frames paint over entirely (exact rectangles, the union of all newer
// tiles), so the viewer ends with the same picture from fewer bytes and no
// frame is lost: every frame keeps its header and sequence number. A frame
// whose every tile is painted over keeps one tile (a frame has at least
// one): for a viewer that reads copy tiles a 1 x 1 copy of a pixel onto
// itself (29 bytes, it changes nothing), else its smallest tile.
//
// Copy tiles read the viewer's picture, so a frame that holds any (other
// than such a copy onto itself) is a barrier: neither it nor anything older
// is trimmed. So are version-2 frames, frames of another picture size and
// anything that does not decode.
//
// One walk per object; not thread-safe (the outbox runs it under its lock).
class Overpaint {
 public:
  // copy_tiles: the viewer announced copy tiles.
  explicit Overpaint(bool copy_tiles) : copy_tiles_(copy_tiles) {}

  // Starts from the frame about to be queued. False when older frames must
  // stay whole (the walk is over).
  bool Start(std::span<const std::uint8_t> newest);

  struct Step {
    std::shared_ptr<const std::vector<std::uint8_t>> trimmed;  // null: unchanged
    std::size_t removed = 0;                                   // tiles taken out
    bool stop = false;                                         // this frame is a barrier: the walk is over
  };
  // The next older waiting frame.
  Step Older(std::span<const std::uint8_t> frame);

 private:
  struct Rect {
    std::uint32_t x0, y0, x1, y1;
  };
  static Rect rectOf(const protocol::TileRectView& t) {
    return {t.X, t.Y, static_cast<std::uint32_t>(t.X) + t.W, static_cast<std::uint32_t>(t.Y) + t.H};
  }
  // The frame decoded, or nothing when it is a barrier.
  std::optional<protocol::DecodedFrameV3> decode(std::span<const std::uint8_t> frame) const;
  bool covered(const Rect& r);

  const bool copy_tiles_;
  std::uint16_t fullW_ = 0, fullH_ = 0;
  bool stopped_ = false;
  std::vector<Rect> painted_;  // by the newer frames
  // Scratch of covered(), kept to spare allocations.
  std::vector<Rect> hits_;
  std::vector<std::uint32_t> xs_, ys_;
};

}  // namespace kavo::relay
