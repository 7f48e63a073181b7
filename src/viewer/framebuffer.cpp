#include "viewer/framebuffer.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <turbojpeg.h>

#include "codec/lossless.h"
#include "codec/motion.h"

namespace kavo::viewer {

namespace {

// Decompressors lent out for one decode each (handles are not thread-safe);
// one that failed is destroyed instead of returned. Not thread_local: in the
// MinGW build, destroying TurboJPEG handles from thread_local destructors at
// thread exit (emulated TLS) corrupts memory, while the same shape with plain
// malloc/free does not.
class DecompressorPool {
 public:
  ~DecompressorPool() {
    for (tjhandle h : free_) tjDestroy(h);
  }
  // A new handle is made outside the lock, and just when none is free, so the pool grows to the
  // highest number of decodes running at once. The result is null when TurboJPEG cannot create
  // one.
  tjhandle Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        tjhandle h = free_.back();
        free_.pop_back();
        return h;
      }
    }
    return tjInitDecompress();
  }
  void Give(tjhandle h) {
    std::lock_guard lock(mu_);
    free_.push_back(h);
  }

 private:
  std::mutex mu_;
  std::vector<tjhandle> free_;
};

// Shared by all decoding threads. The language makes the first call's construction thread-safe.
DecompressorPool& decompressors() {
  static DecompressorPool pool;
  return pool;
}

// One lent decompressor; Discard destroys it instead of returning it.
class Decompressor {
 public:
  Decompressor() : h_(decompressors().Take()) {}
  ~Decompressor() {
    if (h_ != nullptr) decompressors().Give(h_);
  }
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;
  tjhandle Get() const { return h_; }
  // The null left behind keeps the destructor from giving the destroyed handle back; a later Take
  // creates a fresh one if none is free.
  void Discard() {
    if (h_ != nullptr) tjDestroy(h_);
    h_ = nullptr;
  }

 private:
  tjhandle h_ = nullptr;
};

// Gives how many pixels one chroma sample covers across and down: 4:2:0 gives 2 and 2, 4:1:1 gives
// 4 and 1. False, with sx and sy untouched, sends the image down the packed-pixel path instead.
bool chromaFactors(int subsamp, int& sx, int& sy) {
  switch (subsamp) {
    case TJSAMP_444:
      sx = 1, sy = 1;
      return true;
    case TJSAMP_422:
      sx = 2, sy = 1;
      return true;
    case TJSAMP_420:
      sx = 2, sy = 2;
      return true;
    case TJSAMP_440:
      sx = 1, sy = 2;
      return true;
    case TJSAMP_411:
      sx = 4, sy = 1;
      return true;
    default:
      return false;
  }
}

// (v >> 16) for v in 0..0xFFFFFF, 0 below and 255 above; branch-free so the
// row loops vectorise.
inline std::uint8_t clampFixed(std::int32_t v) {
  v = v < 0 ? 0 : v;
  v = v > 0xFFFFFF ? 0xFFFFFF : v;
  return static_cast<std::uint8_t>(v >> 16);
}

// Bytes go out as blue, green, red and an opaque alpha. The terms are 16.16 fixed point, so adding
// and clamping is all that is left to do per pixel.
inline void ycbcrPixel(std::uint8_t* d, std::int32_t y1, std::int32_t tb, std::int32_t tg, std::int32_t tr) {
  d[0] = clampFixed(y1 + tb);
  d[1] = clampFixed(y1 + tg);
  d[2] = clampFixed(y1 + tr);
  d[3] = 255;
}

// One row of w pixels; chroma sample x / subX. The chroma terms are computed
// once per sample.
template <int kSubX>
inline void ycbcrRow(const std::uint8_t* yr, const std::uint8_t* cbr, const std::uint8_t* crr, int subX, int w,
                     std::uint8_t* d) {
  if constexpr (kSubX == 1) {
    for (int x = 0; x < w; ++x) {
      const std::int32_t cb = cbr[x] - 128;
      const std::int32_t cr = crr[x] - 128;
      // The JPEG colour equations scaled by 65536: 116130 is 1.772 and 91881 is 1.402. Luma uses
      // 65793 so that 255 reaches exactly 0xFFFFFF. Y 100, Cb 128, Cr 228 gives red 15767400 >> 16
      // = 240, green 28 and blue 100.
      ycbcrPixel(d + static_cast<std::size_t>(x) * 4, yr[x] * 65793, 116130 * cb, -22554 * cb - 46802 * cr, 91881 * cr);
    }
    return;
  }
  // A kSubX of 0 means the step is known only at run time and comes from subX.
  const int step = kSubX > 0 ? kSubX : subX;
  for (int x0 = 0, ci = 0; x0 < w; x0 += step, ++ci) {
    const std::int32_t cb = cbr[ci] - 128;
    const std::int32_t cr = crr[ci] - 128;
    const std::int32_t tb = 116130 * cb;
    const std::int32_t tg = -22554 * cb - 46802 * cr;
    const std::int32_t tr = 91881 * cr;
    // The last sample may cover fewer pixels: a row of 5 with step 2 uses three samples for 2, 2
    // and 1 pixels. Without the limit the row would write past its end.
    const int end = std::min(x0 + step, w);
    for (int x = x0; x < end; ++x) {
      ycbcrPixel(d + static_cast<std::size_t>(x) * 4, yr[x] * 65793, tb, tg, tr);
    }
  }
}

template <int kSubX>
void ycbcrRows(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* yr = img.Y.data() + static_cast<std::size_t>(y) * img.YStride;
    // Neighbouring rows share chroma: with SubY 2, rows 0 and 1 both read chroma row 0, and row 5
    // reads row 2. Nothing is clipped here, so w and h must already fit both image and picture.
    const std::size_t crow = static_cast<std::size_t>(y / img.SubY) * img.CStride;
    std::uint8_t* d = dst + static_cast<std::size_t>(dy + y) * dstStride + static_cast<std::size_t>(dx) * 4;
    ycbcrRow<kSubX>(yr, img.Cb.data() + crow, img.Cr.data() + crow, img.SubX, w, d);
  }
}

// One row of chroma for subX == 2, upsampled to `out` (2 * ceil(w / 2)
// values): 3:1 towards the nearest sample horizontally, and for kSubY == 2
// vertically too (`far` is the other row of the pair), with the image's edge
// samples replicated; the rounding alternates between even and odd pixels.
// `col` holds cw + 2 values.
template <int kSubY>
void smoothChromaRow(const std::uint8_t* near, const std::uint8_t* far, int cw, int w, std::int16_t* col,
                     std::uint8_t* out) {
  for (int i = 0; i < cw; ++i) {
    col[i + 1] = static_cast<std::int16_t>(kSubY == 2 ? 3 * near[i] + far[i] : near[i]);
  }
  col[0] = col[1];
  col[cw + 1] = col[cw];
  constexpr int kShift = kSubY == 2 ? 4 : 2;
  constexpr int kEven = kSubY == 2 ? 8 : 1;
  constexpr int kOdd = kSubY == 2 ? 7 : 2;
  const int n = (w + 1) / 2;
  for (int i = 0; i < n; ++i) {
    const int c = 3 * col[i + 1];
    out[2 * i] = static_cast<std::uint8_t>((c + col[i] + kEven) >> kShift);
    out[2 * i + 1] = static_cast<std::uint8_t>((c + col[i + 2] + kOdd) >> kShift);
  }
}

// Rows [0, h) of an image with subX == 2 and subY == kSubY, chroma smoothly
// upsampled. Neighbours come from the whole image, also when w or h clip it.
template <int kSubY>
void smoothYCbCrRows(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h) {
  const int cw = (img.Width + 1) / 2;
  const int ch = (img.Height + kSubY - 1) / kSubY;
  const auto up = static_cast<std::size_t>(cw) * 2;
  std::vector<std::uint8_t> rows(2 * up);
  std::vector<std::int16_t> col(static_cast<std::size_t>(cw) + 2);
  for (int y = 0; y < h; ++y) {
    const int j = y / kSubY;
    const int other = y % 2 == 1 ? std::min(j + 1, ch - 1) : std::max(j - 1, 0);
    const std::size_t nearRow = static_cast<std::size_t>(j) * img.CStride;
    const std::size_t farRow = static_cast<std::size_t>(other) * img.CStride;
    smoothChromaRow<kSubY>(img.Cb.data() + nearRow, img.Cb.data() + farRow, cw, w, col.data(), rows.data());
    smoothChromaRow<kSubY>(img.Cr.data() + nearRow, img.Cr.data() + farRow, cw, w, col.data(), rows.data() + up);
    const std::uint8_t* yr = img.Y.data() + static_cast<std::size_t>(y) * img.YStride;
    std::uint8_t* d = dst + static_cast<std::size_t>(dy + y) * dstStride + static_cast<std::size_t>(dx) * 4;
    ycbcrRow<1>(yr, rows.data(), rows.data() + up, 1, w, d);
  }
}

// Runs fn(i) for i in [0, n) on up to `threads` threads, the caller's
// included; returns when all are done. An allocation failure on any thread
// stops the work and is thrown again on the caller's.
template <typename Fn>
void parallelFor(std::size_t n, int threads, const Fn& fn) {
  // No more threads than items: 8 threads for 3 items become 3. With n = 0 the caller's thread
  // alone runs and finds no work.
  threads = std::clamp(threads, 1, static_cast<int>(std::max<std::size_t>(n, 1)));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> outOfMemory{false};
  auto work = [&] {
    try {
      // Each fetch_add hands out an index once, so no item is done twice and a slow item does not
      // hold up the others. Relaxed order is enough for that; the results become visible to the
      // caller through the joins below.
      for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < n && !outOfMemory.load();
           i = next.fetch_add(1, std::memory_order_relaxed)) {
        fn(i);
      }
    } catch (const std::bad_alloc&) {
      // An exception leaving a thread's function would terminate the process, so it is turned into
      // a flag. The other threads see it before they take their next item.
      outOfMemory.store(true);
    }
  };
  {
    // Leaving this block joins the helpers, which must happen before the flag is read and before
    // the variables that work refers to go away.
    std::vector<std::jthread> helpers;
    helpers.reserve(static_cast<std::size_t>(threads - 1));
    for (int t = 1; t < threads; ++t) {
      helpers.emplace_back(work);
    }
    work();
  }
  if (outOfMemory.load()) {
    throw std::bad_alloc();
  }
}

int threadCount(int wanted) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
  return wanted > 0 ? wanted : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool overlaps(const protocol::TileRectView& a, const protocol::TileRectView& b) {
  // Tiles that merely touch do not overlap: one at X 0 with W 64 ends where one at X 64 begins,
  // and 64 < 64 is false.
  return a.X < b.X + b.W && b.X < a.X + a.W && a.Y < b.Y + b.H && b.Y < a.Y + a.H;
}

// Pixels that the images of one frame may still take; shared by the
// decoding threads.
class PixelBudget {
 public:
  explicit PixelBudget(std::uint64_t n) : left_(n) {}
  bool TryTake(std::uint64_t n) {
    std::uint64_t left = left_.load();
    while (n <= left) {
      // A failed exchange reloads left, so the amount is checked again before the next try and the
      // budget cannot go below zero. With 100 left and two threads wanting 60, one gets it and the
      // other finds 40 and is refused.
      if (left_.compare_exchange_weak(left, left - n)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::atomic<std::uint64_t> left_;
};

core::Result<DecodedImage> decodeJPEG(std::span<const std::uint8_t> data, PixelBudget& budget);

}  // namespace

const core::Error& ErrPictureTooLarge() {
  // One shared error object, which callers recognise with core::Is even after it has been wrapped
  // with the sizes.
  static const core::Error e("picture too large");
  return e;
}

core::Result<DecodedImage> DecodeJPEG(std::span<const std::uint8_t> data, std::uint64_t maxPixels) {
  PixelBudget budget(maxPixels);
  return decodeJPEG(data, budget);
}

namespace {

core::Result<DecodedImage> decodeJPEG(std::span<const std::uint8_t> data, PixelBudget& budget) {
  if (data.empty()) {
    return core::Error("empty JPEG payload");
  }
  Decompressor dec;
  tjhandle tj = dec.Get();
  if (tj == nullptr) {
    return core::Error("jpeg decompressor initialisation failed");
  }
  auto fail = [&](const char* what) {
    // The message is read first: it belongs to the handle, which Discard destroys.
    core::Error err = core::Errorf("{}: {}", what, tjGetErrorStr2(tj));
    // A handle that failed mid-stream can poison later decodes: replace it.
    dec.Discard();
    return err;
  };
  auto* src = const_cast<unsigned char*>(data.data());  // read only
  const auto len = static_cast<unsigned long>(data.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // This reads the header alone, so the size is known and can be refused before memory is set
  // aside for the pixels.
  if (tjDecompressHeader3(tj, src, len, &w, &h, &subsamp, &colorspace) != 0) {
    return fail("jpeg header");
  }
  if (w <= 0 || h <= 0) {
    return core::Error("jpeg header: invalid size");
  }
  // A few bytes of data can declare a huge image. The product is made in 64 bits because 65535 x
  // 65535 does not fit an int.
  if (!budget.TryTake(static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h))) {
    return core::Error::Wrap(fmt::format("jpeg image {}x{}", w, h), ErrPictureTooLarge());
  }
  DecodedImage img;
  img.Width = w;
  img.Height = h;
  int sx = 1, sy = 1;
  if (colorspace == TJCS_YCbCr && chromaFactors(subsamp, sx, sy)) {
    img.ColorModel = DecodedImage::Model::kYCbCr;
    img.SubX = sx;
    img.SubY = sy;
    // TurboJPEG rounds plane sizes up to whole chroma samples: a 4:2:0 image 101 wide has a luma
    // plane 102 wide and chroma planes 51 wide. The stride can therefore be larger than Width.
    img.YStride = tjPlaneWidth(0, w, subsamp);
    img.CStride = tjPlaneWidth(1, w, subsamp);
    const int ch = tjPlaneHeight(1, h, subsamp);
    img.Y.resize(static_cast<std::size_t>(img.YStride) * tjPlaneHeight(0, h, subsamp));
    img.Cb.resize(static_cast<std::size_t>(img.CStride) * ch);
    img.Cr.resize(static_cast<std::size_t>(img.CStride) * ch);
    unsigned char* planes[3] = {img.Y.data(), img.Cb.data(), img.Cr.data()};
    int strides[3] = {img.YStride, img.CStride, img.CStride};
    // The planes are kept as they are; conversion to BGRA waits until the image is painted, so no
    // packed copy of it is needed.
    if (tjDecompressToYUVPlanes(tj, src, len, planes, w, strides, h, 0) != 0) {
      return fail("jpeg decode");
    }
    return img;
  }
  // Grey, and colour spaces without planar output, as pixels.
  const bool gray = colorspace == TJCS_GRAY;
  img.ColorModel = gray ? DecodedImage::Model::kGray : DecodedImage::Model::kRGBA;
  // Grey keeps one byte per pixel, the rest take four.
  img.Stride = gray ? w : w * 4;
  img.Pix.resize(static_cast<std::size_t>(img.Stride) * h);
  if (tjDecompress2(tj, src, len, img.Pix.data(), w, img.Stride, h, gray ? TJPF_GRAY : TJPF_RGBA, 0) != 0) {
    return fail("jpeg decode");
  }
  return img;
}

}  // namespace

// The result has one entry per tile, in the same order. Copy and lossless tiles pass through
// without an image, for CompositeV3 to handle. If one JPEG tile fails, the whole call fails.
core::Result<std::vector<DecodedTile>> DecodeV3Tiles(std::span<const protocol::TileRectView> tiles,
                                                     const DecodeOptions& opts) {
  std::vector<DecodedTile> out(tiles.size());
  std::vector<std::size_t> jpeg;
  std::size_t jpegBytes = 0;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    out[i].Tile = tiles[i];
    if (tiles[i].Codec == protocol::kCodecJPEG) {
      jpeg.push_back(i);
      jpegBytes += tiles[i].Payload.size();
    }
  }
  if (jpeg.empty()) {
    return out;
  }

  std::mutex errMu;
  std::optional<core::Error> firstErr;
  // All images of the frame draw on this one budget, so many tiles that each fit cannot exceed the
  // limit together.
  PixelBudget budget(opts.MaxPixels);
  // For little data, starting threads would cost more than it saves.
  const int threads = jpegBytes < opts.ParallelMinBytes ? 1 : threadCount(opts.MaxThreads);
  parallelFor(jpeg.size(), threads, [&](std::size_t k) {
    // Each k writes to its own element of a vector that no longer changes size, so only the error
    // needs a lock.
    DecodedTile& t = out[jpeg[k]];
    auto img = decodeJPEG(t.Tile.Payload, budget);
    if (!img) {
      std::lock_guard lock(errMu);
      // The error kept is the first to happen, which with several threads need not be that of the
      // first tile.
      if (!firstErr) {
        firstErr = img.error();
      }
      return;
    }
    t.Img = std::move(*img);
  });
  if (firstErr) {
    return *firstErr;
  }
  return out;
}

void blitYCbCrToBGRA(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h) {
  switch (img.SubX) {
    case 1:
      ycbcrRows<1>(img, dst, dstStride, dx, dy, w, h);
      break;
    case 2:
      // Like the common decoders, chroma two samples wide or less is not
      // smoothed.
      if (img.Width <= 4) {
        ycbcrRows<2>(img, dst, dstStride, dx, dy, w, h);
      } else if (img.SubY == 1) {
        smoothYCbCrRows<1>(img, dst, dstStride, dx, dy, w, h);
      } else if (img.SubY == 2) {
        smoothYCbCrRows<2>(img, dst, dstStride, dx, dy, w, h);
      } else {
        ycbcrRows<2>(img, dst, dstStride, dx, dy, w, h);
      }
      break;
    default:
      ycbcrRows<0>(img, dst, dstStride, dx, dy, w, h);
      break;
  }
}

void blitRGBAToBGRA(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = img.Pix.data() + static_cast<std::size_t>(y) * img.Stride;
    std::uint8_t* d = dst + static_cast<std::size_t>(dy + y) * dstStride + static_cast<std::size_t>(dx) * 4;
    for (int x = 0; x < w; ++x, s += 4, d += 4) {
      // Red and blue change places, and the source's alpha is dropped for an opaque one.
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
      d[3] = 255;
    }
  }
}

void blitGrayToBGRA(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h) {
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* s = img.Pix.data() + static_cast<std::size_t>(y) * img.Stride;
    std::uint8_t* d = dst + static_cast<std::size_t>(dy + y) * dstStride + static_cast<std::size_t>(dx) * 4;
    for (int x = 0; x < w; ++x, d += 4) {
      d[0] = d[1] = d[2] = s[x];
      d[3] = 255;
    }
  }
}

void blitGenericToBGRA(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h) {
  if (!img.At) {
    return;
  }
  for (int y = 0; y < h; ++y) {
    std::uint8_t* d = dst + static_cast<std::size_t>(dy + y) * dstStride + static_cast<std::size_t>(dx) * 4;
    for (int x = 0; x < w; ++x, d += 4) {
      const auto rgb = img.At(x, y);
      // At gives 16 bits per channel and the high byte is kept: 0x8040 becomes 0x80.
      d[0] = static_cast<std::uint8_t>(rgb[2] >> 8);
      d[1] = static_cast<std::uint8_t>(rgb[1] >> 8);
      d[2] = static_cast<std::uint8_t>(rgb[0] >> 8);
      d[3] = 255;
    }
  }
}

core::Result<bool> Framebuffer::ensureSize(int w, int h) {
  const std::uint64_t pixels = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h);
  const std::size_t need = static_cast<std::size_t>(pixels) * 4;
  // The same size keeps the pixels, which deltas and copy tiles build on. Width and height must be
  // positive, as both callers check.
  if (w == Width && h == Height && BGRA.size() == need) {
    return false;
  }
  // Checked before allocating, so a refused size leaves the old picture whole.
  if (pixels > MaxPixels) {
    return core::Error::Wrap(fmt::format("remote picture {}x{} is over the limit of {} pixels", w, h, MaxPixels),
                             ErrPictureTooLarge());
  }
  // The allocation comes before the new sizes: if it throws, Width and Height have not yet
  // changed. 1920 x 1080 takes 8294400 bytes, all starting at zero. True tells the caller that the
  // old content is gone.
  BGRA.assign(need, 0);
  Width = w;
  Height = h;
  markAllDirty();
  return true;
}

void Framebuffer::markAllDirty() {
  DirtyFull = true;
  DirtyMinY = 0;
  DirtyMaxY = Height;
}

void Framebuffer::markDirtyRows(int a, int b) {
  // Rows are half-open, and a start not below the end means nothing is dirty. A single range is
  // kept, so 10 to 20 joined with 100 to 110 becomes 10 to 110, including the unchanged rows
  // between.
  if (DirtyMinY >= DirtyMaxY) {
    DirtyMinY = a;
    DirtyMaxY = b;
    return;
  }
  DirtyMinY = std::min(DirtyMinY, a);
  DirtyMaxY = std::max(DirtyMaxY, b);
}

bool Framebuffer::paintedSize(const DecodedImage& img, int rx, int ry, int rw, int rh, int& pw, int& ph) const {
  // The smallest of image, rectangle and room left in the picture wins: an image 64 wide for a
  // rectangle of 50 with 40 columns left paints 40. A rectangle starting at or past the edge gives
  // false.
  pw = std::min({img.Width, rw, Width - rx});
  ph = std::min({img.Height, rh, Height - ry});
  return pw > 0 && ph > 0;
}

// Expects sizes clipped by paintedSize and checks nothing itself. It changes no member but the
// pixels of its rectangle, which is what lets disjoint tiles be painted at the same time.
void Framebuffer::paint(const DecodedImage& img, int rx, int ry, int pw, int ph) {
  const int stride = Width * 4;
  switch (img.ColorModel) {
    case DecodedImage::Model::kYCbCr:
      blitYCbCrToBGRA(img, BGRA.data(), stride, rx, ry, pw, ph);
      break;
    case DecodedImage::Model::kRGBA:
      blitRGBAToBGRA(img, BGRA.data(), stride, rx, ry, pw, ph);
      break;
    case DecodedImage::Model::kGray:
      blitGrayToBGRA(img, BGRA.data(), stride, rx, ry, pw, ph);
      break;
    case DecodedImage::Model::kGeneric:
      blitGenericToBGRA(img, BGRA.data(), stride, rx, ry, pw, ph);
      break;
  }
}

void Framebuffer::notePainted(std::uint32_t seq, std::uint8_t type, bool resized, int rx, int ry, int pw, int ph) {
  Seq = seq;
  ++Version;
  LastType = type;
  // Type 1, a new size or a rectangle covering the picture makes everything dirty. If all is dirty
  // already, the row range is left alone, since it covers the full height.
  if (resized || type == 1 || (rx == 0 && ry == 0 && pw == Width && ph == Height)) {
    markAllDirty();
  } else if (!DirtyFull) {
    markDirtyRows(ry, ry + ph);
  }
}

core::Status Framebuffer::CompositeDecoded(const DecodedImage* img, const protocol::FrameHeader& hdr) {
  if (img == nullptr) {
    return core::Error("nil decoded image");
  }
  if (hdr.FullW == 0 || hdr.FullH == 0) {
    return core::Error("invalid full frame dimensions");
  }
  auto resized = ensureSize(hdr.FullW, hdr.FullH);
  if (!resized) {
    return resized.error();
  }
  int pw = 0, ph = 0;
  if (!paintedSize(*img, hdr.RectX, hdr.RectY, hdr.RectW, hdr.RectH, pw, ph)) {
    // A rectangle with nothing to show is no error, but Seq and Version stay as they were.
    return core::Ok();
  }
  paint(*img, hdr.RectX, hdr.RectY, pw, ph);
  notePainted(hdr.Seq, hdr.Type, *resized, hdr.RectX, hdr.RectY, pw, ph);
  return core::Ok();
}

std::optional<core::Error> Framebuffer::applyCopyTiles(std::span<const DecodedTile> tiles) {
  std::optional<core::Error> err;
  // Order matters, since a later copy may read pixels an earlier one wrote. A bad tile is skipped,
  // the rest are still applied, and the first error is the one returned.
  for (const DecodedTile& dt : tiles) {
    const auto& t = dt.Tile;
    if (t.Codec != protocol::kCodecCopy) {
      continue;
    }
    if (t.Payload.size() != protocol::kCopyPayloadSize) {
      err = err ? err : core::Error("invalid copy tile payload");
      continue;
    }
    const protocol::CopySource src = protocol::ReadCopySource(t.Payload);
    // Both the target and the source rectangle must lie inside the picture, or the copy would
    // touch memory outside the buffer.
    if (t.W == 0 || t.H == 0 || t.X + t.W > Width || t.Y + t.H > Height || src.X + t.W > Width ||
        src.Y + t.H > Height) {
      err = err ? err : core::Error("copy tile outside the picture");
      continue;
    }
    // The target is given by its edges: a 64 x 32 tile at 10, 20 becomes 10, 20, 74, 52. The
    // source needs just its corner, as the size is the same.
    const codec::CopyRect copy{codec::Rect{t.X, t.Y, t.X + t.W, t.Y + t.H}, src.X, src.Y};
    codec::ApplyCopies(std::span<std::uint8_t>(BGRA), Width * 4, std::span<const codec::CopyRect>(&copy, 1));
    if (!DirtyFull) {
      markDirtyRows(t.Y, t.Y + t.H);
    }
  }
  return err;
}

core::Status Framebuffer::CompositeV3(std::uint8_t version, std::uint8_t flags, std::uint32_t seq, int fullW, int fullH,
                                      int tileCount, std::span<const DecodedTile> tiles) {
  (void)version;
  (void)tileCount;
  // A bad or refused size returns before a pixel is drawn. Errors in single tiles come back at the
  // end instead, with the good tiles already in the picture.
  if (fullW <= 0 || fullH <= 0) {
    return core::Error("invalid full frame dimensions");
  }
  if (auto resized = ensureSize(fullW, fullH); !resized) {
    return resized.error();
  }

  // Copy tiles first, in order: they move pixels this picture already holds.
  std::optional<core::Error> copyErr = applyCopyTiles(tiles);

  // Tiles to paint, in frame order; each paints its own rectangle.
  struct Job {
    const DecodedTile* tile;
    int pw = 0, ph = 0;
    bool painted = false;
    std::optional<core::Error> err;
  };
  std::vector<Job> jobs;
  jobs.reserve(tiles.size());
  std::size_t pixels = 0;
  for (const DecodedTile& dt : tiles) {
    const auto& t = dt.Tile;
    if (t.W == 0 || t.H == 0 || t.X + t.W > fullW || t.Y + t.H > Height) {
      continue;
    }
    // This passes over the copy tiles, already applied above: they have no image and are not
    // lossless.
    if (!dt.Img && t.Codec != protocol::kCodecLossless) {
      continue;
    }
    Job j;
    j.tile = &dt;
    jobs.push_back(std::move(j));
    pixels += static_cast<std::size_t>(t.W) * t.H;
  }
  // Each call writes to its own job and rectangle and leaves the dirty rows and Version alone, so
  // it needs no lock. Those shared marks are made afterwards, on one thread.
  auto run = [&](std::size_t i) {
    Job& j = jobs[i];
    const auto& t = j.tile->Tile;
    if (j.tile->Img) {
      if (paintedSize(*j.tile->Img, t.X, t.Y, t.W, t.H, j.pw, j.ph)) {
        paint(*j.tile->Img, t.X, t.Y, j.pw, j.ph);
        j.painted = true;
      }
      return;
    }
    auto st = codec::DecodeLosslessBGRToBGRA(std::span<std::uint8_t>(BGRA), Width * 4, t.X, t.Y, t.W, t.H, t.Payload);
    if (st) {
      j.painted = true;
    } else {
      j.err = st.error();
    }
  };
  // Disjoint tiles may be painted at the same time; overlapping ones keep
  // their order.
  bool parallel = jobs.size() > 1 && pixels >= ParallelMinPixels && threadCount(MaxPaintThreads) > 1;
  // Every pair is compared until one overlap is found, which ends both loops. Where two tiles
  // cover the same pixels, the later one in the frame must win.
  for (std::size_t i = 0; parallel && i < jobs.size(); ++i) {
    for (std::size_t k = i + 1; k < jobs.size(); ++k) {
      if (overlaps(jobs[i].tile->Tile, jobs[k].tile->Tile)) {
        parallel = false;
        break;
      }
    }
  }
  if (parallel) {
    // If memory runs out on a helper, parallelFor throws on this thread and the caller has to deal
    // with a partly painted picture.
    parallelFor(jobs.size(), threadCount(MaxPaintThreads), run);
  } else {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      run(i);
    }
  }

  // A copy error comes first, then errors in frame order, whichever thread met them.
  std::optional<core::Error> firstErr = copyErr;
  for (const Job& j : jobs) {
    const auto& t = j.tile->Tile;
    if (j.err && !firstErr) {
      firstErr = j.err;
    }
    if (!j.painted) {
      continue;
    }
    if (j.tile->Img) {
      // An image may have painted fewer rows than its tile, so the clipped size is marked; a
      // lossless tile fills its whole height. The type 2 given here is replaced below.
      notePainted(seq, 2, false, t.X, t.Y, j.pw, j.ph);
    } else if (!DirtyFull) {
      markDirtyRows(t.Y, t.Y + t.H);
    }
  }
  Seq = seq;
  ++Version;
  // The lowest bit is tested first, so flags 0x03 give type 1 with everything dirty, 0x02 gives 3
  // and 0x00 gives 2.
  if (flags & 0x01) {
    LastType = 1;
    markAllDirty();
  } else {
    LastType = (flags & 0x02) ? 3 : 2;
  }
  if (firstErr) {
    return *firstErr;
  }
  return core::Ok();
}

}  // namespace kavo::viewer
