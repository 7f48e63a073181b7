#pragma once

// The cursor overlay shared by the capturers: a premultiplied ARGB cursor
// image composited onto a BGRA frame, with the visibility margin and the
// minimum scaled size.

#include <cstdint>
#include <vector>

namespace kavo::platform {

struct CursorImage {
  std::int64_t X = 0, Y = 0;        // pointer position in virtual-desktop pixels
  std::int64_t XHot = 0, YHot = 0;  // hot spot inside the image
  std::int64_t Width = 0, Height = 0;
  std::vector<std::uint32_t> ARGB;  // premultiplied, row after row
};

struct CoveredRect {
  std::int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
  bool Empty() const { return X1 <= X0 || Y1 <= Y0; }
};

struct CursorDraw {
  bool Drew = false;
  CoveredRect Covered;
};

inline constexpr std::int64_t kCursorMargin = 64;
inline constexpr std::int64_t kMinScaledCursor = 12;

// Draws cur onto the w x h output (stride bytes per row) of a monitor at
// (monLeft, monTop) of native size monW x monH. Nothing is drawn when the
// pointer lies more than 64 pixels outside the monitor or when the image is
// fully transparent (a hidden cursor).
CursorDraw DrawCursor(std::uint8_t* dst, std::int64_t w, std::int64_t h, std::int64_t stride, std::int64_t monLeft,
                      std::int64_t monTop, std::int64_t monW, std::int64_t monH, const CursorImage& cur);

}  // namespace kavo::platform
