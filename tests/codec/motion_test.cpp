// Motion reuse: moved rows found by their hashes, copies applied in order.

#include "codec/motion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "fixtures.h"
#include "protocol/frame.h"

namespace kavo::codec {
namespace {

using testing::FillPhoto;
using testing::Picture;
using testing::Rng;

// A page of text lines at vertical offset `scroll` inside [x0, x1) x [y0,
// y1), between unmoving neighbours (a photo at the left, a border at the
// right).
Picture page(int scroll) {
  Picture p(640, 480);
  FillPhoto(p, 0, 0, 640, 480, 1);
  p.Fill(100, 40, 600, 440, 255, 255, 255);
  for (int line = 0; line < 60; ++line) {
    const int y = 40 + line * 17 - scroll;
    Rng rng(line + 1);
    for (int x = 110; x < 590; x += 6) {
      if (rng.Next() % 4 == 0) continue;
      for (int k = 0; k < 11; ++k) {
        const int blue = int(rng.Next() % 90);  // drawn or clipped, the same sequence
        if (y + k >= 40 && y + k < 440) p.Set(x, y + k, 20, 20, blue);
      }
    }
  }
  return p;
}

// Applies a motion plan the way a viewer does: the copies, then the
// delta's rectangles painted from the current picture (exact, as lossless
// tiles decode).
std::vector<std::uint8_t> rebuild(const Picture& ref, const Picture& cur, const MotionPlan& plan) {
  std::vector<std::uint8_t> view = ref.Pix;
  ApplyCopies(view, cur.Stride, plan.Copies);
  for (const PlannedRect& r : plan.Delta.Rects) {
    for (int y = r.Rect.MinY; y < r.Rect.MaxY; ++y) {
      std::memcpy(view.data() + y * cur.Stride + 4 * r.Rect.MinX, cur.At(r.Rect.MinX, y), 4 * r.Rect.Width());
    }
  }
  return view;
}

std::int64_t plannedArea(const std::vector<PlannedRect>& rects) {
  std::int64_t a = 0;
  for (const PlannedRect& r : rects) a += std::int64_t(r.Rect.Width()) * r.Rect.Height();
  return a;
}

// A window of text-like rows and a title bar at (x, y) over a busy background.
Picture desktopWithWindow(int x, int y, int w = 240, int h = 180) {
  Picture p(640, 480);
  testing::FillNoise(p, 0, 0, 640, 480, 7);
  p.Fill(x, y, x + w, y + 20, 40, 60, 160);
  p.Fill(x, y + 20, x + w, y + h, 250, 250, 245);
  for (int row = 0; row < (h - 30) / 12; ++row) {
    Rng rng(row + 11);
    for (int cx = x + 8; cx < x + w - 8; cx += 5) {
      if (rng.Next() % 3 == 0) continue;
      for (int k = 0; k < 8; ++k) p.Set(cx + int(rng.Next() % 3), y + 28 + row * 12 + k, 10, 10, int(rng.Next() % 60));
    }
  }
  return p;
}

// Nearest-pixel scaling as the capturer's fast mode does it.
Picture scaleNearest(const Picture& src, int w, int h) {
  Picture out(w, h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::memcpy(out.At(x, y), src.At(int(std::int64_t(x) * src.W / w), int(std::int64_t(y) * src.H / h)), 4);
    }
  }
  return out;
}

TEST(CodecMotion, FindsAScrollAndPlansOnlyTheNewRows) {
  const Picture ref = page(0), cur = page(40);
  Encoder enc(4);
  std::vector<std::uint8_t> scratch;
  const MotionPlan plan = PlanDeltaWithMotion(enc, ref.Pix, cur.Pix, 640, 480, cur.Stride, {}, scratch);
  ASSERT_EQ(plan.Copies.size(), 1u);
  // Text moved up by 40: rows 40..399 come from 80..439 of the pane's columns.
  EXPECT_EQ(plan.Copies[0].Dst.MinY, 40);
  EXPECT_EQ(plan.Copies[0].Dst.MaxY, 400);
  EXPECT_EQ(plan.Copies[0].SrcY, 80);
  EXPECT_EQ(plan.Copies[0].SrcX, plan.Copies[0].Dst.MinX);
  EXPECT_GE(plan.Copies[0].Dst.MinX, 100);
  EXPECT_LE(plan.Copies[0].Dst.MaxX, 600);
  // The rest of the delta: only the newly exposed band at the bottom.
  ASSERT_TRUE(plan.Delta.Changed);
  for (const PlannedRect& r : plan.Delta.Rects) {
    EXPECT_GE(r.Rect.MaxY, 400) << r.Rect.MinY;
  }
  // Copies then the delta's rectangles from the current picture rebuild it.
  EXPECT_EQ(rebuild(ref, cur, plan), cur.Pix);
  for (const Rect& c : plan.Lossy) ADD_FAILURE() << "lossy " << c.MinX << "," << c.MinY;
  // The copy tile carries its source.
  const protocol::TileRect t = CopyTile(plan.Copies[0]);
  EXPECT_EQ(t.Codec, protocol::kCodecCopy);
  EXPECT_EQ(protocol::ReadCopySource(t.Payload).Y, 80);
  EXPECT_EQ(t.H, 360);
}

TEST(CodecMotion, WindowDraggedDiagonallyOverABusyBackground) {
  // The window moves 40 right and 30 down; the background it leaves is
  // repainted (new content for the delta).
  const Picture ref = desktopWithWindow(100, 80), cur = desktopWithWindow(140, 110);
  Encoder enc(4);
  std::vector<std::uint8_t> scratch;
  const MotionPlan plan = PlanDeltaWithMotion(enc, ref.Pix, cur.Pix, 640, 480, cur.Stride, {}, scratch);
  ASSERT_FALSE(plan.Copies.empty());
  std::int64_t copied = 0;
  for (const CopyRect& c : plan.Copies) {
    EXPECT_EQ(c.SrcX - c.Dst.MinX, -40);
    EXPECT_EQ(c.SrcY - c.Dst.MinY, -30);
    EXPECT_GE(c.Dst.MinX, 140);
    EXPECT_LE(c.Dst.MaxX, 380);
    copied += std::int64_t(c.Dst.Width()) * c.Dst.Height();
  }
  EXPECT_GT(copied, 240 * 180 * 9 / 10);
  EXPECT_EQ(rebuild(ref, cur, plan), cur.Pix);
  const MotionPlan none = PlanDeltaWithMotion(enc, ref.Pix, ref.Pix, 640, 480, ref.Stride, {}, scratch);
  EXPECT_TRUE(none.Copies.empty());
  // Against the plain delta, only cells the window's edges cut are left.
  const DirtyResult plain = enc.ComputeDirtyRects64Mode(ref.Pix, cur.Pix, 640, 480, cur.Stride, {});
  EXPECT_LT(plannedArea(plan.Delta.Rects), plannedArea(plain.Rects));
}

TEST(CodecMotion, TwoMovesInOneFrame) {
  // A window dragged left at the top, a pane scrolled at the bottom.
  const auto scene = [](int winX, int scroll) {
    Picture p = desktopWithWindow(winX, 10, 200, 120);
    Picture page(640, 480);
    for (int y = 240; y < 460; ++y) {
      const int line = (y - 240 + scroll) / 10;
      Rng rng(std::uint64_t(line) * 31 + std::uint64_t((y - 240 + scroll) % 10));
      for (int x = 300; x < 620; ++x) {
        const int v = rng.Next() % 5 == 0 ? 0 : 255;
        p.Set(x, y, v, v, v);
      }
    }
    return p;
  };
  const Picture ref = scene(150, 0), cur = scene(90, 30);
  Encoder enc(4);
  std::vector<std::uint8_t> scratch;
  const MotionPlan plan = PlanDeltaWithMotion(enc, ref.Pix, cur.Pix, 640, 480, cur.Stride, {}, scratch);
  bool window = false, pane = false;
  for (const CopyRect& c : plan.Copies) {
    window = window || (c.SrcX - c.Dst.MinX == 60 && c.SrcY == c.Dst.MinY);
    pane = pane || (c.SrcX == c.Dst.MinX && c.SrcY - c.Dst.MinY == 30);
  }
  EXPECT_TRUE(window);
  EXPECT_TRUE(pane);
  EXPECT_EQ(rebuild(ref, cur, plan), cur.Pix);
}

// A 960 x 600 screen sent at 640 x 400 (the 1920 -> 1280 ratio): a text
// pane next to a photo pane, both scrolled by `dy` native pixels.
Picture nativeScreen(int scroll) {
  Picture p(960, 600);
  p.Fill(0, 0, 960, 600, 200, 200, 200);
  Picture photo(400, 1200);
  FillPhoto(photo, 0, 0, 400, 1200, 5);
  for (int y = 30; y < 570; ++y) {
    std::memcpy(p.At(500, y), photo.At(0, y - 30 + scroll), 4 * 400);
    const int docY = y - 30 + scroll;
    const int line = docY / 15, k = docY % 15;
    Rng rng(std::uint64_t(line) + 1);
    for (int x = 40; x < 460; x += 6) {
      const std::uint32_t bits = rng.Next();
      const bool ink = k < 11 && (bits & 3) != 0 && ((bits >> (2 + k)) & 1) != 0;
      p.Fill(x, y, x + 6, y + 1, ink ? 20 : 255, ink ? 20 : 255, ink ? 30 : 255);
    }
  }
  return p;
}

TEST(CodecMotion, ScrollOnAScaledPicture) {
  Encoder enc(4);
  std::vector<std::uint8_t> scratch;
  DirtyOptions opts;
  opts.MotionJPEG = true;  // as over the relay: many changed cells go JPEG
  const Picture ref = scaleNearest(nativeScreen(0), 640, 400);
  // 39 native rows are exactly 26 scaled rows: exact copies, no lossy cell.
  {
    const Picture cur = scaleNearest(nativeScreen(39), 640, 400);
    const MotionPlan plan = PlanDeltaWithMotion(enc, ref.Pix, cur.Pix, 640, 400, cur.Stride, opts, scratch);
    ASSERT_FALSE(plan.Copies.empty());
    EXPECT_EQ(plan.Copies[0].SrcY - plan.Copies[0].Dst.MinY, 26);
    EXPECT_TRUE(plan.Lossy.empty());
    EXPECT_EQ(rebuild(ref, cur, plan), cur.Pix);
  }
  // 40 native rows are 26.7 scaled rows: the photo's cells are close
  // enough after a copy by 27 rows, the text's are sent again.
  const Picture cur = scaleNearest(nativeScreen(40), 640, 400);
  const DirtyResult plainDelta = enc.ComputeDirtyRects64Mode(ref.Pix, cur.Pix, 640, 400, cur.Stride, opts);
  for (bool lossless : {false, true}) {
    SCOPED_TRACE(lossless ? "lossless" : "JPEG");
    DirtyOptions o = opts;
    o.MotionJPEG = !lossless;
    o.LosslessFriendly = lossless;
    const DirtyResult plain = enc.ComputeDirtyRects64Mode(ref.Pix, cur.Pix, 640, 400, cur.Stride, o);
    const MotionPlan plan = PlanDeltaWithMotion(enc, ref.Pix, cur.Pix, 640, 400, cur.Stride, o, scratch);
    const std::vector<std::uint8_t> view = rebuild(ref, cur, plan);
    Picture shown(640, 400);
    shown.Pix = view;
    // Every cell the plain delta codes lossless is exact; every other one
    // is exact or one of the lossy cells, close to the picture.
    for (const PlannedRect& r : plain.Rects) {
      for (int y = r.Rect.MinY; y < r.Rect.MaxY; ++y) {
        const bool exactRow = std::memcmp(shown.At(r.Rect.MinX, y), cur.At(r.Rect.MinX, y), 4 * r.Rect.Width()) == 0;
        if (r.Codec == kGridLossless) {
          ASSERT_TRUE(exactRow) << r.Rect.MinX << "," << y;
        } else if (!exactRow) {
          const bool inLossy = std::any_of(plan.Lossy.begin(), plan.Lossy.end(), [&](const Rect& c) {
            return y >= c.MinY && y < c.MaxY && r.Rect.MinX < c.MaxX && c.MinX < r.Rect.MaxX;
          });
          ASSERT_TRUE(inLossy) << r.Rect.MinX << "," << y;
        }
      }
    }
    for (const Rect& c : plan.Lossy) {
      double sse = 0;
      for (int y = c.MinY; y < c.MaxY; ++y) {
        for (int x = c.MinX; x < c.MaxX; ++x) {
          for (int k = 0; k < 3; ++k) {
            const double d = double(shown.At(x, y)[k]) - double(cur.At(x, y)[k]);
            sse += d * d;
          }
        }
      }
      const double mse = sse / (3.0 * c.Width() * c.Height());
      EXPECT_GE(10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9)), 36.0);
      EXPECT_GE(c.MinX, 500 * 2 / 3 - kCellSize);  // the photo's cells only
    }
    if (lossless) {
      EXPECT_TRUE(plan.Lossy.empty() || plannedArea(plan.Delta.Rects) < plannedArea(plain.Rects));
    } else {
      EXPECT_FALSE(plan.Lossy.empty());
      EXPECT_LT(plannedArea(plan.Delta.Rects), plannedArea(plainDelta.Rects));
    }
  }
}

TEST(CodecMotion, AnAnimatedAreaIsSearchedOnlyNowAndThen) {
  const auto frame = [](std::uint64_t seed, int shift) {
    Picture p(256, 256);
    Picture tall(128, 160);
    testing::FillNoise(tall, 0, 0, 128, 160, seed);
    for (int y = 0; y < 128; ++y) std::memcpy(p.At(64, 64 + y), tall.At(0, y + shift), 4 * 128);
    return p;
  };
  Encoder enc(2);
  std::vector<std::uint8_t> scratch;
  MotionHistory history;
  for (std::uint64_t i = 0; i < 4; ++i) {  // the same area changes without moving
    const Picture a = frame(i, 0), b = frame(i + 1, 0);
    EXPECT_TRUE(PlanDeltaWithMotion(enc, a.Pix, b.Pix, 256, 256, a.Stride, {}, scratch, {}, &history).Copies.empty());
  }
  // Then it moves: found again within kMotionRetryEvery frames, and from
  // then on every frame.
  const Picture ref = frame(9, 0), cur = frame(9, 16);
  int frames = 0;
  while (frames < kMotionRetryEvery &&
         PlanDeltaWithMotion(enc, ref.Pix, cur.Pix, 256, 256, ref.Stride, {}, scratch, {}, &history).Copies.empty()) {
    ++frames;
  }
  EXPECT_GT(frames, 0) << "resting";
  EXPECT_LT(frames, kMotionRetryEvery);
  const MotionPlan plan = PlanDeltaWithMotion(enc, ref.Pix, cur.Pix, 256, 256, ref.Stride, {}, scratch, {}, &history);
  ASSERT_FALSE(plan.Copies.empty());
  EXPECT_EQ(rebuild(ref, cur, plan), cur.Pix);
}

TEST(CodecMotion, NoCopiesWithoutAMove) {
  const Picture ref = page(0);
  Picture cur = ref;
  testing::FillNoise(cur, 200, 100, 300, 200, 3);  // new content, nothing moved
  Encoder enc(2);
  std::vector<std::uint8_t> scratch;
  const MotionPlan plan = PlanDeltaWithMotion(enc, ref.Pix, cur.Pix, 640, 480, cur.Stride, {}, scratch);
  EXPECT_TRUE(plan.Copies.empty());
  EXPECT_TRUE(plan.Delta.Changed);
  EXPECT_TRUE(PlanDeltaWithMotion(enc, ref.Pix, ref.Pix, 640, 480, ref.Stride, {}, scratch).Copies.empty());
  // A flat area that changes colour matches at every offset: no copy.
  Picture flat(256, 256), flat2(256, 256);
  flat.Fill(0, 0, 256, 256, 10, 10, 10);
  flat2.Fill(0, 0, 256, 256, 10, 10, 10);
  flat2.Fill(0, 100, 256, 140, 200, 0, 0);
  EXPECT_TRUE(PlanDeltaWithMotion(enc, flat.Pix, flat2.Pix, 256, 256, 1024, {}, scratch).Copies.empty());
}

TEST(CodecMotion, OverlappingCopiesInBothDirections) {
  Picture p(8, 40);
  for (int y = 0; y < 40; ++y) p.Fill(0, y, 8, y + 1, y, 0, 0);
  std::vector<std::uint8_t> down = p.Pix, up = p.Pix;
  const CopyRect d{Rect{0, 10, 8, 40}, 0, 0};  // rows 0..29 move down by 10
  const CopyRect u{Rect{0, 0, 8, 30}, 0, 10};  // rows 10..39 move up by 10
  ApplyCopies(down, p.Stride, std::span<const CopyRect>(&d, 1));
  ApplyCopies(up, p.Stride, std::span<const CopyRect>(&u, 1));
  for (int y = 10; y < 40; ++y) EXPECT_EQ(down[std::size_t(y) * p.Stride + 2], y - 10) << y;
  for (int y = 0; y < 30; ++y) EXPECT_EQ(up[std::size_t(y) * p.Stride + 2], y + 10) << y;
  // Sideways and diagonally over itself: every pixel comes from the source
  // as it was before the copy.
  Picture q(40, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) q.Set(x, y, x, y, 0);
  for (const CopyRect& c : {CopyRect{Rect{5, 0, 40, 40}, 0, 0}, CopyRect{Rect{0, 0, 35, 40}, 5, 0},
                            CopyRect{Rect{4, 6, 40, 40}, 0, 0}, CopyRect{Rect{0, 0, 36, 34}, 4, 6}}) {
    std::vector<std::uint8_t> moved = q.Pix;
    ApplyCopies(moved, q.Stride, std::span<const CopyRect>(&c, 1));
    for (int y = c.Dst.MinY; y < c.Dst.MaxY; ++y) {
      for (int x = c.Dst.MinX; x < c.Dst.MaxX; ++x) {
        const std::uint8_t* px = &moved[std::size_t(y) * q.Stride + 4 * std::size_t(x)];
        ASSERT_EQ(px[2], x - c.Dst.MinX + c.SrcX) << x << "," << y;
        ASSERT_EQ(px[1], y - c.Dst.MinY + c.SrcY) << x << "," << y;
      }
    }
  }
}

TEST(CodecMotion, SettleMarksFollowTheContent) {
  // 3 x 3 cells; cell (0, 2) lossy; its content moves to the top row.
  std::vector<std::uint8_t> grid(9, 0);
  grid[6] = 1;
  const CopyRect c{Rect{0, 0, 64, 64}, 0, 128};
  MoveSettleMarks(grid, 3, 3, std::span<const CopyRect>(&c, 1));
  EXPECT_EQ(grid, (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 1, 0, 0}));
  const CopyRect clean{Rect{64, 0, 128, 64}, 64, 128};
  MoveSettleMarks(grid, 3, 3, std::span<const CopyRect>(&clean, 1));
  EXPECT_EQ(grid[1], 0);
}

}  // namespace
}  // namespace kavo::codec
