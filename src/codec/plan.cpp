#include "codec/plan.h"

#include "codec/plan_internal.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kavo::codec {
namespace {

// Covers the colour bytes of two adjacent BGRA pixels in one 64-bit load and leaves out both alpha
// bytes.
constexpr std::uint64_t kRGBMask = 0x00FFFFFF00FFFFFFull;
constexpr int kMaxRectHeight = kMaxRunCells * kCellSize;
// Measured in pixels, like the area terms it is added to: joining a lossless and a JPEG rectangle
// counts as 8192 pixels of extra area.
constexpr std::int64_t kCodecMismatchCost = 8192;

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Whether a row of `pixels` pixels differs in blue, green or red. The
// differences are OR-ed over blocks of 8 pixels so the loop vectorises.
inline bool rowDiffers(const std::uint8_t* a, const std::uint8_t* b, int pixels) {
  // A row of 15 pixels takes one block of 8, three pairs and one single pixel.
  int i = 0;
  for (; i + 8 <= pixels; i += 8) {
    const std::uint8_t* pa = a + 4 * i;
    const std::uint8_t* pb = b + 4 * i;
    std::uint64_t d = (load64(pa) ^ load64(pb)) | (load64(pa + 8) ^ load64(pb + 8)) |
                      (load64(pa + 16) ^ load64(pb + 16)) | (load64(pa + 24) ^ load64(pb + 24));
    if ((d & kRGBMask) != 0) {
      return true;
    }
  }
  for (; i + 2 <= pixels; i += 2) {
    if (((load64(a + 4 * i) ^ load64(b + 4 * i)) & kRGBMask) != 0) {
      return true;
    }
  }
  // An odd last pixel is compared byte by byte, because a 64-bit load here would read 4 bytes past
  // the row.
  if (i < pixels) {
    const std::uint8_t* pa = a + 4 * i;
    const std::uint8_t* pb = b + 4 * i;
    return pa[0] != pb[0] || pa[1] != pb[1] || pa[2] != pb[2];
  }
  return false;
}

// Marks (kChangedMark) the cells of one band of rows [y0, y1) whose colour
// differs. Rows are scanned across the whole band so memory is read in
// order; a run of still-unchanged cells is first compared with memcmp and
// only a differing run is tested cell by cell under the alpha mask. A cell
// stops being compared at its first difference.
// Cells outside a scan mask are kExcludedMark while the band is scanned.
constexpr std::uint8_t kChangedMark = 0xFF;
// Both marks lie above the codec values, so one test, >= kExcludedMark, skips cells that are
// already decided. Values stored in a grid as codecs must stay below 0xFE for this to hold.
constexpr std::uint8_t kExcludedMark = 0xFE;

// Returns how many cells it marked, without the excluded ones. The caller must have written
// kExcludedMark to exactly `excluded` cells of the band; the row loop stops once marked and
// excluded cells together fill it.
int markChangedCells(const std::uint8_t* cur, const std::uint8_t* prev, int stride, int width, int y0, int y1,
                     int columns, std::uint8_t* band, int excluded) {
  int marked = 0;
  for (int y = y0; y < y1 && marked + excluded < columns; ++y) {
    const std::size_t rowOff = std::size_t(y) * std::size_t(stride);
    int c = 0;
    while (c < columns) {
      if (band[c] >= kExcludedMark) {
        ++c;
        continue;
      }
      // Extends over neighbours that are still undecided, so one memcmp can cover many cells.
      // Decided cells split the row into separate runs.
      int end = c + 1;
      while (end < columns && band[end] < kExcludedMark) {
        ++end;
      }
      const int x0 = c * kCellSize;
      const int x1 = std::min(width, end * kCellSize);
      const std::size_t off = rowOff + 4 * std::size_t(x0);
      // memcmp also sees alpha, so a difference here is just a hint. If alpha alone differs,
      // rowDiffers rejects each cell and the band stays unmarked.
      if (std::memcmp(cur + off, prev + off, 4 * std::size_t(x1 - x0)) != 0) {
        for (int k = c; k < end; ++k) {
          const int kx0 = k * kCellSize;
          const int kx1 = std::min(width, kx0 + kCellSize);
          const std::size_t koff = rowOff + 4 * std::size_t(kx0);
          if (rowDiffers(cur + koff, prev + koff, kx1 - kx0)) {
            band[k] = kChangedMark;
            ++marked;
          }
        }
      }
      c = end;
    }
  }
  return marked;
}

// Adds the 12-bit keys of pixels x0, x0 + 2, ... < x1 of a row to a set.
// No branch on the data: text alternates colours too often for one to
// predict.
inline void addRowColours(const std::uint8_t* row, int x0, int x1, std::uint64_t* seen) {
  for (int x = x0; x < x1; x += 2) {
    std::uint32_t p;
    std::memcpy(&p, row + 4 * std::size_t(x), sizeof p);
    // B, G, R in bits 0-7, 8-15, 16-23: keep the top four bits of each.
    const std::uint32_t key = ((p >> 12) & 0xF00u) | ((p >> 8) & 0xF0u) | ((p >> 4) & 0xFu);
    // The 4096 possible keys are bits in 64 words. For B 0x12, G 0x34, R 0x56 the key is 0x531, or
    // 1329, which sets bit 49 of word 20. Repeated colours set the same bit again and so count
    // once.
    seen[key >> 6] |= std::uint64_t(1) << (key & 63);
  }
}

// Inline bit count (std::popcount becomes a library call without POPCNT).
inline int bitCount(std::uint64_t x) {
  // Adds neighbouring bits in parallel, first into 2-bit, then 4-bit, then 8-bit sums. The final
  // multiply gathers the eight byte sums in the top byte, where the maximum of 64 fits.
  x = x - ((x >> 1) & 0x5555555555555555ull);
  x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int>((x * 0x0101010101010101ull) >> 56);
}

inline int countSet(const std::uint64_t* seen) {
  int n = 0;
  for (int i = 0; i < 64; ++i) {
    n += bitCount(seen[i]);
  }
  return n;
}

// Small areas get a higher colour limit. With 110 colours, a 128 x 128 area (16384 pixels) is
// lossless under the limit of 128, while a larger one exceeds 96 and becomes JPEG. With
// losslessFriendly the limits are 224 and 192, so both would be lossless.
inline std::uint8_t codecForCount(int n, std::int64_t area, bool losslessFriendly) {
  const int low = losslessFriendly ? 192 : 96;
  const int high = losslessFriendly ? 224 : 128;
  if (n <= low || (area <= 16384 && n <= high)) {
    return kGridLossless;
  }
  return kGridJPEG;
}

// Classifies every cell of bands [r0, r1). Rows are read across up to 32
// cells at a time (one colour set each, on the stack), so memory is read in
// order rather than cell by cell.
void classifyBandsImpl(const std::uint8_t* picture, int stride, int width, int height, int columns, int r0, int r1,
                       std::uint8_t* cells, bool losslessFriendly) {
  constexpr int kChunk = 32;
  // 32 sets of 64 words take 16 KiB of stack, whatever the picture width. They are cleared for
  // each chunk, or colours of earlier cells would be counted again.
  std::uint64_t sets[kChunk][64];
  for (int r = r0; r < r1; ++r) {
    const int y0 = r * kCellSize;
    const int y1 = std::min(height, y0 + kCellSize);
    for (int c0 = 0; c0 < columns; c0 += kChunk) {
      const int c1 = std::min(columns, c0 + kChunk);
      std::memset(sets, 0, sizeof sets);
      // Samples the same rows and columns as CountUniqueColors12Bit does for a single cell, so
      // both paths reach the same verdict. A change to the sampling step must be made in both.
      for (int y = y0; y < y1; y += 2) {
        const std::uint8_t* row = picture + std::size_t(y) * std::size_t(stride);
        for (int c = c0; c < c1; ++c) {
          addRowColours(row, c * kCellSize, std::min(width, c * kCellSize + kCellSize), sets[c - c0]);
        }
      }
      for (int c = c0; c < c1; ++c) {
        const int x0 = c * kCellSize;
        const int x1 = std::min(width, x0 + kCellSize);
        cells[std::size_t(c) + std::size_t(columns) * r] =
            codecForCount(countSet(sets[c - c0]), std::int64_t(x1 - x0) * (y1 - y0), losslessFriendly);
      }
    }
  }
}

// Codec grid storage: grids of up to 32 cells stay in the object itself.
class gridBuffer {
 public:
  explicit gridBuffer(std::size_t cells) {
    if (cells <= small_.size()) {
      small_.fill(kGridSkip);
      view_ = std::span<std::uint8_t>(small_.data(), cells);
    } else {
      big_.assign(cells, kGridSkip);
      view_ = std::span<std::uint8_t>(big_);
    }
  }
  // view_ may point into small_ of this very object, so a copied view would still refer to the
  // source object's storage. Deleting the copy operations also rules out implicit moves.
  gridBuffer(const gridBuffer&) = delete;
  gridBuffer& operator=(const gridBuffer&) = delete;
  std::span<std::uint8_t> cells() const { return view_; }

 private:
  std::array<std::uint8_t, 32> small_;
  std::vector<std::uint8_t> big_;
  std::span<std::uint8_t> view_;
};

// Widened to 64 bits before multiplying, so large rectangles do not overflow int.
std::int64_t area(const Rect& r) { return std::int64_t(r.MaxX - r.MinX) * std::int64_t(r.MaxY - r.MinY); }

Rect unite(const Rect& a, const Rect& b) {
  return Rect{std::min(a.MinX, b.MinX), std::min(a.MinY, b.MinY), std::max(a.MaxX, b.MaxX), std::max(a.MaxY, b.MaxY)};
}

// The cost is the number of pixels the union adds. Two 64 x 64 rectangles side by side cost 0;
// with a gap of 64 pixels between them the union is 192 x 64 and the cost 4096, or 12288 if the
// codecs differ. Overlapping rectangles can give a negative cost, which makes them preferred.
std::int64_t mergeCost(const PlannedRect& a, const PlannedRect& b) {
  std::int64_t cost = area(unite(a.Rect, b.Rect)) - area(a.Rect) - area(b.Rect);
  if (a.Codec != b.Codec) {
    cost += kCodecMismatchCost;
  }
  return cost;
}

// Phase 3: merge the cheapest pair until at most 48 rectangles remain.
// The first pair (in i, then j order) with the smallest cost wins. Each
// row i keeps its best partner j > i, so a step scans n rows and only
// rows whose best partner moved or changed are recomputed.
void reduceRects(std::vector<PlannedRect>& rects, int width, int height) {
  std::size_t n = rects.size();
  if (n <= kMaxPlannedRects) {
    return;
  }
  constexpr std::int64_t kNone = INT64_MAX;
  std::vector<std::int64_t> rowCost(n);
  std::vector<std::size_t> rowBest(n);
  auto recompute = [&](std::size_t i) {
    std::int64_t best = kNone;
    std::size_t bestJ = 0;
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::int64_t c = mergeCost(rects[i], rects[j]);
      if (c < best) {
        best = c;
        bestJ = j;
      }
    }
    rowCost[i] = best;
    rowBest[i] = bestJ;
  };
  // Column j of row i (i < j) changed to a new rectangle.
  auto offer = [&](std::size_t i, std::size_t j) {
    const std::int64_t c = mergeCost(rects[i], rects[j]);
    // On equal cost the smaller j wins, as in a full scan in order. Without this the result would
    // depend on the sequence of earlier merges.
    if (c < rowCost[i] || (c == rowCost[i] && j < rowBest[i])) {
      rowCost[i] = c;
      rowBest[i] = j;
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    recompute(i);
  }
  const std::int64_t bound = 4 * std::int64_t(width) * std::int64_t(height);
  while (n > kMaxPlannedRects) {
    // The pair 0, 1 is the fallback if no cost lies below the bound, so each pass removes one
    // rectangle and the loop ends.
    std::size_t bi = 0;
    std::size_t bj = 1;
    std::int64_t best = bound;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      if (rowCost[i] < best) {
        best = rowCost[i];
        bi = i;
        bj = rowBest[i];
      }
    }
    PlannedRect& a = rects[bi];
    const PlannedRect& b = rects[bj];
    a.Rect = unite(a.Rect, b.Rect);
    // JPEG wins a mixed merge. The codec and the union must be computed before slot bj is
    // overwritten below, because b refers to that slot.
    a.Codec = (a.Codec == kGridJPEG || b.Codec == kGridJPEG) ? kGridJPEG : kGridLossless;
    const std::size_t last = n - 1;
    // The last rectangle fills the gap, so the list stays dense but loses its order. bi is smaller
    // than bj and therefore remains a valid index after the pop.
    rects[bj] = rects[last];
    rects.pop_back();
    --n;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == bi || i == bj) {
        continue;
      }
      const std::size_t p = rowBest[i];
      // The stored partner was merged, removed or moved to another index, so the stored cost no
      // longer describes a real pair. Other rows keep their best and are just offered the two
      // slots that changed.
      if (rowCost[i] == kNone || p == bi || p == bj || p == last) {
        recompute(i);
        continue;
      }
      if (i < bi) {
        offer(i, bi);
      }
      // If bj was the last slot, nothing moved into it and there is no second candidate to offer.
      if (i < bj && bj < n) {
        offer(i, bj);
      }
    }
    recompute(bi);
    if (bj < n) {
      recompute(bj);
    }
  }
}

}  // namespace

std::vector<PlannedRect> mergeClassified(const std::uint8_t* picture, int stride, int width, int height,
                                         std::span<std::uint8_t> cells, int columns, int rows,
                                         const DirtyOptions& options) {
  if (options.Planner == PlannerKind::kAdaptive) {
    ReconsiderLoneJPEGCells(picture, stride, width, height, cells, columns, rows, options.Quality);
    if (!options.Refinement) {
      BridgeFlatCells(cells, columns, rows);
    }
    return mergeTileGrid(cells, columns, rows, width, height, kAdaptiveJPEGHeight);
  }
  return mergeTileGrid(cells, columns, rows, width, height);
}

// A mask shorter than the grid, including an empty one, counts as no mask. The whole picture is
// then scanned instead of reading past the mask's end.
const std::uint8_t* maskOrNull(std::span<const std::uint8_t> mask, std::size_t cells) {
  return mask.size() >= cells ? mask.data() : nullptr;
}

// Returns one byte per cell of the scaled picture, 1 where damage may show and 0 elsewhere. An
// invalid source size gives all zeros, which planDeltaBands takes as nothing to scan.
std::vector<std::uint8_t> DamageCellMask(std::span<const Rect> damage, int sourceWidth, int sourceHeight, int width,
                                         int height) {
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  std::vector<std::uint8_t> mask(std::size_t(columns) * std::size_t(rows), 0);
  if (sourceWidth < 1 || sourceHeight < 1 || columns == 0 || rows == 0) {
    return mask;
  }
  std::vector<PlannedRect> scaled;
  for (const Rect& r : damage) {
    // Outward rounding plus one pixel: a scaled pixel reads its neighbours.
    const std::int64_t x0 = std::int64_t(r.MinX) * width / sourceWidth - 1;
    const std::int64_t y0 = std::int64_t(r.MinY) * height / sourceHeight - 1;
    // Scaling 1920 to 1280, damage [100, 101) gives x0 = 66 - 1 = 65 and x1 = 68 + 1 = 69. The
    // 64-bit products avoid overflow, and clamping afterwards keeps the extra pixel inside the
    // picture.
    const std::int64_t x1 = (std::int64_t(r.MaxX) * width + sourceWidth - 1) / sourceWidth + 1;
    const std::int64_t y1 = (std::int64_t(r.MaxY) * height + sourceHeight - 1) / sourceHeight + 1;
    scaled.push_back(
        PlannedRect{Rect{int(std::clamp<std::int64_t>(x0, 0, width)), int(std::clamp<std::int64_t>(y0, 0, height)),
                         int(std::clamp<std::int64_t>(x1, 0, width)), int(std::clamp<std::int64_t>(y1, 0, height))},
                    kGridJPEG});
  }
  MarkRectsInGrid(mask, columns, rows, scaled);
  return mask;
}

std::uint8_t refinementCodec(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1) {
  return CountUniqueColors12Bit(picture, stride, x0, y0, x1, y1) > kRefineLossyColours ? kGridJPEG : kGridLossless;
}

std::uint8_t classifyCell(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1,
                          const DirtyOptions& options) {
  if (options.Refinement && refinementCodec(picture, stride, x0, y0, x1, y1) == kGridLossless) {
    return kGridLossless;
  }
  if (options.Planner == PlannerKind::kAdaptive) {
    return ClassifyRectAdaptive(picture, stride, x0, y0, x1, y1, options.Quality, false);
  }
  return ClassifyRectCodec(picture, stride, x0, y0, x1, y1, options.LosslessFriendly);
}

int GridColumns(int width) { return width < 1 ? 0 : (width + kCellSize - 1) / kCellSize; }
int GridRows(int height) { return height < 1 ? 0 : (height + kCellSize - 1) / kCellSize; }

// The last row needs just its pixels, not a full stride: 10 x 3 with stride 48 needs 48 * 2 + 40 =
// 136 bytes. The planners call this before touching pixels, and the pointer-based helpers rely on
// it.
bool ValidPicture(std::size_t length, int width, int height, int stride) {
  if (width <= 0 || height <= 0 || stride < 0) {
    return false;
  }
  std::uint64_t need = std::uint64_t(stride) * std::uint64_t(height - 1) + 4 * std::uint64_t(width);
  return length >= need;
}

bool tileChangedBGRA(const std::uint8_t* current, const std::uint8_t* previous, int stride, int x0, int y0, int x1,
                     int y1) {
  if (x1 <= x0 || y1 <= y0) {
    return false;
  }
  const int pixels = x1 - x0;
  for (int y = y0; y < y1; ++y) {
    std::size_t off = std::size_t(y) * std::size_t(stride) + 4 * std::size_t(x0);
    if (rowDiffers(current + off, previous + off, pixels)) {
      return true;
    }
  }
  return false;
}

// Reads every second pixel of every second row, about a quarter of the area, so a colour found
// just between the samples is not counted. An empty rectangle gives 0.
int CountUniqueColors12Bit(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1) {
  std::uint64_t seen[64] = {};
  for (int y = y0; y < y1; y += 2) {
    addRowColours(picture + std::size_t(y) * std::size_t(stride), x0, x1, seen);
  }
  return countSet(seen);
}

std::uint8_t ClassifyRectCodec(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1,
                               bool losslessFriendly) {
  return codecForCount(CountUniqueColors12Bit(picture, stride, x0, y0, x1, y1),
                       std::int64_t(x1 - x0) * std::int64_t(y1 - y0), losslessFriendly);
}

void classifyBands(const std::uint8_t* picture, int stride, int width, int height, int columns, int r0, int r1,
                   std::uint8_t* cells, const DirtyOptions& options, const std::uint8_t* mask) {
  // The chunked path writes each cell of its bands and knows neither masks nor the adaptive rules,
  // so it serves this one combination.
  if (options.Planner == PlannerKind::kSpecified && mask == nullptr) {
    classifyBandsImpl(picture, stride, width, height, columns, r0, r1, cells, options.LosslessFriendly);
    return;
  }
  for (int r = r0; r < r1; ++r) {
    const int y0 = r * kCellSize;
    const int y1 = std::min(height, y0 + kCellSize);
    for (int c = 0; c < columns; ++c) {
      const std::size_t idx = std::size_t(c) + std::size_t(columns) * r;
      // A masked-out cell is left as it was. Callers pass a grid filled with kGridSkip, so it ends
      // up skipped.
      if (mask != nullptr && mask[idx] == 0) {
        continue;
      }
      const int x0 = c * kCellSize;
      const int x1 = std::min(width, x0 + kCellSize);
      cells[idx] = classifyCell(picture, stride, x0, y0, x1, y1, options);
    }
  }
}

// Expects the bands to hold kGridSkip. On return changed cells hold a codec and the others are
// skipped. Returns the number of changed cells, which finishDelta needs for the whole picture.
int planDeltaBands(const std::uint8_t* current, const std::uint8_t* previous, int stride, int width, int height,
                   int columns, int r0, int r1, std::uint8_t* cells, const DirtyOptions& options,
                   const std::uint8_t* mask) {
  int changed = 0;
  for (int r = r0; r < r1; ++r) {
    const int y0 = r * kCellSize;
    const int y1 = std::min(height, y0 + kCellSize);
    std::uint8_t* band = cells + std::size_t(columns) * r;
    int excluded = 0;
    if (mask != nullptr) {
      for (int c = 0; c < columns; ++c) {
        if (mask[std::size_t(c) + std::size_t(columns) * r] == 0) {
          band[c] = kExcludedMark;
          ++excluded;
        }
      }
      // With the entire band excluded no pixel is read, and the marks are turned back into skips
      // at once.
      if (excluded == columns) {
        std::fill(band, band + columns, kGridSkip);
        continue;
      }
    }
    const int bandChanged = markChangedCells(current, previous, stride, width, y0, y1, columns, band, excluded);
    if (excluded > 0) {
      // Excluded marks must be gone before the grid is merged, where 0xFE would be taken for a
      // codec and form rectangles.
      std::replace(band, band + columns, kExcludedMark, kGridSkip);
    }
    if (bandChanged == 0) {
      continue;
    }
    changed += bandChanged;
    for (int c = 0; c < columns; ++c) {
      if (band[c] == kChangedMark) {
        const int x0 = c * kCellSize;
        // Replaces the temporary mark with a codec chosen from the current picture; the previous
        // one matters just for finding the change.
        band[c] = classifyCell(current, stride, x0, y0, std::min(width, x0 + kCellSize), y1, options);
      }
    }
  }
  return changed;
}

DirtyResult finishDelta(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current, int stride,
                        std::span<std::uint8_t> cells, int columns, int rows, int width, int height, int changed,
                        DirtyOptions options) {
  DirtyResult out;
  if (changed == 0) {
    return out;
  }
  const bool busy = changed > kMotionJPEGCells;
  if (options.Planner == PlannerKind::kAdaptive) {
    // Lossless cells are flat (a few exact colours) and cost less lossless
    // than JPEG in a busy frame too, so motion-JPEG leaves them.
    if (busy) {
      ReclassifyByChanges(current.data(), previous.data(), stride, width, height, cells, columns, rows);
    }
    out.Rects = mergeTileGrid(cells, columns, rows, width, height, kMaxRectHeight, kAdaptiveLosslessRun);
    ShrinkToChanges(previous, current, stride, out.Rects, options.Quality);
    out.Changed = true;
    return out;
  }
  if (options.MotionJPEG && busy) {
    for (std::uint8_t& v : cells) {
      if (v == kGridLossless) {
        v = kGridJPEG;
      }
    }
  }
  out.Rects = mergeTileGrid(cells, columns, rows, width, height);
  out.Changed = true;
  return out;
}

DirtyResult ComputeDirtyRects64Mode(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                                    int width, int height, int stride, DirtyOptions options,
                                    std::span<const std::uint8_t> scanMask) {
  DirtyResult out;
  if (!ValidPicture(current.size(), width, height, stride)) {
    return out;
  }
  if (!ValidPicture(previous.size(), width, height, stride)) {
    out.Rects = PlanKeyframeRects(current, width, height, stride, options);
    out.Changed = true;
    return out;
  }
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  gridBuffer grid(std::size_t(columns) * std::size_t(rows));
  std::span<std::uint8_t> cells = grid.cells();
  const int changed = planDeltaBands(current.data(), previous.data(), stride, width, height, columns, 0, rows,
                                     cells.data(), options, maskOrNull(scanMask, cells.size()));
  return finishDelta(previous, current, stride, cells, columns, rows, width, height, changed, options);
}

std::vector<PlannedRect> PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                           bool losslessFriendly) {
  DirtyOptions options;
  options.LosslessFriendly = losslessFriendly;
  return PlanKeyframeRects(picture, width, height, stride, options);
}

std::vector<PlannedRect> PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                           const DirtyOptions& options) {
  if (!ValidPicture(picture.size(), width, height, stride)) {
    return {};
  }
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  gridBuffer grid(std::size_t(columns) * std::size_t(rows));
  std::span<std::uint8_t> cells = grid.cells();
  classifyBands(picture.data(), stride, width, height, columns, 0, rows, cells.data(), options);
  return mergeClassified(picture.data(), stride, width, height, cells, columns, rows, options);
}

std::vector<PlannedRect> PlanRefinementRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                             std::span<const std::uint8_t> settle) {
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  if (columns == 0 || rows == 0 || settle.size() < std::size_t(columns) * std::size_t(rows) ||
      !ValidPicture(picture.size(), width, height, stride)) {
    return {};
  }
  gridBuffer grid(std::size_t(columns) * std::size_t(rows));
  std::span<std::uint8_t> cells = grid.cells();
  bool any = false;
  for (int r = 0; r < rows; ++r) {
    const int y0 = r * kCellSize;
    const int y1 = std::min(height, y0 + kCellSize);
    for (int c = 0; c < columns; ++c) {
      const std::size_t idx = std::size_t(c) + std::size_t(columns) * r;
      if (settle[idx] == 0) {
        continue;
      }
      const int x0 = c * kCellSize;
      const int x1 = std::min(width, x0 + kCellSize);
      cells[idx] = refinementCodec(picture.data(), stride, x0, y0, x1, y1);
      any = true;
    }
  }
  if (!any) {
    return {};
  }
  return mergeTileGrid(cells, columns, rows, width, height);
}

std::vector<PlannedRect> PlanRefinementRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                             std::span<const std::uint8_t> settle, PlannerKind planner, int quality) {
  if (planner == PlannerKind::kSpecified) {
    return PlanRefinementRects(picture, width, height, stride, settle);
  }
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  if (columns == 0 || rows == 0 || settle.size() < std::size_t(columns) * std::size_t(rows) ||
      !ValidPicture(picture.size(), width, height, stride)) {
    return {};
  }
  if (std::none_of(settle.begin(), settle.begin() + std::ptrdiff_t(columns) * rows,
                   [](std::uint8_t v) { return v != 0; })) {
    return {};
  }
  gridBuffer grid(std::size_t(columns) * std::size_t(rows));
  std::span<std::uint8_t> cells = grid.cells();
  DirtyOptions options;
  options.Planner = planner;
  options.Quality = quality;
  options.Refinement = true;
  classifyBands(picture.data(), stride, width, height, columns, 0, rows, cells.data(), options, settle.data());
  return mergeClassified(picture.data(), stride, width, height, cells, columns, rows, options);
}

void MarkSettleCells(std::span<std::uint8_t> grid, int columns, int rows, std::span<const PlannedRect> rects,
                     bool downscaled, PlannerKind /*planner*/) {
  if (downscaled) {
    MarkRectsInGrid(grid, columns, rows, rects);
    return;
  }
  for (const PlannedRect& r : rects) {
    if (r.Codec == kGridJPEG) {
      MarkRectsInGrid(grid, columns, rows, std::span<const PlannedRect>(&r, 1));
    }
  }
}

void MarkRectsInGrid(std::span<std::uint8_t> grid, int columns, int rows, std::span<const PlannedRect> rects) {
  if (columns < 1 || rows < 1 || grid.size() < std::size_t(columns) * std::size_t(rows)) {
    return;
  }
  // C++ division rounds towards zero, so negative coordinates need their own branch. With cells of
  // 64 pixels, -1 gives floor -1 and ceiling 0, and 65 gives 1 and 2.
  auto floorDiv = [](std::int64_t v) { return v >= 0 ? v / kCellSize : -((-v + kCellSize - 1) / kCellSize); };
  auto ceilDiv = [](std::int64_t v) { return v >= 0 ? (v + kCellSize - 1) / kCellSize : -((-v) / kCellSize); };
  for (const PlannedRect& pr : rects) {
    const Rect& r = pr.Rect;
    if (r.MinX >= r.MaxX || r.MinY >= r.MaxY) {
      continue;
    }
    // A cell that is touched even partly is marked. Clipping to the grid comes last, so rectangles
    // that lie partly or fully outside are accepted.
    const std::int64_t c0 = std::max<std::int64_t>(0, floorDiv(r.MinX));
    const std::int64_t c1 = std::min<std::int64_t>(columns, ceilDiv(r.MaxX));
    const std::int64_t r0 = std::max<std::int64_t>(0, floorDiv(r.MinY));
    const std::int64_t r1 = std::min<std::int64_t>(rows, ceilDiv(r.MaxY));
    for (std::int64_t y = r0; y < r1; ++y) {
      for (std::int64_t x = c0; x < c1; ++x) {
        grid[std::size_t(x + std::int64_t(columns) * y)] = 1;
      }
    }
  }
}

std::vector<PlannedRect> mergeTileGrid(std::span<const std::uint8_t> grid, int columns, int rows, int width, int height,
                                       int jpegMaxHeight, int losslessMaxRun) {
  losslessMaxRun = std::max(1, losslessMaxRun);
  if (columns < 1 || rows < 1 || grid.size() < std::size_t(columns) * std::size_t(rows)) {
    return {};
  }
  std::vector<PlannedRect> finished;
  std::vector<PlannedRect> open;
  std::vector<PlannedRect> next;
  std::vector<PlannedRect> runs;
  std::vector<std::uint8_t> used;
  for (int r = 0; r < rows; ++r) {
    // Phase 1: runs of equal codec, at most 8 cells.
    runs.clear();
    const std::uint8_t* row = grid.data() + std::size_t(columns) * r;
    int c = 0;
    while (c < columns) {
      const std::uint8_t v = row[c];
      if (v == kGridSkip) {
        ++c;
        continue;
      }
      const int maxCells = v == kGridLossless ? losslessMaxRun : kMaxRunCells;
      int end = c + 1;
      while (end < columns && end - c < maxCells && row[end] == v) {
        ++end;
      }
      Rect rect{c * kCellSize, r * kCellSize, std::min(width, end * kCellSize),
                std::min(height, r * kCellSize + kCellSize)};
      if (rect.MinX < rect.MaxX && rect.MinY < rect.MaxY) {
        runs.push_back(PlannedRect{rect, v});
      }
      c = end;
    }
    // Phase 2: grow the open rectangles by identical runs below them.
    used.assign(runs.size(), 0);
    next.clear();
    for (PlannedRect& o : open) {
      if (o.Rect.Height() >= (o.Codec == kGridJPEG ? jpegMaxHeight : kMaxRectHeight)) {
        finished.push_back(o);
        continue;
      }
      bool grown = false;
      for (std::size_t k = 0; k < runs.size(); ++k) {
        const PlannedRect& run = runs[k];
        if (used[k] == 0 && run.Codec == o.Codec && run.Rect.MinX == o.Rect.MinX && run.Rect.MaxX == o.Rect.MaxX &&
            run.Rect.MinY == o.Rect.MaxY) {
          o.Rect.MaxY = run.Rect.MaxY;
          used[k] = 1;
          next.push_back(o);
          grown = true;
          break;
        }
      }
      if (!grown) {
        finished.push_back(o);
      }
    }
    for (std::size_t k = 0; k < runs.size(); ++k) {
      if (used[k] == 0) {
        next.push_back(runs[k]);
      }
    }
    open.swap(next);
  }
  finished.insert(finished.end(), open.begin(), open.end());
  reduceRects(finished, width, height);
  return finished;
}

}  // namespace kavo::codec
