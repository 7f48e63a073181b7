#pragma once

// Change detection and tile planning over a grid of 64 x 64 cells.
//
// Pictures are BGRA (4 bytes per pixel, alpha ignored), rows `stride` bytes
// apart. A W x H picture is valid when W > 0, H > 0, stride >= 0 and its
// length is at least stride * (H - 1) + 4 * W.

#include <cstdint>
#include <span>
#include <vector>

namespace kavo::codec {

inline constexpr int kCellSize = 64;
// Merged rectangles never exceed this many cells in either direction.
inline constexpr int kMaxRunCells = 8;
// The merge reduces its output to at most this many rectangles.
inline constexpr std::size_t kMaxPlannedRects = 48;

// Codec grid values.
inline constexpr std::uint8_t kGridSkip = 0;
inline constexpr std::uint8_t kGridJPEG = 1;      // protocol::kCodecJPEG
inline constexpr std::uint8_t kGridLossless = 2;  // protocol::kCodecLossless

// Pixel rectangle: inclusive min corner, exclusive max corner.
struct Rect {
  int MinX = 0;
  int MinY = 0;
  int MaxX = 0;
  int MaxY = 0;

  int Width() const { return MaxX - MinX; }
  int Height() const { return MaxY - MinY; }
  bool operator==(const Rect&) const = default;
};

// One rectangle to encode: a union of whole cells clipped to the picture,
// with codec 1 (JPEG) or 2 (lossless).
struct PlannedRect {
  kavo::codec::Rect Rect;
  std::uint8_t Codec = 0;
  bool operator==(const PlannedRect&) const = default;
};

struct DirtyOptions {
  bool LosslessFriendly = false;  // generous lossless thresholds (192 / 224)
  bool MotionJPEG = false;        // more than 6 changed cells: all JPEG
};

struct DirtyResult {
  std::vector<PlannedRect> Rects;
  bool Changed = false;
};

// Grid size for a picture: ceil(W / 64) x ceil(H / 64); 0 x 0 when W or H < 1.
int GridColumns(int width);
int GridRows(int height);

// True when the picture (length, W, H, stride) is valid, see above.
bool ValidPicture(std::size_t length, int width, int height, int stride);

// Whether any pixel of [x0, x1) x [y0, y1) differs in blue, green or red.
// Stops at the first difference. The caller guarantees the rectangle lies
// inside both pictures.
bool tileChangedBGRA(const std::uint8_t* current, const std::uint8_t* previous, int stride, int x0, int y0, int x1,
                     int y1);

// Distinct 12-bit colours among the pixels (x0 + 2i, y0 + 2j) of the
// rectangle. No allocation. The rectangle must lie inside the picture.
int CountUniqueColors12Bit(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1);

// Codec 1 or 2 for the rectangle by its colour count: lossless up to 96
// colours (up to 128 when the area is at most 16384 pixels); 192 / 224 with
// lossless-friendly on.
std::uint8_t ClassifyRectCodec(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1,
                               bool losslessFriendly);

// Delta of `current` against `previous`. An invalid current picture gives
// nothing; a previous picture too short for W x H gives a keyframe plan.
DirtyResult ComputeDirtyRects64Mode(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                                    int width, int height, int stride, DirtyOptions options);

// Every cell classified and merged; nothing for an invalid picture.
std::vector<PlannedRect> PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                           bool losslessFriendly);

// Cells set in the settle grid (non-zero entries, row order, columns * rows
// entries at least): more than 256 colours -> JPEG, else lossless.
std::vector<PlannedRect> PlanRefinementRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                             std::span<const std::uint8_t> settle);

// Sets (to 1) every cell of the grid that a non-empty rectangle touches.
void MarkRectsInGrid(std::span<std::uint8_t> grid, int columns, int rows, std::span<const PlannedRect> rects);

// Merges a codec grid into rectangles: horizontal runs of at most 8 cells,
// vertical joining up to 512 pixels, then pairwise reduction to at most 48.
// The output order is fixed (the encoder keeps it).
std::vector<PlannedRect> mergeTileGrid(std::span<const std::uint8_t> grid, int columns, int rows, int width,
                                       int height);

}  // namespace kavo::codec
