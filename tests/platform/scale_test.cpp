#include <gtest/gtest.h>

#include <vector>

#include "platform/platform.h"

namespace kavo::platform {
namespace {

struct TargetCase {
  std::int64_t w, h, max, wantW, wantH;
};

// A scaled size is rounded down to even numbers and never falls below 2. For 1920 x 1200 at 1001
// the width becomes 1000, and the height 1001 * 1200 / 1920 = 625 becomes 624. A limit of zero, a
// negative one or one not below the source width means native size.
TEST(TargetSize, Table) {
  const TargetCase cases[] = {
      {1920, 1080, 1280, 1280, 720}, {1920, 1080, 1366, 1366, 768},  {1920, 1200, 1001, 1000, 624},
      {1920, 1080, 1, 2, 2},         {1920, 1080, 1920, 1920, 1080}, {1920, 1080, 4000, 1920, 1080},
      {1920, 1080, 0, 1920, 1080},   {1920, 1080, -5, 1920, 1080},   {1920, 1080, 1281, 1280, 720},
      {1921, 1081, 0, 1921, 1081},  // native keeps odd sizes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " max " << c.max);
    EXPECT_EQ(TargetSize(c.w, c.h, c.max), (Size2{c.wantW, c.wantH}));
  }
}

// A frame whose pixel (x, y) has B = x, G = y, R = x + y and a junk fourth byte.
struct Gradient {
  std::int64_t w, h, stride;
  std::vector<std::uint8_t> pix;
  Gradient(std::int64_t w_, std::int64_t h_, std::int64_t pad = 0) : w(w_), h(h_), stride(w_ * 4 + pad) {
    // Padding and pixels start as 0xEE, so a read beyond the end of a row brings in a value far
    // from the small gradient values.
    pix.assign(static_cast<std::size_t>(stride * h), 0xEE);
    for (std::int64_t y = 0; y < h; ++y)
      for (std::int64_t x = 0; x < w; ++x) {
        auto* p = &pix[static_cast<std::size_t>(y * stride + 4 * x)];
        p[0] = static_cast<std::uint8_t>(x);
        p[1] = static_cast<std::uint8_t>(y);
        p[2] = static_cast<std::uint8_t>(x + y);
        // Any value but 255 works here: the scaled output must set its fourth byte itself and not
        // copy this one.
        p[3] = 7;
      }
  }
  // The frame only views pix and owns nothing, so the Gradient has to outlive it.
  BGRAFrame frame() const { return BGRAFrame{pix, w, h, stride, nullptr}; }
};

// Rescaling only what changed gives the picture a full rescale gives: each
// changed source rectangle reaches every destination pixel that samples it.
TEST(ScaleRegionInto, ChangedRegionsGiveTheFullRescale) {
  Gradient src(300, 170, 8);
  constexpr std::int64_t kW = 200, kH = 112;
  std::vector<std::uint8_t> full(kW * kH * 4), part(kW * kH * 4);
  ScaleInto(src.pix.data(), src.w, src.h, src.stride, part.data(), kW, kH, false);
  const PixelRect changes[] = {{0, 0, 1, 1}, {1, 1, 1, 1}, {299, 169, 1, 1}, {17, 40, 33, 9}, {250, -5, 80, 30}};
  for (const PixelRect& r : changes) {
    for (std::int64_t y = std::max<std::int64_t>(0, r.Y); y < std::min(src.h, r.Y + r.Height); ++y)
      for (std::int64_t x = std::max<std::int64_t>(0, r.X); x < std::min(src.w, r.X + r.Width); ++x)
        src.pix[static_cast<std::size_t>(y * src.stride + 4 * x) + 1] ^= 0x5A;
    ScaleRegionInto(src.pix.data(), src.w, src.h, src.stride, part.data(), kW, kH, r);
    ScaleInto(src.pix.data(), src.w, src.h, src.stride, full.data(), kW, kH, false);
    ASSERT_EQ(part, full) << r.X << "," << r.Y;
  }
}

TEST(DownscaleBGRA, NoScalingReturnsSourceItself) {
  Gradient g(20, 10, 12);  // stride larger than 4 * width
  std::vector<std::uint8_t> buf(3, 9);
  // These limits are the exact width, one above it, zero and a negative value. All must return the
  // source view with its padded stride, without touching buf.
  for (std::int64_t max : {20, 21, 0, -1}) {
    BGRAFrame out = DownscaleBGRA(g.frame(), &buf, max, true);
    EXPECT_EQ(out.Pix.data(), g.pix.data());
    EXPECT_EQ(out.Stride, g.stride);
    EXPECT_EQ(out.Width, 20);
  }
  EXPECT_EQ(buf, std::vector<std::uint8_t>(3, 9));
}

TEST(DownscaleBGRA, FastPicksNearestSourcePixel) {
  Gradient g(10, 6, 8);
  BGRAFrame out = DownscaleBGRA(g.frame(), nullptr, 4, false);  // 4 x 2
  ASSERT_EQ(out.Width, 4);
  ASSERT_EQ(out.Height, 2);
  ASSERT_EQ(out.Stride, 16);
  ASSERT_TRUE(out.Usable());
  for (std::int64_t i = 0; i < 2; ++i)
    for (std::int64_t j = 0; j < 4; ++j) {
      const std::uint8_t* p = &out.Pix[static_cast<std::size_t>((i * 4 + j) * 4)];
      // Integer division picks source columns 0, 2, 5 and 7 and rows 0 and 3.
      const std::int64_t sx = 10 * j / 4, sy = 6 * i / 2;
      EXPECT_EQ(p[0], sx);
      EXPECT_EQ(p[1], sy);
      EXPECT_EQ(p[2], sx + sy);
      EXPECT_EQ(p[3], 255);
    }
}

TEST(DownscaleBGRA, SmoothInterpolatesAndClampsAtEdges) {
  // 3 x 2 source down to 2 x ... : width 2, height (2*2)/3 = 1 -> raised to 2.
  Gradient g(3, 2);
  BGRAFrame out = DownscaleBGRA(g.frame(), nullptr, 2, true);
  ASSERT_EQ(out.Width, 2);
  ASSERT_EQ(out.Height, 2);
  // Column 1: fx8 = 3*1*256/2 = 384 -> x0 = 1, x1 = 2, fx = 128: blue (1*128+2*128)/256 = 1.5 -> rounds to 2.
  // Row 1: fy8 = 2*1*256/2 = 256 -> y0 = 1, y1 clamped to 1, fy = 0: green 1.
  const std::uint8_t* p = &out.Pix[static_cast<std::size_t>((1 * 2 + 1) * 4)];
  EXPECT_EQ(p[0], 2);
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(p[2], 3);  // red = x + y, (2*128 + 3*128)/256 = 2.5 -> 3
  EXPECT_EQ(p[3], 255);
  // Origin samples the exact source pixel.
  EXPECT_EQ(out.Pix[0], 0);
  EXPECT_EQ(out.Pix[1], 0);
  EXPECT_EQ(out.Pix[3], 255);
}

TEST(DownscaleBGRA, SmoothWeightsTheRightNeighbourWithPaddedStride) {
  // A bright right-edge column next to 0xEE row padding: wrong strides or
  // neighbours show up in the weighted value.
  Gradient g(5, 4, 16);
  // Byte 16 of a row is the blue of column 4, the last one, with the padding directly after it at
  // byte 20.
  for (std::int64_t y = 0; y < 4; ++y) g.pix[static_cast<std::size_t>(y * g.stride + 16)] = 200;
  BGRAFrame out = DownscaleBGRA(g.frame(), nullptr, 4, true);  // 4 x 2 (4*4/5 = 3 -> 2)
  ASSERT_EQ(out.Width, 4);
  // Column 3: fx8 = 5*3*256/4 = 960: x0 = 3, x1 = 4, fx = 192 -> blue (3*64 + 200*192 + 128)/256 = 150.75 -> 150.
  const std::uint8_t* p = &out.Pix[12];
  // Both horizontal weights carry a row weight of 256 because row 0 has no vertical fraction. The
  // sum is 9879552, and adding 32768 before the shift rounds it to 151.
  EXPECT_EQ(p[0], (3 * 64 * 256 + 200 * 192 * 256 + 32768) >> 16);
}

// The documented per-pixel formulas, written plainly, against the optimised
// kernel on a noisy picture with a padded stride.
TEST(DownscaleBGRA, MatchesThePlainFormulas) {
  // Odd sizes make most sample positions fractional, and the 8 extra bytes keep the stride apart
  // from the 148 bytes of pixels.
  const std::int64_t W = 37, H = 23, T = W * 4 + 8;
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(T * H));
  // A fixed seed gives the same noise on each run, so a failure can be repeated. The top byte is
  // used because the low bits of such a generator repeat quickly.
  std::uint32_t seed = 12345;
  for (auto& b : pix) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  const BGRAFrame src{pix, W, H, T, nullptr};
  auto p = [&](std::int64_t x, std::int64_t y, int c) -> std::int64_t {
    return pix[static_cast<std::size_t>(y * T + 4 * x + c)];
  };
  // All four limits are below 37, so each one really scales. A limit of 1 covers the smallest
  // output, 36 a barely reduced one.
  for (std::int64_t max : {1, 9, 20, 36}) {
    for (bool smooth : {false, true}) {
      SCOPED_TRACE(testing::Message() << max << (smooth ? " smooth" : " fast"));
      const BGRAFrame out = DownscaleBGRA(src, nullptr, max, smooth);
      const Size2 t = TargetSize(W, H, max);
      ASSERT_EQ(out.Width, t.Width);
      ASSERT_EQ(out.Height, t.Height);
      const std::int64_t w = t.Width, h = t.Height;
      for (std::int64_t i = 0; i < h; ++i)
        for (std::int64_t j = 0; j < w; ++j)
          for (int c = 0; c < 4; ++c) {
            std::int64_t want = 255;
            if (c < 3 && !smooth) want = p((W * j) / w, (H * i) / h, c);
            if (c < 3 && smooth) {
              const std::int64_t fy8 = (H * i * 256) / h, fx8 = (W * j * 256) / w;
              // At the last row or column the second neighbour is clamped to the first, so no
              // sample lies outside the picture.
              const std::int64_t y0 = fy8 >> 8, y1 = y0 + 1 < H ? y0 + 1 : H - 1, fy = fy8 & 255;
              const std::int64_t x0 = fx8 >> 8, x1 = x0 + 1 < W ? x0 + 1 : W - 1, fx = fx8 & 255;
              // The four weights add up to 256 * 256 = 65536. Adding half of that, 32768, before
              // shifting by 16 rounds to the nearest value.
              want = (p(x0, y0, c) * (256 - fx) * (256 - fy) + p(x1, y0, c) * fx * (256 - fy) +
                      p(x0, y1, c) * (256 - fx) * fy + p(x1, y1, c) * fx * fy + 32768) >>
                     16;
            }
            ASSERT_EQ(out.Pix[static_cast<std::size_t>((i * w + j) * 4 + c)], want) << i << "," << j << "," << c;
          }
    }
  }
}

TEST(DownscaleBGRA, BufferReuseAndGrowth) {
  Gradient g(40, 20);
  const std::size_t n = 20 * 10 * 4;
  std::vector<std::uint8_t> exact;
  // Only capacity is reserved and the size stays zero, so the test shows that reuse is decided by
  // capacity.
  exact.reserve(n);
  const std::uint8_t* before = exact.data();
  BGRAFrame out = DownscaleBGRA(g.frame(), &exact, 20, false);
  EXPECT_EQ(exact.data(), before);  // capacity was exactly enough: no reallocation
  EXPECT_EQ(out.Pix.data(), exact.data());
  EXPECT_EQ(exact.size(), n);

  std::vector<std::uint8_t> small(10);
  out = DownscaleBGRA(g.frame(), &small, 20, true);
  EXPECT_GE(small.capacity(), n);
  EXPECT_EQ(small.size(), n);
  EXPECT_EQ(out.Pix.data(), small.data());

  // Without a buffer the frame owns its pixels.
  out = DownscaleBGRA(g.frame(), nullptr, 20, false);
  // With no caller buffer, Owned keeps the pixels alive and Pix points into it.
  ASSERT_NE(out.Owned, nullptr);
  EXPECT_EQ(out.Pix.data(), out.Owned->data());
}

TEST(DownscaleBGRA, OneColumnOnFullHD) {
  std::vector<std::uint8_t> pix(1920 * 1080 * 4, 50);
  BGRAFrame out = DownscaleBGRA(BGRAFrame{pix, 1920, 1080, 1920 * 4, nullptr}, nullptr, 1, false);
  EXPECT_EQ(out.Width, 2);
  EXPECT_EQ(out.Height, 2);
  // Each output byte must be 50 from the uniform source, except every fourth, which is set to 255.
  for (std::size_t i = 0; i < out.Pix.size(); ++i) EXPECT_EQ(out.Pix[i], i % 4 == 3 ? 255 : 50);
}

TEST(DownscaleBGRA, UnusableSourceIsNotRead) {
  std::vector<std::uint8_t> pix(16);
  // 100 rows of 400 bytes need 40000 bytes, but only 16 exist. The size check must come before any
  // sampling, and the result is an unusable frame.
  BGRAFrame src{pix, 100, 100, 400, nullptr};  // claims far more rows than it has
  EXPECT_FALSE(src.Usable());
  BGRAFrame out = DownscaleBGRA(src, nullptr, 50, false);
  EXPECT_FALSE(out.Usable());
}

TEST(OrderMonitors, PrimaryFirstThenLeftThenTop) {
  // The index 9 and the name "x" are there to be replaced: both are assigned anew from the final
  // order.
  auto m = [](std::int64_t l, std::int64_t t, bool primary) { return MonitorInfo{9, "x", l, t, 100, 100, primary}; };
  auto got = OrderMonitors({m(-1920, 0, false), m(0, 0, true)}, 0, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Left, 0);
  EXPECT_EQ(got[0].Index, 0);
  EXPECT_EQ(got[0].Name, "Display 1");
  EXPECT_EQ(got[1].Left, -1920);
  EXPECT_EQ(got[1].Index, 1);
  EXPECT_EQ(got[1].Name, "Display 2");

  // Stacked with equal Left: by Top; full ties keep system order (told apart by width).
  auto a = m(0, 1080, false), b = m(0, -1080, false), c = m(500, 0, false), d = m(500, 0, false);
  // c and d share the same position, so only a stable sort keeps c first; the widths make that
  // visible.
  c.Width = 1;
  d.Width = 2;
  got = OrderMonitors({a, c, b, d}, 0, 0);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Top, -1080);
  EXPECT_EQ(got[1].Top, 1080);
  EXPECT_EQ(got[2].Width, 1);
  EXPECT_EQ(got[3].Width, 2);
}

TEST(OrderMonitors, EmptyFallsBackToScreenSize) {
  // Dropping the record of zero width leaves the list empty, so one primary monitor is made from
  // the given screen size.
  auto one = OrderMonitors({MonitorInfo{0, "", 0, 0, 0, 768, false}}, 1024, 768);  // empty record dropped
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], (MonitorInfo{0, "Display 1", 0, 0, 1024, 768, true}));
  // If one screen dimension is zero, the other is ignored too: the result is 1280 x 720, not 1280
  // x 768.
  auto dflt = OrderMonitors({}, 0, 768);
  EXPECT_EQ(dflt[0].Width, 1280);
  EXPECT_EQ(dflt[0].Height, 720);
}

// Recognition goes by the error's identity along the chain of wraps. A separate error with the
// very same text does not match, so callers must compare with core::Is and not by message.
TEST(ErrUIPIBlocked, RecognisedThroughWraps) {
  core::Error wrapped = core::Error::Wrap("SendInput(mouse_move)", ErrUIPIBlocked());
  EXPECT_TRUE(core::Is(core::Error::Wrap("dispatch", wrapped), ErrUIPIBlocked()));
  EXPECT_FALSE(core::Is(core::Error("input blocked by Windows UIPI (elevated window focused)"), ErrUIPIBlocked()));
  EXPECT_EQ(ErrUIPIBlocked().Message(), "input blocked by Windows UIPI (elevated window focused)");
}

}  // namespace
}  // namespace kavo::platform
