// A host and a viewer peer on 127.0.0.1: video throughput (a packet sent and
// reassembled on the far side) and the control channel's ping round trip.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "pair.h"
#include "protocol/frame.h"

namespace {

using namespace kavo;
using namespace std::chrono_literals;

// Made once; null when the peers did not connect.
rtc::testing::Pair* pair() {
  static std::unique_ptr<rtc::testing::Pair> p = [] {
    rtc::testing::useTestSettings(60s);
    auto made = std::make_unique<rtc::testing::Pair>();
    if (!made->start().empty() || !made->waitReady()) {
      return std::unique_ptr<rtc::testing::Pair>();
    }
    return made;
  }();
  return p.get();
}

rtc::testing::Pair* connected(benchmark::State& state) {
  auto* p = pair();
  if (p == nullptr) {
    state.SkipWithError("peers did not connect");
  }
  return p;
}

// One essential packet of range(0) bytes per iteration, waited for on the
// viewer: the latency-bound throughput of a keyframe.
void BM_VideoPacket(benchmark::State& state) {
  auto* pp = connected(state);
  if (pp == nullptr) {
    return;
  }
  auto& p = *pp;
  std::vector<std::uint8_t> packet(static_cast<std::size_t>(state.range(0)), 0x5A);
  packet[0] = protocol::kMsgFrameV3;
  packet[1] = protocol::kFlagKeyframe;
  std::uint32_t seq = 0;
  for (auto _ : state) {
    if (!p.host->SendVideo(packet, ++seq) || !rtc::testing::next(p.viewerEv.frames)) {
      state.SkipWithError("packet lost");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_VideoPacket)->Arg(30'000)->Arg(300'000)->Arg(1'000'000)->UseRealTime();

void BM_PingPong(benchmark::State& state) {
  auto* pp = connected(state);
  if (pp == nullptr) {
    return;
  }
  auto& p = *pp;
  protocol::ControlMessage ping;
  ping.Type = "ping";
  for (auto _ : state) {
    ping.T++;
    if (!p.viewer->SendControlJSON(ping) || !rtc::testing::next(p.viewerEv.control)) {
      state.SkipWithError("pong lost");
      break;
    }
  }
}
BENCHMARK(BM_PingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
