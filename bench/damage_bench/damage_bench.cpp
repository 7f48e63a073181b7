// Damage-driven capture on a private 1920 x 1080 Xvfb: a capture that reads
// only a small changed region against a full MIT-SHM capture, the cost of
// asking for damage on a still screen, and the time from a client's drawing
// to the end of a wait for damage.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "core/context.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_common.h"
#include "x11_helpers.h"

namespace {

using kavo::platform::DamageSource;
using kavo::platform::PixelRect;
using kavo::platform::x11::X11Capturer;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;

struct screen {
  std::unique_ptr<kavo::testsupport::XvfbServer> xvfb;
  kavo::platform::x11::DisplayPtr client;
};
screen gScreen;

std::unique_ptr<X11Capturer> openCapturer(benchmark::State& state) {
  auto cap = X11Capturer::Open({gScreen.xvfb->Display(), true, true});
  if (!cap || (*cap)->AsDamageSource() == nullptr) {
    state.SkipWithError("no damage source");
    return nullptr;
  }
  return std::move(*cap);
}

// The whole monitor through MIT-SHM (the baseline).
void fullCapture(benchmark::State& state) {
  auto cap = openCapturer(state);
  if (!cap) return;
  for (auto _ : state) {
    auto f = cap->CaptureBGRA(state.range(0), false);
    benchmark::DoNotOptimize(f);
  }
}

// One 24 x 24 region (a glyph and the cursor) read into the retained picture.
void damagedCapture(benchmark::State& state) {
  auto cap = openCapturer(state);
  if (!cap) return;
  DamageSource* src = cap->AsDamageSource();
  (void)src->CaptureDamagedBGRA(state.range(0), false, {});  // the retained picture
  const PixelRect glyph{600, 500, 24, 24};
  for (auto _ : state) {
    auto f = src->CaptureDamagedBGRA(state.range(0), false, std::span<const PixelRect>(&glyph, 1));
    benchmark::DoNotOptimize(f);
  }
  state.counters["partial"] = cap->LastCaptureWasPartial() ? 1 : 0;
}

// TakeDamage and a zero-time wait on a still screen: what a damage-driven
// loop pays per pass while nothing changes.
void stillScreenPoll(benchmark::State& state) {
  auto cap = openCapturer(state);
  if (!cap) return;
  DamageSource* src = cap->AsDamageSource();
  (void)src->TakeDamage();
  const kavo::core::Context bg = kavo::core::Context::Background();
  for (auto _ : state) {
    auto d = src->TakeDamage();
    const bool pending = src->WaitForDamage(bg, std::chrono::milliseconds(0));
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(pending);
  }
}

// A client fills a small rectangle; the time until a wait for damage that
// was already waiting returns.
void damageLatency(benchmark::State& state) {
  auto cap = openCapturer(state);
  if (!cap) return;
  DamageSource* src = cap->AsDamageSource();
  const kavo::core::Context bg = kavo::core::Context::Background();
  (void)src->TakeDamage();
  double ns = 0;
  unsigned long colour = 0x123456;
  for (auto _ : state) {
    colour ^= 0xFFFFFF;
    const auto t0 = Clock::now();
    kavo::platform::testing::FillRoot(gScreen.client.get(), 700, 400, 16, 16, colour);
    if (!src->WaitForDamage(bg, std::chrono::seconds(2))) {
      state.SkipWithError("no damage within 2 s");
      return;
    }
    ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    (void)src->TakeDamage();
  }
  state.counters["latency_us"] = ns / double(state.iterations()) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!kavo::testsupport::HaveXvfb()) {
    std::fprintf(stderr, "damage_bench: Xvfb is not installed\n");
    return 0;
  }
  auto started = kavo::testsupport::XvfbServer::Start(kW, kH);
  if (!started) {
    std::fprintf(stderr, "damage_bench: %s\n", started.error().Message().c_str());
    return 1;
  }
  gScreen.xvfb = std::move(*started);
  auto d = kavo::platform::x11::OpenDisplay(gScreen.xvfb->Display());
  if (!d) return 1;
  gScreen.client = std::move(*d);
  for (int i = 0; i < 16; ++i) {
    kavo::platform::testing::FillRoot(gScreen.client.get(), i * kW / 16, 0, kW / 16, kH,
                                      static_cast<unsigned long>(0x102030 * (i + 1)) & 0xFFFFFF);
  }
  XSync(gScreen.client.get(), False);
  for (int maxWidth : {0, 1280}) {
    const std::string suffix = maxWidth == 0 ? "/native" : "/1280";
    benchmark::RegisterBenchmark(("Capture/FullShm" + suffix).c_str(), fullCapture)
        ->Arg(maxWidth)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Capture/Damaged24x24" + suffix).c_str(), damagedCapture)
        ->Arg(maxWidth)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::RegisterBenchmark("Damage/StillScreenPoll", stillScreenPoll)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Damage/DrawToWake", damageLatency)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  gScreen = {};
  return 0;
}
