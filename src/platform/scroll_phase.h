#pragma once

// Fast (nearest) downscaling that keeps a sampling phase per moved region
// (a scrolled pane, a dragged window), so that a move by a step the scale
// has no exact image of still moves whole picture rows and columns.
//
// Picture row i normally samples source row floor(srcH * i / h). A region
// with phase A samples floor((srcH * i + A) / h) instead: the same
// downscale with its sample points shifted by A / h source rows. Scrolled
// by d source rows, content sampled at phase A is an exact copy of the old
// picture moved by k rows when the new phase is A + srcH * k - d * h; the
// k chosen keeps the sample points within half a picture row of a plain
// downscale's (on average), and only the rows the scroll exposes are new. This
// holds for any ratio (at 1920 -> 1280 a 13-pixel step moves 9 or 8 rows).
// Columns work the same way with a phase of their own: a window dragged by
// (dx, dy) keeps both, and its region moves with it.
// Rows and columns at the region's edges whose sample would leave it keep
// phase 0.
//
// Not thread-safe: one owner (the capturer, under its lock).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace kavo::platform {

// New rows [Y0, Y1) of a rectangle equal its old rows [Y0 + Dy, Y1 + Dy).
struct VerticalMove {
  std::int64_t Dy = 0;
  std::int64_t Y0 = 0;
  std::int64_t Y1 = 0;
};

// The vertical move that explains most rows of a width x height area, seen
// before and now (each pointer at the area's top-left, with its stride):
// row hashes of the new rows found again in the old ones; rows present too
// often (blank lines) do not vote. Nothing unless at least half of the rows
// match exactly at one non-zero offset, and nothing when half of them are
// where they were. Y0, Y1 relative to the area.
std::optional<VerticalMove> FindVerticalMove(const std::uint8_t* before, std::int64_t beforeStride,
                                             const std::uint8_t* now, std::int64_t nowStride, std::int64_t width,
                                             std::int64_t height);

// New pixels of the rectangle Dst equal the old ones at Dst moved back by
// (Dx, Dy): now(x, y) == before(x - Dx, y - Dy).
struct RectMove {
  std::int64_t Dx = 0;
  std::int64_t Dy = 0;
  PixelRect Dst;
};

// A rectangle of a width x height area whose content moved by up to
// kMaxShift pixels each way (a dragged window, a sideways scroll), seen
// before and now as for FindVerticalMove: changed 32-pixel segments of a
// few rows of the new area are looked for at every offset in the old one
// (bounded cost), the offset most of them agree on is grown from a
// segment into the largest rectangle that matches exactly around it.
// Nothing unless it is at least minWidth x minHeight. Dst relative to the
// area. 96 pixels a frame is a window dragged across a 1920-pixel screen
// in under a second at 30 frames/s; the search over every offset grows
// with its square (0.6 ms for 48 segments that find nothing).
inline constexpr std::int64_t kMaxShift = 96;
std::optional<RectMove> FindMove(const std::uint8_t* before, std::int64_t beforeStride, const std::uint8_t* now,
                                 std::int64_t nowStride, std::int64_t width, std::int64_t height, std::int64_t minWidth,
                                 std::int64_t minHeight);

class PhasedScaler {
 public:
  // Smaller regions are not looked at for moves (a line of typing).
  static constexpr std::int64_t kMinRegionRows = 48;
  static constexpr std::int64_t kMinRegionCols = 64;
  // An area that changed this many times in a row without a move (an
  // animation; regions mostly inside it count as it) is looked at only
  // every kRetryEvery-th time: looking every time took the host from 8.9 to
  // 15.9 % of a core while the demo desktop animated a 640 x 360 area. Up
  // to kMaxResting such areas are kept.
  static constexpr int kMissesBeforeRest = 3;
  static constexpr int kRetryEvery = 8;
  static constexpr std::size_t kMaxResting = 8;

  // Source and picture sizes; a change drops every phase.
  void Resize(std::int64_t srcW, std::int64_t srcH, std::int64_t w, std::int64_t h);
  // Off: no new phases; the existing ones stay until ResetPhases.
  void Enable(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }

  // Scales all of src into dst (w x h, packed), phases kept.
  void ScaleAll(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst) const;

  // Keeps a copy of the source regions worth looking at for moves; call
  // before they are overwritten with the new screen.
  void Remember(const std::uint8_t* src, std::int64_t srcStride, std::span<const PixelRect> regions);

  // After the source's regions were updated: finds moves in the remembered
  // regions (vertical ones of the whole region first, then a moved
  // rectangle inside the bounds of the damaged regions that touch it) and
  // sets their phases, then scales every region into dst. Appends the
  // picture rectangles written to `written`.
  void Update(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst, std::span<const PixelRect> regions,
              std::vector<PixelRect>& written);

  // Every region back to phase 0, rescaled into dst; appends the picture
  // rectangles written.
  void ResetPhases(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst, std::vector<PixelRect>& written);

  // Picture rectangles sampled at a phase other than 0.
  std::vector<PixelRect> PhasedRects() const;

  // Like ScaleRegionInto, with the phases: the picture pixels that sample
  // the source rectangle `region` are scaled again. Returns their bounds.
  PixelRect ScaleRegion(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst,
                        const PixelRect& region) const;

 private:
  struct Region {
    PixelRect Source;  // source pixels
    PixelRect Picture;
    std::int64_t Phase = 0;   // A, in 1/h source rows
    std::int64_t PhaseX = 0;  // in 1/w source columns
    // Byte offsets in a source row of the columns Picture samples (with PhaseX).
    std::vector<std::uint32_t> Cols;
  };
  // A remembered region and the bounds of the damaged regions that touch
  // it (the bands X reports for a moved window): the group's old pixels
  // are kept once, by its first region.
  struct Remembered {
    PixelRect Source;
    PixelRect Group;
    std::size_t PixOf = 0;          // the entry whose Pix holds the group
    std::vector<std::uint8_t> Pix;  // packed rows of the old group
  };
  const Region* regionAt(std::int64_t i, std::int64_t j) const;
  std::int64_t sampleRow(const Region& r, std::int64_t i, std::int64_t base) const;
  PixelRect pictureOf(const PixelRect& source) const;
  void addRegion(const PixelRect& source, std::int64_t phase, std::int64_t phaseX);
  void noteMove(const PixelRect& source, std::int64_t dy, std::vector<PixelRect>& toScale);
  void noteShift(const PixelRect& within, const RectMove& mv, std::vector<PixelRect>& toScale);

  std::int64_t srcW_ = 0, srcH_ = 0, w_ = 0, h_ = 0;
  bool scaled_ = false;  // fewer picture rows than source rows: phases apply
  bool enabled_ = false;
  std::vector<Region> regions_;
  std::vector<Remembered> memory_;  // the first remembered_ are in use
  std::size_t remembered_ = 0;
  // Groups a sideways move was found in lately (a drag goes on): the
  // updates left. The frame after a step is often the desktop below
  // repainting what it uncovered.
  struct Dragging {
    PixelRect Group;
    int Left = 0;
  };
  static constexpr int kDragFrames = 3;
  std::vector<Dragging> dragging_;
  // Areas that changed without a move: regions mostly inside one count as it.
  struct Resting {
    PixelRect Source;  // the bounds of those regions
    int Misses = 0;    // changed without a move, in a row
  };
  std::vector<Resting> resting_;
  std::vector<Resting>::iterator restingAt(const PixelRect& source);
};

}  // namespace kavo::platform
