// Codec benchmarks; each figure runs next to its baseline in the same
// process. Quality 65 and the delta options match the "balanced" preset on
// a LAN route.

#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "codec/encoder.h"
#include "codec/jpeg.h"
#include "codec/lossless.h"
#include "codec/motion.h"
#include "codec/plan.h"
#include "corpus.h"
#include "platform/platform.h"
#include "protocol/frame.h"

namespace {

using kavo::codec::DirtyOptions;
using kavo::codec::Encoder;
using kavo::codec::PlannedRect;
using kavo::codec::PlannerKind;
using kavo::codecbench::Frame;
using kavo::codecbench::Motion;

constexpr int kQuality = 65;
constexpr DirtyOptions kDeltaOptions{false, false};
// Shares its first two flags with kDeltaOptions, so the adaptive and specified figures differ by
// planner and by the quality that planner is given.
constexpr DirtyOptions kAdaptiveOptions{false, false, PlannerKind::kAdaptive, kQuality};

DirtyOptions optionsFor(PlannerKind planner) {
  return planner == PlannerKind::kAdaptive ? kAdaptiveOptions : kDeltaOptions;
}

Encoder& pool() { return kavo::codec::SharedEncoder(); }

// TurboJPEG handles are plain void pointers, and tjDestroy takes compressors and decompressors
// alike, so one deleter serves both. unique_ptr skips it for a null handle, as left by a failed
// init.
struct tjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using tjPtr = std::unique_ptr<void, tjDeleter>;

// Single-threaded full-frame JPEG of a BGRA picture, 4:2:0.
struct fullFrameJPEG {
  // The handle and the buffer live across calls, so a benchmark loop pays for the init once and
  // for the buffer when it first grows.
  tjPtr h{tjInitCompress()};
  std::vector<unsigned char> buf;
  // Returns the JPEG's length, or 0 on failure. The bytes sit at the start of buf until the next
  // call overwrites them; buf.size() is the capacity and not the length.
  unsigned long encode(const Frame& f, int quality) {
    // TJFLAG_NOREALLOC forbids the library to replace the buffer, so it must hold the worst case
    // for this size and subsampling up front. In return, out still points at buf after the call.
    const unsigned long cap = tjBufSize(f.W, f.H, TJSAMP_420);
    if (buf.size() < cap) {
      buf.resize(cap);
    }
    unsigned char* out = buf.data();
    unsigned long size = cap;
    if (tjCompress2(h.get(), f.Pix.data(), f.W, f.Stride, f.H, TJPF_BGRX, &out, &size, TJSAMP_420, quality,
                    TJFLAG_NOREALLOC) != 0) {
      return 0;
    }
    return size;
  }
};

// Both pictures are drawn on the first call, whichever scale is asked for, and any scale but 1
// returns the double-size one. They are static because registered benchmarks keep pointers to them
// until the run.
const Frame& desktop(int scale) {
  static const Frame f1 = kavo::codecbench::MakeDesktop(1);
  static const Frame f2 = kavo::codecbench::MakeDesktop(2);
  return scale == 1 ? f1 : f2;
}

// The first call builds all three sequences. Twenty 1080p frames of 8,294,400 bytes take about 166
// MB, so the three together hold about 498 MB until the process ends.
const std::vector<Frame>& sequence(Motion m) {
  static const std::vector<Frame> typing = kavo::codecbench::MakeSequence(Motion::kTyping, 20);
  static const std::vector<Frame> scrolling = kavo::codecbench::MakeSequence(Motion::kScrolling, 20);
  static const std::vector<Frame> video = kavo::codecbench::MakeSequence(Motion::kVideo, 20);
  return m == Motion::kTyping ? typing : (m == Motion::kScrolling ? scrolling : video);
}

// Two tiles with payloads of 1000 and 500 bytes count as 1526. The header of the frame itself is
// not included; the delta benchmarks add it.
std::size_t payloadBytes(const std::vector<kavo::protocol::TileRect>& tiles) {
  std::size_t n = 0;
  for (const auto& t : tiles) {
    n += t.Payload.size() + 13;  // with the frame's tile header
  }
  return n;
}

// Paints tiles into a BGRA picture as a viewer would.
// viewerDecode: JPEG tiles as the viewer paints them (chroma repeated per
// sample); otherwise with tjDecompress2 (smooth chroma), like the baseline.
bool applyTiles(std::vector<std::uint8_t>& canvas, int stride, const std::vector<kavo::protocol::TileRect>& tiles,
                bool viewerDecode = true) {
  tjPtr tj(tjInitDecompress());
  for (const auto& t : tiles) {
    // Lossless tiles take the same path in both modes. Whatever is not lossless is decoded as JPEG
    // below, so copy tiles have to be taken out of the list first, as deltaMotion does.
    if (t.Codec == kavo::protocol::kCodecLossless) {
      if (!kavo::codec::DecodeLosslessBGRToBGRA(canvas, stride, t.X, t.Y, t.W, t.H, t.Payload).ok()) {
        return false;
      }
      continue;
    }
    if (!viewerDecode) {
      // The tile is decoded straight into its place in the picture. At X 64, Y 32 and a stride of
      // 7680 it starts at byte 7680 * 32 + 4 * 64 = 246,016, and the stride steps over the rest of
      // each row.
      if (tjDecompress2(tj.get(), t.Payload.data(), t.Payload.size(),
                        canvas.data() + std::size_t(stride) * t.Y + 4 * std::size_t(t.X), t.W, stride, t.H, TJPF_BGRX,
                        0) != 0) {
        return false;
      }
      continue;
    }
    auto img = kavo::codec::DecodeJPEG(t.Payload);
    if (!img.ok() || img->Model != kavo::codec::ColorModel::kYCbCr) {
      return false;
    }
    for (int y = 0; y < t.H; ++y) {
      // Maps a luma row to its chroma row. With a VFactor of 2, rows 4 and 5 both read chroma row
      // 2; with 1, each row has its own.
      const std::size_t c = std::size_t(img->CStride) * std::size_t(y / img->VFactor);
      kavo::codec::YCbCrRowToBGRA(img->Y.data() + std::size_t(img->YStride) * y, img->Cb.data() + c, img->Cr.data() + c,
                                  img->HFactor, t.W,
                                  canvas.data() + std::size_t(stride) * (t.Y + y) + 4 * std::size_t(t.X));
    }
  }
  return true;
}

// Peak signal-to-noise ratio over blue, green and red; 99 when equal.
double psnr(const std::vector<std::uint8_t>& a, const Frame& f) {
  double se = 0;
  for (int y = 0; y < f.H; ++y) {
    for (int x = 0; x < f.W; ++x) {
      // One offset serves both pictures, so a must have the stride and size of f. The inner loop
      // stops at three bytes to leave the fourth, which carries no colour, out of the error.
      const std::size_t o = std::size_t(y) * f.Stride + 4 * std::size_t(x);
      for (int c = 0; c < 3; ++c) {
        const double d = double(a[o + c]) - double(f.Pix[o + c]);
        se += d * d;
      }
    }
  }
  // Equal pictures would divide by zero below.
  if (se == 0) {
    return 99;
  }
  // The squared peak over the mean squared error of 3 * W * H samples. If every sample is off by
  // exactly 1, the mean is 1 and the result is 10 * log10(65025), about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 * 3.0 * f.W * f.H / se);
}

// ---- change detection -------------------------------------------------

void changeDetectIdentical(benchmark::State& state, const Frame* f) {
  // Two separate copies, so the comparison reads two buffers as it would for a previous and a
  // current frame, not one buffer against itself.
  const std::vector<std::uint8_t> a = f->Pix;
  const std::vector<std::uint8_t> b = f->Pix;
  for (auto _ : state) {
    auto d = kavo::codec::ComputeDirtyRects64Mode(a, b, f->W, f->H, f->Stride, kDeltaOptions);
    benchmark::DoNotOptimize(d);
  }
  // Doubled because both buffers count as input. memcmpIdentical counts the same way, which makes
  // the two rates comparable.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * std::int64_t(a.size()));
}

// Same input as changeDetectIdentical but through the pool. It is registered with UseRealTime
// because work done on other threads does not show in this thread's CPU time.
void changeDetectIdenticalPool(benchmark::State& state, const Frame* f) {
  const std::vector<std::uint8_t> a = f->Pix;
  const std::vector<std::uint8_t> b = f->Pix;
  for (auto _ : state) {
    auto d = pool().ComputeDirtyRects64Mode(a, b, f->W, f->H, f->Stride, kDeltaOptions);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * std::int64_t(a.size()));
}

void memcmpIdentical(benchmark::State& state, const Frame* f) {
  const std::vector<std::uint8_t> a = f->Pix;
  const std::vector<std::uint8_t> b = f->Pix;
  for (auto _ : state) {
    int r = std::memcmp(a.data(), b.data(), a.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * 2 * std::int64_t(a.size()));
}

// ---- keyframes ---------------------------------------------------------

template <PlannerKind kPlanner>
void keyframePlanEncode(benchmark::State& state, const Frame* f) {
  // These hold the values of the latest iteration, not sums. The picture and the options stay the
  // same throughout the loop, so one iteration stands for the rest.
  std::size_t bytes = 0, rects = 0;
  std::vector<kavo::protocol::TileRect> last;
  for (auto _ : state) {
    auto plan = pool().PlanKeyframeRects(f->Pix, f->W, f->H, f->Stride, optionsFor(kPlanner));
    auto tiles = pool().EncodePlanned(f->Pix, f->Stride, plan, kavo::codec::TileCodingFor(kPlanner, kQuality, true));
    if (!tiles.ok()) {
      state.SkipWithError(tiles.error().Message().c_str());
      return;
    }
    bytes = payloadBytes(*tiles);
    rects = plan.size();
    // Kept so that decoding and the PSNR can be done after the loop, outside the measured time.
    last = std::move(*tiles);
  }
  // Starts black, so an area that no tile covers shows up as error. The second pass paints the
  // same tiles over the same canvas; psnr_tj is the figure to hold against fullFrameEncode, which
  // also decodes with tjDecompress2.
  std::vector<std::uint8_t> canvas(f->Pix.size(), 0);
  state.counters["psnr"] = applyTiles(canvas, f->Stride, last) ? psnr(canvas, *f) : 0;
  state.counters["psnr_tj"] = applyTiles(canvas, f->Stride, last, false) ? psnr(canvas, *f) : 0;
  state.counters["bytes"] = double(bytes);
  state.counters["rects"] = double(rects);
}

// The refinement that follows a keyframe once the picture settles: every
// cell the keyframe sent lossy, at quality 94.
template <PlannerKind kPlanner>
void keyframeRefinement(benchmark::State& state, const Frame* f) {
  // The keyframe plan and the cells marked from it are prepared once, outside the loop. The timed
  // part is planning the refinement from those cells and encoding it.
  const auto plan = pool().PlanKeyframeRects(f->Pix, f->W, f->H, f->Stride, optionsFor(kPlanner));
  const int cols = kavo::codec::GridColumns(f->W), rows = kavo::codec::GridRows(f->H);
  // One byte per grid cell, all clear until MarkSettleCells sets the cells that the plan left to
  // be refined.
  std::vector<std::uint8_t> settle(std::size_t(cols) * rows, 0);
  kavo::codec::MarkSettleCells(settle, cols, rows, plan, false, kPlanner);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto refine = pool().PlanRefinementRects(f->Pix, f->W, f->H, f->Stride, settle, kPlanner, 94);
    auto tiles = pool().EncodePlanned(f->Pix, f->Stride, refine, kavo::codec::TileCodingFor(kPlanner, 94, true));
    if (!tiles.ok()) {
      state.SkipWithError(tiles.error().Message().c_str());
      return;
    }
    bytes = payloadBytes(*tiles);
  }
  state.counters["bytes"] = double(bytes);
}

// The same tiles encoded one after another on this thread: the pool's
// total work.
void keyframeEncodeSerial(benchmark::State& state, const Frame* f) {
  // Planned outside the loop, so this times encoding alone, while keyframePlanEncode times
  // planning as well. Keep that in mind when working out a speed-up from the two.
  const auto plan = kavo::codec::PlanKeyframeRects(f->Pix, f->W, f->H, f->Stride, false);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset for each pass, otherwise the counter would grow with the number of iterations.
    bytes = 0;
    for (const auto& r : plan) {
      auto t = kavo::codec::encodeSingleRect(f->Pix, f->Stride, r.Rect, r.Codec, kQuality);
      bytes += t.ok() ? t->Payload.size() + 13 : 0;
    }
  }
  state.counters["bytes"] = double(bytes);
}

void keyframePlanOnly(benchmark::State& state, const Frame* f) {
  for (auto _ : state) {
    auto plan = kavo::codec::PlanKeyframeRects(f->Pix, f->W, f->H, f->Stride, false);
    benchmark::DoNotOptimize(plan);
  }
}

void keyframePlanOnlyPool(benchmark::State& state, const Frame* f) {
  for (auto _ : state) {
    auto plan = pool().PlanKeyframeRects(f->Pix, f->W, f->H, f->Stride, false);
    benchmark::DoNotOptimize(plan);
  }
}

void fullFrameEncode(benchmark::State& state, const Frame* f) {
  fullFrameJPEG enc;
  unsigned long bytes = 0;
  for (auto _ : state) {
    bytes = enc.encode(*f, kQuality);
    benchmark::DoNotOptimize(bytes);
  }
  // One check after the loop is enough: encode gets the same picture and quality each time, and 0
  // is its failure value.
  if (bytes == 0) {
    state.SkipWithError("tjCompress2 failed");
    return;
  }
  tjPtr h(tjInitDecompress());
  std::vector<std::uint8_t> out(f->Pix.size());
  // Decoded once, untimed, to give the quality figure that belongs to the measured size.
  const bool ok = tjDecompress2(h.get(), enc.buf.data(), bytes, out.data(), f->W, f->Stride, f->H, TJPF_BGRX, 0) == 0;
  state.counters["psnr"] = ok ? psnr(out, *f) : 0;
  state.counters["bytes"] = double(bytes);
}

// ---- deltas ------------------------------------------------------------

// Delta plan (bands scanned on the pool, or on this thread) and encode.
template <bool kPooledPlan, PlannerKind kPlanner = PlannerKind::kSpecified>
void deltaPlanEncode(benchmark::State& state, const std::vector<Frame>* seq) {
  std::size_t bytes = 0, frames = 0, k = 0;
  const DirtyOptions opts = optionsFor(kPlanner);
  for (auto _ : state) {
    const Frame& prev = (*seq)[k];
    const Frame& cur = (*seq)[k + 1];
    // Steps through neighbouring pairs. Twenty frames give k from 0 to 18 and then 0 again, so the
    // last frame is never compared with the first, a jump the recording does not contain. The
    // sequence needs at least two frames, or the divisor would be zero.
    k = (k + 1) % (seq->size() - 1);
    // The template flag selects where the planning runs; the encoding below uses the pool in both
    // cases, so the difference between the variants is the planning.
    auto d = kPooledPlan ? pool().ComputeDirtyRects64Mode(prev.Pix, cur.Pix, cur.W, cur.H, cur.Stride, opts)
                         : kavo::codec::ComputeDirtyRects64Mode(prev.Pix, cur.Pix, cur.W, cur.H, cur.Stride, opts);
    auto tiles =
        pool().EncodePlanned(cur.Pix, cur.Stride, d.Rects, kavo::codec::TileCodingFor(kPlanner, kQuality, false));
    if (!tiles.ok()) {
      state.SkipWithError(tiles.error().Message().c_str());
      return;
    }
    bytes += payloadBytes(*tiles) + kavo::protocol::kFrameV3HeaderSize;
    ++frames;
  }
  // Mean bytes per frame, frame header included. Unlike the keyframe counters it is summed over
  // the run, because the frames differ in cost.
  state.counters["bytes"] = frames ? double(bytes) / double(frames) : 0;
}

// The adaptive delta with motion reuse (copy tiles first), as sent to a
// viewer that announced copy tiles. psnr: the worst frame of the sequence
// rebuilt from the first one by the frames' tiles.
void deltaMotion(benchmark::State& state, const std::vector<Frame>* seq) {
  std::size_t bytes = 0, frames = 0, k = 0, copies = 0;
  std::vector<std::uint8_t> scratch;
  // Builds the tile list that turns frame i into frame i + 1. The timed loop and the rebuild below
  // both use it, so the quality is measured on the same kind of output as the size. It returns
  // false when encoding fails and adds to copies on each success.
  auto frame = [&](std::size_t i, std::vector<kavo::protocol::TileRect>& out) {
    const Frame& prev = (*seq)[i];
    const Frame& cur = (*seq)[i + 1];
    auto plan = kavo::codec::PlanDeltaWithMotion(pool(), prev.Pix, cur.Pix, cur.W, cur.H, cur.Stride, kAdaptiveOptions,
                                                 scratch);
    out.clear();
    // Copy tiles go in front because they read the previous picture, which the encoded tiles are
    // about to overwrite.
    for (const auto& c : plan.Copies) {
      out.push_back(kavo::codec::CopyTile(c));
    }
    auto tiles = pool().EncodePlanned(cur.Pix, cur.Stride, plan.Delta.Rects,
                                      kavo::codec::TileCodingFor(PlannerKind::kAdaptive, kQuality, false));
    if (!tiles.ok()) {
      return false;
    }
    out.insert(out.end(), std::make_move_iterator(tiles->begin()), std::make_move_iterator(tiles->end()));
    copies += plan.Copies.size();
    return true;
  };
  std::vector<kavo::protocol::TileRect> tiles;
  for (auto _ : state) {
    if (!frame(k, tiles)) {
      state.SkipWithError("encode failed");
      return;
    }
    k = (k + 1) % (seq->size() - 1);
    bytes += payloadBytes(tiles) + kavo::protocol::kFrameV3HeaderSize;
    ++frames;
  }
  state.counters["bytes"] = frames ? double(bytes) / double(frames) : 0;
  // Must be read before the rebuild, whose calls to frame would raise copies without raising
  // frames.
  state.counters["copies"] = frames ? double(copies) / double(frames) : 0;
  const Frame& first = (*seq)[0];
  // Starts from the exact first frame instead of a decoded keyframe, so the figure shows the loss
  // of the deltas alone.
  std::vector<std::uint8_t> canvas = first.Pix;
  double worst = 99;
  // The canvas carries over from step to step while each plan compares source frames. Loss in an
  // area that is not sent again therefore stays, and copies move it along, as on a viewer's
  // screen.
  for (std::size_t i = 0; i + 1 < seq->size(); ++i) {
    if (!frame(i, tiles)) {
      return;
    }
    std::vector<kavo::codec::CopyRect> moves;
    std::vector<kavo::protocol::TileRect> rest;
    for (auto& t : tiles) {
      if (t.Codec == kavo::protocol::kCodecCopy) {
        const auto src = kavo::protocol::ReadCopySource(t.Payload);
        // A tile has a position and a size, a Rect has two corners: a 64 x 32 tile at (100, 200)
        // becomes {100, 200, 164, 232}. The source needs only its corner, since a copy keeps its
        // size.
        moves.push_back({kavo::codec::Rect{t.X, t.Y, t.X + t.W, t.Y + t.H}, src.X, src.Y});
      } else {
        rest.push_back(std::move(t));
      }
    }
    // All moves are applied as one batch before the encoded tiles are painted, so their sources
    // still hold the previous picture.
    kavo::codec::ApplyCopies(canvas, first.Stride, moves);
    if (!applyTiles(canvas, first.Stride, rest)) {
      state.SkipWithError("rebuild failed");
      return;
    }
    worst = std::min(worst, psnr(canvas, (*seq)[i + 1]));
  }
  state.counters["psnr"] = worst;
}

// Deltas as the host sends them over the relay ("balanced": quality 52,
// motion-JPEG on), without copy tiles. psnr: the worst frame of the
// sequence rebuilt from the first one; lossless_share: of the bytes.
template <PlannerKind kPlanner>
void deltaRelay(benchmark::State& state, const std::vector<Frame>* seq) {
  constexpr int kRelayQuality = 52;
  const DirtyOptions opts{false, true, kPlanner, kRelayQuality};
  std::size_t bytes = 0, lossless = 0, tiles = 0, frames = 0, k = 0;
  auto frame = [&](std::size_t i) {
    const Frame& prev = (*seq)[i];
    const Frame& cur = (*seq)[i + 1];
    auto d = pool().ComputeDirtyRects64Mode(prev.Pix, cur.Pix, cur.W, cur.H, cur.Stride, opts);
    return pool().EncodePlanned(cur.Pix, cur.Stride, d.Rects,
                                kavo::codec::TileCodingFor(kPlanner, kRelayQuality, false));
  };
  for (auto _ : state) {
    auto out = frame(k);
    if (!out.ok()) {
      state.SkipWithError(out.error().Message().c_str());
      return;
    }
    k = (k + 1) % (seq->size() - 1);
    bytes += payloadBytes(*out) + kavo::protocol::kFrameV3HeaderSize;
    for (const auto& t : *out) {
      lossless += t.Codec == kavo::protocol::kCodecLossless ? t.Payload.size() + 13 : 0;
    }
    tiles += out->size();
    ++frames;
  }
  state.counters["bytes"] = frames ? double(bytes) / double(frames) : 0;
  state.counters["tiles"] = frames ? double(tiles) / double(frames) : 0;
  state.counters["lossless_share"] = bytes ? double(lossless) / double(bytes) : 0;
  std::vector<std::uint8_t> canvas = (*seq)[0].Pix;
  double worst = 99;
  for (std::size_t i = 0; i + 1 < seq->size(); ++i) {
    auto out = frame(i);
    if (!out.ok() || !applyTiles(canvas, (*seq)[0].Stride, *out)) {
      state.SkipWithError("rebuild failed");
      return;
    }
    if (std::getenv("KAVO_BENCH_TILES") != nullptr) {  // the per-frame breakdown
      for (const auto& t : *out) {
        std::printf("frame %zu: %ux%u at (%u,%u) codec %u, %zu bytes\n", i + 1, t.W, t.H, t.X, t.Y, t.Codec,
                    t.Payload.size());
      }
    }
    worst = std::min(worst, psnr(canvas, (*seq)[i + 1]));
  }
  state.counters["psnr"] = worst;
}

// Encodes frame k + 1, the target frame of the same pair that deltaPlanEncode handles, so both
// averages describe the same pictures.
void deltaFullFrame(benchmark::State& state, const std::vector<Frame>* seq) {
  fullFrameJPEG enc;
  std::size_t bytes = 0, frames = 0, k = 0;
  for (auto _ : state) {
    bytes += enc.encode((*seq)[k + 1], kQuality);
    k = (k + 1) % (seq->size() - 1);
    ++frames;
  }
  state.counters["bytes"] = frames ? double(bytes) / double(frames) : 0;
}

// ---- tile codecs -------------------------------------------------------

// The terminal's text area of the synthetic desktop, 512 x 512.
constexpr int kTextX = 64, kTextY = 64, kTextW = 512, kTextH = 512;

void losslessEncode(benchmark::State& state) {
  const Frame& f = desktop(1);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto p = kavo::codec::EncodeLosslessBGR(f.Pix, f.Stride, kTextX, kTextY, kTextX + kTextW, kTextY + kTextH);
    bytes = p.ok() ? p->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  // Items are pixels here, 262,144 per iteration, so the encode and decode rates can be set side
  // by side.
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kTextW * kTextH);
  state.counters["bytes"] = double(bytes);
}

void losslessDecode(benchmark::State& state) {
  const Frame& f = desktop(1);
  auto p = kavo::codec::EncodeLosslessBGR(f.Pix, f.Stride, kTextX, kTextY, kTextX + kTextW, kTextY + kTextH);
  // A full-size picture, because the decoder writes the block at its position in the frame and
  // needs the frame's stride.
  std::vector<std::uint8_t> fb(f.Pix.size());
  for (auto _ : state) {
    auto st = kavo::codec::DecodeLosslessBGRToBGRA(fb, f.Stride, kTextX, kTextY, kTextW, kTextH, *p);
    if (!st.ok()) {
      state.SkipWithError(st.error().Message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * kTextW * kTextH);
}

// Every tile of a 1080p keyframe coded as JPEG, decoded to planes on one
// thread.
void jpegTileDecode(benchmark::State& state) {
  const Frame& f = desktop(1);
  auto plan = kavo::codec::PlanKeyframeRects(f.Pix, f.W, f.H, f.Stride, false);
  // Overrides the planner's choice, so rectangles it meant for the lossless codec are measured as
  // JPEG too.
  for (auto& r : plan) {
    r.Codec = kavo::protocol::kCodecJPEG;
  }
  auto tiles = pool().EncodePlanned(f.Pix, f.Stride, plan, kQuality);
  if (!tiles.ok()) {
    state.SkipWithError("encode failed");
    return;
  }
  // The summed tile areas turn the rate into pixels per second, the unit fullFrameDecode reports,
  // however many tiles the plan has. That baseline also converts to BGRX, which DecodeJPEG leaves
  // out here.
  std::int64_t pixels = 0;
  for (const auto& t : *tiles) {
    pixels += std::int64_t(t.W) * t.H;
  }
  for (auto _ : state) {
    for (const auto& t : *tiles) {
      auto img = kavo::codec::DecodeJPEG(t.Payload);
      benchmark::DoNotOptimize(img);
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * pixels);
}

void fullFrameDecode(benchmark::State& state) {
  const Frame& f = desktop(1);
  fullFrameJPEG enc;
  const unsigned long size = enc.encode(f, kQuality);
  tjPtr h(tjInitDecompress());
  std::vector<unsigned char> out(f.Pix.size());
  for (auto _ : state) {
    if (tjDecompress2(h.get(), enc.buf.data(), size, out.data(), f.W, f.Stride, f.H, TJPF_BGRX, 0) != 0) {
      state.SkipWithError("tjDecompress2 failed");
      return;
    }
  }
  state.SetItemsProcessed(std::int64_t(state.iterations()) * f.W * f.H);
}

// ---- real captures -----------------------------------------------------

std::vector<Frame>* loadSequence(const std::filesystem::path& dir) {
  // Owns the sequences for the life of the process. Benchmarks keep the returned pointer, and the
  // unique_ptr keeps the pointee in place when this vector grows.
  static std::vector<std::unique_ptr<std::vector<Frame>>> keep;
  auto seq = std::make_unique<std::vector<Frame>>();
  // Reads 000.png, 001.png and so on up to 099.png and stops at the first one that does not load,
  // so a gap in the numbering ends the sequence.
  for (int i = 0; i < 100; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%03d.png", i);
    Frame f = kavo::codecbench::LoadPNG((dir / name).string());
    if (f.Pix.empty()) {
      break;
    }
    seq->push_back(std::move(f));
  }
  // One frame makes no pair. The check also keeps the size() - 1 divisor in the delta benchmarks
  // above zero.
  if (seq->size() < 2) {
    return nullptr;
  }
  keep.push_back(std::move(seq));
  return keep.back().get();
}

// The picture the host sends at the relay's "balanced" size: 1280 pixels
// wide, scaled as the streaming loop scales its captures (fast mode).
Frame atRelayWidth(const Frame& f) {
  constexpr int kRelayWidth = 1280;
  Frame out;
  out.W = kRelayWidth;
  // Keeps the aspect ratio, rounded down: 1920 x 1080 becomes 1280 x 720. The product is formed in
  // 64 bits to rule out overflow.
  out.H = static_cast<int>(static_cast<std::int64_t>(f.H) * kRelayWidth / f.W);
  out.Stride = out.W * 4;
  out.Pix.resize(static_cast<std::size_t>(out.Stride) * out.H);
  kavo::platform::ScaleInto(f.Pix.data(), f.W, f.H, f.Stride, out.Pix.data(), out.W, out.H, false);
  return out;
}

// <prefix>RelaySpecified/<name> and <prefix>RelayAdaptive/<name>.
void registerRelayDeltas(const std::string& prefix, const std::string& name, const std::vector<Frame>* seq) {
  benchmark::RegisterBenchmark((prefix + "RelaySpecified/" + name).c_str(), deltaRelay<PlannerKind::kSpecified>, seq)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark((prefix + "RelayAdaptive/" + name).c_str(), deltaRelay<PlannerKind::kAdaptive>, seq)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
}

void registerCorpus(const std::filesystem::path& dir) {
  static std::vector<std::unique_ptr<Frame>> frames;
  std::vector<std::pair<std::string, Frame>> pictures;
  for (const char* name : {"desktop-1920x1080", "text-1920x1080", "photo-1920x1080", "desktop-3840x2160"}) {
    Frame f = kavo::codecbench::LoadPNG((dir / (std::string(name) + ".png")).string());
    if (f.Pix.empty()) {
      continue;
    }
    if (f.W == 1920) {
      pictures.emplace_back(std::string(name) + "@1280", atRelayWidth(f));
    }
    pictures.emplace_back(name, std::move(f));
  }
  for (auto& [label, f] : pictures) {
    const char* name = label.c_str();
    frames.push_back(std::make_unique<Frame>(std::move(f)));
    const Frame* p = frames.back().get();
    benchmark::RegisterBenchmark((std::string("Real/Keyframe/PlanEncodePool/") + name).c_str(),
                                 keyframePlanEncode<PlannerKind::kSpecified>, p)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Real/Keyframe/AdaptivePlanEncodePool/") + name).c_str(),
                                 keyframePlanEncode<PlannerKind::kAdaptive>, p)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Real/Refinement/Specified/") + name).c_str(),
                                 keyframeRefinement<PlannerKind::kSpecified>, p)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Real/Refinement/Adaptive/") + name).c_str(),
                                 keyframeRefinement<PlannerKind::kAdaptive>, p)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("Real/Keyframe/FullFrameTurboJPEG/") + name).c_str(), fullFrameEncode, p)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
  for (const char* name : {"typing", "scrolling"}) {
    if (std::vector<Frame>* seq = loadSequence(dir / name)) {
      benchmark::RegisterBenchmark((std::string("Real/Delta/PlanEncodePool/") + name).c_str(), deltaPlanEncode<true>,
                                   seq)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((std::string("Real/Delta/SerialPlanEncodePool/") + name).c_str(),
                                   deltaPlanEncode<false>, seq)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((std::string("Real/Delta/AdaptivePlanEncodePool/") + name).c_str(),
                                   deltaPlanEncode<true, PlannerKind::kAdaptive>, seq)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      registerRelayDeltas("Real/Delta/", name, seq);
      benchmark::RegisterBenchmark((std::string("Real/Delta/AdaptiveCopyTiles/") + name).c_str(), deltaMotion, seq)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark((std::string("Real/Delta/FullFrameTurboJPEG/") + name).c_str(), deltaFullFrame, seq)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
}

void registerSynthetic() {
  const Frame* hd = &desktop(1);
  const Frame* uhd = &desktop(2);
  benchmark::RegisterBenchmark("ChangeDetect/Identical1080p", changeDetectIdentical, hd)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ChangeDetect/Identical1080pPool", changeDetectIdenticalPool, hd)
      ->UseRealTime()
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("ChangeDetect/MemcmpBaseline1080p", memcmpIdentical, hd)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Keyframe/PlanEncodePool/1080p", keyframePlanEncode<PlannerKind::kSpecified>, hd)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Keyframe/EncodeSerial/1080p", keyframeEncodeSerial, hd)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Keyframe/PlanOnly/1080p", keyframePlanOnly, hd)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Keyframe/PlanOnlyPool/1080p", keyframePlanOnlyPool, hd)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Keyframe/FullFrameTurboJPEG/1080p", fullFrameEncode, hd)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Keyframe/PlanEncodePool/4K", keyframePlanEncode<PlannerKind::kSpecified>, uhd)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Keyframe/FullFrameTurboJPEG/4K", fullFrameEncode, uhd)
      ->UseRealTime()
      ->Unit(benchmark::kMillisecond);
  struct {
    const char* name;
    Motion m;
  } seqs[] = {{"typing", Motion::kTyping}, {"scrolling", Motion::kScrolling}, {"video", Motion::kVideo}};
  for (const auto& s : seqs) {
    const std::vector<Frame>* seq = &sequence(s.m);
    benchmark::RegisterBenchmark((std::string("Delta/PlanEncodePool/") + s.name).c_str(), deltaPlanEncode<true>, seq)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("Delta/SerialPlanEncodePool/") + s.name).c_str(), deltaPlanEncode<false>,
                                 seq)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("Delta/FullFrameTurboJPEG/") + s.name).c_str(), deltaFullFrame, seq)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
  }
  // The demo desktop's animation, native and at the relay's picture width.
  static const std::vector<Frame> animation = kavo::codecbench::MakeSequence(Motion::kAnimation, 40);
  static const std::vector<Frame> animationScaled = [] {
    std::vector<Frame> out;
    for (const Frame& f : animation) {
      out.push_back(atRelayWidth(f));
    }
    return out;
  }();
  registerRelayDeltas("Delta/", "animation", &animation);
  registerRelayDeltas("Delta/", "animation@1280", &animationScaled);
  benchmark::RegisterBenchmark("Lossless/Encode512x512Text", losslessEncode)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Lossless/Decode512x512Text", losslessDecode)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("JPEGDecode/TilesToPlanes1080p", jpegTileDecode)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("JPEGDecode/FullFrameTurboJPEG1080p", fullFrameDecode)->Unit(benchmark::kMillisecond);
}

}  // namespace

int main(int argc, char** argv) {
  // Must come first: it takes the library's own flags out of argv, and a filter among them decides
  // what later runs.
  benchmark::Initialize(&argc, argv);
  registerSynthetic();
  const char* env = std::getenv("KAVO_CORPUS");
  const std::filesystem::path corpus = env != nullptr ? env : "/work/shared/corpus";
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false where the other would
  // throw, so a machine without the pictures still runs the synthetic set.
  if (std::filesystem::is_directory(corpus, ec)) {
    registerCorpus(corpus);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
