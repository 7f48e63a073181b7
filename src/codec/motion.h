#pragma once

// Motion reuse: regions of the new picture that the reference already holds
// at another position (scrolling), sent as copy tiles to viewers that
// announced them.

#include <cstdint>
#include <span>
#include <vector>

#include "codec/encoder.h"
#include "codec/plan.h"
#include "protocol/tile.h"

namespace kavo::codec {

// Dst is filled with the pixels of the same size at (SrcX, SrcY).
struct CopyRect {
  kavo::codec::Rect Dst;
  int SrcX = 0;
  int SrcY = 0;
  bool operator==(const CopyRect&) const = default;
};

// A move must span this many rows to be worth a copy tile (a 13 + 4 byte
// tile against the lossless rows it replaces).
inline constexpr int kMinMoveRows = 16;

// Vertical moves inside the changed area (the bounding box of `changed`,
// cut to the columns that differ): row hashes of the current picture are
// matched against the reference's, the most common row offset wins, and
// each run of at least kMinMoveRows rows that match exactly at that offset
// becomes a copy. Both pictures must be valid W x H with the stride.
std::vector<CopyRect> FindMovedRegions(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current,
                                       int width, int height, int stride, std::span<const PlannedRect> changed);

// Applies the copies in order (overlapping source and destination allowed).
void ApplyCopies(std::span<std::uint8_t> picture, int stride, std::span<const CopyRect> copies);

// The copy tile (codec 3) of a copy.
protocol::TileRect CopyTile(const CopyRect& copy);

// A delta with motion reuse: Copies go first in the frame (as copy tiles),
// Delta is planned against the reference with the copies applied.
struct MotionPlan {
  std::vector<CopyRect> Copies;
  DirtyResult Delta;
};

// Plans the delta of `current` against `reference`; when moves are found,
// `scratch` receives the reference with the copies applied and the delta is
// planned against it. The reference is not changed: after a successful
// send the caller applies the copies to it (or copies their destinations
// from the current picture) as well as the delta rectangles. A scan mask
// (as for ComputeDirtyRects64Mode) limits both scans to its cells.
MotionPlan PlanDeltaWithMotion(Encoder& encoder, std::span<const std::uint8_t> reference,
                               std::span<const std::uint8_t> current, int width, int height, int stride,
                               const DirtyOptions& options, std::vector<std::uint8_t>& scratch,
                               std::span<const std::uint8_t> scanMask = {});

// Settle marks follow moved content: a destination cell is marked when a
// cell under its source rectangle is.
void MoveSettleMarks(std::span<std::uint8_t> grid, int columns, int rows, std::span<const CopyRect> copies);

}  // namespace kavo::codec
