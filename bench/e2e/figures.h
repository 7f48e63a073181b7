#pragma once

// Helpers shared by the end-to-end benchmarks.

#include <unistd.h>
#include <algorithm>
#include <array>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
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

// PSNR over blue, green and red of two packed BGRA pictures of w x h; 99
// when equal.
inline double psnrBGR(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int w, int h) {
  double se = 0;
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    for (int c = 0; c < 3; ++c) {
      const double d = double(a[4 * i + c]) - double(b[4 * i + c]);
      se += d * d;
    }
  }
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * 3.0 * w * h / se);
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

// User + system CPU seconds of a process so far; -1 when unreadable.
inline double cpuSeconds(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) {
    return -1;
  }
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buf, ')');
  unsigned long long ut = 0, st = 0;
  if (n == 0 || p == nullptr ||
      std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) {
    return -1;
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The host's share of one core (percent) over `span`.
inline double hostCpuPercent(System& sys, std::chrono::milliseconds span) {
  const double c0 = cpuSeconds(sys.Host().Pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(span);
  const double c1 = cpuSeconds(sys.Host().Pid());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return c0 < 0 || c1 < 0 ? -1 : 100.0 * (c1 - c0) / secs;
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
