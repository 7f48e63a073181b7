#include "platform/scroll_phase.h"

#include <algorithm>
#include <bit>
#include <cstring>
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

bool sameRow(const std::uint8_t* a, const std::uint8_t* b, std::int64_t width) {
  for (std::int64_t x = 0; x < width; ++x) {
    if ((a[4 * x] ^ b[4 * x]) | (a[4 * x + 1] ^ b[4 * x + 1]) | (a[4 * x + 2] ^ b[4 * x + 2])) return false;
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
bool unchanged(const std::uint8_t* before, const std::uint8_t* src, std::int64_t srcStride, const PixelRect& s) {
  const auto rowBytes = static_cast<std::size_t>(4 * s.Width);
  for (std::int64_t y = 0; y < s.Height; ++y) {
    if (std::memcmp(before + static_cast<std::size_t>(y) * rowBytes, src + (s.Y + y) * srcStride + 4 * s.X, rowBytes) !=
        0)
      return false;
  }
  return true;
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
        !sameRow(now + y * nowStride, before + (y + dy) * beforeStride, width)) {
      continue;
    }
    ++matched;
    if (y0 < 0) y0 = y;
    y1 = y + 1;
  }
  if (2 * matched < height) return std::nullopt;
  return VerticalMove{dy, y0, y1};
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
  scaled_ = srcW > 0 && srcH > 0 && w > 0 && h > 0 && h < srcH;
}

PixelRect PhasedScaler::pictureOf(const PixelRect& s) const {
  const std::int64_t j0 = firstSampling(s.X, srcW_, w_), j1 = std::min(w_, firstSampling(s.X + s.Width, srcW_, w_));
  const std::int64_t i0 = firstSampling(s.Y, srcH_, h_), i1 = std::min(h_, firstSampling(s.Y + s.Height, srcH_, h_));
  if (j0 >= j1 || i0 >= i1) return {};
  return PixelRect{j0, i0, j1 - j0, i1 - i0};
}

std::int64_t PhasedScaler::sampleRow(std::int64_t i, std::int64_t base, std::int64_t j) const {
  for (const Region& r : regions_) {
    const PixelRect& p = r.Picture;
    if (i >= p.Y && i < p.Y + p.Height && j >= p.X && j < p.X + p.Width) {
      // Edge rows whose sample would leave the region keep phase 0.
      const std::int64_t n = srcH_ * i + r.Phase;
      const std::int64_t s = n >= 0 ? n / h_ : -((h_ - 1 - n) / h_);
      return s >= r.Source.Y && s < r.Source.Y + r.Source.Height ? s : base;
    }
  }
  return base;
}

PixelRect PhasedScaler::ScaleRegion(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst,
                                    const PixelRect& region) const {
  const std::int64_t x0 = std::clamp<std::int64_t>(region.X, 0, srcW_);
  const std::int64_t x1 = std::clamp<std::int64_t>(region.X + region.Width, 0, srcW_);
  const std::int64_t y0 = std::clamp<std::int64_t>(region.Y, 0, srcH_);
  const std::int64_t y1 = std::clamp<std::int64_t>(region.Y + region.Height, 0, srcH_);
  if (x0 >= x1 || y0 >= y1 || w_ <= 0 || h_ <= 0) return {};
  // Source rows a phased picture row samples off its base: at most half a picture row.
  const std::int64_t reach = regions_.empty() ? 0 : srcH_ / (2 * h_) + 1;
  const std::int64_t i0 = firstSampling(std::max<std::int64_t>(0, y0 - reach), srcH_, h_);
  const std::int64_t i1 = std::min(h_, firstSampling(std::min(srcH_, y1 + reach), srcH_, h_));
  const std::int64_t j0 = firstSampling(x0, srcW_, w_), j1 = std::min(w_, firstSampling(x1, srcW_, w_));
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
      const std::int64_t a = cuts[k], b = cuts[k + 1];
      if (a >= b) continue;
      const std::int64_t sy = sampleRow(i, base, a);
      if (sy < y0 || sy >= y1) continue;
      const std::uint8_t* row = src + sy * srcStride;
      std::uint8_t* out = dst + (i * w_ + a) * 4;
      for (std::int64_t j = a; j < b; ++j, out += 4) {
        std::uint32_t v;
        std::memcpy(&v, row + colOff[static_cast<std::size_t>(j - j0)], 4);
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
  for (const PixelRect& r : regions) {
    const std::int64_t x0 = std::max<std::int64_t>(0, r.X), y0 = std::max<std::int64_t>(0, r.Y);
    const std::int64_t x1 = std::min(srcW_, r.X + r.Width), y1 = std::min(srcH_, r.Y + r.Height);
    if (x1 - x0 < kMinRegionCols || y1 - y0 < kMinRegionRows) continue;
    const PixelRect source{x0, y0, x1 - x0, y1 - y0};
    const auto rest = restingAt(source);
    if (rest != resting_.end() && rest->Misses >= kMissesBeforeRest && ++rest->Misses % kRetryEvery != 0) continue;
    if (remembered_ == memory_.size()) memory_.emplace_back();
    Remembered& m = memory_[remembered_++];  // its buffer is reused: no allocation per frame
    m.Source = source;
    const auto rowBytes = static_cast<std::size_t>(4 * m.Source.Width);
    m.Pix.resize(rowBytes * static_cast<std::size_t>(m.Source.Height));
    for (std::int64_t y = y0; y < y1; ++y) {
      std::memcpy(m.Pix.data() + static_cast<std::size_t>(y - y0) * rowBytes, src + y * srcStride + 4 * x0, rowBytes);
    }
  }
}

void PhasedScaler::noteMove(const PixelRect& source, std::int64_t dy, std::vector<PixelRect>& toScale) {
  std::int64_t phase = 0;
  for (auto it = regions_.begin(); it != regions_.end();) {
    if (it->Source == source) {
      phase = it->Phase;
    } else if (overlaps(it->Source, source)) {
      // Another geometry: that region goes back to phase 0.
      toScale.push_back(it->Source);
      it = regions_.erase(it);
      continue;
    }
    ++it;
  }
  // Moved by k picture rows, the content needs the phase
  // phase + srcH * k - dy * h. Nearest sampling puts the content (h - g) / 2h
  // rows above its true place on average (g = gcd(srcH, h)); the phase
  // nearest to (h - g) / 2 keeps the picture within half a row of that.
  const std::int64_t centre = (h_ - std::gcd(srcH_, h_)) / 2;
  const std::int64_t num = dy * h_ - phase + centre;
  const std::int64_t k = num >= 0 ? (2 * num + srcH_) / (2 * srcH_) : -((srcH_ - 2 * num) / (2 * srcH_));
  const std::int64_t next = phase + srcH_ * k - dy * h_;
  std::erase_if(regions_, [&](const Region& r) { return r.Source == source; });
  if (next != 0) regions_.push_back(Region{source, pictureOf(source), next});
  toScale.push_back(source);
}

void PhasedScaler::Update(const std::uint8_t* src, std::int64_t srcStride, std::uint8_t* dst,
                          std::span<const PixelRect> regions, std::vector<PixelRect>& written) {
  std::vector<PixelRect> toScale(regions.begin(), regions.end());
  if (enabled_ && scaled_) {
    for (std::size_t i = 0; i < remembered_; ++i) {
      const Remembered& m = memory_[i];
      const PixelRect& s = m.Source;
      const std::optional<VerticalMove> mv =
          FindVerticalMove(m.Pix.data(), 4 * s.Width, src + s.Y * srcStride + 4 * s.X, srcStride, s.Width, s.Height);
      if (!mv && unchanged(m.Pix.data(), src, srcStride, s)) continue;  // damaged, not changed: no miss
      if (mv) {
        noteMove(s, mv->Dy, toScale);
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
