/*
 * Checks the JPEG path in both directions: BGRA to YCbCr planes, planes to JPEG, and back through
 * DecodeJPEG and YCbCrRowToBGRA. The conversions are compared with fixed values, since an error
 * made alike in both directions would cancel out in a round trip. Encoded tiles are then read back
 * by the project's decoder and by TurboJPEG directly, and lossy results are judged by their
 * signal-to-noise ratio. Damaged input must give an error or at least leave the decoder usable.
 */
#include "codec/jpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fixtures.h"

namespace kavo::codec {
namespace {

using testing::FillNoise;
using testing::FillPhoto;
using testing::Picture;

TEST(CodecColourConversion, DocumentedValues) {
  struct Case {
    int r, g, b;
    int y, cb, cr;
  };
  const Case cases[] = {
      {0, 0, 255, 29, 255, 107},  // Cb clamped from 256
      {255, 0, 0, 76, 85, 255},   // Cr clamped from 256
      {0, 0, 0, 0, 128, 128},    {255, 255, 255, 255, 128, 128},
      {0, 255, 0, 150, 44, 21},  {128, 128, 128, 128, 128, 128},
  };
  for (const Case& c : cases) {
    // Green shows the rounding: 0.587 * 255 = 149.7 becomes a Y of 150.
    YCbCr v = RGBToYCbCr(c.r, c.g, c.b);
    EXPECT_EQ(int(v.Y), c.y) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(int(v.Cb), c.cb) << c.r << "," << c.g << "," << c.b;
    EXPECT_EQ(int(v.Cr), c.cr) << c.r << "," << c.g << "," << c.b;

    // The planes hold the same values, 4:4:4 and (for a flat block) 4:2:0.
    Picture p(2, 2);
    // All four pixels are equal, so averaging them for 4:2:0 gives the same colour and the chroma
    // must match the single-pixel result.
    p.Fill(0, 0, 2, 2, c.r, c.g, c.b);
    ycbcrScratch s;
    auto v444 = s.get444(2, 2);
    bgraToYCbCr444(p.Pix.data(), p.Stride, 0, 0, v444);
    EXPECT_EQ(int(v444.Y[3]), c.y);
    EXPECT_EQ(int(v444.Cb[3]), c.cb);
    auto v420 = s.get420(2, 2);
    bgraToYCbCr420(p.Pix.data(), p.Stride, 0, 0, v420);
    EXPECT_EQ(int(v420.Cr[0]), c.cr);
  }
}

TEST(CodecColourConversion, ThreeByThree420RepeatsEdges) {
  Picture p(5, 4);
  // Noise also fills the pixels around the rectangle. A converter that read column 4 of the
  // picture instead of repeating the rectangle's last column would get a different chroma value.
  FillNoise(p, 0, 0, 5, 4, 21);
  ycbcrScratch s;
  auto img = s.get420(3, 3);
  EXPECT_EQ(img.CStride, 2);
  EXPECT_EQ(img.CRows, 2);
  bgraToYCbCr420(p.Pix.data(), p.Stride, 1, 1, img);  // rectangle (1,1)-(4,4)
  auto px = [&](int x, int y) { return p.At(1 + x, 1 + y); };
  // Rounded mean of four pixels in one channel: 10, 10, 11, 11 sum to 42, and (42 + 2) >> 2 is 11.
  // Channels are in BGRA order, so 2 is red and 0 is blue.
  auto avg = [&](int x0, int y0, int x1, int y1, int ch) {
    return (px(x0, y0)[ch] + px(x1, y0)[ch] + px(x0, y1)[ch] + px(x1, y1)[ch] + 2) >> 2;
  };
  // Block origins (0,0), (2,0), (0,2), (2,2); cut blocks repeat column 2 / row 2.
  const int blocks[4][4] = {{0, 0, 1, 1}, {2, 0, 2, 1}, {0, 2, 1, 2}, {2, 2, 2, 2}};
  for (int i = 0; i < 4; ++i) {
    const int* b = blocks[i];
    // The colours are averaged first and converted afterwards. Averaging converted chroma values
    // instead could round differently.
    YCbCr want =
        RGBToYCbCr(avg(b[0], b[1], b[2], b[3], 2), avg(b[0], b[1], b[2], b[3], 1), avg(b[0], b[1], b[2], b[3], 0));
    EXPECT_EQ(img.Cb[i], want.Cb) << "block " << i;
    EXPECT_EQ(img.Cr[i], want.Cr) << "block " << i;
  }
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Luma is kept for each pixel, also in 4:2:0.
      EXPECT_EQ(img.Y[x + img.YStride * y], RGBToYCbCr(px(x, y)[2], px(x, y)[1], px(x, y)[0]).Y);
    }
  }
}

TEST(CodecColourConversion, InverseRowConverter) {
  struct Case {
    int y, cb, cr, hFactor;
    int b, g, r;
  };
  const Case cases[] = {
      {128, 128, 128, 1, 128, 128, 128}, {255, 128, 128, 1, 255, 255, 255}, {0, 128, 0, 1, 0, 91, 0},
      {29, 255, 107, 2, 254, 0, 0},      {76, 85, 255, 1, 0, 0, 254},
  };
  for (const Case& c : cases) {
    std::uint8_t y[2] = {std::uint8_t(c.y), std::uint8_t(c.y)};
    // The second chroma sample is a decoy. With an hFactor of 2 both output pixels must use the
    // first sample, and reading this 0 would give a wrong colour.
    std::uint8_t cb[2] = {std::uint8_t(c.cb), 0};
    std::uint8_t cr[2] = {std::uint8_t(c.cr), 0};
    std::uint8_t out[8] = {};
    // The width equals hFactor, so one chroma sample covers the whole row. For 0,128,0 red is
    // 1.402 * -128, clamped to 0, and green is 0.714 * 128, which gives 91.
    YCbCrRowToBGRA(y, cb, cr, c.hFactor, c.hFactor, out);
    for (int i = 0; i < c.hFactor; ++i) {
      EXPECT_EQ(int(out[4 * i]), c.b) << c.y << "," << c.cb << "," << c.cr;
      EXPECT_EQ(int(out[4 * i + 1]), c.g) << c.y << "," << c.cb << "," << c.cr;
      EXPECT_EQ(int(out[4 * i + 2]), c.r) << c.y << "," << c.cb << "," << c.cr;
      EXPECT_EQ(int(out[4 * i + 3]), 255);
    }
  }
}

// The subsampling starts at -1, which matches neither of the values the tests expect, so a header
// that could not be read fails the comparison.
struct Header {
  int w = 0, h = 0, subsamp = -1;
};
// Reads the header with TurboJPEG itself, so the encoder is not checked by the project's own
// decoder.
Header readHeader(const std::vector<std::uint8_t>& jpeg) {
  Header hd;
  tjhandle h = tjInitDecompress();
  int cs = 0;
  EXPECT_EQ(tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &hd.w, &hd.h, &hd.subsamp, &cs), 0);
  tjDestroy(h);
  return hd;
}

TEST(CodecJPEGEncode, QualityClampAndSubsampling) {
  Picture p(70, 40);
  FillPhoto(p, 0, 0, 70, 40, 2);
  auto enc = [&](int q) {
    // The rectangle starts at (3,5), so the coded size is 67 x 35, not that of the picture.
    auto r = EncodeJPEGBGRA(p.Pix, p.Stride, 3, 5, 70, 40, q);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<std::uint8_t>{};
  };
  struct Case {
    int q, subsamp;
  };
  // 87 and 88 lie on either side of the switch from 4:2:0 to 4:4:4.
  for (Case c : {Case{5, TJSAMP_420}, Case{87, TJSAMP_420}, Case{88, TJSAMP_444}, Case{100, TJSAMP_444}}) {
    Header hd = readHeader(enc(c.q));
    EXPECT_EQ(hd.subsamp, c.subsamp) << "q " << c.q;
    EXPECT_EQ(hd.w, 67);
    EXPECT_EQ(hd.h, 35);
  }
  // Quality is clamped to 10 to 98, so 5 encodes like 10 and 100 like 98. The two unequal pairs
  // show that the range is not narrower than that.
  EXPECT_EQ(enc(5), enc(10));
  EXPECT_EQ(enc(100), enc(98));
  EXPECT_NE(enc(10), enc(11));
  EXPECT_NE(enc(97), enc(98));
}

// Fitted Huffman tables change only the entropy coding: the same planes
// decode to the same samples, in fewer bytes, in 4:2:0 and 4:4:4 and for
// sizes that are not whole MCUs.
TEST(CodecJPEGEncode, FittedTablesDecodeToTheSameSamples) {
  Picture p(131, 70);
  FillPhoto(p, 0, 0, 131, 70, 6);
  p.Fill(10, 10, 60, 30, 250, 250, 250);
  // One quality on each side of kJPEG444Quality, so both chroma layouts are covered.
  for (int q : {65, 94}) {
    for (const auto& [w, h] : {std::pair{131, 70}, std::pair{3, 3}, std::pair{64, 64}, std::pair{17, 33}}) {
      SCOPED_TRACE(std::to_string(q) + " " + std::to_string(w) + "x" + std::to_string(h));
      auto standard = EncodeJPEGBGRA(p.Pix, p.Stride, 0, 0, w, h, q);
      auto fitted = EncodeJPEGBGRA(p.Pix, p.Stride, 0, 0, w, h, q, true);
      ASSERT_TRUE(standard.ok() && fitted.ok());
      EXPECT_LT(fitted->size(), standard->size());
      Header hd = readHeader(*fitted);
      EXPECT_EQ(hd.subsamp, q < kJPEG444Quality ? TJSAMP_420 : TJSAMP_444);
      EXPECT_EQ(hd.w, w);
      EXPECT_EQ(hd.h, h);
      auto a = DecodeJPEG(*standard);
      auto b = DecodeJPEG(*fitted);
      ASSERT_TRUE(a.ok() && b.ok());
      EXPECT_EQ(a->Model, b->Model);
      EXPECT_EQ(a->Y, b->Y);
      EXPECT_EQ(a->Cb, b->Cb);
      EXPECT_EQ(a->Cr, b->Cr);
    }
  }
}

TEST(CodecJPEGEncode, Errors) {
  Picture p(8, 8);
  // Left and right are both 2, so the rectangle has no width.
  EXPECT_EQ(EncodeJPEGBGRA(p.Pix, p.Stride, 2, 2, 2, 5, 50).error().Message(), "empty JPEG rect");
  // Row 9 would lie beyond the 8 rows of the buffer, so this must be refused.
  EXPECT_FALSE(EncodeJPEGBGRA(p.Pix, p.Stride, 0, 0, 8, 9, 50).ok());
}

// Peak signal-to-noise ratio of a decoded image against the source rect.
double psnr(const Picture& src, int x0, int y0, const Image& img) {
  // Sums the squared error over blue, green and red. Alpha is not part of the measure.
  double se = 0;
  std::vector<std::uint8_t> row(4 * std::size_t(img.Width));
  for (int y = 0; y < img.Height; ++y) {
    const std::uint8_t* cy = img.Cb.data() + std::size_t(img.CStride) * (y / img.VFactor);
    const std::uint8_t* cr = img.Cr.data() + std::size_t(img.CStride) * (y / img.VFactor);
    YCbCrRowToBGRA(img.Y.data() + std::size_t(img.YStride) * y, cy, cr, img.HFactor, img.Width, row.data());
    for (int x = 0; x < img.Width; ++x) {
      for (int c = 0; c < 3; ++c) {
        double d = double(row[4 * x + c]) - src.At(x0 + x, y0 + y)[c];
        se += d * d;
      }
    }
  }
  double mse = se / (3.0 * img.Width * img.Height);
  // Identical pictures have no error to divide by, so 99 stands in for infinity. A mean squared
  // error of 6.5 gives about 40 dB, and 65 gives about 30 dB.
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(CodecJPEGRoundTrip, DecodesNearTheSource) {
  struct Case {
    int w, h, q;
    double minPSNR;
    ChromaSubsampling sub;
  };
  const Case cases[] = {
      {64, 64, 94, 40.0, ChromaSubsampling::k444},  // refinement quality: visually lossless
      {512, 320, 94, 40.0, ChromaSubsampling::k444}, {64, 64, 65, 32.0, ChromaSubsampling::k420},
      {3, 3, 82, 30.0, ChromaSubsampling::k420},     {65, 33, 52, 30.0, ChromaSubsampling::k420},
  };
  for (const Case& c : cases) {
    // The picture is larger than the coded rectangle, which starts at (4,2), so a mistake in the
    // rectangle's origin lowers the measured ratio.
    Picture p(c.w + 4, c.h + 2);
    FillPhoto(p, 0, 0, p.W, p.H, c.w);
    auto jpeg = EncodeJPEGBGRA(p.Pix, p.Stride, 4, 2, 4 + c.w, 2 + c.h, c.q);
    ASSERT_TRUE(jpeg.ok());
    auto img = DecodeJPEG(*jpeg);
    ASSERT_TRUE(img.ok()) << img.error().Message();
    EXPECT_EQ(img->Model, ColorModel::kYCbCr);
    EXPECT_EQ(img->Subsampling, c.sub);
    EXPECT_EQ(img->Width, c.w);
    EXPECT_EQ(img->Height, c.h);
    const int f = c.sub == ChromaSubsampling::k420 ? 2 : 1;
    EXPECT_EQ(img->HFactor, f);
    EXPECT_EQ(img->VFactor, f);
    EXPECT_GE(img->YStride, c.w);
    // Odd widths round up: 3 pixels at a factor of 2 need (3 + 2 - 1) / 2 = 2 chroma samples.
    EXPECT_GE(img->CStride, (c.w + f - 1) / f);
    EXPECT_GE(psnr(p, 4, 2, *img), c.minPSNR) << c.w << "x" << c.h << " q" << c.q;

    // TurboJPEG's own decoder to BGRA agrees with the source as closely.
    tjhandle h = tjInitDecompress();
    Picture direct(c.w, c.h);
    // BGRX has the byte order of Picture, so the pixels can be compared without conversion. If
    // this check passes and the one above fails, the fault lies in decoding, not encoding.
    ASSERT_EQ(tjDecompress2(h, jpeg->data(), jpeg->size(), direct.Pix.data(), c.w, direct.Stride, c.h, TJPF_BGRX, 0),
              0);
    tjDestroy(h);
    double se = 0;
    for (int y = 0; y < c.h; ++y) {
      for (int x = 0; x < c.w; ++x) {
        for (int ch = 0; ch < 3; ++ch) {
          const double d = double(direct.At(x, y)[ch]) - p.At(4 + x, 2 + y)[ch];
          se += d * d;
        }
      }
    }
    const double mse = se / (3.0 * c.w * c.h);
    // The floor of 1e-9 avoids a division by zero when the pictures are identical.
    EXPECT_GE(10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)), c.minPSNR) << "tjDecompress2 " << c.w << "x" << c.h;
  }
}

TEST(CodecJPEGDecode, GreyAndErrors) {
  EXPECT_EQ(DecodeJPEG({}).error().Message(), "empty JPEG payload");
  const std::vector<std::uint8_t> junk = {0xFF, 0xD8, 0x00, 0x11, 0x22};
  EXPECT_FALSE(DecodeJPEG(junk).ok());

  // Truncated tile: an error, not a partial picture.
  Picture p(64, 64);
  FillNoise(p, 0, 0, 64, 64, 1);
  auto jpeg = EncodeJPEGBGRA(p.Pix, p.Stride, 0, 0, 64, 64, 60);
  ASSERT_TRUE(jpeg.ok());
  std::vector<std::uint8_t> cut(jpeg->begin(), jpeg->begin() + jpeg->size() / 2);
  EXPECT_FALSE(DecodeJPEG(cut).ok());
  // Damaged tables: an error, and the decoder works again for the next tile.
  std::vector<std::uint8_t> damaged(jpeg->begin(), jpeg->end());
  // Flips bits in every third byte near the start of the file. The outcome of decoding it is
  // ignored, since what counts is that the intact tile decodes right after it.
  for (std::size_t i = 20; i < 200 && i < damaged.size(); i += 3) {
    damaged[i] ^= 0x5A;
  }
  (void)DecodeJPEG(damaged);
  EXPECT_TRUE(DecodeJPEG(*jpeg).ok()) << "a failed decode must not spoil later ones";

  // A grey JPEG from another encoder comes back as a single plane.
  std::vector<std::uint8_t> grey(16 * 8);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    // 128 pixels times 2 ends at 254, so the ramp fits a byte without wrapping.
    grey[i] = std::uint8_t(i * 2);
  }
  tjhandle h = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // TurboJPEG allocates the output because buf is null. The bytes are copied before tjFree
  // releases it.
  ASSERT_EQ(tjCompress2(h, grey.data(), 16, 16, 8, TJPF_GRAY, &buf, &size, TJSAMP_GRAY, 95, 0), 0);
  std::vector<std::uint8_t> gj(buf, buf + size);
  tjFree(buf);
  tjDestroy(h);
  auto img = DecodeJPEG(gj);
  ASSERT_TRUE(img.ok());
  EXPECT_EQ(img->Model, ColorModel::kGray);
  EXPECT_EQ(img->Width, 16);
  // The source value is 2 * (5 + 16 * 3) = 106. Quality 95 is still lossy, hence the tolerance of
  // 3.
  EXPECT_NEAR(img->Y[5 + img->YStride * 3], grey[5 + 16 * 3], 3);
}

}  // namespace
}  // namespace kavo::codec
