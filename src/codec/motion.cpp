#include "codec/motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "protocol/frame.h"

namespace kavo::codec {
namespace {

// Segments hashed to find offsets: 32 pixels long, every 16th column of
// every 4th row of the current picture, looked up at every position of
// every 5th row of the reference (4 and 5 share no factor, so every row
// offset is hit by a fifth of the segment rows). A 200 x 120 window gives
// about 70 votes for its move, and a frame without a move costs the
// segments' hashes plus a rolling hash over a fifth of the area.
constexpr int kSegment = 32;
constexpr int kSegmentStepX = 16;
constexpr int kSegmentStepY = 4;
constexpr int kReferenceStepY = 5;
constexpr int kMinVotes = 8;
constexpr std::uint64_t kHashBase = 0x100000001B3ull;
// A copied cell that is not exact stands in for a JPEG coding of it when it
// is at least this close to the picture: JPEG at quality 65 reaches 30-33
// dB on the corpus photographs, so such a cell is better than what the
// plain delta would have sent; it is refined like a JPEG cell.
// No pixel may be further off than kLossyCopyMaxError in any colour: a cell
// can pass the PSNR with a glyph missing, which is a fault, not noise.
constexpr double kLossyCopyPSNR = 36.0;
constexpr int kLossyCopyMaxError = 32;

// The load goes through memcpy, which is valid at any alignment. The mask drops the fourth byte,
// alpha on a little-endian machine, so pixels that differ in alpha alone count as equal.
inline std::uint32_t rgb(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v & 0xFFFFFFu;
}

const std::uint8_t* pixelAt(std::span<const std::uint8_t> pic, int stride, int x, int y) {
  return pic.data() + std::size_t(y) * std::size_t(stride) + 4 * std::size_t(x);
}

bool rowsEqual(const std::uint8_t* a, const std::uint8_t* b, int pixels) {
  if (std::memcmp(a, b, 4 * std::size_t(pixels)) == 0) {
    return true;  // the usual case, alpha included
  }
  for (int i = 0; i < pixels; ++i) {
    if (rgb(a + 4 * i) != rgb(b + 4 * i)) {
      return false;
    }
  }
  return true;
}

bool rectEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, int stride, const Rect& r) {
  for (int y = r.MinY; y < r.MaxY; ++y) {
    if (!rowsEqual(pixelAt(a, stride, r.MinX, y), pixelAt(b, stride, r.MinX, y), r.Width())) {
      return false;
    }
  }
  return true;
}

Rect intersect(const Rect& a, const Rect& b) {
  Rect r{std::max(a.MinX, b.MinX), std::max(a.MinY, b.MinY), std::min(a.MaxX, b.MaxX), std::min(a.MaxY, b.MaxY)};
  return r.MinX < r.MaxX && r.MinY < r.MaxY ? r : Rect{};
}

bool empty(const Rect& r) { return r.MinX >= r.MaxX || r.MinY >= r.MaxY; }

std::uint64_t segmentHash(const std::uint8_t* p) {
  std::uint64_t h = 0;
  for (int i = 0; i < kSegment; ++i) {
    h = h * kHashBase + rgb(p + 4 * i);
  }
  return h;
}

struct Offset {
  int Dx = 0;
  int Dy = 0;
};

// The segments of the current picture, by hash (open addressing; a hash
// seen twice is ambiguous and votes for nothing).
class SegmentTable {
 public:
  struct Entry {
    std::uint64_t Hash = 0;  // 0: free
    int X = 0;
    int Y = 0;
    bool Ambiguous = false;
  };

  explicit SegmentTable(std::size_t count) {
    std::size_t n = 64;
    while (n < 2 * count) {
      n *= 2;
    }
    slots_.resize(n);
    mask_ = n - 1;
  }

  void Insert(std::uint64_t h, int x, int y) {
    h = h == 0 ? 1 : h;
    seen_[(h >> 48) / 64] |= std::uint64_t(1) << ((h >> 48) % 64);
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      Entry& e = slots_[i];
      if (e.Hash == 0) {
        e = Entry{h, x, y, false};
        return;
      }
      if (e.Hash == h) {
        e.Ambiguous = true;
        return;
      }
    }
  }

  const Entry* Find(std::uint64_t h) const {
    h = h == 0 ? 1 : h;
    if ((seen_[(h >> 48) / 64] & (std::uint64_t(1) << ((h >> 48) % 64))) == 0) {
      return nullptr;  // most positions: one look at 8 KiB that stays in the cache
    }
    for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Entry& e = slots_[i];
      if (e.Hash == 0) {
        return nullptr;
      }
      if (e.Hash == h) {
        return e.Ambiguous ? nullptr : &e;
      }
    }
  }

 private:
  std::vector<Entry> slots_;
  std::size_t mask_ = 0;
  std::vector<std::uint64_t> seen_ = std::vector<std::uint64_t>(1024);  // a bit per top 16 hash bits
};

// The bounding box of the changed rectangles, cut to the columns where the
// pictures differ (a scrolled pane's neighbours inside the same cells, such
// as window borders or wallpaper, do not move with it). Empty when nothing
// differs.
Rect changedSpan(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current, int width, int height,
                 int stride, std::span<const PlannedRect> changed) {
  Rect box = changed[0].Rect;
  for (const PlannedRect& r : changed) {
    box = Rect{std::min(box.MinX, r.Rect.MinX), std::min(box.MinY, r.Rect.MinY), std::max(box.MaxX, r.Rect.MaxX),
               std::max(box.MaxY, r.Rect.MaxY)};
  }
  box = intersect(box, Rect{0, 0, width, height});
  int x0 = box.MaxX, x1 = box.MinX;
  for (int y = box.MinY; y < box.MaxY; ++y) {
    const std::uint8_t* a = pixelAt(current, stride, 0, y);
    const std::uint8_t* b = pixelAt(reference, stride, 0, y);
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
  return x0 < x1 ? Rect{x0, box.MinY, x1, box.MaxY} : Rect{};
}

// 64-bit hash of a row's colours; flat rows (one colour) report so, as they
// match anywhere and must not vote.
std::uint64_t rowHash(const std::uint8_t* p, int pixels, bool& flat) {
  // Two pixels a step: half the chain of multiplications.
  constexpr std::uint64_t kColours = 0x00FFFFFF00FFFFFFull;
  const std::uint64_t first = rgb(p) | (std::uint64_t(rgb(p)) << 32);
  std::uint64_t h = 0xCBF29CE484222325ull, diff = 0;
  int i = 0;
  for (; i + 2 <= pixels; i += 2) {
    std::uint64_t v;
    std::memcpy(&v, p + 4 * i, sizeof v);
    v &= kColours;
    diff |= v ^ first;
    h = (h ^ v) * kHashBase;
  }
  if (i < pixels) {
    const std::uint64_t v = rgb(p + 4 * i);
    diff |= v ^ (first & 0xFFFFFFu);
    h = (h ^ v) * kHashBase;
  }
  flat = diff == 0;
  return h;
}

// A vertical move of the whole span: every row of the current picture whose
// hash over the span occurs in the reference votes for the row offset. Rows
// over the whole span are rarely alike, where short segments of text with
// few colours often are.
std::optional<Offset> voteRowOffset(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current,
                                    int stride, const Rect& span) {
  std::unordered_map<std::uint64_t, int> refRows;
  refRows.reserve(std::size_t(span.Height()));
  for (int y = span.MinY; y < span.MaxY; ++y) {
    bool flat = false;
    const std::uint64_t h = rowHash(pixelAt(reference, stride, span.MinX, y), span.Width(), flat);
    if (!flat) {
      refRows.emplace(h, y);  // the first of equal rows
    }
  }
  std::unordered_map<int, int> votes;
  for (int y = span.MinY; y < span.MaxY; ++y) {
    bool flat = false;
    const std::uint64_t h = rowHash(pixelAt(current, stride, span.MinX, y), span.Width(), flat);
    if (flat) {
      continue;
    }
    const auto it = refRows.find(h);
    if (it != refRows.end() && it->second != y) {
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
  return best >= kMinVotes ? std::optional<Offset>(Offset{0, dy}) : std::nullopt;
}

// The most voted offsets (source minus destination) of segments, best first.
std::vector<Offset> voteOffsets(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current,
                                int stride, const Rect& span) {
  std::vector<Offset> out;
  if (span.Width() < kSegment) {
    return out;
  }
  const int columns = (span.Width() - kSegment) / kSegmentStepX + 1;
  const int rows = (span.Height() + kSegmentStepY - 1) / kSegmentStepY;
  SegmentTable table(std::size_t(columns) * std::size_t(rows));
  for (int y = span.MinY; y < span.MaxY; y += kSegmentStepY) {
    for (int x = span.MinX; x + kSegment <= span.MaxX; x += kSegmentStepX) {
      const std::uint8_t* p = pixelAt(current, stride, x, y);
      const std::uint32_t first = rgb(p);
      bool flat = true;
      for (int i = 1; i < kSegment && flat; ++i) {
        flat = rgb(p + 4 * i) == first;
      }
      // Flat segments match anywhere; unchanged ones vote for no move.
      if (!flat && !rowsEqual(p, pixelAt(reference, stride, x, y), kSegment)) {
        table.Insert(segmentHash(p), x, y);
      }
    }
  }
  std::uint64_t top = 1;  // kHashBase^(kSegment - 1)
  for (int i = 1; i < kSegment; ++i) {
    top *= kHashBase;
  }
  std::unordered_map<std::uint64_t, int> votes;
  std::size_t hits = 0;
  const std::size_t maxHits = 16 * std::size_t(columns) * std::size_t(rows);
  for (int y = span.MinY; y < span.MaxY && hits <= maxHits; y += kReferenceStepY) {
    const std::uint8_t* row = pixelAt(reference, stride, 0, y);
    std::uint64_t h = segmentHash(row + 4 * span.MinX);
    for (int x = span.MinX;; ++x) {
      if (const SegmentTable::Entry* e = table.Find(h); e != nullptr && (e->X != x || e->Y != y)) {
        const std::uint64_t key = (std::uint64_t(std::uint32_t(x - e->X)) << 32) | std::uint32_t(y - e->Y);
        ++votes[key];
        if (++hits > maxHits) {
          break;  // content repeated all over (a pattern): enough to rank the offsets
        }
      }
      if (x + kSegment >= span.MaxX) {
        break;
      }
      h = (h - top * rgb(row + 4 * x)) * kHashBase + rgb(row + 4 * (x + kSegment));
    }
  }
  std::vector<std::pair<int, Offset>> ranked;
  for (const auto& [key, n] : votes) {
    if (n >= kMinVotes) {
      ranked.push_back({n, Offset{int(std::int32_t(key >> 32)), int(std::int32_t(key & 0xFFFFFFFFu))}});
    }
  }
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) {
      return a.first > b.first;
    }
    return std::abs(a.second.Dx) + std::abs(a.second.Dy) < std::abs(b.second.Dx) + std::abs(b.second.Dy);
  });
  // Repeated words in text give a few votes to many offsets.
  for (std::size_t i = 0; i < ranked.size() && i < kMaxMoveVectors && 8 * ranked[i].first >= ranked[0].first; ++i) {
    out.push_back(ranked[i].second);
  }
  return out;
}

// The rectangles of `span` that equal the reference at the offset, outside
// the ones already taken: rows are cut into runs of matching pixels, and a
// rectangle grows downwards while each row matches over its whole width.
void copiesAt(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current, int stride,
              const Rect& span, Offset off, std::vector<CopyRect>& taken) {
  struct Open {
    int X0, X1, Y0;
  };
  // Sources inside the span too: only the span is prepared for the residual.
  const int xa = std::max(span.MinX, span.MinX - off.Dx), xb = std::min(span.MaxX, span.MaxX - off.Dx);
  if (xb - xa < kMinMoveCols) {
    return;
  }
  const std::size_t before = taken.size();
  std::vector<std::uint8_t> match(std::size_t(xb - xa));
  std::vector<std::pair<int, int>> runs;
  std::vector<Open> open, next;
  const auto close = [&](const Open& o, int y) {
    const Rect dst{o.X0, o.Y0, o.X1, y};
    if (dst.Height() >= kMinMoveRows && taken.size() < kMaxCopies && !rectEqual(reference, current, stride, dst)) {
      taken.push_back(CopyRect{dst, o.X0 + off.Dx, o.Y0 + off.Dy});
    }
  };
  for (int y = span.MinY; y <= span.MaxY; ++y) {
    runs.clear();
    const int sy = y + off.Dy;
    if (y < span.MaxY && sy >= span.MinY && sy < span.MaxY) {
      const std::uint8_t* a = pixelAt(current, stride, xa, y);
      const std::uint8_t* b = pixelAt(reference, stride, xa + off.Dx, sy);
      if (std::memcmp(a, b, 4 * std::size_t(xb - xa)) == 0) {
        std::fill(match.begin(), match.end(), std::uint8_t(1));
      } else {
        for (int i = 0; i < xb - xa; ++i) {
          match[std::size_t(i)] = rgb(a + 4 * i) == rgb(b + 4 * i);
        }
      }
      for (std::size_t k = 0; k < before; ++k) {  // earlier offsets keep their pixels
        const Rect& t = taken[k].Dst;
        if (y >= t.MinY && y < t.MaxY) {
          for (int x = std::max(t.MinX, xa); x < std::min(t.MaxX, xb); ++x) {
            match[std::size_t(x - xa)] = 0;
          }
        }
      }
      for (int i = 0; i < xb - xa;) {
        int j = i;
        while (j < xb - xa && match[std::size_t(j)]) {
          ++j;
        }
        if (j - i >= kMinMoveCols) {
          runs.push_back({xa + i, xa + j});
        }
        i = j + 1;
      }
    }
    // A rectangle goes on while one run covers it and little more; a run
    // that covers two rectangles, or is much wider, closes them and goes on
    // as one (a small difference, such as the pointer, must not cut the
    // rest of the move into strips).
    next.clear();
    std::vector<bool> keep(open.size(), false);
    for (const auto& r : runs) {
      int count = 0, covered = 0;
      std::size_t only = 0;
      for (std::size_t k = 0; k < open.size(); ++k) {
        if (open[k].X0 >= r.first && open[k].X1 <= r.second) {
          ++count;
          covered += open[k].X1 - open[k].X0;
          only = k;
        }
      }
      if (count == 1 && r.second - r.first - covered < kMinMoveCols) {
        keep[only] = true;
        next.push_back(open[only]);
      } else {
        next.push_back(Open{r.first, r.second, y});
      }
    }
    for (std::size_t k = 0; k < open.size(); ++k) {
      if (!keep[k]) {
        close(open[k], y);
      }
    }
    std::swap(open, next);
  }
  // No copy of this offset may read what an earlier one wrote: the copy
  // whose destination lies further back along the move goes first.
  std::sort(taken.begin() + std::ptrdiff_t(before), taken.end(), [&](const CopyRect& a, const CopyRect& b) {
    return std::int64_t(a.Dst.MinX) * off.Dx + std::int64_t(a.Dst.MinY) * off.Dy <
           std::int64_t(b.Dst.MinX) * off.Dx + std::int64_t(b.Dst.MinY) * off.Dy;
  });
}

struct Moves {
  std::vector<CopyRect> Copies;
  std::vector<Offset> Offsets;
  Rect Span;
};

Moves findMoves(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current, int width, int height,
                int stride, std::span<const PlannedRect> changed) {
  Moves m;
  if (changed.empty() || !ValidPicture(reference.size(), width, height, stride) ||
      !ValidPicture(current.size(), width, height, stride)) {
    return m;
  }
  m.Span = changedSpan(reference, current, width, height, stride, changed);
  if (empty(m.Span) || m.Span.Height() < kMinMoveRows) {
    return m;
  }
  // A vertical move of the whole span (a scroll) is found by rows alone;
  // the segments are hashed only when that leaves most of the span.
  std::int64_t copied = 0;
  if (std::optional<Offset> rows = voteRowOffset(reference, current, stride, m.Span)) {
    m.Offsets.push_back(*rows);
    copiesAt(reference, current, stride, m.Span, *rows, m.Copies);
    for (const CopyRect& c : m.Copies) {
      copied += std::int64_t(c.Dst.Width()) * c.Dst.Height();
    }
  }
  if (2 * copied >= std::int64_t(m.Span.Width()) * m.Span.Height()) {
    return m;
  }
  for (const Offset& o : voteOffsets(reference, current, stride, m.Span)) {
    const bool known =
        std::any_of(m.Offsets.begin(), m.Offsets.end(), [&](const Offset& k) { return k.Dx == o.Dx && k.Dy == o.Dy; });
    if (!known && m.Offsets.size() < kMaxMoveVectors) {
      m.Offsets.push_back(o);
      copiesAt(reference, current, stride, m.Span, o, m.Copies);
    }
  }
  return m;
}

// The changed span moved by the offset as one copy, clipped so that its
// source lies inside the span.
std::optional<CopyRect> wholeSpanCopy(const Rect& span, Offset off) {
  const Rect dst =
      intersect(span, Rect{span.MinX - off.Dx, span.MinY - off.Dy, span.MaxX - off.Dx, span.MaxY - off.Dy});
  if (empty(dst) || dst.Width() < kMinMoveCols || dst.Height() < kMinMoveRows) {
    return std::nullopt;
  }
  return CopyRect{dst, dst.MinX + off.Dx, dst.MinY + off.Dy};
}

// Whether b differs from a in the rectangle but stands in for it as well as
// a JPEG coding would.
bool closeButNotEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b, int stride, const Rect& r) {
  std::uint64_t sse = 0;
  for (int y = r.MinY; y < r.MaxY; ++y) {
    const std::uint8_t* p = pixelAt(a, stride, r.MinX, y);
    const std::uint8_t* q = pixelAt(b, stride, r.MinX, y);
    for (int i = 0; i < 4 * r.Width(); i += 4) {
      for (int k = 0; k < 3; ++k) {
        const int d = int(p[i + k]) - int(q[i + k]);
        if (d > kLossyCopyMaxError || d < -kLossyCopyMaxError) {
          return false;
        }
        sse += std::uint64_t(d * d);
      }
    }
  }
  const double mse = double(sse) / (3.0 * double(r.Width()) * double(r.Height()));
  return sse != 0 && 10.0 * std::log10(255.0 * 255.0 / mse) >= kLossyCopyPSNR;
}

Rect cellRect(int col, int row, int width, int height) {
  return Rect{col * kCellSize, row * kCellSize, std::min(width, (col + 1) * kCellSize),
              std::min(height, (row + 1) * kCellSize)};
}

// Calls f(column, row) for every cell of the grid the rectangle touches.
template <typename F>
void forEachCell(const Rect& r, int cols, int rows, F f) {
  for (int row = r.MinY / kCellSize; row < std::min(rows, (r.MaxY + kCellSize - 1) / kCellSize); ++row) {
    for (int col = r.MinX / kCellSize; col < std::min(cols, (r.MaxX + kCellSize - 1) / kCellSize); ++col) {
      f(col, row);
    }
  }
}

std::int64_t area(std::span<const PlannedRect> rects) {
  std::int64_t a = 0;
  for (const PlannedRect& r : rects) {
    a += std::int64_t(r.Rect.Width()) * r.Rect.Height();
  }
  return a;
}

}  // namespace

std::vector<CopyRect> FindMovedRegions(std::span<const std::uint8_t> reference, std::span<const std::uint8_t> current,
                                       int width, int height, int stride, std::span<const PlannedRect> changed) {
  return findMoves(reference, current, width, height, stride, changed).Copies;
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
                               std::span<const std::uint8_t> scanMask, MotionHistory* history) {
  MotionPlan plan;
  plan.Delta = encoder.ComputeDirtyRects64Mode(reference, current, width, height, stride, options, scanMask);
  if (!plan.Delta.Changed || plan.Delta.Rects.empty() || !ValidPicture(reference.size(), width, height, stride)) {
    return plan;
  }
  Rect changed = plan.Delta.Rects[0].Rect;
  for (const PlannedRect& r : plan.Delta.Rects) {
    changed = Rect{std::min(changed.MinX, r.Rect.MinX), std::min(changed.MinY, r.Rect.MinY),
                   std::max(changed.MaxX, r.Rect.MaxX), std::max(changed.MaxY, r.Rect.MaxY)};
  }
  if (history != nullptr) {
    const bool again = changed == history->LastChanged;
    history->LastChanged = changed;
    history->Misses = again ? history->Misses + 1 : 0;
    if (again && history->Misses >= kMotionMissesBeforeRest && history->Misses % kMotionRetryEvery != 0) {
      return plan;
    }
  }
  Moves moves = findMoves(reference, current, width, height, stride, plan.Delta.Rects);
  if (moves.Copies.empty() && !moves.Offsets.empty()) {
    if (std::optional<CopyRect> c = wholeSpanCopy(moves.Span, moves.Offsets[0])) {
      moves.Copies.push_back(*c);
    }
  }
  if (moves.Copies.empty()) {
    return plan;
  }
  // The reference with the copies applied, prepared only in the cells the
  // span touches (sources and destinations lie inside it, and no cell
  // outside it changed): the residual is planned over those cells only.
  const int cols = GridColumns(width), rows = GridRows(height);
  const std::size_t cells = std::size_t(cols) * std::size_t(rows);
  const Rect box{moves.Span.MinX / kCellSize * kCellSize, moves.Span.MinY / kCellSize * kCellSize,
                 std::min(width, (moves.Span.MaxX + kCellSize - 1) / kCellSize * kCellSize),
                 std::min(height, (moves.Span.MaxY + kCellSize - 1) / kCellSize * kCellSize)};
  if (scratch.size() != reference.size()) {
    scratch.resize(reference.size());
  }
  for (int y = box.MinY; y < box.MaxY; ++y) {
    const std::size_t at = std::size_t(y) * std::size_t(stride) + 4 * std::size_t(box.MinX);
    std::memcpy(scratch.data() + at, reference.data() + at, 4 * std::size_t(box.Width()));
  }
  ApplyCopies(scratch, stride, moves.Copies);

  // The codec the plain delta gives each cell; a copied cell that is not
  // exact may stand in only for a JPEG one.
  std::vector<std::uint8_t> plainCodec(cells, kGridSkip);
  for (const PlannedRect& r : plan.Delta.Rects) {
    forEachCell(r.Rect, cols, rows, [&](int col, int row) {
      std::uint8_t& c = plainCodec[std::size_t(row) * std::size_t(cols) + std::size_t(col)];
      c = c == kGridLossless ? kGridLossless : r.Codec;
    });
  }
  const bool masked = scanMask.size() >= cells;
  std::vector<std::uint8_t> mask(cells, 0);
  forEachCell(box, cols, rows, [&](int col, int row) {
    const std::size_t i = std::size_t(row) * std::size_t(cols) + std::size_t(col);
    mask[i] = masked ? scanMask[i] : 1;
  });
  // Cells outside the mask are equal in both pictures, and an exact copy
  // writes only pixels that match the current picture; a copy that is not
  // exact leaves its cells different, so they are sent unless lossy.
  DirtyResult residual = encoder.ComputeDirtyRects64Mode(scratch, current, width, height, stride, options, mask);
  std::vector<Rect> lossy;
  for (const PlannedRect& r : residual.Rects) {
    forEachCell(r.Rect, cols, rows, [&](int col, int row) {
      const std::size_t i = std::size_t(row) * std::size_t(cols) + std::size_t(col);
      if (plainCodec[i] != kGridJPEG || mask[i] == 0) {
        return;
      }
      const Rect cell = cellRect(col, row, width, height);
      const bool copied = std::any_of(moves.Copies.begin(), moves.Copies.end(),
                                      [&](const CopyRect& c) { return !empty(intersect(c.Dst, cell)); });
      if (copied && closeButNotEqual(scratch, current, stride, cell)) {
        mask[i] = 0;
        lossy.push_back(cell);
      }
    });
  }
  if (!lossy.empty()) {
    residual = encoder.ComputeDirtyRects64Mode(scratch, current, width, height, stride, options, mask);
  }
  if (area(residual.Rects) >= area(plan.Delta.Rects)) {
    return plan;  // the copies save nothing
  }
  if (history != nullptr) {
    history->Misses = 0;
  }
  plan.Copies = std::move(moves.Copies);
  plan.Delta = std::move(residual);
  plan.Delta.Changed = true;
  plan.Lossy = std::move(lossy);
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
