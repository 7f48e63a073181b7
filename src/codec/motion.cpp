/*
 * Finds blocks of rows that moved vertically between two BGRA pictures and turns them into copies,
 * so that a delta has to carry just what the copies leave over. The planner asks the encoder for
 * the changed rectangles, searches their bounding box for moves, applies those to a scratch
 * picture and plans again against the result. Copies read their source from the picture being
 * updated, so they must be applied before the delta rectangles that were planned on top of them.
 * Settle marks are carried along in a separate step on the cell grid.
 */
#include "codec/motion.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "protocol/frame.h"

namespace kavo::codec {
namespace {

// The load goes through memcpy, which is valid at any alignment. The mask drops the fourth byte,
// alpha on a little-endian machine, so pixels that differ in alpha alone count as equal.
inline std::uint32_t rgb(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v & 0xFFFFFFu;
}

const std::uint8_t* rowAt(std::span<const std::uint8_t> pic, int stride, int y, int x) {
  return pic.data() + std::size_t(y) * std::size_t(stride) + 4 * std::size_t(x);
}

bool rowsEqual(const std::uint8_t* a, const std::uint8_t* b, int pixels) {
  for (int i = 0; i < pixels; ++i) {
    if (rgb(a + 4 * i) != rgb(b + 4 * i)) {
      return false;
    }
  }
  return true;
}

// 64-bit hash of a row's colours; flat rows (one colour) report so, as they
// match anywhere and must not vote.
std::uint64_t rowHash(const std::uint8_t* p, int pixels, bool& flat) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  // Reads the first pixel unconditionally, so a row must have at least one; the caller returns
  // early when w < 1.
  const std::uint32_t first = rgb(p);
  flat = true;
  for (int i = 0; i < pixels; ++i) {
    const std::uint32_t v = rgb(p + 4 * i);
    flat = flat && v == first;
    // Multiplying after each xor makes the hash depend on pixel order. A collision can cost a
    // wrong vote but not a wrong run, since runs are compared pixel by pixel.
    h = (h ^ v) * 0x100000001B3ull;
  }
  return h;
}

}  // namespace

std::vector<CopyRect> FindMovedRegions(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current,
                                       int width, int height, int stride, std::span<const PlannedRect> changed) {
  std::vector<CopyRect> out;
  if (changed.empty() || !ValidPicture(reference.size(), width, height, stride) ||
      !ValidPicture(current.size(), width, height, stride)) {
    return out;
  }
  Rect box = changed[0].Rect;
  for (const PlannedRect& r : changed) {
    box = Rect{std::min(box.MinX, r.Rect.MinX), std::min(box.MinY, r.Rect.MinY), std::max(box.MaxX, r.Rect.MaxX),
               std::max(box.MaxY, r.Rect.MaxY)};
  }
  box = Rect{std::max(0, box.MinX), std::max(0, box.MinY), std::min(width, box.MaxX), std::min(height, box.MaxY)};
  // The columns that differ: a scrolled pane's neighbours inside the same
  // cells (window borders, wallpaper) do not move with it.
  int x0 = box.MaxX, x1 = box.MinX;
  // x0 and x1 start crossed and move outwards, and each row is searched just outside the span
  // found so far. If no colour differs in the box they stay crossed, w is not positive and no
  // copies are returned.
  for (int y = box.MinY; y < box.MaxY; ++y) {
    const std::uint8_t* a = rowAt(current, stride, y, 0);
    const std::uint8_t* b = rowAt(reference, stride, y, 0);
    for (int x = box.MinX; x < std::min(x0, box.MaxX); ++x) {
      if (rgb(a + 4 * x) != rgb(b + 4 * x)) {
        x0 = x;
        break;
      }
    }
    for (int x = box.MaxX - 1; x >= std::max(x1, box.MinX); --x) {
      if (rgb(a + 4 * x) != rgb(b + 4 * x)) {
        x1 = x + 1;
        break;
      }
    }
  }
  const int w = x1 - x0;
  const int y0 = box.MinY, y1 = box.MaxY;
  if (w < 1 || y1 - y0 < kMinMoveRows) {
    return out;
  }
  std::unordered_map<std::uint64_t, int> refRows;
  refRows.reserve(std::size_t(y1 - y0));
  for (int y = y0; y < y1; ++y) {
    bool flat = false;
    const std::uint64_t h = rowHash(rowAt(reference, stride, y, x0), w, flat);
    if (!flat) {
      refRows.emplace(h, y);  // the first of equal rows
    }
  }
  std::unordered_map<int, int> votes;
  for (int y = y0; y < y1; ++y) {
    bool flat = false;
    const std::uint64_t h = rowHash(rowAt(current, stride, y, x0), w, flat);
    if (flat) {
      continue;
    }
    const auto it = refRows.find(h);
    if (it != refRows.end() && it->second != y) {
      // The offset is source row minus destination row: content scrolled up by 20 has current row
      // 100 equal to reference row 120 and votes for +20. A row whose first match is its own
      // position casts no vote.
      ++votes[it->second - y];
    }
  }
  int dy = 0, best = 0;
  for (const auto& [offset, n] : votes) {
    if (n > best || (n == best && std::abs(offset) < std::abs(dy))) {
      best = n;
      dy = offset;
    }
  }
  // At least 8 votes are needed, half the minimum run, because flat rows do not vote and repeated
  // rows may vote for another offset.
  if (best < kMinMoveRows / 2) {
    return out;
  }
  // Runs of rows equal at the offset, source inside the changed area.
  int runStart = -1;
  // Runs one step past the last row: at y == y1 match is false, which closes a run that reaches
  // the bottom. Flat rows can belong to a run here although they had no vote.
  for (int y = y0; y <= y1; ++y) {
    const int sy = y + dy;
    const bool match =
        y < y1 && sy >= y0 && sy < y1 && rowsEqual(rowAt(current, stride, y, x0), rowAt(reference, stride, sy, x0), w);
    if (match && runStart < 0) {
      runStart = y;
    } else if (!match && runStart >= 0) {
      if (y - runStart >= kMinMoveRows) {
        out.push_back(CopyRect{Rect{x0, runStart, x1, y}, x0, runStart + dy});
      }
      runStart = -1;
    }
  }
  return out;
}

void ApplyCopies(std::span<std::uint8_t> picture, int stride, std::span<const CopyRect> copies) {
  for (const CopyRect& c : copies) {
    const int h = c.Dst.Height();
    const std::size_t bytes = 4 * std::size_t(c.Dst.Width());
    // Rows in the order that never reads a row this copy already wrote.
    const bool down = c.Dst.MinY > c.SrcY;
    for (int i = 0; i < h; ++i) {
      // With Dst.MinY 20, SrcY 10 and 30 rows, the last row goes first and 49 is filled from 39.
      // Starting at the top would overwrite row 20 before row 30 reads it. memmove covers overlap
      // within a single row.
      const int r = down ? h - 1 - i : i;
      std::memmove(picture.data() + std::size_t(c.Dst.MinY + r) * std::size_t(stride) + 4 * std::size_t(c.Dst.MinX),
                   picture.data() + std::size_t(c.SrcY + r) * std::size_t(stride) + 4 * std::size_t(c.SrcX), bytes);
    }
  }
}

// Coordinates and sizes must fit 16 bits, since the casts keep just the low 16.
protocol::TileRect CopyTile(const CopyRect& copy) {
  protocol::TileRect t;
  t.X = static_cast<std::uint16_t>(copy.Dst.MinX);
  t.Y = static_cast<std::uint16_t>(copy.Dst.MinY);
  t.W = static_cast<std::uint16_t>(copy.Dst.Width());
  t.H = static_cast<std::uint16_t>(copy.Dst.Height());
  t.Codec = protocol::kCodecCopy;
  t.Payload = protocol::CopyPayload({static_cast<std::uint16_t>(copy.SrcX), static_cast<std::uint16_t>(copy.SrcY)});
  return t;
}

MotionPlan PlanDeltaWithMotion(Encoder& encoder, std::span<const std::uint8_t> reference,
                               std::span<const std::uint8_t> current, int width, int height, int stride,
                               const DirtyOptions& options, std::vector<std::uint8_t>& scratch,
                               std::span<const std::uint8_t> scanMask) {
  MotionPlan plan;
  plan.Delta = encoder.ComputeDirtyRects64Mode(reference, current, width, height, stride, options, scanMask);
  if (!plan.Delta.Changed || !ValidPicture(reference.size(), width, height, stride)) {
    return plan;
  }
  plan.Copies = FindMovedRegions(reference, current, width, height, stride, plan.Delta.Rects);
  if (plan.Copies.empty()) {
    return plan;
  }
  scratch.assign(reference.begin(), reference.end());
  ApplyCopies(scratch, stride, plan.Copies);
  // Cells outside the mask are equal in both pictures, and a copy writes
  // only pixels that match the current picture: the mask still holds.
  plan.Delta = encoder.ComputeDirtyRects64Mode(scratch, current, width, height, stride, options, scanMask);
  return plan;
}

void MoveSettleMarks(std::span<std::uint8_t> grid, int columns, int rows, std::span<const CopyRect> copies) {
  if (columns < 1 || rows < 1 || grid.size() < std::size_t(columns) * std::size_t(rows)) {
    return;
  }
  // Sources are read from a snapshot, so a mark written for one copy is not taken as a source mark
  // by the next. Marks are added and not cleared: the old place keeps its own.
  const std::vector<std::uint8_t> before(grid.begin(), grid.begin() + std::ptrdiff_t(columns) * rows);
  for (const CopyRect& c : copies) {
    const Rect src{c.SrcX, c.SrcY, c.SrcX + c.Dst.Width(), c.SrcY + c.Dst.Height()};
    bool marked = false;
    for (int r = src.MinY / kCellSize; r < std::min(rows, (src.MaxY + kCellSize - 1) / kCellSize) && !marked; ++r) {
      for (int col = src.MinX / kCellSize; col < std::min(columns, (src.MaxX + kCellSize - 1) / kCellSize); ++col) {
        marked = marked || before[std::size_t(col) + std::size_t(columns) * r] != 0;
      }
    }
    if (marked) {
      // The codec merely fills the field, as MarkRectsInGrid does not read it.
      const PlannedRect dst{c.Dst, kGridJPEG};
      MarkRectsInGrid(grid, columns, rows, std::span<const PlannedRect>(&dst, 1));
    }
  }
}

}  // namespace kavo::codec
