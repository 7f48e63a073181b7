#include "viewer/framebuffer.h"

#include <cstdlib>
#include <cstring>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#include <sys/resource.h>
#define KAVO_TEST_ADDRESS_LIMIT 1
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "codec/jpeg.h"
#include "codec/lossless.h"
#include "protocol/frame.h"
#include "test_frames.h"
#include "viewer/frame_pipeline.h"

namespace kavo::viewer {
namespace {

using testframes::Picture;
using namespace std::chrono_literals;

// Decodes a whole v3 message and applies it, as the client does.
core::Status applyV3(Framebuffer& fb, const std::vector<std::uint8_t>& msg) {
  auto f = protocol::DecodeFrameV3(msg);
  if (!f) {
    return f.error();
  }
  // A JPEG that cannot be decoded ends the frame here, before any painting. Lossless payloads are
  // unpacked later, in CompositeV3, and their errors come from there.
  auto tiles = DecodeV3Tiles(f->Tiles);
  if (!tiles) {
    return tiles.error();
  }
  const auto& h = f->Header;
  return fb.CompositeV3(h.Version, h.Flags, h.Seq, h.FullW, h.FullH, h.TileCount, *tiles);
}

// The average difference per colour value over a region, for JPEG tiles, which cannot match
// exactly. Both sides are read in blue, green, red order, and alpha is left out. The region must
// not be empty, since the sum is divided by its size.
double meanAbsDiff(const Framebuffer& fb, const Picture& pic, int x0, int y0, int w, int h) {
  double sum = 0;
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * fb.Width + x) * 4 + c;
        sum += std::abs(int(fb.BGRA[i]) - int(pic.At(x, y)[c]));
      }
    }
  }
  return sum / (3.0 * w * h);
}

TEST(Framebuffer, KeyframeOfMixedTilesMatchesSource) {
  const Picture pic = Picture::Gradient(256, 192);
  auto msg = testframes::Frame(pic, 1, protocol::kFlagKeyframe,
                               {{0, 0, 128, 192, protocol::kCodecJPEG}, {128, 0, 128, 192, protocol::kCodecLossless}});
  Framebuffer fb;
  ASSERT_TRUE(applyV3(fb, msg));
  ASSERT_EQ(fb.Width, 256);
  ASSERT_EQ(fb.Height, 192);
  EXPECT_EQ(fb.LastType, 1);
  EXPECT_TRUE(fb.DirtyFull);
  EXPECT_EQ(fb.Seq, 1u);
  // Lossless half is exact, alpha 255 everywhere painted.
  for (int y = 0; y < 192; ++y) {
    for (int x = 128; x < 256; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * 256 + x) * 4;
      ASSERT_EQ(fb.BGRA[i + 0], pic.At(x, y)[0]) << x << "," << y;
      ASSERT_EQ(fb.BGRA[i + 1], pic.At(x, y)[1]);
      ASSERT_EQ(fb.BGRA[i + 2], pic.At(x, y)[2]);
      ASSERT_EQ(fb.BGRA[i + 3], 255);
    }
  }
  // About 4: the smooth chroma blurs the red checkerboard's sharp edges,
  // which fall on chroma sample boundaries.
  EXPECT_LT(meanAbsDiff(fb, pic, 0, 0, 128, 192), 5.0);
  EXPECT_EQ(fb.BGRA[3], 255);
}

TEST(Framebuffer, DirtyBandFollowsDeltaTiles) {
  const Picture pic = Picture::Gradient(256, 256);
  Framebuffer fb;
  ASSERT_TRUE(applyV3(fb, testframes::Frame(pic, 1, protocol::kFlagKeyframe, {{0, 0, 256, 256, 2}})));
  const std::uint64_t v = fb.Version;
  // Stands in for a reader that has taken the update. Equal minimum and maximum mean an empty
  // band, so the next frame's rows are seen alone.
  fb.DirtyFull = false;
  fb.DirtyMinY = fb.DirtyMaxY = 0;

  ASSERT_TRUE(applyV3(fb, testframes::Frame(pic, 2, 0, {{64, 128, 64, 64, protocol::kCodecLossless}})));
  EXPECT_FALSE(fb.DirtyFull);
  EXPECT_EQ(fb.DirtyMinY, 128);
  // The upper bound is exclusive: the tile starts at row 128 and is 64 high, so the band is 128 to
  // 192.
  EXPECT_EQ(fb.DirtyMaxY, 192);
  EXPECT_EQ(fb.LastType, 2);
  EXPECT_GT(fb.Version, v);

  // A JPEG tile above grows the band; a refinement is type 3.
  ASSERT_TRUE(applyV3(fb, testframes::Frame(pic, 3, protocol::kFlagRefinement, {{0, 16, 64, 32, 1}})));
  // The band was not cleared, so rows 16 to 48 join 128 to 192. One range is kept, and it also
  // takes in the unpainted rows between them.
  EXPECT_EQ(fb.DirtyMinY, 16);
  EXPECT_EQ(fb.DirtyMaxY, 192);
  EXPECT_EQ(fb.LastType, 3);

  // A new size reallocates and dirties everything.
  const Picture small = Picture::Gradient(128, 64);
  fb.DirtyFull = false;
  // This is a plain delta, yet its different full size is enough to replace the 256x256 buffer.
  ASSERT_TRUE(applyV3(fb, testframes::Frame(small, 4, 0, {{0, 0, 64, 64, 2}})));
  EXPECT_EQ(fb.Width, 128);
  EXPECT_EQ(fb.Height, 64);
  EXPECT_TRUE(fb.DirtyFull);
  EXPECT_EQ(fb.DirtyMinY, 0);
  EXPECT_EQ(fb.DirtyMaxY, 64);
  // The unpainted right half is black with alpha 0.
  EXPECT_EQ(fb.BGRA[(10 * 128 + 100) * 4 + 3], 0);
}

// Disjoint tiles painted on several threads give what painting them in order
// gives; overlapping tiles are painted in order (the later one wins).
TEST(Framebuffer, ParallelPaintingMatchesSerial) {
  const Picture pic = Picture::Gradient(512, 256);
  const Picture other = Picture::Gradient(512, 256, 77);
  std::vector<testframes::TileSpec> grid;
  for (int y = 0; y < 256; y += 64) {
    for (int x = 0; x < 512; x += 128) {
      // Sixteen tiles in a checkerboard of codecs, so both kinds of painting are mixed within a
      // frame.
      grid.push_back({x, y, 128, 64, static_cast<std::uint8_t>((x / 128 + y / 64) % 2 ? 1 : 2)});
    }
  }
  // ASSERT works here because the lambda returns nothing. A failure leaves the lambda, not the
  // test around it.
  auto apply = [](Framebuffer& fb, const std::vector<std::uint8_t>& msg) {
    auto f = protocol::DecodeFrameV3(msg);
    auto tiles = DecodeV3Tiles(f->Tiles);
    ASSERT_TRUE(tiles);
    const auto& h = f->Header;
    ASSERT_TRUE(fb.CompositeV3(h.Version, h.Flags, h.Seq, h.FullW, h.FullH, h.TileCount, *tiles));
  };
  Framebuffer serial, parallel;
  serial.MaxPaintThreads = 1;
  parallel.MaxPaintThreads = 4;
  // With the size threshold at zero, even this small picture is eligible for painting on several
  // threads.
  parallel.ParallelMinPixels = 0;
  for (Framebuffer* fb : {&serial, &parallel}) {
    apply(*fb, testframes::Frame(pic, 1, protocol::kFlagKeyframe, grid));
    fb->DirtyFull = false;
    fb->DirtyMinY = fb->DirtyMaxY = 0;
    // The tiles cover rows 64 to 128 and 128 to 192, so the joined band is 64 to 192. They do not
    // overlap, so the order in which threads finish cannot change the result.
    apply(*fb, testframes::Frame(other, 2, 0, {{0, 64, 128, 64, 2}, {256, 128, 128, 64, 1}}));
  }
  EXPECT_EQ(serial.BGRA, parallel.BGRA);
  EXPECT_EQ(serial.Version, parallel.Version);
  EXPECT_EQ(parallel.DirtyMinY, 64);
  EXPECT_EQ(parallel.DirtyMaxY, 192);
  EXPECT_FALSE(parallel.DirtyFull);
  EXPECT_EQ(parallel.BGRA[(70 * 512 + 10) * 4], other.At(10, 70)[0]);

  // Overlapping lossless tiles: the second is painted last.
  Framebuffer fb;
  fb.ParallelMinPixels = 0;
  apply(fb, testframes::Frame(pic, 3, 0, {{0, 0, 512, 256, 2}}));
  auto first = codec::EncodeLosslessBGR(pic.Bytes(), pic.Stride(), 0, 0, 128, 128);
  // The last four arguments are two corners, the second exclusive, not a position and a size:
  // 64,64 to 192,192 is a 128x128 tile.
  auto second = codec::EncodeLosslessBGR(other.Bytes(), other.Stride(), 64, 64, 192, 192);
  ASSERT_TRUE(first && second);
  // The tiles share the square from 64 to 128 in both directions. Painting them at the same time
  // would make the pixels there depend on timing, so order has to be kept.
  std::vector<DecodedTile> tiles(2);
  tiles[0].Tile = {0, 0, 128, 128, protocol::kCodecLossless, std::span<const std::uint8_t>(*first)};
  tiles[1].Tile = {64, 64, 128, 128, protocol::kCodecLossless, std::span<const std::uint8_t>(*second)};
  ASSERT_TRUE(fb.CompositeV3(3, 0, 4, 512, 256, 2, tiles));
  // Pixel (100, 100) lies in both tiles and must hold the second one's colour.
  EXPECT_EQ(fb.BGRA[(100 * 512 + 100) * 4], other.At(100, 100)[0]);
}

TEST(Framebuffer, CompositeDecodedCutsImageToRegionAndEdge) {
  const Picture pic = Picture::Gradient(64, 64);
  auto img = DecodeJPEG(testframes::JPEG(pic, 0, 0, 64, 64, 95));
  ASSERT_TRUE(img);
  Framebuffer fb;
  protocol::FrameHeader h;
  h.Version = 2;
  h.Type = 1;
  h.Seq = 7;
  h.FullW = 100;
  h.FullH = 100;
  h.RectW = 100;
  h.RectH = 100;
  // The region is larger than the 64x64 image. This call is there to create the 100x100 buffer;
  // the cases below check what gets painted.
  ASSERT_TRUE(fb.CompositeDecoded(&*img, h));  // establishes the size
  fb.BGRA.assign(fb.BGRA.size(), 0);
  fb.DirtyFull = false;
  fb.DirtyMinY = fb.DirtyMaxY = 0;

  struct Case {
    int x, y, w, h;
    int paintedW, paintedH;
  };
  // The painted size is the smallest of image, region and the room left in the picture. At x 70
  // there are 100 - 70 = 30 columns left, and at y 80 there are 20 rows.
  const Case cases[] = {
      {10, 10, 20, 30, 20, 30},  // image larger than its region
      {70, 5, 64, 64, 30, 64},   // region reaching past the right edge
      {5, 80, 64, 64, 64, 20},   // and past the bottom
  };
  for (const Case& c : cases) {
    // Cleared so that alpha 255 marks exactly the pixels the next call paints.
    fb.BGRA.assign(fb.BGRA.size(), 0);
    fb.DirtyMinY = fb.DirtyMaxY = 0;
    h.Type = 2;
    h.RectX = c.x, h.RectY = c.y, h.RectW = c.w, h.RectH = c.h;
    ASSERT_TRUE(fb.CompositeDecoded(&*img, h));
    // The bounds start outside the 0 to 99 range, so the first painted pixel replaces them. If
    // nothing is painted, the maxima stay at -1 and the checks fail.
    int minX = 1000, minY = 1000, maxX = -1, maxY = -1;
    for (int y = 0; y < 100; ++y) {
      for (int x = 0; x < 100; ++x) {
        if (fb.BGRA[(static_cast<std::size_t>(y) * 100 + x) * 4 + 3] == 255) {
          minX = std::min(minX, x), minY = std::min(minY, y), maxX = std::max(maxX, x), maxY = std::max(maxY, y);
        }
      }
    }
    EXPECT_EQ(minX, c.x);
    EXPECT_EQ(minY, c.y);
    EXPECT_EQ(maxX - minX + 1, c.paintedW) << c.x;
    EXPECT_EQ(maxY - minY + 1, c.paintedH) << c.y;
    EXPECT_EQ(fb.DirtyMinY, c.y);
    EXPECT_EQ(fb.DirtyMaxY, c.y + c.paintedH);
    EXPECT_FALSE(fb.DirtyFull);
  }

  // A region at the picture's edge paints nothing and leaves Version alone.
  const std::uint64_t v = fb.Version;
  // Column 100 is one past the last, so no columns remain. That counts as success, but Version
  // must not move, as it tells of changed pixels.
  h.RectX = 100, h.RectY = 0, h.RectW = 10, h.RectH = 10;
  EXPECT_TRUE(fb.CompositeDecoded(&*img, h));
  EXPECT_EQ(fb.Version, v);

  EXPECT_EQ(testframes::ErrText(fb.CompositeDecoded(nullptr, h)), "nil decoded image");
  h.FullW = 0;
  EXPECT_EQ(testframes::ErrText(fb.CompositeDecoded(&*img, h)), "invalid full frame dimensions");
}

TEST(Framebuffer, BadTilesAreSkippedOrReportedWithoutStoppingTheFrame) {
  const Picture pic = Picture::Gradient(128, 128);
  Framebuffer fb;
  ASSERT_TRUE(applyV3(fb, testframes::Frame(pic, 1, protocol::kFlagKeyframe, {{0, 0, 128, 128, 2}})));

  auto good = codec::EncodeLosslessBGR(pic.Bytes(), pic.Stride(), 64, 64, 128, 128);
  ASSERT_TRUE(good);
  std::vector<DecodedTile> tiles(3);
  // Outside the framebuffer: skipped silently.
  tiles[0].Tile = {100, 100, 64, 64, protocol::kCodecLossless, std::span<const std::uint8_t>(*good)};
  // Corrupt lossless payload: error kept.
  const std::vector<std::uint8_t> junk = {0xff, 0xff, 0xff, 0xff};
  tiles[1].Tile = {0, 0, 64, 64, protocol::kCodecLossless, junk};
  tiles[2].Tile = {64, 64, 64, 64, protocol::kCodecLossless, std::span<const std::uint8_t>(*good)};
  // The keyframe already painted this same picture. Without clearing it, the pixel check below
  // would pass even if the last tile had been skipped.
  fb.BGRA.assign(fb.BGRA.size(), 0);
  auto st = fb.CompositeV3(3, 0, 2, 128, 128, 3, tiles);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("lossless"), std::string::npos) << st.error().Message();
  // The tile after the bad one is applied.
  EXPECT_EQ(fb.BGRA[(100 * 128 + 100) * 4 + 0], pic.At(100, 100)[0]);
  EXPECT_EQ(fb.BGRA[(100 * 128 + 100) * 4 + 3], 255);
  // The frame number moves on although the call returned an error, because the other tiles were
  // painted.
  EXPECT_EQ(fb.Seq, 2u);

  EXPECT_EQ(testframes::ErrText(fb.CompositeV3(3, 0, 3, 0, 128, 1, tiles)), "invalid full frame dimensions");
}

DecodeOptions serialOpts() {
  DecodeOptions o;
  o.MaxThreads = 1;
  return o;
}

DecodeOptions parallelOpts() {
  DecodeOptions o;
  o.MaxThreads = 4;
  // Removes the size threshold, so small test payloads also qualify for several threads.
  o.ParallelMinBytes = 0;
  return o;
}

// Copy tiles move pixels the picture holds, before the frame's other tiles
// (which may overwrite the copy's source) are painted.
TEST(Framebuffer, CopyTilesApplyFirstAndInOrder) {
  const Picture pic = Picture::Gradient(256, 128);
  Framebuffer fb;
  ASSERT_TRUE(applyV3(fb, testframes::Frame(pic, 1, 1, {{0, 0, 256, 128, 2}})));
  fb.DirtyFull = false;
  fb.DirtyMinY = fb.DirtyMaxY = 0;
  const Picture other = Picture::Gradient(256, 128, 99);
  auto fill = codec::EncodeLosslessBGR(other.Bytes(), other.Stride(), 0, 64, 256, 128);
  ASSERT_TRUE(fill);
  // The lossless tile stands first on purpose. If tiles were painted in list order, it would
  // overwrite rows 64 to 95 before the first copy had read them. A copy payload holds the source
  // position, and the target is the tile's own rectangle.
  const std::vector<protocol::TileRect> tiles = {
      {0, 64, 256, 64, protocol::kCodecLossless, *fill},  // paints over the copy's source rows
      {0, 0, 256, 64, protocol::kCodecCopy, protocol::CopyPayload({0, 32})},
      {0, 0, 128, 64, protocol::kCodecCopy, protocol::CopyPayload({128, 0})},
  };
  const protocol::FrameExtensions ext{true};
  // The extension value is passed to the encoder here and to the decoder below, so both sides
  // agree that copy tiles may appear.
  auto msg = protocol::EncodeFrameV3({3, 0, 2, 256, 128, 0}, tiles, ext);
  ASSERT_TRUE(msg);
  auto f = protocol::DecodeFrameV3(*msg, ext);
  ASSERT_TRUE(f);
  auto decoded = DecodeV3Tiles(f->Tiles);
  ASSERT_TRUE(decoded);
  // The first copy reads rows 32 to 95 and writes rows 0 to 63. The ranges overlap, so the move
  // must not read rows it has already overwritten.
  ASSERT_TRUE(fb.CompositeV3(3, 0, 2, 256, 128, 3, *decoded));
  // Rows 0..63 came from the old rows 32..95, then their right half moved
  // to the left; the lossless tile painted rows 64..127.
  EXPECT_EQ(0, std::memcmp(&fb.BGRA[(10 * 256 + 200) * 4], pic.At(200, 42), 4));
  // Pixel (5, 10) was moved twice: the second copy took it from (133, 10), which the first had
  // filled from (133, 42). This fails if the copies run in the other order.
  EXPECT_EQ(0, std::memcmp(&fb.BGRA[(10 * 256 + 5) * 4], pic.At(133, 42), 4));
  EXPECT_EQ(0, std::memcmp(&fb.BGRA[(100 * 256 + 5) * 4], other.At(5, 100), 4));
  EXPECT_EQ(fb.DirtyMinY, 0);
  EXPECT_EQ(fb.DirtyMaxY, 128);

  // A copy reaching outside the picture is reported and changes nothing.
  const std::vector<std::uint8_t> before = fb.BGRA;
  std::vector<DecodedTile> bad(1);
  const std::vector<std::uint8_t> far = protocol::CopyPayload({200, 0});
  // The source starts at column 200 and is 100 wide, so it would end at 300 in a picture of 256.
  bad[0].Tile = {0, 0, 100, 10, protocol::kCodecCopy, std::span<const std::uint8_t>(far)};
  EXPECT_FALSE(fb.CompositeV3(3, 0, 3, 256, 128, 1, bad));
  EXPECT_EQ(fb.BGRA, before);
}

TEST(DecodeV3Tiles, CorruptJPEGFailsAndParallelMatchesSerial) {
  const Picture pic = Picture::Gradient(512, 256);
  std::vector<testframes::TileSpec> specs;
  for (int y = 0; y < 256; y += 64) {
    for (int x = 0; x < 512; x += 64) {
      // Thirty-two JPEG tiles, eight across and four down, give several threads enough to share.
      specs.push_back({x, y, 64, 64, protocol::kCodecJPEG});
    }
  }
  auto msg = testframes::Frame(pic, 1, 1, specs);
  auto f = protocol::DecodeFrameV3(msg);
  ASSERT_TRUE(f);

  auto serial = DecodeV3Tiles(f->Tiles, serialOpts());
  auto parallel = DecodeV3Tiles(f->Tiles, parallelOpts());
  ASSERT_TRUE(serial);
  ASSERT_TRUE(parallel);
  ASSERT_EQ(serial->size(), specs.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    ASSERT_TRUE((*serial)[i].Img && (*parallel)[i].Img);
    // Results must keep the order of the input tiles whichever thread decodes them, so they are
    // compared index by index.
    EXPECT_EQ((*serial)[i].Img->Y, (*parallel)[i].Img->Y) << i;
  }

  // Works on a copy of the list, so the parsed frame keeps its good payloads for the later decode.
  auto tiles = f->Tiles;
  std::vector<std::uint8_t> corrupt(tiles[5].Payload.begin(), tiles[5].Payload.end());
  corrupt.resize(corrupt.size() / 2);
  tiles[5].Payload = corrupt;
  // The failure of one tile has to reach the caller from a worker thread just as it does from a
  // serial loop.
  EXPECT_FALSE(DecodeV3Tiles(tiles, parallelOpts()));
  EXPECT_FALSE(DecodeV3Tiles(tiles, serialOpts()));
  // A failed decode leaves the decoder usable for the next frame.
  EXPECT_TRUE(DecodeV3Tiles(f->Tiles, serialOpts()));
  const std::vector<std::uint8_t> empty;
  tiles[5].Payload = empty;
  auto r = DecodeV3Tiles(tiles, serialOpts());
  ASSERT_FALSE(r);
  EXPECT_EQ(testframes::ErrText(r), "empty JPEG payload");
}

// The copiers against the codec's reference conversion, for each chroma
// layout the decoder produces, with values that reach both clamps.
TEST(Copiers, YCbCrMatchesReferenceForEachSubsampling) {
  struct Layout {
    int subX, subY;
  };
  // Nearest-sample layouts; 4:2:2 and 4:2:0 are checked against the decoder below.
  for (const Layout l : {Layout{1, 1}, Layout{1, 2}, Layout{4, 1}}) {
    DecodedImage img;
    img.ColorModel = DecodedImage::Model::kYCbCr;
    img.Width = 9;
    img.Height = 5;
    img.SubX = l.subX;
    img.SubY = l.subY;
    img.YStride = 11;  // padded rows
    img.CStride = (9 + l.subX - 1) / l.subX + 2;
    img.Y.resize(static_cast<std::size_t>(img.YStride) * 5);
    img.Cb.resize(static_cast<std::size_t>(img.CStride) * ((5 + l.subY - 1) / l.subY));
    img.Cr.resize(img.Cb.size());
    for (std::size_t i = 0; i < img.Y.size(); ++i) {
      img.Y[i] = static_cast<std::uint8_t>(i * 37 + 3);
    }
    for (std::size_t i = 0; i < img.Cb.size(); ++i) {
      img.Cb[i] = static_cast<std::uint8_t>(i % 2 ? 255 : i * 53);
      img.Cr[i] = static_cast<std::uint8_t>(i % 3 ? 0 : 255 - i * 29);
    }
    // Painted at an offset inside a larger buffer.
    const int dw = 14, dstStride = dw * 4;
    std::vector<std::uint8_t> dst(static_cast<std::size_t>(dstStride) * 8, 7);
    blitYCbCrToBGRA(img, dst.data(), dstStride, 3, 2, 9, 5);
    for (int y = 0; y < 5; ++y) {
      std::uint8_t want[9 * 4];
      const std::size_t crow = static_cast<std::size_t>(y / l.subY) * img.CStride;
      codec::YCbCrRowToBGRA(img.Y.data() + y * img.YStride, img.Cb.data() + crow, img.Cr.data() + crow, l.subX, 9,
                            want);
      for (int i = 0; i < 9 * 4; ++i) {
        ASSERT_EQ(dst[static_cast<std::size_t>(2 + y) * dstStride + 3 * 4 + i], want[i])
            << "sub " << l.subX << "x" << l.subY << " row " << y << " byte " << i;
      }
    }
    EXPECT_EQ(dst[0], 7);  // nothing outside the region
    EXPECT_EQ(dst[static_cast<std::size_t>(2) * dstStride + 12 * 4], 7);
  }
}

// Encodes a w x h BGRA picture with the given subsampling.
std::vector<std::uint8_t> encodeTJ(const std::vector<std::uint8_t>& bgra, int w, int h, int subsamp) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  const int rc = tjCompress2(tj, bgra.data(), w, w * 4, h, TJPF_BGRA, &buf, &len, subsamp, 90, 0);
  std::vector<std::uint8_t> out;
  if (rc == 0) {
    out.assign(buf, buf + len);
  }
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

TEST(Copiers, YCbCrMatchesTurboJPEGDecodeOfTheSameImage) {
  struct Case {
    int subsamp;
    const char* name;
  };
  struct Size {
    int w, h;
  };
  // A steep colour gradient (where taking the nearest chroma sample is off by
  // more than the tolerance) and noise.
  auto triangle = [](int v) { return static_cast<std::uint8_t>(std::abs(v % 510 - 255)); };
  for (const Case c : {Case{TJSAMP_444, "4:4:4"}, Case{TJSAMP_422, "4:2:2"}, Case{TJSAMP_420, "4:2:0"}}) {
    for (const Size sz : {Size{64, 64}, Size{37, 19}, Size{1, 1}, Size{2, 3}, Size{4, 5}, Size{5, 2}}) {
      for (const bool noise : {false, true}) {
        const int w = sz.w, h = sz.h;
        std::vector<std::uint8_t> src(static_cast<std::size_t>(w) * h * 4);
        std::uint32_t seed = 12345;
        for (int y = 0; y < h; ++y) {
          for (int x = 0; x < w; ++x) {
            std::uint8_t* p = &src[(static_cast<std::size_t>(y) * w + x) * 4];
            for (int k = 0; k < 3; ++k) {
              seed = seed * 1664525u + 1013904223u;
              p[k] = noise ? static_cast<std::uint8_t>(seed >> 24) : triangle((k == 0 ? x : k == 1 ? x + y : y) * 23);
            }
            p[3] = 255;
          }
        }
        const auto jpeg = encodeTJ(src, w, h, c.subsamp);
        ASSERT_FALSE(jpeg.empty());
        std::vector<std::uint8_t> want(src.size());
        tjhandle tj = tjInitDecompress();
        ASSERT_EQ(tjDecompress2(tj, const_cast<unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()),
                                want.data(), w, w * 4, h, TJPF_BGRA, 0),
                  0);
        tjDestroy(tj);
        auto img = DecodeJPEG(jpeg);
        ASSERT_TRUE(img) << img.error().Message();
        ASSERT_EQ(img->ColorModel, DecodedImage::Model::kYCbCr);
        std::vector<std::uint8_t> got(src.size());
        blitYCbCrToBGRA(*img, got.data(), w * 4, 0, 0, w, h);
        const std::string what = fmt::format("{} {}x{} {}", c.name, w, h, noise ? "noise" : "gradient");
        int maxDiff = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
          maxDiff = std::max(maxDiff, std::abs(int(got[i]) - int(want[i])));
        }
        EXPECT_LE(maxDiff, 2) << what;

        // A clipped paint at an offset takes its neighbours from the whole
        // image: it is the same as the full one, cut.
        if (w < 2 || h < 2) {
          continue;
        }
        const int pw = w - 1, ph = h - 1, stride = (w + 3) * 4;
        std::vector<std::uint8_t> clip(static_cast<std::size_t>(stride) * (h + 2), 7);
        blitYCbCrToBGRA(*img, clip.data(), stride, 2, 1, pw, ph);
        for (int y = 0; y < ph; ++y) {
          ASSERT_EQ(std::memcmp(&clip[static_cast<std::size_t>(y + 1) * stride + 8],
                                &got[static_cast<std::size_t>(y) * w * 4], static_cast<std::size_t>(pw) * 4),
                    0)
              << what << " clipped row " << y;
        }
        EXPECT_EQ(clip[static_cast<std::size_t>(1) * stride + (2 + pw) * 4], 7) << what;
      }
    }
  }
}

TEST(Copiers, RGBAGrayAndGeneric) {
  DecodedImage rgba;
  rgba.ColorModel = DecodedImage::Model::kRGBA;
  rgba.Width = 2, rgba.Height = 1, rgba.Stride = 8;
  // The source alpha values of 0 and 128 are ignored. Red and blue change places, and the output
  // is opaque without the colours being scaled.
  rgba.Pix = {10, 20, 30, 0, 40, 50, 60, 128};
  std::vector<std::uint8_t> dst(8);
  blitRGBAToBGRA(rgba, dst.data(), 8, 0, 0, 2, 1);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{30, 20, 10, 255, 60, 50, 40, 255}));

  DecodedImage gray;
  gray.ColorModel = DecodedImage::Model::kGray;
  gray.Width = 2, gray.Height = 1, gray.Stride = 2;
  gray.Pix = {9, 200};
  blitGrayToBGRA(gray, dst.data(), 8, 0, 0, 2, 1);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{9, 9, 9, 255, 200, 200, 200, 255}));

  DecodedImage gen;
  gen.ColorModel = DecodedImage::Model::kGeneric;
  gen.Width = 2, gen.Height = 1;
  // The channels have 16 bits and the high byte is kept: 0x1234 and 0x1235 both give 0x12, and
  // 0x00FF gives 0, so there is no rounding.
  gen.At = [](int x, int) { return std::array<std::uint16_t, 3>{std::uint16_t(0x1234 + x), 0xABCD, 0x00FF}; };
  blitGenericToBGRA(gen, dst.data(), 8, 0, 0, 2, 1);
  EXPECT_EQ(dst, (std::vector<std::uint8_t>{0x00, 0xAB, 0x12, 255, 0x00, 0xAB, 0x12, 255}));
}

// A JPEG whose header declares w x h while its data stays small.
std::vector<std::uint8_t> jpegDeclaring(std::vector<std::uint8_t> jpeg, std::uint16_t w, std::uint16_t h) {
  for (std::size_t i = 0; i + 8 < jpeg.size(); ++i) {
    // Looks for a baseline or progressive frame header. After the two marker bytes come two length
    // bytes and one precision byte, then height and width, high byte first, which puts them at
    // offsets 5 to 8. The loop bound keeps those writes inside the buffer.
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = static_cast<std::uint8_t>(h >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(h);
      jpeg[i + 7] = static_cast<std::uint8_t>(w >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header in the JPEG";
  return jpeg;
}

// A v3 frame of the given full size with raw tiles (no encoder checks).
std::vector<std::uint8_t> rawFrameV3(std::uint16_t fullW, std::uint16_t fullH, std::vector<protocol::TileRect> tiles) {
  protocol::FrameV3Header h;
  h.Flags = protocol::kFlagKeyframe;
  h.Seq = 1;
  h.FullW = fullW;
  h.FullH = fullH;
  return protocol::EncodeFrameV3(h, tiles).value();
}

// Sizes a hostile host can declare are refused before anything is allocated
// for them, and the pipeline says the session cannot go on.
TEST(FramePipeline, HostilePictureSizesAreRefusedUpFront) {
  const auto pic = testframes::Picture::Gradient(128, 128);
  auto tile = [&](int x, int y, int w, int h, std::uint8_t codec, std::vector<std::uint8_t> payload) {
    protocol::TileRect t;
    t.X = static_cast<std::uint16_t>(x);
    t.Y = static_cast<std::uint16_t>(y);
    t.W = static_cast<std::uint16_t>(w);
    t.H = static_cast<std::uint16_t>(h);
    t.Codec = codec;
    t.Payload = std::move(payload);
    return t;
  };
  const auto jpeg = testframes::JPEG(pic, 0, 0, 64, 64);
  const auto lossless = codec::EncodeLosslessBGR(pic.Bytes(), pic.Stride(), 0, 0, 64, 64).value();
  // A version 2 header written by hand, because its picture size is far beyond the image that
  // follows.
  std::vector<std::uint8_t> v2(18);
  v2[0] = 2;
  v2[1] = 1;
  for (int k : {6, 7, 8, 9}) v2[k] = 0xFF;  // 65535 x 65535
  // The low bytes of the region's width and height; their high bytes stay zero.
  v2[14] = v2[16] = 64;                     // 64 x 64 region
  v2.insert(v2.end(), jpeg.begin(), jpeg.end());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> msg;
    // Zero means the pipeline keeps its own default limit.
    std::uint64_t limit;
  };
  // The sizes are wrong at different levels. The first two declare a huge picture. In the third
  // the frame and tile are small and the JPEG header is what claims 3.6 billion pixels. The fourth
  // has 16384 pixels against a limit of 10000. In the last the picture is exactly at the limit,
  // but three JPEG tiles of 4096 pixels add up to 12288.
  const std::vector<Case> cases = {
      {"v3 keyframe of 65535 x 65535",
       rawFrameV3(65535, 65535, {tile(0, 0, 64, 64, protocol::kCodecLossless, lossless)}), 0},
      {"v2 frame of 65535 x 65535", v2, 0},
      {"JPEG tile declaring 60000 x 60000",
       rawFrameV3(128, 128, {tile(0, 0, 64, 64, protocol::kCodecJPEG, jpegDeclaring(jpeg, 60000, 60000))}), 0},
      {"picture over a set limit", rawFrameV3(128, 128, {tile(0, 0, 64, 64, protocol::kCodecLossless, lossless)}),
       100 * 100},
      {"JPEG tiles together over a set limit",
       rawFrameV3(100, 100,
                  {tile(0, 0, 64, 64, protocol::kCodecJPEG, jpeg), tile(36, 36, 64, 64, protocol::kCodecJPEG, jpeg),
                   tile(0, 36, 64, 64, protocol::kCodecJPEG, jpeg)}),
       100 * 100},
  };
  for (const auto& c : cases) {
    FramePipeline p;
    if (c.limit != 0) p.SetMaxPixels(c.limit);
    auto out = p.Apply(c.msg);
    // Apply itself succeeds: a refused size is an outcome carried in Fatal, not an error return.
    ASSERT_TRUE(out) << c.name;
    ASSERT_TRUE(out->Fatal) << c.name;
    EXPECT_TRUE(core::Is(*out->Fatal, ErrPictureTooLarge())) << c.name << ": " << out->Fatal->Message();
    EXPECT_FALSE(out->Count) << c.name;
    EXPECT_FALSE(p.WithUpdate([](auto...) {})) << c.name << ": no picture was made";
  }

  // Within the limit the same pipeline goes on as usual.
  FramePipeline p;
  // The limit is inclusive, since the picture below has exactly this many pixels.
  p.SetMaxPixels(128 * 128);
  auto ok = p.Apply(rawFrameV3(128, 128, {tile(0, 0, 64, 64, protocol::kCodecJPEG, jpeg)}));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->Fatal);
  EXPECT_TRUE(ok->Count);
}

// A gap in sequence numbers (a delta dropped on the way) asks for a
// keyframe once; the request is repeated while the keyframe stays owed.
TEST(FramePipeline, MissedFrameAsksForKeyframeUntilOneArrives) {
  const auto pic = testframes::Picture::Gradient(64, 64);
  auto frame = [&](std::uint32_t seq, std::uint8_t flags = 0) {
    return testframes::Frame(pic, seq, flags, {{0, 0, 64, 64, protocol::kCodecLossless}});
  };
  struct Step {
    std::uint32_t seq;
    std::uint8_t flags;
    bool asks;
  };
  // A gap means the number is not the last one plus one. After 3 comes 5, so a keyframe is
  // requested. At 7 there is another gap, but the first request is still open. From 9 to 20009 the
  // jump is too large to be a loss and is taken as a new count.
  const std::vector<Step> steps = {
      {1, protocol::kFlagKeyframe, false},
      {2, 0, false},
      {3, protocol::kFlagRefinement, false},
      {5, 0, true},                         // 4 never came
      {7, 0, false},                        // already owed: no second request per frame
      {8, protocol::kFlagKeyframe, false},  // repaired
      {9, 0, false},
      {20009, 0, false},  // a restarted or wrapped counter is no gap
      {20010, 0, false},
  };
  // One pipeline serves the whole table, since each step depends on the last number and on whether
  // a keyframe is still owed.
  FramePipeline p;
  for (const auto& st : steps) {
    auto out = p.Apply(frame(st.seq, st.flags));
    ASSERT_TRUE(out) << st.seq;
    EXPECT_EQ(out->RequestKeyframe, st.asks) << st.seq;
  }
  const auto now = core::Clock::now();
  EXPECT_FALSE(p.RepairDue(now + 10s, 1s)) << "nothing owed";

  // Numbers 20011 and 20012 are missing, so this starts a new debt and notes the time of the
  // request.
  ASSERT_TRUE(p.Apply(frame(20013))->RequestKeyframe);
  EXPECT_FALSE(p.RepairDue(core::Clock::now(), 1s)) << "just asked";
  // A true result also counts as a new request and restarts the interval, so the check at 2.5 s
  // finds just half a second gone by. Calling this has an effect and is not a plain query.
  EXPECT_TRUE(p.RepairDue(core::Clock::now() + 2s, 1s));
  EXPECT_FALSE(p.RepairDue(core::Clock::now() + 2500ms, 1s)) << "asked again at +2 s";
  ASSERT_FALSE(p.Apply(frame(20014, protocol::kFlagKeyframe))->RequestKeyframe);
  // The keyframe settled the debt, so no amount of waiting makes a repair due.
  EXPECT_FALSE(p.RepairDue(core::Clock::now() + 10s, 1s));
}

#ifdef KAVO_TEST_ADDRESS_LIMIT
// A picture inside the limit that this machine cannot hold: the allocation
// failure becomes an outcome, not an abort. Run in a child with a small
// address-space limit.
int applyUnderAddressLimit(const std::vector<std::uint8_t>& msg) {
  // Both the soft and the hard limit are set to 2 GiB. An ordinary process cannot raise the hard
  // one again, so this must not run in the test process itself.
  const rlimit lim{std::uint64_t{2} << 30, std::uint64_t{2} << 30};
  setrlimit(RLIMIT_AS, &lim);
  FramePipeline p;
  // The largest possible limit turns the size check off, so the allocation is what fails.
  p.SetMaxPixels(~std::uint64_t{0});
  auto out = p.Apply(msg);
  const bool clear = out && out->Fatal && out->Fatal->Message() == "not enough memory for the remote picture";
  // The result serves as an exit code: 0 when the outcome has the expected text and no half-made
  // picture is left behind.
  return clear && !p.WithUpdate([](auto...) {}) ? 0 : 1;
}

TEST(FramePipeline, AllocationFailureEndsTheFrameNotTheProcess) {
  const auto pic = testframes::Picture::Gradient(64, 64);
  const auto lossless = codec::EncodeLosslessBGR(pic.Bytes(), pic.Stride(), 0, 0, 64, 64).value();
  protocol::TileRect t;
  t.W = t.H = 64;
  t.Codec = protocol::kCodecLossless;
  t.Payload = lossless;
  // Built in the parent, before any limit applies, so the child's memory goes to the picture
  // alone.
  const auto msg = rawFrameV3(60000, 60000, {t});  // 14.4 GB of BGRA
  // The statement runs in a child process, and its exit code is the only result that comes back.
  // An abort or an uncaught exception there would fail the check without ending the other tests.
  EXPECT_EXIT(std::exit(applyUnderAddressLimit(msg)), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace kavo::viewer
