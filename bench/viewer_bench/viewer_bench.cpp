// Viewer frame decoding: tiles of one frame decoded serially and on several
// threads, against one full-frame TurboJPEG decode of the same picture.

#include <benchmark/benchmark.h>
#include <png.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "codec/jpeg.h"
#include "codec/lossless.h"
#include "protocol/frame.h"
#include "viewer/framebuffer.h"

namespace {

using namespace kavo;

// Rows are tightly packed, W * 4 bytes each with no padding; buildFrame relies on this when it
// passes pic.W * 4 as the stride.
struct Picture {
  int W = 0, H = 0;
  std::vector<std::uint8_t> BGRA;
};

Picture loadPNG(const std::string& name) {
  Picture p;
  png_image img{};
  // libpng's simplified API needs the version set and the other fields zeroed before the read
  // begins.
  img.version = PNG_IMAGE_VERSION;
  const std::string path = std::string(KAVO_CORPUS_DIR) + "/" + name;
  if (png_image_begin_read_from_file(&img, path.c_str()) == 0) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  // The format has to be chosen between the two read calls: PNG_IMAGE_SIZE derives the buffer size
  // from it, at 4 bytes a pixel here, and the second call converts to it.
  img.format = PNG_FORMAT_BGRA;
  p.W = static_cast<int>(img.width);
  p.H = static_cast<int>(img.height);
  p.BGRA.resize(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, p.BGRA.data(), 0, nullptr) == 0) {
    std::fprintf(stderr, "cannot decode %s\n", path.c_str());
    std::exit(1);
  }
  return p;
}

// A frame as a host sends it: the picture cut into a grid of JPEG tiles.
struct Frame {
  // Msg is the encoded tile message. FullJPEG holds the same area as one JPEG at the same quality,
  // so the two decodes can be compared.
  std::vector<std::uint8_t> Msg;
  std::vector<std::uint8_t> FullJPEG;
  int W = 0, H = 0;
};

// A region above 0 limits both encodings to a square of that side at the top left, which must fit
// inside the picture; 0 takes the whole picture. The frame's width and height stay those of the
// whole picture either way.
Frame buildFrame(const Picture& pic, int cols, int rows, int region, int quality) {
  Frame f;
  f.W = pic.W;
  f.H = pic.H;
  const int areaW = region > 0 ? region : pic.W;
  const int areaH = region > 0 ? region : pic.H;
  std::vector<protocol::TileRect> tiles;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Multiplying before dividing makes neighbouring tiles share an edge and the last one end
      // exactly at the area's border. A width of 100 in 3 columns gives the edges 0, 33, 66 and
      // 100.
      const int x0 = areaW * c / cols, x1 = areaW * (c + 1) / cols;
      const int y0 = areaH * r / rows, y1 = areaH * (r + 1) / rows;
      auto j = codec::EncodeJPEGBGRA(pic.BGRA, pic.W * 4, x0, y0, x1, y1, quality);
      if (!j) {
        std::exit(1);
      }
      protocol::TileRect t;
      t.X = static_cast<std::uint16_t>(x0);
      t.Y = static_cast<std::uint16_t>(y0);
      t.W = static_cast<std::uint16_t>(x1 - x0);
      t.H = static_cast<std::uint16_t>(y1 - y0);
      t.Codec = protocol::kCodecJPEG;
      t.Payload = std::move(*j);
      tiles.push_back(std::move(t));
    }
  }
  protocol::FrameV3Header h;
  h.Flags = protocol::kFlagKeyframe;
  h.Seq = 1;
  h.FullW = static_cast<std::uint16_t>(pic.W);
  h.FullH = static_cast<std::uint16_t>(pic.H);
  f.Msg = *protocol::EncodeFrameV3(h, tiles);
  f.FullJPEG = *codec::EncodeJPEGBGRA(pic.BGRA, pic.W * 4, 0, 0, areaW, areaH, quality);
  return f;
}

const Picture& desktop() {
  static const Picture p = loadPNG("desktop-1920x1080.png");
  return p;
}

const Frame& desktopKeyframe() {
  static const Frame f = buildFrame(desktop(), 8, 6, 0, 65);  // 48 tiles
  return f;
}

const Frame& keyframe4K() {
  static const Frame f = buildFrame(loadPNG("desktop-3840x2160.png"), 8, 6, 0, 65);
  return f;
}

const Frame& smallDelta() {
  static const Frame f = buildFrame(desktop(), 2, 2, 128, 65);  // 4 tiles of 64x64
  return f;
}

// Decode (and composite) one frame; threads = 0 uses the built-in choice.
void decodeFrame(benchmark::State& state, const Frame& frame, bool composite) {
  viewer::DecodeOptions opts;
  opts.MaxThreads = static_cast<int>(state.range(0));
  // A fixed thread count also zeroes the size thresholds here and on the framebuffer, so that the
  // defaults for small inputs do not apply. With 0, both keep their built-in values.
  if (opts.MaxThreads > 0) {
    opts.ParallelMinBytes = 0;
  }
  // One framebuffer serves all iterations, so composites after the first land on a picture that is
  // already there.
  viewer::Framebuffer fb;
  fb.MaxPaintThreads = opts.MaxThreads;
  if (opts.MaxThreads > 0) {
    fb.ParallelMinPixels = 0;
  }
  for (auto _ : state) {
    // Parsing the message is part of the measured time, along with the tile decode.
    auto f = protocol::DecodeFrameV3(frame.Msg);
    auto tiles = viewer::DecodeV3Tiles(f->Tiles, opts);
    if (!tiles) {
      // After SkipWithError the loop has to be left by hand, hence the return.
      state.SkipWithError("decode failed");
      return;
    }
    if (composite) {
      const auto& h = f->Header;
      (void)fb.CompositeV3(h.Version, h.Flags, h.Seq, h.FullW, h.FullH, h.TileCount, *tiles);
    }
    benchmark::DoNotOptimize(tiles);
  }
  // Throughput counts the bytes of the compressed message, not the decoded pixels.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * frame.Msg.size());
}

void BM_KeyframeDecode(benchmark::State& state) { decodeFrame(state, desktopKeyframe(), false); }
void BM_KeyframeDecodeComposite(benchmark::State& state) { decodeFrame(state, desktopKeyframe(), true); }
void BM_SmallDeltaDecode(benchmark::State& state) { decodeFrame(state, smallDelta(), false); }
void BM_Keyframe4KDecodeComposite(benchmark::State& state) { decodeFrame(state, keyframe4K(), true); }

// PSNR in dB of B, G and R of two BGRA pictures of the same size.
double psnr(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  double sse = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = i % 4 == 3 ? 0.0 : double(a[i]) - double(b[i]);
    sse += d * d;
  }
  return 10 * std::log10(255.0 * 255.0 * 0.75 * static_cast<double>(a.size()) / sse);
}

// Not a timing: the PSNR (dB, over B, G and R) of a painted keyframe of
// tiles of about 64x64 against its source picture, as a counter.
void paintedPSNR(benchmark::State& state, const Picture& pic) {
  const Frame frame = buildFrame(pic, pic.W / 64, pic.H / 64, 0, 65);
  viewer::Framebuffer fb;
  for (auto _ : state) {
    auto f = protocol::DecodeFrameV3(frame.Msg);
    auto tiles = viewer::DecodeV3Tiles(f->Tiles);
    const auto& h = f->Header;
    if (!tiles || !fb.CompositeV3(h.Version, h.Flags, h.Seq, h.FullW, h.FullH, h.TileCount, *tiles)) {
      state.SkipWithError("decode failed");
      return;
    }
  }
  // The same tiles through TurboJPEG's own decode to pixels, for reference.
  std::vector<std::uint8_t> standard(pic.BGRA.size());
  tjhandle tj = tjInitDecompress();
  const auto f = protocol::DecodeFrameV3(frame.Msg);
  for (const auto& t : f->Tiles) {
    std::uint8_t* at = standard.data() + (static_cast<std::size_t>(t.Y) * pic.W + t.X) * 4;
    if (tjDecompress2(tj, const_cast<unsigned char*>(t.Payload.data()), static_cast<unsigned long>(t.Payload.size()),
                      at, t.W, pic.W * 4, t.H, TJPF_BGRA, 0) != 0) {
      state.SkipWithError("reference decode failed");
    }
  }
  tjDestroy(tj);
  state.counters["psnr_dB"] = psnr(fb.BGRA, pic.BGRA);
  state.counters["standard_psnr_dB"] = psnr(standard, pic.BGRA);
}
void BM_PaintedPSNRDesktop(benchmark::State& state) { paintedPSNR(state, desktop()); }
void BM_PaintedPSNRPhoto(benchmark::State& state) { paintedPSNR(state, loadPNG("photo-1920x1080.png")); }

// Baseline: one TurboJPEG decode of the whole picture to planes.
void fullDecode(benchmark::State& state, const Frame& frame) {
  // Takes no thread count: this is the single-decode figure that the tiled runs are held against.
  for (auto _ : state) {
    auto img = viewer::DecodeJPEG(frame.FullJPEG);
    benchmark::DoNotOptimize(img);
  }
}
void BM_FullFrameTurboJPEG(benchmark::State& state) { fullDecode(state, desktopKeyframe()); }
void BM_SmallFullTurboJPEG(benchmark::State& state) { fullDecode(state, smallDelta()); }

// The YCbCr copier over a whole 1080p picture against a memcpy of the same
// output bytes.
viewer::DecodedImage planes(int subX, int subY) {
  viewer::DecodedImage img;
  img.Width = 1920;
  img.Height = 1080;
  img.SubX = subX;
  img.SubY = subY;
  img.YStride = 1920;
  // The subsampling factors must divide 1920 and 1080 evenly. With 2 and 2, each chroma plane is
  // 960 x 540, or 518,400 bytes; with 1 and 1 it is as large as Y.
  img.CStride = 1920 / subX;
  img.Y.resize(1920 * 1080);
  img.Cb.resize(static_cast<std::size_t>(img.CStride) * (1080 / subY));
  img.Cr.resize(img.Cb.size());
  for (std::size_t i = 0; i < img.Y.size(); ++i) {
    // The cast wraps modulo 256, which gives a varying pattern instead of a flat plane: index 37
    // gives 259, stored as 3.
    img.Y[i] = static_cast<std::uint8_t>(i * 7);
  }
  for (std::size_t i = 0; i < img.Cb.size(); ++i) {
    img.Cb[i] = static_cast<std::uint8_t>(i * 3);
    img.Cr[i] = static_cast<std::uint8_t>(i * 5);
  }
  return img;
}

// The argument sets both axes: 1 is full-resolution chroma (4:4:4), 2 is halved both ways (4:2:0).
void BM_BlitYCbCr(benchmark::State& state) {
  const auto img = planes(static_cast<int>(state.range(0)), static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> dst(1920 * 1080 * 4);
  for (auto _ : state) {
    viewer::blitYCbCrToBGRA(img, dst.data(), 1920 * 4, 0, 0, 1920, 1080);
    benchmark::DoNotOptimize(dst.data());
  }
}

void BM_MemcpyFrame(benchmark::State& state) {
  std::vector<std::uint8_t> src(1920 * 1080 * 4, 1), dst(1920 * 1080 * 4);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), dst.size());
    benchmark::DoNotOptimize(dst.data());
  }
}

BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlitYCbCr)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullFrameTurboJPEG)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeyframeDecode)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KeyframeDecodeComposite)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Keyframe4KDecodeComposite)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PaintedPSNRDesktop)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PaintedPSNRPhoto)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallFullTurboJPEG)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SmallDeltaDecode)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
