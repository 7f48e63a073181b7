// GDI capture cost against memcpy of the same frame, under Wine or Windows.
// Prints medians of several rounds for native and scaled captures.
//
//   windows_capture_bench [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/windows/win_capture.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median time of one call, over rounds of `reps` calls each.
double medianNs(int rounds, int reps, const std::function<void()>& fn) {
  std::vector<double> t;
  fn();  // warm-up: buffers and surfaces
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < reps; ++i) fn();
    t.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / reps);
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 9;
  kavo::platform::win::WindowsCapturer cap;
  const auto size = cap.Size();
  const std::size_t bytes = static_cast<std::size_t>(size.Width * size.Height * 4);
  std::vector<std::uint8_t> a(bytes, 1), b(bytes);
  volatile std::uint8_t sink = 0;

  const double copy = medianNs(rounds, 20, [&] {
    std::memcpy(b.data(), a.data(), bytes);
    sink = sink + b[bytes / 2];
  });
  std::printf("screen %lldx%lld, %d rounds\n", static_cast<long long>(size.Width), static_cast<long long>(size.Height),
              rounds);
  std::printf("memcpy of one frame: %.2f ms\n", copy / 1e6);
  struct Case {
    const char* Name;
    std::int64_t MaxWidth;
    bool Smooth;
  } cases[] = {{"native", 0, false}, {"scaled to 1280, fast", 1280, false}, {"scaled to 1280, halftone", 1280, true}};
  for (const Case& c : cases) {
    bool ok = true;
    const double t = medianNs(rounds, 5, [&] { ok = ok && cap.CaptureBGRA(c.MaxWidth, c.Smooth).ok(); });
    if (!ok) {
      std::printf("%s: capture failed\n", c.Name);
      return 1;
    }
    std::printf("GDI capture, %s: %.2f ms = %.1f x memcpy\n", c.Name, t / 1e6, t / copy);
  }
  return 0;
}
