#pragma once

// Helpers shared by the end-to-end benchmarks.

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "system.h"

namespace kavo::e2e {

// BGR of one framebuffer pixel, read under the framebuffer lock without a copy.
inline std::optional<std::array<int, 3>> pixelAt(Viewer& v, int x, int y) {
  std::optional<std::array<int, 3>> out;
  v.client->WithFramebufferUpdate([&](int w, int h, bool, int, int, bool, std::span<const std::uint8_t> px) {
    if (x < w && y < h) {
      const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * w + x) * 4];
      out = std::array<int, 3>{p[0], p[1], p[2]};
    }
  });
  return out;
}

// The q-quantile (0..1) of v; 0 for an empty list.
inline double percentile(std::vector<double> v, double q) {
  if (v.empty()) {
    return 0;
  }
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace kavo::e2e
