// Frame packing, decoding and WebRTC fragmentation, each next to memcpy of
// the same number of bytes in the same process.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "protocol/frame.h"
#include "protocol/packets.h"
#include "protocol/reassembler.h"

namespace kavo::protocol {
namespace {

// Times the packing, unpacking and splitting of synthetic video data, and pairs each group with a
// plain copy of the same size so the results can be read as a fraction of memcpy speed. The encode
// and decode cases share one tile list and one encoded frame, built on first use from fixed seeds
// and only read afterwards. The fragment cases make a random packet of their own and push its
// pieces in order through a reassembler.
constexpr std::uint16_t kWidth = 1920;
constexpr std::uint16_t kHeight = 1080;
constexpr int kTiles = 48;
constexpr std::size_t kPayloadTotal = 200 * 1024;
constexpr std::size_t kPacketSize = 300 * 1024;

std::vector<std::uint8_t> randomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> b(n);
  for (auto& v : b) v = static_cast<std::uint8_t>(rng());
  return b;
}

// 48 tiles of 64 x 64 spread over a 1080p picture, payload sizes varying
// around 200 KB / 48 so the total is exactly 200 KB.
const std::vector<TileRect>& sampleTiles() {
  static const std::vector<TileRect> tiles = [] {
    std::vector<TileRect> out;
    std::mt19937 rng(1);
    std::size_t left = kPayloadTotal;
    for (int i = 0; i < kTiles; ++i) {
      // The remaining bytes are divided over the remaining tiles, and each size is drawn from half
      // to just under one and a half times that mean. The first mean is 204800 / 48 = 4266, giving
      // 2133 to 6398 bytes.
      const std::size_t mean = left / (kTiles - i);
      const std::size_t n = i == kTiles - 1 ? left : mean / 2 + rng() % mean;
      left -= n;
      TileRect t;
      // Twelve columns by four rows keep the tiles apart and inside the picture: tile 47 starts at
      // 1760, 768 and ends at 1824, 832.
      t.X = static_cast<std::uint16_t>((i % 12) * 160);
      t.Y = static_cast<std::uint16_t>((i / 12) * 256);
      t.W = 64;
      t.H = 64;
      t.Codec = i % 5 == 0 ? kCodecLossless : kCodecJPEG;
      t.Payload = randomBytes(n, static_cast<std::uint32_t>(i + 10));
      out.push_back(std::move(t));
    }
    return out;
  }();
  return tiles;
}

// The tile count must agree with the list from sampleTiles; both take it from kTiles.
const FrameV3Header kHeader{3, kFlagKeyframe, 1234, kWidth, kHeight, kTiles};

const std::vector<std::uint8_t>& sampleFrame() {
  static const std::vector<std::uint8_t> frame = EncodeFrameV3(kHeader, sampleTiles()).value();
  return frame;
}

void memcpyBytes(benchmark::State& state, std::size_t n) {
  const auto src = randomBytes(n, 99);
  std::vector<std::uint8_t> dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    // Nothing reads dst, so without these two barriers the compiler could drop the copy.
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

void BM_MemcpyFrame(benchmark::State& state) { memcpyBytes(state, sampleFrame().size()); }

void BM_EncodeFrameV3(benchmark::State& state) {
  const auto& tiles = sampleTiles();
  std::size_t size = 0;
  for (auto _ : state) {
    auto frame = EncodeFrameV3(kHeader, tiles);
    // Throughput counts encoded bytes, the size BM_MemcpyFrame copies. The frame is created and
    // freed inside the loop, so that cost is timed too.
    size = frame->size();
    benchmark::DoNotOptimize(frame->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_DecodeFrameV3(benchmark::State& state) {
  // Fetched before the loop, so the first call's encoding is not timed.
  const auto& frame = sampleFrame();
  for (auto _ : state) {
    auto dec = DecodeFrameV3(frame);
    benchmark::DoNotOptimize(dec->Tiles.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTiles));
}

void BM_MemcpyPacket(benchmark::State& state) { memcpyBytes(state, kPacketSize); }

void BM_FragmentReassemble(benchmark::State& state) {
  const auto packet = randomBytes(kPacketSize, 7);
  VideoReassembler r;
  std::uint32_t id = 0;
  for (auto _ : state) {
    // A fresh id each round keeps successive packets apart in the one reassembler. Each Push
    // overwrites whole, so the last fragment has to complete the packet before it is dereferenced.
    auto frags = FragmentVideoPacket(packet, ++id, kDefaultFragmentSize);
    std::optional<std::vector<std::uint8_t>> whole;
    for (const auto& f : frags) whole = r.Push(f);
    benchmark::DoNotOptimize(whole->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

// The sender keeps its fragment buffers and the receiver its packet buffer.
void BM_FragmentReassembleReuse(benchmark::State& state) {
  const auto packet = randomBytes(kPacketSize, 7);
  VideoReassembler r;
  // Declared outside the loop so their capacity can carry over from packet to packet.
  std::vector<std::vector<std::uint8_t>> frags;
  std::vector<std::uint8_t> whole;
  std::uint32_t id = 0;
  for (auto _ : state) {
    FragmentVideoPacketInto(packet, ++id, kDefaultFragmentSize, frags);
    for (const auto& f : frags) r.Push(f, whole);
    benchmark::DoNotOptimize(whole.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
}

BENCHMARK(BM_MemcpyFrame);
BENCHMARK(BM_EncodeFrameV3);
BENCHMARK(BM_DecodeFrameV3);
BENCHMARK(BM_MemcpyPacket);
BENCHMARK(BM_FragmentReassemble);
BENCHMARK(BM_FragmentReassembleReuse);

}  // namespace
}  // namespace kavo::protocol

BENCHMARK_MAIN();
