// Motion reuse: moved rows found by their hashes, copies applied in order.

#include "codec/motion.h"

#include <gtest/gtest.h>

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
  std::vector<std::uint8_t> view = ref.Pix;
  ApplyCopies(view, cur.Stride, plan.Copies);
  for (const PlannedRect& r : plan.Delta.Rects) {
    for (int y = r.Rect.MinY; y < r.Rect.MaxY; ++y) {
      std::memcpy(view.data() + y * cur.Stride + 4 * r.Rect.MinX, cur.At(r.Rect.MinX, y), 4 * r.Rect.Width());
    }
  }
  EXPECT_EQ(view, cur.Pix);
  // The copy tile carries its source.
  const protocol::TileRect t = CopyTile(plan.Copies[0]);
  EXPECT_EQ(t.Codec, protocol::kCodecCopy);
  EXPECT_EQ(protocol::ReadCopySource(t.Payload).Y, 80);
  EXPECT_EQ(t.H, 360);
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
