#include "codec/jpeg.h"

#include <turbojpeg.h>

#include <algorithm>
#include <memory>

#include "codec/pool.h"

namespace kavo::codec {
namespace {

struct tjFreeHandle {
  void operator()(void* h) const { tjDestroy(h); }
};
using tjPtr = std::unique_ptr<void, tjFreeHandle>;

// Memory from tjAlloc has to go back through tjFree, not through free or delete.
struct tjFreeBuffer {
  void operator()(unsigned char* p) const { tjFree(p); }
};

// A compressor with its worst-case output buffer (never reallocated).
struct jpegCompressor {
  tjPtr h{tjInitCompress()};
  std::unique_ptr<unsigned char, tjFreeBuffer> buf;
  unsigned long cap = 0;

  // Grows the buffer without keeping its old content. A failed allocation leaves cap at 0, so the
  // next call tries again.
  bool reserve(unsigned long n) {
    if (n <= cap) {
      return true;
    }
    buf.reset(tjAlloc(static_cast<int>(n)));
    cap = buf ? n : 0;
    return buf != nullptr;
  }
};

struct jpegDecompressor {
  tjPtr h{tjInitDecompress()};
};

ObjectPool<jpegCompressor>& compressorPool() {
  static ObjectPool<jpegCompressor> pool;
  return pool;
}
ObjectPool<jpegDecompressor>& decompressorPool() {
  static ObjectPool<jpegDecompressor> pool;
  return pool;
}
ObjectPool<ycbcrScratch>& scratchPool() {
  static ObjectPool<ycbcrScratch> pool;
  return pool;
}

inline std::uint8_t clamp255(int v) { return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The weights add up to 65536 and 32768 rounds to nearest, so white gives exactly 255.
inline std::uint8_t lumaOf(int r, int g, int b) { return clamp255((19595 * r + 38470 * g + 7471 * b + 32768) >> 16); }
// The weights add up to 0, so grey gives 128; 8421376 is 128 * 65536 plus the rounding half. Pure
// blue reaches 16777216 >> 16 = 256, which is why the clamp is needed.
inline std::uint8_t cbOf(int r, int g, int b) { return clamp255((-11056 * r - 21712 * g + 32768 * b + 8421376) >> 16); }
inline std::uint8_t crOf(int r, int g, int b) { return clamp255((32768 * r - 27440 * g - 5328 * b + 8421376) >> 16); }

// Never shrinks, so a plane may be larger than the current tile: take sizes from the View, not
// from the vector.
void ensure(std::vector<std::uint8_t>& plane, std::size_t n) {
  if (plane.size() < n) {
    plane.resize(n);
  }
}

ChromaSubsampling fromTJ(int subsamp) {
  switch (subsamp) {
    case TJSAMP_422:
      return ChromaSubsampling::k422;
    case TJSAMP_420:
      return ChromaSubsampling::k420;
    case TJSAMP_GRAY:
      return ChromaSubsampling::kGray;
    case TJSAMP_440:
      return ChromaSubsampling::k440;
    case TJSAMP_411:
      return ChromaSubsampling::k411;
    default:
      return ChromaSubsampling::k444;
  }
}

// The text describes the handle's last failure, so build the error before using the handle again.
core::Error tjError(void* h) { return core::Error(tjGetErrorStr2(h)); }

}  // namespace

int ClampJPEGQuality(int quality) { return std::clamp(quality, kMinJPEGQuality, kMaxJPEGQuality); }

YCbCr RGBToYCbCr(int r, int g, int b) { return YCbCr{lumaOf(r, g, b), cbOf(r, g, b), crOf(r, g, b)}; }

// A 5 x 3 tile gets 6 x 4 luma and 3 x 2 chroma samples. The View points into this scratch's
// vectors, so a later get420 or get444 that grows them invalidates it.
ycbcrScratch::View ycbcrScratch::get420(int width, int height) {
  View v{};
  v.Subsampling = ChromaSubsampling::k420;
  v.Width = width;
  v.Height = height;
  v.YStride = width + (width & 1);
  v.YRows = height + (height & 1);
  v.CStride = (width + 1) / 2;
  v.CRows = (height + 1) / 2;
  ensure(y, std::size_t(v.YStride) * v.YRows);
  ensure(cb, std::size_t(v.CStride) * v.CRows);
  ensure(cr, std::size_t(v.CStride) * v.CRows);
  v.Y = y.data();
  v.Cb = cb.data();
  v.Cr = cr.data();
  return v;
}

ycbcrScratch::View ycbcrScratch::get444(int width, int height) {
  View v{};
  v.Subsampling = ChromaSubsampling::k444;
  v.Width = width;
  v.Height = height;
  v.YStride = width;
  v.YRows = height;
  v.CStride = width;
  v.CRows = height;
  const std::size_t n = std::size_t(width) * height;
  ensure(y, n);
  ensure(cb, n);
  ensure(cr, n);
  v.Y = y.data();
  v.Cb = cb.data();
  v.Cr = cr.data();
  return v;
}

namespace {

// Loops over whole 32-bit pixels without clamps so that they vectorise: Y
// never exceeds 255 and Cb, Cr never fall below 1 (the weights of each row
// sum to 65536 and 0), so only Cb, Cr need an upper clamp (pure blue, red).
inline std::uint32_t pixelAt(const std::uint8_t* row, int x) {
  std::uint32_t v;
  std::memcpy(&v, row + 4 * std::size_t(x), sizeof v);
  return v;
}

void lumaRow(const std::uint8_t* src, std::uint8_t* dst, int w) {
  for (int c = 0; c < w; ++c) {
    const std::uint32_t v = pixelAt(src, c);
    const std::uint32_t b = v & 0xFF, g = (v >> 8) & 0xFF, r = (v >> 16) & 0xFF;
    dst[c] = static_cast<std::uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
  }
}

void chromaRow(const std::uint8_t* src, std::uint8_t* cb, std::uint8_t* cr, int w) {
  for (int c = 0; c < w; ++c) {
    const std::uint32_t v = pixelAt(src, c);
    const int b = int(v & 0xFF), g = int((v >> 8) & 0xFF), r = int((v >> 16) & 0xFF);
    cb[c] = static_cast<std::uint8_t>(std::min(255, (-11056 * r - 21712 * g + 32768 * b + 8421376) >> 16));
    cr[c] = static_cast<std::uint8_t>(std::min(255, (32768 * r - 27440 * g - 5328 * b + 8421376) >> 16));
  }
}

// Cb and Cr of the 2 x 2 blocks of rows s0 and s1, columns [0, 2 * pairs).
void chromaPairs(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* cb, std::uint8_t* cr, int pairs) {
  for (int k = 0; k < pairs; ++k) {
    const std::uint32_t a = pixelAt(s0, 2 * k), b = pixelAt(s0, 2 * k + 1);
    const std::uint32_t d = pixelAt(s1, 2 * k), e = pixelAt(s1, 2 * k + 1);
    const int sb = int(((a & 0xFF) + (b & 0xFF) + (d & 0xFF) + (e & 0xFF) + 2) >> 2);
    const int sg = int((((a >> 8) & 0xFF) + ((b >> 8) & 0xFF) + ((d >> 8) & 0xFF) + ((e >> 8) & 0xFF) + 2) >> 2);
    const int sr = int((((a >> 16) & 0xFF) + ((b >> 16) & 0xFF) + ((d >> 16) & 0xFF) + ((e >> 16) & 0xFF) + 2) >> 2);
    cb[k] = static_cast<std::uint8_t>(std::min(255, (-11056 * sr - 21712 * sg + 32768 * sb + 8421376) >> 16));
    cr[k] = static_cast<std::uint8_t>(std::min(255, (32768 * sr - 27440 * sg - 5328 * sb + 8421376) >> 16));
  }
}

}  // namespace

void bgraToYCbCr444(const std::uint8_t* bgra, int stride, int x, int y, const ycbcrScratch::View& img) {
  for (int r = 0; r < img.Height; ++r) {
    const std::uint8_t* s = bgra + std::size_t(y + r) * std::size_t(stride) + 4 * std::size_t(x);
    std::uint8_t* py = img.Y + std::size_t(img.YStride) * r;
    std::uint8_t* pcb = img.Cb + std::size_t(img.CStride) * r;
    std::uint8_t* pcr = img.Cr + std::size_t(img.CStride) * r;
    lumaRow(s, py, img.Width);
    chromaRow(s, pcb, pcr, img.Width);
  }
}

void bgraToYCbCr420(const std::uint8_t* bgra, int stride, int x, int y, const ycbcrScratch::View& img) {
  const int w = img.Width;
  const int h = img.Height;
  for (int r = 0; r < h; r += 2) {
    const int r1 = std::min(r + 1, h - 1);
    const std::uint8_t* s0 = bgra + std::size_t(y + r) * std::size_t(stride) + 4 * std::size_t(x);
    const std::uint8_t* s1 = bgra + std::size_t(y + r1) * std::size_t(stride) + 4 * std::size_t(x);
    std::uint8_t* y0 = img.Y + std::size_t(img.YStride) * r;
    std::uint8_t* y1 = img.Y + std::size_t(img.YStride) * (r + 1);
    std::uint8_t* pcb = img.Cb + std::size_t(img.CStride) * (r / 2);
    std::uint8_t* pcr = img.Cr + std::size_t(img.CStride) * (r / 2);
    lumaRow(s0, y0, w);
    lumaRow(s1, y1, w);
    chromaPairs(s0, s1, pcb, pcr, w / 2);
    if ((w & 1) != 0) {
      // Cut by the right edge: the left column stands for the right one.
      const int c = w - 1;
      y0[c + 1] = y0[c];
      y1[c + 1] = y1[c];
      const std::uint8_t* a = s0 + 4 * c;
      const std::uint8_t* d = s1 + 4 * c;
      const int sb = (2 * a[0] + 2 * d[0] + 2) >> 2;
      const int sg = (2 * a[1] + 2 * d[1] + 2) >> 2;
      const int sr = (2 * a[2] + 2 * d[2] + 2) >> 2;
      pcb[c / 2] = cbOf(sr, sg, sb);
      pcr[c / 2] = crOf(sr, sg, sb);
    }
  }
}

core::Result<std::vector<std::uint8_t>> EncodeJPEGBGRA(std::span<const std::uint8_t> bgra, int stride, int minX,
                                                       int minY, int maxX, int maxY, int quality, bool fittedTables) {
  const int w = maxX - minX;
  const int h = maxY - minY;
  if (w <= 0 || h <= 0) {
    return core::Error("empty JPEG rect");
  }
  // The last row needs bytes only up to maxX, not a whole stride: stride 400, maxY 10 and maxX 100
  // need 3600 + 400 = 4000 bytes. The sum is done in 64 bits so that it cannot wrap in int.
  if (minX < 0 || minY < 0 || stride < 0 ||
      std::uint64_t(stride) * std::uint64_t(maxY - 1) + 4 * std::uint64_t(maxX) > bgra.size()) {
    return core::Error("JPEG rect outside picture");
  }
  const int q = ClampJPEGQuality(quality);
  auto scratch = scratchPool().Acquire([] { return std::make_unique<ycbcrScratch>(); });
  ycbcrScratch::View img{};
  int subsamp = 0;
  if (q < kJPEG444Quality) {
    img = scratch->get420(w, h);
    bgraToYCbCr420(bgra.data(), stride, minX, minY, img);
    subsamp = TJSAMP_420;
  } else {
    img = scratch->get444(w, h);
    bgraToYCbCr444(bgra.data(), stride, minX, minY, img);
    subsamp = TJSAMP_444;
  }
  // img points into scratch, which stays held until this returns; no TurboJPEG compressor is taken
  // on this path.
  if (fittedTables) {
    return encodeFittedJPEG(img, q);
  }
  auto comp = compressorPool().Acquire([] { return std::make_unique<jpegCompressor>(); });
  if (!comp->h) {
    return core::Error("JPEG compressor initialisation failed");
  }
  // The worst-case size for these dimensions and this subsampling must be in place beforehand,
  // because the call below may not grow the buffer.
  if (!comp->reserve(tjBufSize(w, h, subsamp))) {
    return core::Error("JPEG output allocation failed");
  }
  const unsigned char* planes[3] = {img.Y, img.Cb, img.Cr};
  const int strides[3] = {img.YStride, img.CStride, img.CStride};
  unsigned char* out = comp->buf.get();
  unsigned long size = comp->cap;
  // Without TJFLAG_NOREALLOC the library could replace the buffer and leave buf owning a freed
  // pointer. On return size holds the compressed length.
  if (tjCompressFromYUVPlanes(comp->h.get(), planes, w, strides, h, subsamp, &out, &size, q, TJFLAG_NOREALLOC) != 0) {
    return tjError(comp->h.get());
  }
  return std::vector<std::uint8_t>(out, out + size);
}

core::Result<Image> DecodeJPEG(std::span<const std::uint8_t> jpeg) {
  if (jpeg.empty()) {
    return core::Error("empty JPEG payload");
  }
  auto dec = decompressorPool().Acquire([] { return std::make_unique<jpegDecompressor>(); });
  if (!dec->h) {
    return core::Error("JPEG decompressor initialisation failed");
  }
  void* h = dec->h.get();
  // A handle that failed once may fail every later decode: never reuse it.
  auto fail = [&] {
    // Read the message before the handle is discarded, since it comes from the handle.
    core::Error err = tjError(h);
    dec.Discard();
    return err;
  };
  int width = 0, height = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height, &subsamp,
                          &colorspace) != 0) {
    return fail();
  }
  Image img;
  img.Width = width;
  img.Height = height;
  if (colorspace == TJCS_YCbCr || colorspace == TJCS_GRAY) {
    const bool gray = subsamp == TJSAMP_GRAY;
    img.Model = gray ? ColorModel::kGray : ColorModel::kYCbCr;
    img.Subsampling = fromTJ(subsamp);
    // An MCU is 8 pixels wide or high per sampling step: 4:2:0 has 16 x 16 and gives 2 and 2,
    // 4:2:2 has 16 x 8 and gives 2 and 1.
    img.HFactor = tjMCUWidth[subsamp] / 8;
    img.VFactor = tjMCUHeight[subsamp] / 8;
    img.YStride = tjPlaneWidth(0, width, subsamp);
    img.Y.resize(std::size_t(img.YStride) * tjPlaneHeight(0, height, subsamp));
    unsigned char* planes[3] = {img.Y.data(), nullptr, nullptr};
    int strides[3] = {img.YStride, 0, 0};
    if (!gray) {
      img.CStride = tjPlaneWidth(1, width, subsamp);
      const std::size_t cn = std::size_t(img.CStride) * tjPlaneHeight(1, height, subsamp);
      img.Cb.resize(cn);
      img.Cr.resize(cn);
      planes[1] = img.Cb.data();
      planes[2] = img.Cr.data();
      strides[1] = strides[2] = img.CStride;
    }
    // Writes the stored samples without colour conversion or chroma upsampling.
    if (tjDecompressToYUVPlanes(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), planes, width, strides, height,
                                0) != 0) {
      return fail();
    }
    return img;
  }
  // RGB data has no chroma planes, so the pixels go interleaved into Y while Cb and Cr stay empty.
  if (colorspace == TJCS_RGB) {
    img.Model = ColorModel::kRGBA;
    img.YStride = 4 * width;
    img.Y.resize(std::size_t(img.YStride) * height);
    if (tjDecompress2(h, jpeg.data(), static_cast<unsigned long>(jpeg.size()), img.Y.data(), width, img.YStride, height,
                      TJPF_RGBA, 0) != 0) {
      return fail();
    }
    return img;
  }
  return core::Error("unsupported JPEG colour space");
}

void YCbCrRowToBGRA(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int hFactor, int count,
                    std::uint8_t* dst) {
  auto channel = [](int v) -> std::uint8_t {
    if (v < 0) {
      return 0;
    }
    return v > 0xFFFFFF ? 255 : static_cast<std::uint8_t>(v >> 16);
  };
  for (int x = 0; x < count; ++x) {
    // 255 * 65793 is exactly 0xFFFFFF, so full luma with neutral chroma passes the upper limit in
    // channel and gives 255.
    const int y1 = y[x] * 65793;
    // With hFactor 2, pixels 0 and 1 share chroma sample 0; nothing is interpolated. Choosing the
    // chroma row for the image row is left to the caller.
    const int ci = hFactor == 1 ? x : x / hFactor;
    const int cbv = cb[ci] - 128;
    const int crv = cr[ci] - 128;
    dst[4 * x] = channel(y1 + 116130 * cbv);
    dst[4 * x + 1] = channel(y1 - 22554 * cbv - 46802 * crv);
    dst[4 * x + 2] = channel(y1 + 91881 * crv);
    dst[4 * x + 3] = 255;
  }
}

}  // namespace kavo::codec
