// BenchScreen capture throughput on a private Xvfb: MIT-SHM and XGetImage reads at
// 1920x1080 and 3840x2160, the cursor overlay, and the fast/smooth downscale,
// each next to a memcpy of one frame of the same size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/cursor.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_common.h"
#include "x11_helpers.h"

namespace {

using kavo::platform::x11::X11Capturer;
using Clock = std::chrono::steady_clock;

// Members are destroyed in reverse order, so the client connection goes before the server it talks
// to. Keep xvfb declared first.
struct BenchScreen {
  std::unique_ptr<kavo::testsupport::XvfbServer> xvfb;
  kavo::platform::x11::DisplayPtr client;
  double memcpyNs = 0;  // median memcpy of one native frame
};
// main fills this before the benchmarks run. Looking up an unknown width with [] inserts an empty
// entry, which is why BM_Capture and BM_CursorOverlay test xvfb before they use the screen.
std::map<int, BenchScreen> gScreens;  // keyed by width

// Times 41 copies and takes the middle one, so a few copies slowed by the scheduler do not move
// the figure as they would move a mean. Both buffers are written when they are constructed, which
// keeps first-touch page faults out of the timing.
double medianMemcpyNs(std::size_t bytes) {
  std::vector<std::uint8_t> a(bytes, 1), b(bytes);
  std::vector<double> t;
  for (int i = 0; i < 41; ++i) {
    const auto t0 = Clock::now();
    std::memcpy(b.data(), a.data(), bytes);
    // Nothing reads b afterwards. These two calls make the compiler treat the copied bytes as
    // used, otherwise it could drop the memcpy.
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
    t.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count());
  }
  // Puts the value that a full sort would place at index 20 there, with 20 samples on either side
  // of it.
  std::nth_element(t.begin(), t.begin() + 20, t.end());
  return t[20];
}

void BM_Memcpy(benchmark::State& state) {
  // Four bytes per pixel: 1920 x 1080 gives 8,294,400 bytes and 3840 x 2160 gives 33,177,600.
  const auto bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 4);
  std::vector<std::uint8_t> a(bytes, 1), b(bytes);
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), bytes);
    benchmark::DoNotOptimize(b.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// range: width, height, shm, cursor, maxWidth, smooth
void BM_Capture(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0));
  BenchScreen& s = gScreens[w];
  if (!s.xvfb) {
    state.SkipWithError("no Xvfb for this size");
    return;
  }
  auto cap = X11Capturer::Open({s.xvfb->Display(), state.range(2) != 0, state.range(3) != 0});
  if (!cap) {
    state.SkipWithError(cap.error().Message().c_str());
    return;
  }
  if (state.range(2) != 0) {  // the first capture sets the segment up
    (void)(*cap)->CaptureBGRA(state.range(4), state.range(5) != 0);
    // Without this check a capture that went another way would be reported under the shm name. The
    // capture above also keeps the setup cost out of the timed loop.
    if (!(*cap)->LastCaptureUsedShm()) {
      state.SkipWithError("MIT-SHM not usable");
      return;
    }
  }
  double ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto f = (*cap)->CaptureBGRA(state.range(4), state.range(5) != 0);
    // The clock stops before the error check and before f is destroyed, so the counters cover the
    // capture call alone, while the time the library reports covers the whole loop body.
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!f) {
      state.SkipWithError(f.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(f->Pix.data());
  }
  const double per = ns / static_cast<double>(state.iterations());
  // With 4,000,000 ns per capture this is 250 fps. If the memcpy median is 2,000,000 ns, x_memcpy
  // is 2, meaning the capture costs two plain copies of the frame.
  state.counters["fps"] = 1e9 / per;
  state.counters["x_memcpy"] = per / s.memcpyNs;
}

// DownscaleBGRA alone on an in-memory frame: range width, height, maxWidth, smooth.
void BM_Downscale(benchmark::State& state) {
  const std::int64_t w = state.range(0), h = state.range(1);
  std::vector<std::uint8_t> src(static_cast<std::size_t>(w * h * 4));
  // A repeatable pattern of varied bytes, so runs are comparable and the scaler does not work on a
  // flat picture.
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
  const kavo::platform::BGRAFrame frame{src, w, h, w * 4, nullptr};
  // Declared outside the loop and handed to each call, so storage it has gained can serve the next
  // iteration.
  std::vector<std::uint8_t> buf;
  double ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto out = kavo::platform::DownscaleBGRA(frame, &buf, state.range(2), state.range(3) != 0);
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(out.Pix.data());
  }
  state.counters["x_memcpy"] = ns / static_cast<double>(state.iterations()) / gScreens[static_cast<int>(w)].memcpyNs;
}

// The overlay alone: fetch the cursor image and composite it onto a frame.
void BM_CursorOverlay(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  BenchScreen& s = gScreens[w];
  if (!s.xvfb) {
    state.SkipWithError("no Xvfb for this size");
    return;
  }
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w) * h * 4, 40);
  double ns = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The request to the X server and its reply are part of the measured time, together with the
    // conversion and the blend.
    XFixesCursorImage* ci = XFixesGetCursorImage(s.client.get());
    if (ci == nullptr) {
      state.SkipWithError("XFixesGetCursorImage failed");
      return;
    }
    kavo::platform::CursorImage cur;
    cur.X = ci->x;
    cur.Y = ci->y;
    cur.XHot = ci->xhot;
    cur.YHot = ci->yhot;
    cur.Width = ci->width;
    cur.Height = ci->height;
    cur.ARGB.resize(static_cast<std::size_t>(cur.Width * cur.Height));
    // XFixes stores one 32-bit ARGB pixel in each unsigned long, which is 64 bits wide on LP64
    // Linux. The pixels are therefore narrowed one by one; a memcpy would interleave them with
    // padding.
    for (std::size_t i = 0; i < cur.ARGB.size(); ++i) cur.ARGB[i] = static_cast<std::uint32_t>(ci->pixels[i]);
    XFree(ci);
    auto r = kavo::platform::DrawCursor(frame.data(), w, h, w * 4, 0, 0, w, h, cur);
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  const double per = ns / static_cast<double>(state.iterations());
  state.counters["x_memcpy"] = per / s.memcpyNs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A machine without Xvfb skips the run with exit code 0, whereas an Xvfb that is present but
  // does not start ends it with 1.
  if (!kavo::testsupport::HaveXvfb()) {
    std::fprintf(stderr, "capture_bench: Xvfb is not installed\n");
    return 0;
  }
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    BenchScreen s;
    auto started = kavo::testsupport::XvfbServer::Start(w, h);
    if (!started) {
      std::fprintf(stderr, "capture_bench: %s\n", started.error().Message().c_str());
      return 1;
    }
    s.xvfb = std::move(*started);
    auto d = kavo::platform::x11::OpenDisplay(s.xvfb->Display());
    if (!d) return 1;
    s.client = std::move(*d);
    // Some content: bands of colour and the pointer in the middle.
    for (int i = 0; i < 16; ++i) {
      // Sixteen bands of 120 pixels cover 1920, and bands of 240 cover 3840. The mask keeps 24
      // bits of colour: the last band's 0x1020300 becomes 0x020300.
      kavo::platform::testing::FillRoot(s.client.get(), i * w / 16, 0, w / 16, h,
                                        static_cast<unsigned long>(0x102030 * (i + 1)) & 0xFFFFFF);
    }
    XWarpPointer(s.client.get(), None, DefaultRootWindow(s.client.get()), 0, 0, 0, 0, w / 2, h / 2);
    // The benchmarks capture over another connection, so the fills and the pointer move must have
    // been processed by the server before this one goes quiet.
    XSync(s.client.get(), False);
    s.memcpyNs = medianMemcpyNs(static_cast<std::size_t>(w) * h * 4);
    gScreens[w] = std::move(s);
  }
  for (auto [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
    benchmark::RegisterBenchmark("BM_Memcpy", BM_Memcpy)->Args({w, h})->Unit(benchmark::kMicrosecond);
    // width, height, shm, cursor, maxWidth, smooth
    benchmark::RegisterBenchmark("BM_Capture/shm", BM_Capture)->Args({w, h, 1, 0, 0, 0})->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Capture/shm+cursor", BM_Capture)
        ->Args({w, h, 1, 1, 0, 0})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Downscale/fast", BM_Downscale)
        ->Args({w, h, 1600, 0})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Downscale/smooth", BM_Downscale)
        ->Args({w, h, 1600, 1})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_CursorOverlay", BM_CursorOverlay)->Args({w, h})->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Capture/xgetimage", BM_Capture)
        ->Args({w, h, 0, 0, 0, 0})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Capture/shm+cursor->1600 fast", BM_Capture)
        ->Args({w, h, 1, 1, 1600, 0})
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("BM_Capture/shm+cursor->1600 smooth", BM_Capture)
        ->Args({w, h, 1, 1, 1600, 1})
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closes the connections and releases the servers while main is still running, not during static
  // destruction.
  gScreens.clear();
  return 0;
}
