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

// How cells are classified and rectangles cut.
//   kSpecified: 12-bit colour counts, whole cells (the reference planner).
//   kAdaptive: exact colour counts (flat cells lossless, the others JPEG;
//     small standalone rectangles by a trial of both), delta rectangles
//     cut to the changed pixels, refinements of lossy cells only.
enum class PlannerKind : std::uint8_t { kSpecified, kAdaptive };

struct DirtyOptions {
  bool LosslessFriendly = false;  // generous lossless thresholds (192 / 224)
  bool MotionJPEG = false;        // more than 6 changed cells: all JPEG (kSpecified)
  PlannerKind Planner = PlannerKind::kSpecified;
  int Quality = 65;  // JPEG quality the tiles will be coded at (kAdaptive trials)
  // Classifying a refinement (kAdaptive): a cell the reference refinement
  // would send lossless is lossless, so settled text and chrome end exact.
  bool Refinement = false;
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
// With a scan mask (one entry per cell, as DamageCellMask gives), only
// the cells set in it are compared; a shorter mask is ignored.
DirtyResult ComputeDirtyRects64Mode(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                                    int width, int height, int stride, DirtyOptions options,
                                    std::span<const std::uint8_t> scanMask = {});

// The cells of a W x H picture (scaled from a sourceWidth x sourceHeight
// screen) that the screen's changed rectangles can reach: the scan mask for
// a delta after a damage report. Empty damage gives an all-zero mask.
std::vector<std::uint8_t> DamageCellMask(std::span<const Rect> damage, int sourceWidth, int sourceHeight, int width,
                                         int height);

// Every cell classified and merged; nothing for an invalid picture.
std::vector<PlannedRect> PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                           bool losslessFriendly);

// The same with the planner of the options (LosslessFriendly and Quality).
std::vector<PlannedRect> PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                           const DirtyOptions& options);

// Codec of one rectangle by the adaptive rule: at most kFlatColours exact
// colours -> lossless; otherwise JPEG, unless the rectangle is
// `standalone` (it will not be merged with others and pays the JPEG
// headers alone) with at most kPhotoColours colours: then the smaller of
// a trial lossless and a trial JPEG coding at `quality`.
inline constexpr int kFlatColours = 8;
inline constexpr int kPhotoColours = 1024;
std::uint8_t ClassifyRectAdaptive(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1, int quality,
                                  bool standalone);

// Exact 24-bit colours of the rectangle, counted up to `cap` (a result of
// cap + 1 means more). No allocation.
int CountColours24(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1, int cap);

// Cells set in the settle grid (non-zero entries, row order, columns * rows
// entries at least): more than kRefineLossyColours colours -> JPEG, else
// lossless.
inline constexpr int kRefineLossyColours = 256;
std::vector<PlannedRect> PlanRefinementRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                             std::span<const std::uint8_t> settle);

// kAdaptive refinement: a set cell the rule above sends lossless is
// lossless (the settled picture is exact wherever the reference planner's
// is); the others by ClassifyRectAdaptive at the refinement's quality (a
// photograph stays JPEG unless lossless is smaller). kSpecified:
// PlanRefinementRects above.
std::vector<PlannedRect> PlanRefinementRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                             std::span<const std::uint8_t> settle, PlannerKind planner, int quality);

// Settle marking after a sent frame: cells of JPEG rectangles, or of all
// rectangles when the frame was downscaled (the refinement's smooth capture
// then replaces the fast-scaled pixels of lossless cells too). Both
// planners mark alike: with JPEG cells only, a downscaled demo desktop
// settled at 35.7 dB against 43.2 (PSNR against the smoothly scaled screen).
// Not downscaled, a lossless cell is never re-sent.
void MarkSettleCells(std::span<std::uint8_t> grid, int columns, int rows, std::span<const PlannedRect> rects,
                     bool downscaled, PlannerKind planner);

// A JPEG cell without a JPEG neighbour becomes a tile of its own and pays
// the JPEG tables alone: such cells are classified again as standalone.
void ReconsiderLoneJPEGCells(const std::uint8_t* picture, int stride, int width, int height,
                             std::span<std::uint8_t> cells, int columns, int rows, int quality);

// A flat (lossless) cell between two JPEG cells of its row, and then of
// its column, becomes JPEG: it costs JPEG next to nothing, while splitting
// the run costs a tile with its own tables (about 480 bytes fitted), and
// more than 48 rectangles are merged into large ones that one worker codes
// alone. Keyframes only. Desktop capture at 1280 px: 8 instead of 39 tiles,
// 3 % fewer bytes; at 1920 px 26 instead of 48 (the largest 512 x 512
// instead of 512 x 1080).
void BridgeFlatCells(std::span<std::uint8_t> cells, int columns, int rows);

// With motion-JPEG on, a delta with more changed cells than this codes
// them all as JPEG (the reference planner).
inline constexpr int kMotionJPEGCells = 6;

// A busy delta (more than kMotionJPEGCells changed cells, adaptive): a JPEG
// cell next to a lossless one whose changed pixels hold at most
// kFlatColours exact colours becomes lossless (and its JPEG neighbours are
// looked at in turn), so unchanged surroundings (a gradient next to a flat
// animation) do not decide the codec at a flat area's edges. The demo
// desktop's animation at 1280 px: one exact 1022-byte tile a frame instead
// of 4429 bytes, mostly JPEG. Small deltas keep whole-cell classes: a glyph
// typed across two cells would split into two tiles (220 -> 224 B/frame).
void ReclassifyByChanges(const std::uint8_t* current, const std::uint8_t* previous, int stride, int width, int height,
                         std::span<std::uint8_t> cells, int columns, int rows);

// Bounding box of the pixels of `r` that differ in blue, green or red
// (empty when none). Both pictures must cover `r`.
Rect ChangedBox(const std::uint8_t* current, const std::uint8_t* previous, int stride, const Rect& r);

// Cuts each delta rectangle down to the bounding box of its changed pixels
// and re-classifies the ones that shrank below a cell (kAdaptive). Both
// pictures must be valid for the rectangles.
void ShrinkToChanges(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current, int stride,
                     std::vector<PlannedRect>& rects, int quality);

// Sets (to 1) every cell of the grid that a non-empty rectangle touches.
void MarkRectsInGrid(std::span<std::uint8_t> grid, int columns, int rows, std::span<const PlannedRect> rects);

// Merges a codec grid into rectangles: horizontal runs of at most 8 cells
// (lossless runs: losslessMaxRun), vertical joining up to 512 pixels (JPEG
// rectangles up to jpegMaxHeight), then pairwise reduction to at most 48.
// The output order is fixed (the encoder keeps it).
std::vector<PlannedRect> mergeTileGrid(std::span<const std::uint8_t> grid, int columns, int rows, int width, int height,
                                       int jpegMaxHeight = kMaxRunCells * kCellSize, int losslessMaxRun = kMaxRunCells);

// JPEG rectangles of adaptive keyframes and refinements stop at 256 pixels
// high: one worker codes a tile, and a 512 x 512 JPEG tile with fitted
// tables decided the keyframe's time. 1280-px desktop keyframe 3.5 -> 2.2 ms
// (1.0x the specified planner's), photo 4.1 -> 2.1 ms, for 0.6 % more bytes.
inline constexpr int kAdaptiveJPEGHeight = 4 * kCellSize;

// Lossless runs of adaptive deltas reach this many cells (2048 px): flat
// content changing over a wide area compresses better as one stream (one
// tile and one DEFLATE block header instead of several): the demo
// desktop animating at 1920 px, 1585 instead of 2251 B/frame.
// Keyframes and refinements keep 8-cell runs: 32 cells each way raised the 4K
// desktop keyframe by 1 % and, once more than 48 rectangles were reduced,
// merged the photo refinement into a few huge tiles (5.9 -> 50 ms).
inline constexpr int kAdaptiveLosslessRun = 32;

}  // namespace kavo::codec
