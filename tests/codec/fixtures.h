/*
 * Builds test pictures in memory. FillNoise and FillPhoto draw on Rng, so equal seeds give equal
 * pictures, and they write through Picture::Set, which finds a pixel by the stride and stores it
 * as blue, green, red, alpha. Fill clips to the picture but these two do not, so their callers
 * must pass coordinates inside it.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kavo::codec::testing {

// A BGRA picture with its own stride.
struct Picture {
  int W = 0;
  int H = 0;
  int Stride = 0;
  std::vector<std::uint8_t> Pix;

  // A stride of 0 means rows without padding. A given stride is used as it is and must be at least
  // 4 * w.
  Picture(int w, int h, int stride = 0) : W(w), H(h), Stride(stride > 0 ? stride : 4 * w) {
    Pix.assign(std::size_t(Stride) * h, 0);
  }
  std::uint8_t* At(int x, int y) { return Pix.data() + std::size_t(y) * Stride + 4 * std::size_t(x); }
  const std::uint8_t* At(int x, int y) const { return Pix.data() + std::size_t(y) * Stride + 4 * std::size_t(x); }
  void Set(int x, int y, int r, int g, int b, int a = 255) {
    std::uint8_t* p = At(x, y);
    p[0] = std::uint8_t(b);
    p[1] = std::uint8_t(g);
    p[2] = std::uint8_t(r);
    p[3] = std::uint8_t(a);
  }
  // Clipped to the picture.
  void Fill(int x0, int y0, int x1, int y1, int r, int g, int b) {
    for (int y = std::max(0, y0); y < std::min(H, y1); ++y) {
      for (int x = std::max(0, x0); x < std::min(W, x1); ++x) {
        Set(x, y, r, g, b);
      }
    }
  }
};

// Deterministic pseudo-random bytes.
struct Rng {
  std::uint64_t s;
  // The + 1 keeps seed 0 from giving a zero state, which the shifts and XORs in Next could never
  // leave.
  explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
  std::uint32_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return std::uint32_t(s >> 16);
  }
};

inline void FillNoise(Picture& p, int x0, int y0, int x1, int y1, std::uint64_t seed) {
  Rng rng(seed);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      std::uint32_t v = rng.Next();
      p.Set(x, y, v & 255, (v >> 8) & 255, (v >> 16) & 255);
    }
  }
}

// Smooth, photo-like content: low-frequency waves plus mild noise.
inline void FillPhoto(Picture& p, int x0, int y0, int x1, int y1, std::uint64_t seed) {
  Rng rng(seed);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      int n = int(rng.Next() % 7) - 3;
      int r = 128 + int(90 * std::sin(x * 0.05 + y * 0.02)) + n;
      int g = 120 + int(80 * std::cos(x * 0.03 - y * 0.04)) + n;
      int b = 100 + int(60 * std::sin((x + y) * 0.025)) + n;
      p.Set(x, y, r < 0 ? 0 : (r > 255 ? 255 : r), g < 0 ? 0 : (g > 255 ? 255 : g), b < 0 ? 0 : (b > 255 ? 255 : b));
    }
  }
}

}  // namespace kavo::codec::testing
