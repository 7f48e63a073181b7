#pragma once

// Helpers shared by the end-to-end benchmarks.

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <string>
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

// Bytes of every frame of the given kind ("keyframe", "delta", "refinement")
// in the host's frame trace (KAVO_FRAME_TRACE), in order.
inline std::vector<long long> tracedBytes(System& sys, const std::string& kind) {
  std::vector<long long> out;
  const std::string needle = " " + kind + " at ";
  for (const std::string& line : sys.Host().Lines()) {
    if (line.find(needle) == std::string::npos) {
      continue;
    }
    const auto at = line.rfind(" tiles, ");
    long long bytes = 0;
    if (at != std::string::npos && std::sscanf(line.c_str() + at, " tiles, %lld bytes", &bytes) == 1) {
      out.push_back(bytes);
    }
  }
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
