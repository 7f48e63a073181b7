// The adaptive planner's cell classification and delta cutting.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/jpeg.h"
#include "codec/lossless.h"
#include "codec/plan.h"

namespace kavo::codec {
namespace {

inline std::uint32_t rgbAt(const std::uint8_t* row, int x) {
  std::uint32_t p;
  std::memcpy(&p, row + 4 * std::size_t(x), sizeof p);
  return p & 0xFFFFFFu;
}

// Bytes of a JPEG tile that do not depend on its content (markers and
// tables), measured once on a flat 16 x 16 tile: about 620 with the
// encoder's standard tables.
std::size_t jpegOverheadBytes() {
  static const std::size_t bytes = [] {
    std::vector<std::uint8_t> flat(16 * 16 * 4, 128);
    auto j = EncodeJPEGBGRA(flat, 16 * 4, 0, 0, 16, 16, 50);
    return j ? j->size() : std::size_t(0);
  }();
  return bytes;
}

// Lossless wins when its trial is at most this many times the JPEG trial:
// it is exact, so it may cost as much as the lossy coding. At 1.0 the
// desktop capture's first picture is 0.93x the bytes of full-frame JPEG.
constexpr double kLosslessBias = 1.0;

// Rectangles cut from a delta are re-classified alone below this area.
constexpr std::int64_t kStandaloneArea = std::int64_t(kCellSize) * kCellSize;

}  // namespace

int CountColours24(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1, int cap) {
  // Open addressing over 2048 slots, key + 1 so that 0 marks an empty slot
  // (a short list when the cap is small: no table to clear); runs of one
  // colour (most of text and chrome) cost one compare each, and a row equal
  // to the one above (a flat area) adds no colour and is skipped.
  constexpr std::uint32_t kSlots = 2048;
  constexpr int kListColours = 16;
  static_assert(kPhotoColours <= kSlots / 2 && kFlatColours < kListColours);
  cap = std::clamp(cap, 0, int(kSlots / 2));
  const bool list = cap < kListColours;
  std::uint32_t table[kSlots];
  if (!list) {
    std::memset(table, 0, sizeof table);
  }
  int n = 0;
  std::uint32_t last = 0xFFFFFFFFu;
  const std::size_t rowBytes = 4 * std::size_t(std::max(0, x1 - x0));
  for (int y = y0; y < y1; ++y) {
    const std::uint8_t* row = picture + std::size_t(y) * std::size_t(stride);
    if (y > y0 && std::memcmp(row + 4 * std::size_t(x0), row - stride + 4 * std::size_t(x0), rowBytes) == 0) {
      continue;
    }
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t v = rgbAt(row, x);
      if (v == last) {
        continue;
      }
      last = v;
      const std::uint32_t key = v + 1;
      if (list) {
        if (std::find(table, table + n, key) == table + n) {
          table[n] = key;
          if (++n > cap) {
            return cap + 1;
          }
        }
        continue;
      }
      std::uint32_t h = (key * 2654435761u) >> 21;
      while (table[h] != 0 && table[h] != key) {
        h = (h + 1) & (kSlots - 1);
      }
      if (table[h] == 0) {
        table[h] = key;
        if (++n > cap) {
          return cap + 1;
        }
      }
    }
  }
  return n;
}

std::uint8_t ClassifyRectAdaptive(const std::uint8_t* picture, int stride, int x0, int y0, int x1, int y1, int quality,
                                  bool standalone) {
  // Merged cells share their JPEG tables: then JPEG is the smaller coding
  // of all but flat cells (the trial below chose lossless for 5 of the 413
  // cells with more colours on the desktop capture, for none on the text
  // and photo captures), so only the colour count is taken.
  const int colours = CountColours24(picture, stride, x0, y0, x1, y1, standalone ? kPhotoColours : kFlatColours);
  if (colours <= kFlatColours) {
    return kGridLossless;
  }
  if (!standalone || colours > kPhotoColours) {
    return kGridJPEG;
  }
  // The picture spans at least the rectangle; the trials only read it.
  const std::size_t span = std::size_t(stride) * std::size_t(y1 - 1) + 4 * std::size_t(x1);
  const std::span<const std::uint8_t> pic(picture, span);
  auto lossless = EncodeLosslessBGR(pic, stride, x0, y0, x1, y1);
  auto jpeg = EncodeJPEGBGRA(pic, stride, x0, y0, x1, y1, quality);
  if (!lossless || !jpeg) {
    return lossless ? kGridLossless : kGridJPEG;
  }
  std::size_t jpegBytes = jpeg->size();
  if (!standalone) {
    jpegBytes -= std::min(jpegBytes, jpegOverheadBytes());
  }
  return double(lossless->size()) <= kLosslessBias * double(jpegBytes) ? kGridLossless : kGridJPEG;
}

void ReconsiderLoneJPEGCells(const std::uint8_t* picture, int stride, int width, int height,
                             std::span<std::uint8_t> cells, int columns, int rows, int quality) {
  auto at = [&](int c, int r) {
    return c >= 0 && r >= 0 && c < columns && r < rows ? cells[std::size_t(c) + std::size_t(columns) * r] : kGridSkip;
  };
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < columns; ++c) {
      if (at(c, r) != kGridJPEG || at(c - 1, r) == kGridJPEG || at(c + 1, r) == kGridJPEG ||
          at(c, r - 1) == kGridJPEG || at(c, r + 1) == kGridJPEG) {
        continue;
      }
      const int x0 = c * kCellSize, y0 = r * kCellSize;
      cells[std::size_t(c) + std::size_t(columns) * r] = ClassifyRectAdaptive(
          picture, stride, x0, y0, std::min(width, x0 + kCellSize), std::min(height, y0 + kCellSize), quality, true);
    }
  }
}

void BridgeFlatCells(std::span<std::uint8_t> cells, int columns, int rows) {
  if (columns < 1 || rows < 1 || cells.size() < std::size_t(columns) * std::size_t(rows)) {
    return;
  }
  for (int r = 0; r < rows; ++r) {
    std::uint8_t* row = cells.data() + std::size_t(columns) * std::size_t(r);
    for (int c = 1; c + 1 < columns; ++c) {
      if (row[c] == kGridLossless && row[c - 1] == kGridJPEG && row[c + 1] == kGridJPEG) {
        row[c] = kGridJPEG;
      }
    }
  }
  for (int r = 1; r + 1 < rows; ++r) {
    std::uint8_t* row = cells.data() + std::size_t(columns) * std::size_t(r);
    for (int c = 0; c < columns; ++c) {
      if (row[c] == kGridLossless && row[c - columns] == kGridJPEG && row[c + columns] == kGridJPEG) {
        row[c] = kGridJPEG;
      }
    }
  }
}

Rect ChangedBox(const std::uint8_t* current, const std::uint8_t* previous, int stride, const Rect& r) {
  int minX = r.MaxX, minY = r.MaxY, maxX = r.MinX, maxY = r.MinY;
  for (int y = r.MinY; y < r.MaxY; ++y) {
    const std::uint8_t* a = current + std::size_t(y) * std::size_t(stride);
    const std::uint8_t* b = previous + std::size_t(y) * std::size_t(stride);
    if (std::memcmp(a + 4 * std::size_t(r.MinX), b + 4 * std::size_t(r.MinX), 4 * std::size_t(r.Width())) == 0) {
      continue;
    }
    int x = r.MinX;
    while (x < r.MaxX && rgbAt(a, x) == rgbAt(b, x)) {
      ++x;
    }
    if (x == r.MaxX) {
      continue;  // alpha only
    }
    int e = r.MaxX - 1;
    while (rgbAt(a, e) == rgbAt(b, e)) {
      --e;
    }
    minX = std::min(minX, x);
    maxX = std::max(maxX, e + 1);
    minY = std::min(minY, y);
    maxY = y + 1;
  }
  return minX < maxX ? Rect{minX, minY, maxX, maxY} : Rect{};
}

void ReclassifyByChanges(const std::uint8_t* current, const std::uint8_t* previous, int stride, int width, int height,
                         std::span<std::uint8_t> cells, int columns, int rows) {
  if (columns < 1 || rows < 1 || cells.size() < std::size_t(columns) * std::size_t(rows)) {
    return;
  }
  // Only JPEG cells next to a lossless one are looked at (the edges of a
  // flat area), spreading from each cell that turns lossless: a text
  // scroll's hundreds of JPEG cells would cost a pixel scan each.
  const std::size_t n = std::size_t(columns) * std::size_t(rows);
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<std::size_t> todo;
  auto offerNeighbours = [&](std::size_t i) {
    const int c = int(i % std::size_t(columns)), r = int(i / std::size_t(columns));
    const std::size_t next[4] = {c > 0 ? i - 1 : n, c + 1 < columns ? i + 1 : n, r > 0 ? i - std::size_t(columns) : n,
                                 r + 1 < rows ? i + std::size_t(columns) : n};
    for (std::size_t j : next) {
      if (j < n && seen[j] == 0 && cells[j] == kGridJPEG) {
        seen[j] = 1;
        todo.push_back(j);
      }
    }
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (cells[i] == kGridLossless) {
      offerNeighbours(i);
    }
  }
  while (!todo.empty()) {
    const std::size_t i = todo.back();
    todo.pop_back();
    const int x0 = int(i % std::size_t(columns)) * kCellSize, y0 = int(i / std::size_t(columns)) * kCellSize;
    const Rect box = ChangedBox(current, previous, stride,
                                Rect{x0, y0, std::min(width, x0 + kCellSize), std::min(height, y0 + kCellSize)});
    if (box.Width() > 0 &&
        CountColours24(current, stride, box.MinX, box.MinY, box.MaxX, box.MaxY, kFlatColours) <= kFlatColours) {
      cells[i] = kGridLossless;
      offerNeighbours(i);
    }
  }
}

void ShrinkToChanges(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current, int stride,
                     std::vector<PlannedRect>& rects, int quality) {
  for (PlannedRect& pr : rects) {
    const Rect cut = ChangedBox(current.data(), previous.data(), stride, pr.Rect);
    if (cut.Width() <= 0 || cut == pr.Rect) {
      continue;  // an empty cut cannot happen for a changed rectangle; keep it whole
    }
    pr.Rect = cut;
    if (std::int64_t(cut.Width()) * cut.Height() < kStandaloneArea) {
      pr.Codec = ClassifyRectAdaptive(current.data(), stride, cut.MinX, cut.MinY, cut.MaxX, cut.MaxY, quality, true);
    }
  }
}

}  // namespace kavo::codec
