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

// A copy must be at least this many rows high and columns wide to be worth
// a copy tile (a 13 + 4 byte tile against the lossless pixels it replaces).
inline constexpr int kMinMoveRows = 16;
inline constexpr int kMinMoveCols = 16;
// Moves looked for per frame (a scrolled pane and a dragged window, say),
// and copies sent per frame at most.
inline constexpr std::size_t kMaxMoveVectors = 3;
inline constexpr std::size_t kMaxCopies = 32;

// Moves inside the changed area (the bounding box of `changed`, cut to the
// columns that differ), horizontal, vertical or both. Offsets are voted
// for by rows (a hash of each row over the area, found again in the
// reference: a vertical move of the whole area) and by 32-pixel segments
// of the current picture (every 4th row, every 16th column) looked up at
// every position of every 5th row of the reference by a rolling hash; for
// the most voted offsets (up to kMaxMoveVectors, at least 8 votes each)
// the rectangles whose pixels match the reference exactly at that offset
// become copies, in an order in which no copy reads pixels an earlier copy
// of the same offset wrote. Both pictures must be valid W x H with the
// stride.
std::vector<CopyRect> FindMovedRegions(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current,
                                       int width, int height, int stride, std::span<const PlannedRect> changed);

// Applies the copies in order (overlapping source and destination allowed).
void ApplyCopies(std::span<std::uint8_t> picture, int stride, std::span<const CopyRect> copies);

// The copy tile (codec 3) of a copy.
protocol::TileRect CopyTile(const CopyRect& copy);

// A delta with motion reuse: Copies go first in the frame (as copy tiles),
// Delta is planned against the reference with the copies applied.
// Lossy: cells (64 x 64, clipped) whose copied pixels are not exact but as
// close as a JPEG coding of them would be, and that the planner would code
// as JPEG; they are not sent again now and must be marked for refinement.
struct MotionPlan {
  std::vector<CopyRect> Copies;
  DirtyResult Delta;
  std::vector<Rect> Lossy;
};

// Plans the delta of `current` against `reference`; when moves are found,
// `scratch` receives (inside the changed area) the reference with the
// copies applied and the delta is planned against it. The reference is not changed: after a successful
// send the caller applies the copies to it (or copies their destinations
// from the current picture) as well as the delta rectangles. A scan mask
// (as for ComputeDirtyRects64Mode) limits both scans to its cells.
// When no exact move is found (a picture scaled down on its way: a 40-pixel
// scroll is 26.7 rows at 1920 -> 1280), the most voted offset is tried as
// one copy of the whole changed span and every cell it leaves different is
// sent as before, except the Lossy cells above. Copies are kept only when
// they leave less to encode than the plain delta.
//
// With a history, an area that keeps changing without a move (an
// animation: the same changed area kMotionMissesBeforeRest frames in a row
// without copies) is searched only every kMotionRetryEvery-th frame; the
// search was an eighth of the host's time while a 640 x 360 area animated.
struct MotionHistory {
  Rect LastChanged;  // bounding box of the last plain delta
  int Misses = 0;    // frames in a row with that box and no copies
};
inline constexpr int kMotionMissesBeforeRest = 3;
inline constexpr int kMotionRetryEvery = 8;

MotionPlan PlanDeltaWithMotion(Encoder& encoder, std::span<const std::uint8_t> reference,
                               std::span<const std::uint8_t> current, int width, int height, int stride,
                               const DirtyOptions& options, std::vector<std::uint8_t>& scratch,
                               std::span<const std::uint8_t> scanMask = {}, MotionHistory* history = nullptr);

// Settle marks follow moved content: a destination cell is marked when a
// cell under its source rectangle is.
void MoveSettleMarks(std::span<std::uint8_t> grid, int columns, int rows, std::span<const CopyRect> copies);

}  // namespace kavo::codec
