/*
 * Overlays a pointer image on a frame in one stateless pass: it rejects unusable or invisible
 * images, moves the pointer into monitor coordinates, scales it to the output, then clips and
 * blends. The returned rectangle is padded and so usually larger than the pixels written.
 */
#include "platform/cursor.h"

#include <algorithm>

namespace kavo::platform {

CursorDraw DrawCursor(std::uint8_t* dst, std::int64_t w, std::int64_t h, std::int64_t stride, std::int64_t monLeft,
                      std::int64_t monTop, std::int64_t monW, std::int64_t monH, const CursorImage& cur) {
  CursorDraw res;
  if (cur.Width <= 0 || cur.Height <= 0 || static_cast<std::int64_t>(cur.ARGB.size()) < cur.Width * cur.Height ||
      monW <= 0 || monH <= 0) {
    return res;
  }
  if (std::none_of(cur.ARGB.begin(), cur.ARGB.end(), [](std::uint32_t p) { return (p >> 24) != 0; })) return res;
  std::int64_t x = cur.X - monLeft;
  std::int64_t y = cur.Y - monTop;
  // Tests the pointer position itself, before the hot spot shifts it to the image's top left
  // corner.
  if (x < -kCursorMargin || x >= monW + kCursorMargin || y < -kCursorMargin || y >= monH + kCursorMargin) return res;
  x -= cur.XHot;
  y -= cur.YHot;
  std::int64_t cw = cur.Width, ch = cur.Height;
  // A 1920 wide monitor shown at 640 puts x 960 at 320; a 32 pixel cursor would shrink to 10, so
  // it is raised to 12.
  if (w != monW || h != monH) {
    x = w * x / monW;
    y = h * y / monH;
    cw = std::max(kMinScaledCursor, w * cw / monW);
    ch = std::max(kMinScaledCursor, h * ch / monH);
  }
  // Nearest-sample the image to cw x ch and blend: out = src + dst * (255 - a) / 255.
  const std::int64_t i0 = std::max<std::int64_t>(0, -y), i1 = std::min(ch, h - y);
  const std::int64_t j0 = std::max<std::int64_t>(0, -x), j1 = std::min(cw, w - x);
  for (std::int64_t i = i0; i < i1; ++i) {
    const std::uint32_t* srow = cur.ARGB.data() + (i * cur.Height / ch) * cur.Width;
    std::uint8_t* drow = dst + (y + i) * stride;
    for (std::int64_t j = j0; j < j1; ++j) {
      const std::uint32_t p = srow[j * cur.Width / cw];
      const std::uint32_t a = p >> 24;
      if (a == 0) continue;
      std::uint8_t* d = drow + 4 * (x + j);
      const std::uint32_t inv = 255 - a;
      const std::uint32_t sb = p & 0xFF, sg = (p >> 8) & 0xFF, sr = (p >> 16) & 0xFF;
      // The source is premultiplied, so it is added unscaled. Adding 127 rounds the division, and
      // the cap stops wraparound when a colour exceeds its alpha.
      d[0] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, sb + (d[0] * inv + 127) / 255));
      d[1] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, sg + (d[1] * inv + 127) / 255));
      d[2] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, sr + (d[2] * inv + 127) / 255));
    }
  }
  // With x 100 and cw 12, the span is 84 to 164.
  res.Covered.X0 = std::clamp<std::int64_t>(x - 16, 0, w);
  res.Covered.Y0 = std::clamp<std::int64_t>(y - 16, 0, h);
  res.Covered.X1 = std::clamp<std::int64_t>(x + std::max<std::int64_t>(cw, 48) + 16, 0, w);
  res.Covered.Y1 = std::clamp<std::int64_t>(y + std::max<std::int64_t>(ch, 48) + 16, 0, h);
  res.Drew = !res.Covered.Empty();
  return res;
}

}  // namespace kavo::platform
