#include "platform/scroll_phase.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <numeric>
#include <unordered_map>

namespace kavo::platform {

namespace {

// Rows of the old picture with one hash seen more often than this do not
// vote (blank lines, rules).
constexpr int kMaxRowRepeats = 4;
// A move needs at least this many votes to be checked.
constexpr int kMinVotes = 8;

// Blue, green and red of the row, two pixels a step.
std::uint64_t rowHash(const std::uint8_t* row, std::int64_t width) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  std::int64_t x = 0;
  for (; x + 2 <= width; x += 2) {
    std::uint64_t v;
    std::memcpy(&v, row + 4 * x, 8);
    h = (h ^ (v & 0x00FFFFFF00FFFFFFull)) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  if (x < width) {
    std::uint32_t v;
    std::memcpy(&v, row + 4 * x, 4);
    h = (h ^ (v & 0x00FFFFFFu)) * 0x100000001B3ull;
  }
  return h;
}

constexpr std::uint32_t kRGB = 0x00FFFFFFu;

std::uint32_t pixelAt(const std::uint8_t* row, std::int64_t x) {
  std::uint32_t v;
  std::memcpy(&v, row + 4 * x, 4);
  return v & kRGB;  // little-endian BGRA and big-endian alike: the unused byte
}

bool sameSpan(const std::uint8_t* a, const std::uint8_t* b, std::int64_t n) {
  if (std::memcmp(a, b, static_cast<std::size_t>(4 * n)) == 0) return true;  // the usual case, alpha included
  for (std::int64_t x = 0; x < n; ++x) {
    if (pixelAt(a, x) != pixelAt(b, x)) return false;
  }
  return true;
}

// The first destination index whose nearest source index is at least s.
std::int64_t firstSampling(std::int64_t s, std::int64_t srcLen, std::int64_t len) {
  return (s * len + srcLen - 1) / srcLen;
}

bool overlaps(const PixelRect& a, const PixelRect& b) {
  return a.X < b.X + b.Width && b.X < a.X + a.Width && a.Y < b.Y + b.Height && b.Y < a.Y + a.Height;
}

std::int64_t area(const PixelRect& r) { return r.Width * r.Height; }

std::int64_t overlapArea(const PixelRect& a, const PixelRect& b) {
  const std::int64_t w = std::min(a.X + a.Width, b.X + b.Width) - std::max(a.X, b.X);
  const std::int64_t h = std::min(a.Y + a.Height, b.Y + b.Height) - std::max(a.Y, b.Y);
  return w > 0 && h > 0 ? w * h : 0;
}

// Whether the remembered rows equal the source's rows there now.
bool unchanged(const std::uint8_t* before, std::int64_t beforeStride, const std::uint8_t* src, std::int64_t srcStride,
               const PixelRect& s) {
  const auto rowBytes = static_cast<std::size_t>(4 * s.Width);
  for (std::int64_t y = 0; y < s.Height; ++y) {
    if (std::memcmp(before + y * beforeStride, src + (s.Y + y) * srcStride + 4 * s.X, rowBytes) != 0) return false;
  }
  return true;
}

// Whether two rectangles overlap or share an edge.
bool touches(const PixelRect& a, const PixelRect& b) {
  return a.X <= b.X + b.Width && b.X <= a.X + a.Width && a.Y <= b.Y + b.Height && b.Y <= a.Y + a.Height;
}

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  const std::int64_t x0 = std::min(a.X, b.X), y0 = std::min(a.Y, b.Y);
  const std::int64_t x1 = std::max(a.X + a.Width, b.X + b.Width), y1 = std::max(a.Y + a.Height, b.Y + b.Height);
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

std::optional<VerticalMove> FindVerticalMove(const std::uint8_t* before, std::int64_t beforeStride,
                                             const std::uint8_t* now, std::int64_t nowStride, std::int64_t width,
                                             std::int64_t height) {
  if (width <= 0 || height < 2) return std::nullopt;
  std::vector<std::uint64_t> hb(static_cast<std::size_t>(height)), hn(static_cast<std::size_t>(height));
  std::unordered_map<std::uint64_t, std::vector<std::int64_t>> oldRows;
  oldRows.reserve(static_cast<std::size_t>(height));
  for (std::int64_t y = 0; y < height; ++y) {
    hb[static_cast<std::size_t>(y)] = rowHash(before + y * beforeStride, width);
    hn[static_cast<std::size_t>(y)] = rowHash(now + y * nowStride, width);
    std::vector<std::int64_t>& at = oldRows[hb[static_cast<std::size_t>(y)]];
    if (at.size() <= kMaxRowRepeats) at.push_back(y);
  }
  // An area that did not change (most rows where they were) did not move.
  std::int64_t unmoved = 0;
  for (std::int64_t y = 0; y < height; ++y)
    unmoved += hb[static_cast<std::size_t>(y)] == hn[static_cast<std::size_t>(y)];
  if (2 * unmoved >= height) return std::nullopt;
  std::vector<int> votes(static_cast<std::size_t>(2 * height));
  for (std::int64_t y = 0; y < height; ++y) {
    const auto it = oldRows.find(hn[static_cast<std::size_t>(y)]);
    if (it == oldRows.end() || it->second.size() > kMaxRowRepeats) continue;
    for (const std::int64_t yo : it->second) {
      if (yo != y) ++votes[static_cast<std::size_t>(yo - y + height)];
    }
  }
  const auto best = std::max_element(votes.begin(), votes.end());
  if (*best < kMinVotes) return std::nullopt;
  const std::int64_t dy = (best - votes.begin()) - height;
  std::int64_t matched = 0, y0 = -1, y1 = -1;
  for (std::int64_t y = std::max<std::int64_t>(0, -dy); y < std::min(height, height - dy); ++y) {
    if (hn[static_cast<std::size_t>(y)] != hb[static_cast<std::size_t>(y + dy)] ||
        !sameSpan(now + y * nowStride, before + (y + dy) * beforeStride, width)) {
      continue;
    }
    ++matched;
    if (y0 < 0) y0 = y;
    y1 = y + 1;
  }
  if (2 * matched < height) return std::nullopt;
  return VerticalMove{dy, y0, y1};
}

namespace {

// Probes of FindMove: this many rows spread over the area (each moved down
// to the next row with a usable segment, at most kProbeSlide rows), up to
// kSegmentsPerRow segments of kSegment pixels each. A segment found at more
// than kMaxSegmentHits offsets (text repeats) does not vote; an offset needs
// kMinProbeVotes. 16 x 3 probes at up to 96 pixels each way are ~1.8 M
// positions at most, most of them looked at by one or two pixels.
constexpr std::int64_t kProbeRows = 16;
constexpr std::int64_t kProbeSlide = 4;
constexpr std::int64_t kSegmentsPerRow = 3;
constexpr std::int64_t kSegment = 32;
constexpr int kMaxSegmentHits = 4;
constexpr int kMinProbeVotes = 3;
// Rectangles grown per move at most (each costs about two reads of it).
constexpr std::size_t kMaxSeeds = 4;

// Moved content in an area: now(x, y) == before(x - dx, y - dy).
struct Shifted {
  const std::uint8_t* before;
  std::int64_t bs;
  const std::uint8_t* now;
  std::int64_t ns;
  std::int64_t width, height, dx, dy;

  // Row y of the new area matches over [a, b).
  bool row(std::int64_t y, std::int64_t a, std::int64_t b) const {
    if (y < 0 || y >= height || y - dy < 0 || y - dy >= height || a - dx < 0 || b - dx > width) return false;
    return sameSpan(now + y * ns + 4 * a, before + (y - dy) * bs + 4 * (a - dx), b - a);
  }
  bool pixel(std::int64_t x, std::int64_t y) const {
    return x >= 0 && x < width && x - dx >= 0 && x - dx < width &&
           pixelAt(now + y * ns, x) == pixelAt(before + (y - dy) * bs, x - dx);
  }

  // Row y (column x) over [a, b) is where it was: nothing moved there.
  bool rowStill(std::int64_t y, std::int64_t a, std::int64_t b) const {
    return sameSpan(now + y * ns + 4 * a, before + y * bs + 4 * a, b - a);
  }
  bool colStill(std::int64_t x, std::int64_t y0, std::int64_t y1) const {
    for (std::int64_t y = y0; y < y1; ++y) {
      if (pixelAt(now + y * ns, x) != pixelAt(before + y * bs, x)) return false;
    }
    return true;
  }

  // The rows around row y that match over [a, b), without those at either
  // end where nothing moved (a flat background matches at any offset).
  void rows(std::int64_t y, std::int64_t a, std::int64_t b, std::int64_t& y0, std::int64_t& y1) const {
    y0 = y;
    y1 = y + 1;
    while (row(y0 - 1, a, b)) --y0;
    while (row(y1, a, b)) ++y1;
    while (y0 < y && rowStill(y0, a, b)) ++y0;
    while (y1 > y + 1 && rowStill(y1 - 1, a, b)) --y1;
  }
  // The largest rectangle around the segment [x, x + n) of row y that
  // matches: the rows that match over the segment, then for column spans
  // that most of those rows match over (the strip a move uncovers, or the
  // background beside the window, may match in part where it is flat) the
  // rows around y that match over all of it; the largest, its rows found
  // again over its span, without still rows and columns at its ends.
  PixelRect grow(std::int64_t x, std::int64_t y, std::int64_t n) const {
    std::int64_t y0 = 0, y1 = 0;
    rows(y, x, x + n, y0, y1);
    // Each row's run of matching pixels around the segment.
    const auto count = static_cast<std::size_t>(y1 - y0);
    std::vector<std::int64_t> starts(count), ends(count);
    // Runs 16 pixels a step while they match byte for byte (the usual case).
    constexpr std::int64_t kStep = 16;
    const std::int64_t lo = std::max<std::int64_t>(0, dx), hi = std::min(width, width + dx);
    for (std::int64_t r = y0; r < y1; ++r) {
      const std::uint8_t* nr = now + r * ns;
      const std::uint8_t* br = before + (r - dy) * bs;
      const auto same = [&](std::int64_t at) {  // kStep pixels from `at`
        return std::memcmp(nr + 4 * at, br + 4 * (at - dx), 4 * kStep) == 0;
      };
      std::int64_t ra = x, rb = x + n;
      while (ra - kStep >= lo && same(ra - kStep)) ra -= kStep;
      while (pixel(ra - 1, r)) --ra;
      while (rb + kStep <= hi && same(rb)) rb += kStep;
      while (pixel(rb, r)) ++rb;
      starts[static_cast<std::size_t>(r - y0)] = ra;
      ends[static_cast<std::size_t>(r - y0)] = rb;
    }
    std::vector<std::int64_t> narrowStarts = starts, narrowEnds = ends;
    std::sort(narrowStarts.begin(), narrowStarts.end(), std::greater<>());
    std::sort(narrowEnds.begin(), narrowEnds.end());
    const auto covers = [&](std::int64_t r, std::int64_t a, std::int64_t b) {
      return starts[static_cast<std::size_t>(r - y0)] <= a && ends[static_cast<std::size_t>(r - y0)] >= b;
    };
    PixelRect best{x, y0, n, y1 - y0};
    // Spans that all rows but a share (in 16ths) match over, per side.
    for (const std::size_t sa : kShares) {
      const std::int64_t a = narrowStarts[(count - 1) * sa / 16];
      for (const std::size_t sb : kShares) {
        const std::int64_t b = narrowEnds[(count - 1) * sb / 16];
        if (!covers(y, a, b)) continue;
        std::int64_t r0 = y, r1 = y + 1;
        while (r0 > y0 && covers(r0 - 1, a, b)) --r0;
        while (r1 < y1 && covers(r1, a, b)) ++r1;
        if ((b - a) * (r1 - r0) > best.Width * best.Height) best = PixelRect{a, r0, b - a, r1 - r0};
      }
    }
    // The rows again over the span chosen: the first ones left out still
    // rows over the segment alone.
    std::int64_t a = best.X, b = best.X + best.Width;
    rows(y, a, b, y0, y1);
    while (a < x && colStill(a, y0, y1)) ++a;
    while (b > x + n && colStill(b - 1, y0, y1)) --b;
    return PixelRect{a, y0, b - a, y1 - y0};
  }

  static constexpr std::size_t kShares[] = {0, 1, 2, 4, 8};
};

struct Vote {
  std::int64_t dx, dy;
  int votes;
  // (x, y) of segments that voted: those from the middle of a changed
  // span first (the first one's often straddles the strip a drag uncovers,
  // which matches only where the background is flat).
  std::vector<std::pair<std::int64_t, std::int64_t>> seeds;
  std::size_t middle = 0;
};

}  // namespace

std::optional<RectMove> FindMove(const std::uint8_t* before, std::int64_t beforeStride, const std::uint8_t* now,
                                 std::int64_t nowStride, std::int64_t width, std::int64_t height, std::int64_t minWidth,
                                 std::int64_t minHeight) {
  if (width < kSegment || height < 2 || width < minWidth || height < minHeight) return std::nullopt;
  std::vector<Vote> votes;
  std::vector<std::pair<std::int64_t, std::int64_t>> hits;
  for (std::int64_t k = 0; k < kProbeRows; ++k) {
    std::int64_t y = (2 * k + 1) * height / (2 * kProbeRows);
    const std::int64_t last = std::min(height, y + kProbeSlide);
    std::int64_t segments = 0;
    for (; y < last && segments == 0; ++y) {
      const std::uint8_t* nr = now + y * nowStride;
      const std::uint8_t* br = before + y * beforeStride;
      std::int64_t c0 = 0, c1 = width;
      while (c0 < width && pixelAt(nr, c0) == pixelAt(br, c0)) ++c0;
      if (c0 == width) continue;  // unchanged row
      while (pixelAt(nr, c1 - 1) == pixelAt(br, c1 - 1)) --c1;
      std::int64_t from = -1;  // the last segment's end: segments do not overlap
      for (std::int64_t t = 0; t < kSegmentsPerRow; ++t) {
        // Spread over the changed span; the first segment from there that
        // changed and holds two colours or more.
        std::int64_t x = std::max(from, c0 + (c1 - c0) * t / kSegmentsPerRow);
        std::int64_t x1 = std::min(width - kSegment, x + 2 * kSegment);
        std::int64_t anchor = -1;
        for (; x <= x1; ++x) {
          const std::uint32_t first = pixelAt(nr, x);
          std::int64_t m = 1;
          while (m < kSegment && pixelAt(nr, x + m) == first) ++m;
          if (m < kSegment && !sameSpan(nr + 4 * x, br + 4 * x, kSegment)) {
            anchor = m;
            break;
          }
          x += m - 1;  // no segment starts inside a run of one colour this long
        }
        if (anchor < 0) continue;
        from = x + kSegment;
        ++segments;
        // An offset other segments voted for that alone explains this one
        // takes its vote without a search: a window's segments after the
        // first cost a compare each (the search over every offset is
        // ~37 000 positions, 2.6 ms for 48 segments of two-colour text).
        const auto at = [&](std::int64_t dx, std::int64_t dy) {
          const std::int64_t xo = x - dx, yo = y - dy;
          return xo >= 0 && xo + kSegment <= width && yo >= 0 && yo < height &&
                 sameSpan(before + yo * beforeStride + 4 * xo, nr + 4 * x, kSegment);
        };
        hits.clear();
        for (const Vote& v : votes) {
          if (at(v.dx, v.dy)) hits.emplace_back(v.dx, v.dy);
        }
        if (hits.size() != 1) {
          // Every offset up to kMaxShift each way: the anchor pixel (where
          // the segment's colour first changes) and the first one, then all.
          const std::uint32_t p0 = pixelAt(nr, x), pa = pixelAt(nr, x + anchor);
          hits.clear();
          for (std::int64_t dy = -kMaxShift; dy <= kMaxShift && hits.size() <= kMaxSegmentHits; ++dy) {
            const std::int64_t yo = y - dy;
            if (yo < 0 || yo >= height) continue;
            const std::uint8_t* orow = before + yo * beforeStride;
            const std::int64_t lo = std::max<std::int64_t>(0, x - kMaxShift);
            const std::int64_t hi = std::min(width - kSegment, x + kMaxShift);
            for (std::int64_t xo = lo; xo <= hi; ++xo) {
              if (pixelAt(orow, xo + anchor) != pa || pixelAt(orow, xo) != p0) continue;
              if (!sameSpan(orow + 4 * xo, nr + 4 * x, kSegment)) continue;
              hits.emplace_back(x - xo, dy);
              if (hits.size() > kMaxSegmentHits) break;
            }
          }
        }
        if (hits.empty() || hits.size() > kMaxSegmentHits) continue;
        for (const auto& [dx, dy] : hits) {
          auto it = std::find_if(votes.begin(), votes.end(), [&](const Vote& v) { return v.dx == dx && v.dy == dy; });
          if (it == votes.end()) it = votes.insert(votes.end(), Vote{dx, dy, 0, {}});
          ++it->votes;
          if (t == kSegmentsPerRow / 2 && it->middle < kMaxSeeds) {
            it->seeds.insert(it->seeds.begin() + static_cast<std::ptrdiff_t>(it->middle++), {x, y});
          } else if (it->seeds.size() < 2 * kMaxSeeds) {
            it->seeds.emplace_back(x, y);
          }
        }
      }
    }
  }
  const auto best =
      std::max_element(votes.begin(), votes.end(), [](const Vote& a, const Vote& b) { return a.votes < b.votes; });
  if (best == votes.end() || best->votes < kMinProbeVotes) return std::nullopt;
  const Shifted sh{before, beforeStride, now, nowStride, width, height, best->dx, best->dy};
  std::optional<RectMove> out;
  if (best->seeds.size() > kMaxSeeds) best->seeds.resize(kMaxSeeds);
  for (const auto& [x, y] : best->seeds) {
    if (out && x >= out->Dst.X && x < out->Dst.X + out->Dst.Width && y >= out->Dst.Y &&
        y < out->Dst.Y + out->Dst.Height) {
      continue;  // grown already
    }
    const PixelRect r = sh.grow(x, y, kSegment);
    if (r.Width >= minWidth && r.Height >= minHeight && (!out || area(r) > area(out->Dst))) {
      out = RectMove{best->dx, best->dy, r};
    }
  }
  return out;
}

void PhasedScaler::Resize(std::int64_t srcW, std::int64_t srcH, std::int64_t w, std::int64_t h) {
  if (srcW == srcW_ && srcH == srcH_ && w == w_ && h == h_) return;
  srcW_ = srcW;
  srcH_ = srcH;
  w_ = w;
  h_ = h;
  regions_.clear();
  remembered_ = 0;
  resting_.clear();
  dragging_.clear();
  scaled_ = srcW > 0 && srcH > 0 && w > 0 && h > 0 && h < srcH;
}

PixelRect PhasedScaler::pictureOf(const PixelRect& s) const {
  const std::int64_t j0 = firstSampling(s.X, srcW_, w_), j1 = std::min(w_, firstSampling(s.X + s.Width, srcW_, w_));
  const std::int64_t i0 = firstSampling(s.Y, srcH_, h_), i1 = std::min(h_, firstSampling(s.Y + s.Height, srcH_, h_));
  if (j0 >= j1 || i0 >= i1) return {};
  return PixelRect{j0, i0, j1 - j0, i1 - i0};
}

const PhasedScaler::Region* PhasedScaler::regionAt(std::int64_t i, std::int64_t j) const {
  for (const Region& r : regions_) {
    const PixelRect& p = r.Picture;
    if (i >= p.Y && i < p.Y + p.Height && j >= p.X && j < p.X + p.Width) return &r;
  }
  return nullptr;
}

std::int64_t PhasedScaler::sampleRow(const Region& r, std::int64_t i, std::int64_t base) const {
  // Edge rows whose sample would leave the region keep phase 0.
  const std::int64_t n = srcH_ * i + r.Phase;
  const std::int64_t s = n >= 0 ? n / h_ : -((h_ - 1 - n) / h_);
  return s >= r.Source.Y && s < r.Source.Y + r.Source.Height ? s : base;
}

void PhasedScaler::addRegion(const PixelRect& source, std::int64_t phase, std::int64_t phaseX) {
  Region r{source, pictureOf(source), phase, phaseX, {}};
  if (phaseX != 0) {
    // Edge columns whose sample would leave the region keep phase 0.
    r.Cols.resize(static_cast<std::size_t>(r.Picture.Width));
    for (std::int64_t j = r.Picture.X; j < r.Picture.X + r.Picture.Width; ++j) {
      const std::int64_t n = srcW_ * j + phaseX;
      std::int64_t c = n >= 0 ? n / w_ : -((w_ - 1 - n) / w_);
      if (c < source.X || c >= source.X + source.Width) c = (srcW_ * j) / w_;
      r.Cols[static_cast<std::size_t>(j - r.Picture.X)] = static_cast<std::uint32_t>(4 * c);
    }
  }
  regions_.push_back(std::move(r));
}

PixelRect PhasedScaler::ScaleRegion(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst,
                                    const PixelRect& region) const {
  const std::int64_t x0 = std::clamp<std::int64_t>(region.X, 0, srcW_);
  const std::int64_t x1 = std::clamp<std::int64_t>(region.X + region.Width, 0, srcW_);
  const std::int64_t y0 = std::clamp<std::int64_t>(region.Y, 0, srcH_);
  const std::int64_t y1 = std::clamp<std::int64_t>(region.Y + region.Height, 0, srcH_);
  if (x0 >= x1 || y0 >= y1 || w_ <= 0 || h_ <= 0) return {};
  // Source rows (columns) a phased picture row (column) samples off its
  // base: at most half a picture row (column).
  const bool phasedX = std::any_of(regions_.begin(), regions_.end(), [](const Region& r) { return r.PhaseX != 0; });
  const std::int64_t reach = regions_.empty() ? 0 : srcH_ / (2 * h_) + 1;
  const std::int64_t reachX = phasedX ? srcW_ / (2 * w_) + 1 : 0;
  const std::int64_t i0 = firstSampling(std::max<std::int64_t>(0, y0 - reach), srcH_, h_);
  const std::int64_t i1 = std::min(h_, firstSampling(std::min(srcH_, y1 + reach), srcH_, h_));
  const std::int64_t j0 = firstSampling(std::max<std::int64_t>(0, x0 - reachX), srcW_, w_);
  const std::int64_t j1 = std::min(w_, firstSampling(std::min(srcW_, x1 + reachX), srcW_, w_));
  if (i0 >= i1 || j0 >= j1) return {};
  std::vector<std::uint32_t> colOff(static_cast<std::size_t>(j1 - j0));
  for (std::int64_t j = j0; j < j1; ++j)
    colOff[static_cast<std::size_t>(j - j0)] = static_cast<std::uint32_t>(4 * ((srcW_ * j) / w_));
  // Column cuts of the row: the regions' edges split it into spans of one
  // sampled row each.
  std::vector<std::int64_t> cuts;
  std::int64_t minI = h_, maxI = -1, minJ = w_, maxJ = -1;
  for (std::int64_t i = i0; i < i1; ++i) {
    const std::int64_t base = (srcH_ * i) / h_;
    cuts.assign({j0, j1});
    for (const Region& r : regions_) {
      const PixelRect& p = r.Picture;
      if (i < p.Y || i >= p.Y + p.Height) continue;
      for (const std::int64_t c : {p.X, p.X + p.Width}) {
        if (c > j0 && c < j1) cuts.push_back(c);
      }
    }
    std::sort(cuts.begin(), cuts.end());
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
      std::int64_t a = cuts[k], b = cuts[k + 1];
      if (a >= b) continue;
      const Region* r = regionAt(i, a);
      const std::int64_t sy = r != nullptr ? sampleRow(*r, i, base) : base;
      if (sy < y0 || sy >= y1) continue;
      // The span's sampled columns, in order: cut to those inside the region.
      const std::uint32_t* cols =
          r != nullptr && r->PhaseX != 0 ? r->Cols.data() + (a - r->Picture.X) : colOff.data() + (a - j0);
      const auto first = static_cast<std::uint32_t>(4 * x0), end = static_cast<std::uint32_t>(4 * x1);
      while (a < b && cols[0] < first) {
        ++a;
        ++cols;
      }
      while (b > a && cols[b - 1 - a] >= end) --b;
      if (a >= b) continue;
      const std::uint8_t* row = src + sy * srcStride;
      std::uint8_t* out = dst + (i * w_ + a) * 4;
      for (std::int64_t j = a; j < b; ++j, out += 4) {
        std::uint32_t v;
        std::memcpy(&v, row + cols[j - a], 4);
        if constexpr (std::endian::native == std::endian::little) {
          v |= 0xFF000000u;
        } else {
          v |= 0xFFu;
        }
        std::memcpy(out, &v, 4);
      }
      minI = std::min(minI, i);
      maxI = std::max(maxI, i);
      minJ = std::min(minJ, a);
      maxJ = std::max(maxJ, b - 1);
    }
  }
  if (maxI < 0) return {};
  return PixelRect{minJ, minI, maxJ - minJ + 1, maxI - minI + 1};
}

void PhasedScaler::ScaleAll(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst) const {
  if (regions_.empty()) {
    ScaleInto(src, srcW_, srcH_, srcStride, dst, w_, h_, false);
    return;
  }
  (void)ScaleRegion(src, srcStride, dst, PixelRect{0, 0, srcW_, srcH_});
}

std::vector<PhasedScaler::Resting>::iterator PhasedScaler::restingAt(const PixelRect& source) {
  // Mostly inside: a large scroll around a small animation is still looked at.
  return std::find_if(resting_.begin(), resting_.end(),
                      [&](const Resting& e) { return 2 * overlapArea(e.Source, source) >= area(source); });
}

void PhasedScaler::Remember(const std::uint8_t* src, std::int64_t srcStride, std::span<const PixelRect> regions) {
  remembered_ = 0;
  if (!enabled_ || !scaled_) return;
  std::vector<PixelRect> clipped;
  clipped.reserve(regions.size());
  for (const PixelRect& r : regions) {
    const std::int64_t x0 = std::max<std::int64_t>(0, r.X), y0 = std::max<std::int64_t>(0, r.Y);
    const std::int64_t x1 = std::min(srcW_, r.X + r.Width), y1 = std::min(srcH_, r.Y + r.Height);
    clipped.push_back(x0 < x1 && y0 < y1 ? PixelRect{x0, y0, x1 - x0, y1 - y0} : PixelRect{});
  }
  // Groups of touching regions: their bounds, by the group's first region.
  std::vector<std::size_t> groupOf(clipped.size());
  std::iota(groupOf.begin(), groupOf.end(), std::size_t{0});
  std::vector<PixelRect> bounds = clipped;
  for (bool joined = true; joined;) {
    joined = false;
    for (std::size_t i = 0; i < clipped.size(); ++i) {
      for (std::size_t j = i + 1; j < clipped.size(); ++j) {
        const std::size_t a = groupOf[i], b = groupOf[j];
        if (a == b || clipped[i].Width <= 0 || clipped[j].Width <= 0 || !touches(bounds[a], bounds[b])) continue;
        bounds[a] = unite(bounds[a], bounds[b]);
        for (std::size_t& g : groupOf) g = g == b ? a : g;
        joined = true;
      }
    }
  }
  const std::size_t firstEntry = remembered_;
  for (std::size_t i = 0; i < clipped.size(); ++i) {
    const PixelRect& source = clipped[i];
    if (source.Width < kMinRegionCols || source.Height < kMinRegionRows) continue;
    const auto rest = restingAt(source);
    if (rest != resting_.end() && rest->Misses >= kMissesBeforeRest && ++rest->Misses % kRetryEvery != 0) continue;
    if (remembered_ == memory_.size()) memory_.emplace_back();
    Remembered& m = memory_[remembered_];  // its buffer is reused: no allocation per frame
    m.Source = source;
    m.Group = bounds[groupOf[i]];
    m.PixOf = remembered_;
    for (std::size_t k = firstEntry; k < remembered_; ++k) {
      if (memory_[k].Group == m.Group) m.PixOf = memory_[k].PixOf;
    }
    ++remembered_;
    if (m.PixOf != remembered_ - 1) continue;  // kept by another region of the group
    const PixelRect& g = m.Group;
    const auto rowBytes = static_cast<std::size_t>(4 * g.Width);
    m.Pix.resize(rowBytes * static_cast<std::size_t>(g.Height));
    for (std::int64_t y = g.Y; y < g.Y + g.Height; ++y) {
      std::memcpy(m.Pix.data() + static_cast<std::size_t>(y - g.Y) * rowBytes, src + y * srcStride + 4 * g.X, rowBytes);
    }
  }
}

namespace {

// The phase of content moved by d source pixels along an axis (srcLen ->
// len), sampled at `phase` before: phase + srcLen * k - d * len for the k
// that keeps it nearest the centre. Nearest sampling puts the content
// (len - g) / 2len pixels before its true place on average (g = gcd); the
// phase nearest to (len - g) / 2 keeps the picture within half a pixel of
// that.
std::int64_t movedPhase(std::int64_t phase, std::int64_t d, std::int64_t srcLen, std::int64_t len) {
  const std::int64_t centre = (len - std::gcd(srcLen, len)) / 2;
  const std::int64_t num = d * len - phase + centre;
  const std::int64_t k = num >= 0 ? (2 * num + srcLen) / (2 * srcLen) : -((srcLen - 2 * num) / (2 * srcLen));
  return phase + srcLen * k - d * len;
}

}  // namespace

void PhasedScaler::noteMove(const PixelRect& source, std::int64_t dy, std::vector<PixelRect>& toScale) {
  std::int64_t phase = 0, phaseX = 0;
  for (auto it = regions_.begin(); it != regions_.end();) {
    if (it->Source == source) {
      phase = it->Phase;
      phaseX = it->PhaseX;
    } else if (overlaps(it->Source, source)) {
      // Another geometry: that region goes back to phase 0.
      toScale.push_back(it->Source);
      it = regions_.erase(it);
      continue;
    }
    ++it;
  }
  const std::int64_t next = movedPhase(phase, dy, srcH_, h_);
  std::erase_if(regions_, [&](const Region& r) { return r.Source == source; });
  if (next != 0 || phaseX != 0) addRegion(source, next, phaseX);
  toScale.push_back(source);
}

void PhasedScaler::noteShift(const PixelRect& within, const RectMove& mv, std::vector<PixelRect>& toScale) {
  const PixelRect dst{within.X + mv.Dst.X, within.Y + mv.Dst.Y, mv.Dst.Width, mv.Dst.Height};
  const PixelRect from{dst.X - mv.Dx, dst.Y - mv.Dy, dst.Width, dst.Height};
  // The content was sampled at the phases of the region that held most of
  // it (a window dragged on: its last place), else at phase 0.
  std::int64_t phase = 0, phaseX = 0, held = 0;
  for (const Region& r : regions_) {
    const std::int64_t o = overlapArea(r.Source, from);
    if (o > held) {
      held = o;
      phase = r.Phase;
      phaseX = r.PhaseX;
    }
  }
  if (2 * held < area(dst)) phase = phaseX = 0;
  // That region moved away and any under the new place gives way: what is
  // left of them goes back to phase 0.
  for (auto it = regions_.begin(); it != regions_.end();) {
    if (overlaps(it->Source, dst) || overlaps(it->Source, from)) {
      toScale.push_back(it->Source);
      it = regions_.erase(it);
      continue;
    }
    ++it;
  }
  // movedPhase takes the offset of the old content (now(y) == before(y + d)).
  const std::int64_t next = movedPhase(phase, -mv.Dy, srcH_, h_);
  const std::int64_t nextX = movedPhase(phaseX, -mv.Dx, srcW_, w_);
  if (next != 0 || nextX != 0) addRegion(dst, next, nextX);
  toScale.push_back(dst);
}

void PhasedScaler::Update(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst,
                          std::span<const PixelRect> regions, std::vector<PixelRect>& written) {
  std::vector<PixelRect> toScale(regions.begin(), regions.end());
  std::vector<Dragging> dragged;
  if (enabled_ && scaled_) {
    // Groups searched for a moved rectangle: what was found, and whether it
    // was applied.
    struct Searched {
      PixelRect Group;
      std::optional<RectMove> Shift;
      bool Applied = false;
    };
    std::vector<Searched> searched;
    for (std::size_t i = 0; i < remembered_; ++i) {
      const Remembered& m = memory_[i];
      const PixelRect& s = m.Source;
      const PixelRect& g = m.Group;
      const std::uint8_t* group = memory_[m.PixOf].Pix.data();
      const std::int64_t groupStride = 4 * g.Width;
      const std::uint8_t* before = group + (s.Y - g.Y) * groupStride + 4 * (s.X - g.X);
      // A moved rectangle: searched once over the region's group.
      const auto search = [&]() -> Searched& {
        auto it = std::find_if(searched.begin(), searched.end(), [&](const Searched& e) { return e.Group == g; });
        if (it != searched.end()) return *it;
        searched.push_back(Searched{g, FindMove(group, groupStride, src + g.Y * srcStride + 4 * g.X, srcStride, g.Width,
                                                g.Height, kMinRegionCols, kMinRegionRows)});
        return searched.back();
      };
      const auto apply = [&](Searched& e) {
        if (e.Applied) return;
        e.Applied = true;
        noteShift(g, *e.Shift, toScale);
        if (e.Shift->Dx != 0) dragged.push_back(Dragging{g, kDragFrames});
      };
      // While a window is dragged sideways its group is searched for that
      // first, and only that when nothing moved (the desktop below
      // repainting what the drag uncovered): the scroll search would read
      // all of it (3.5 ms for a whole 1920 x 1080 screen) to find nothing.
      bool shifted = false, vertical = true;
      std::optional<VerticalMove> mv;
      if (std::any_of(dragging_.begin(), dragging_.end(), [&](const Dragging& d) { return overlaps(d.Group, g); })) {
        Searched& e = search();
        if (e.Shift && e.Shift->Dx != 0) {
          apply(e);
          shifted = true;
        }
        vertical = e.Shift.has_value();
      }
      if (!shifted) {
        if (vertical) {
          mv = FindVerticalMove(before, groupStride, src + s.Y * srcStride + 4 * s.X, srcStride, s.Width, s.Height);
        }
        if (!mv && unchanged(before, groupStride, src, srcStride, s)) continue;  // damaged, not changed: no miss
        if (!mv) {
          Searched& e = search();
          if (e.Shift) apply(e);
          shifted = e.Shift.has_value();
        }
      }
      if (mv || shifted) {
        if (mv) noteMove(s, mv->Dy, toScale);
        const auto rest = restingAt(s);
        if (rest != resting_.end()) resting_.erase(rest);
        continue;
      }
      // A miss joins any area it overlaps: the scattered rectangles of an
      // animation make one area.
      const auto rest =
          std::find_if(resting_.begin(), resting_.end(), [&](const Resting& e) { return overlaps(e.Source, s); });
      if (rest != resting_.end()) {
        rest->Source = unite(rest->Source, s);
        if (rest->Misses < kMissesBeforeRest) ++rest->Misses;  // resting ones count in Remember
      } else {
        if (resting_.size() >= kMaxResting) resting_.erase(resting_.begin());
        resting_.push_back(Resting{s, 1});
      }
    }
  }
  remembered_ = 0;
  // A drag goes on for kDragFrames updates after its last sideways move.
  for (Dragging& d : dragging_) {
    if (--d.Left > 0 &&
        std::none_of(dragged.begin(), dragged.end(), [&](const Dragging& n) { return overlaps(n.Group, d.Group); })) {
      dragged.push_back(d);
    }
  }
  dragging_ = std::move(dragged);
  for (const PixelRect& r : toScale) {
    const PixelRect d = ScaleRegion(src, srcStride, dst, r);
    if (d.Width > 0) written.push_back(d);
  }
}

void PhasedScaler::ResetPhases(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst,
                               std::vector<PixelRect>& written) {
  std::vector<Region> old;
  old.swap(regions_);
  for (const Region& r : old) {
    const PixelRect d = ScaleRegion(src, srcStride, dst, r.Source);
    if (d.Width > 0) written.push_back(d);
  }
}

std::vector<PixelRect> PhasedScaler::PhasedRects() const {
  std::vector<PixelRect> out;
  for (const Region& r : regions_) out.push_back(r.Picture);
  return out;
}

}  // namespace kavo::platform
