// The adaptive planner: cell choices, cut deltas, settle marking and
// refinements of lossy cells only.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/encoder.h"
#include "codec/lossless.h"
#include "codec/plan.h"
#include "fixtures.h"
#include "protocol/frame.h"

namespace kavo::codec {
namespace {

using testing::FillNoise;
using testing::FillPhoto;
using testing::Picture;

constexpr int kQ = 65;

// The planner has to be named here: default options select the specified planner, which the delta
// test below uses for contrast.
DirtyOptions adaptive() {
  DirtyOptions o;
  o.Planner = PlannerKind::kAdaptive;
  o.Quality = kQ;
  return o;
}

// Glyph-like strokes of an ink colour with one anti-aliased shade.
void FillText(Picture& p, int x0, int y0, int x1, int y1) {
  // Leaves exactly three colours: white paper, ink 30 and shade 140. The loop bounds keep each
  // stroke inside the area, so neighbouring cells are not touched.
  p.Fill(x0, y0, x1, y1, 255, 255, 255);
  for (int y = y0 + 2; y + 10 < y1; y += 14) {
    for (int x = x0 + 1; x + 5 < x1; x += 7) {
      p.Fill(x, y, x + 1, y + 10, 30, 30, 30);
      p.Fill(x + 1, y, x + 4, y + 1, 30, 30, 30);
      p.Fill(x + 4, y + 1, x + 5, y + 9, 140, 140, 140);
    }
  }
}

TEST(CodecAdaptive, CountsExactColoursUpToTheCap) {
  Picture p(64, 64);
  p.Fill(0, 0, 64, 64, 1, 2, 3);
  EXPECT_EQ(CountColours24(p.Pix.data(), p.Stride, 0, 0, 64, 64, 100), 1);
  p.Set(5, 5, 1, 2, 4);  // differs in the low bits only: its own colour
  p.At(6, 6)[3] = 0;     // alpha is not a colour
  EXPECT_EQ(CountColours24(p.Pix.data(), p.Stride, 0, 0, 64, 64, 100), 2);
  // Identical rows of three stripes, a fourth colour on the last row only;
  // short-list (small cap) and table counts agree.
  p.Fill(0, 0, 20, 64, 9, 9, 9);
  p.Fill(20, 0, 40, 64, 8, 8, 8);
  p.Fill(40, 0, 64, 64, 7, 7, 7);
  p.Set(63, 63, 1, 1, 1);
  for (int cap : {8, 100}) {
    EXPECT_EQ(CountColours24(p.Pix.data(), p.Stride, 0, 0, 64, 64, cap), 4) << cap;
    EXPECT_EQ(CountColours24(p.Pix.data(), p.Stride, 20, 0, 64, 63, cap), 2) << cap;
  }
  EXPECT_EQ(CountColours24(p.Pix.data(), p.Stride, 0, 0, 64, 64, 2), 3);
  FillNoise(p, 0, 0, 64, 64, 1);
  EXPECT_EQ(CountColours24(p.Pix.data(), p.Stride, 0, 0, 64, 64, 8), 9);
  EXPECT_EQ(CountColours24(p.Pix.data(), p.Stride, 0, 0, 64, 64, 300), 301);
  EXPECT_EQ(CountColours24(p.Pix.data(), p.Stride, 0, 0, 64, 64, kPhotoColours), kPhotoColours + 1);
}

TEST(CodecAdaptive, PhotosGoJPEGAndFlatAreasLossless) {
  Picture p(192, 64);
  p.Fill(0, 0, 64, 64, 200, 10, 10);
  FillText(p, 64, 0, 128, 64);
  FillPhoto(p, 128, 0, 192, 64, 5);
  const std::uint8_t* pix = p.Pix.data();
  EXPECT_EQ(ClassifyRectAdaptive(pix, p.Stride, 0, 0, 64, 64, kQ, false), kGridLossless);
  EXPECT_EQ(ClassifyRectAdaptive(pix, p.Stride, 64, 0, 128, 64, kQ, false), kGridLossless);  // 3 colours
  EXPECT_EQ(ClassifyRectAdaptive(pix, p.Stride, 128, 0, 192, 64, kQ, false), kGridJPEG);
  const auto plan = PlanKeyframeRects(p.Pix, p.W, p.H, p.Stride, adaptive());
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(plan[0], (PlannedRect{Rect{0, 0, 128, 64}, kGridLossless}));
  EXPECT_EQ(plan[1], (PlannedRect{Rect{128, 0, 192, 64}, kGridJPEG}));
  // JPEG tiles of a keyframe stop at 256 rows (one worker codes each);
  // the specified planner's grow to 512.
  Picture photo(512, 512);
  FillNoise(photo, 0, 0, 512, 512, 3);
  EXPECT_EQ(PlanKeyframeRects(photo.Pix, 512, 512, photo.Stride, adaptive()),
            (std::vector<PlannedRect>{{Rect{0, 0, 512, 256}, kGridJPEG}, {Rect{0, 256, 512, 512}, kGridJPEG}}));
  EXPECT_EQ(PlanKeyframeRects(photo.Pix, 512, 512, photo.Stride, false),
            (std::vector<PlannedRect>{{Rect{0, 0, 512, 512}, kGridJPEG}}));
}

TEST(CodecAdaptive, DeltaRectanglesAreCutToTheChangedPixels) {
  Picture prev(256, 128);
  FillPhoto(prev, 0, 0, 256, 128, 2);
  prev.Fill(0, 0, 128, 128, 46, 52, 54);  // a terminal
  Picture cur = prev;
  // The two strokes lie on either side of the cell border at x = 64. Their changed pixels span x
  // 58 to 78 and y 20 to 37, and the plan must be that single box, not two cells.
  cur.Fill(70, 20, 78, 37, 211, 215, 207);  // a glyph across two cells
  cur.Fill(58, 21, 59, 36, 211, 215, 207);
  // If alpha counted, the box would stretch up to (1,1).
  cur.At(1, 1)[3] ^= 0xFF;  // alpha alone is no change
  for (bool pooled : {false, true}) {
    Encoder enc(4);
    const DirtyResult d = pooled ? enc.ComputeDirtyRects64Mode(prev.Pix, cur.Pix, cur.W, cur.H, cur.Stride, adaptive())
                                 : ComputeDirtyRects64Mode(prev.Pix, cur.Pix, cur.W, cur.H, cur.Stride, adaptive());
    ASSERT_TRUE(d.Changed);
    ASSERT_EQ(d.Rects.size(), 1u);
    EXPECT_EQ(d.Rects[0], (PlannedRect{Rect{58, 20, 78, 37}, kGridLossless}));
  }
  // A photo area changing in one corner pixel: a 1 x 1 rectangle, coded
  // by itself (JPEG tables would dwarf it).
  Picture moved = prev;
  // Black is sure to differ here: the lowest red FillPhoto can produce is 128 - 90 - 3 = 35.
  moved.Set(255, 127, 0, 0, 0);
  const DirtyResult d = ComputeDirtyRects64Mode(prev.Pix, moved.Pix, moved.W, moved.H, moved.Stride, adaptive());
  ASSERT_EQ(d.Rects.size(), 1u);
  EXPECT_EQ(d.Rects[0], (PlannedRect{Rect{255, 127, 256, 128}, kGridLossless}));
  // The specified planner keeps whole cells.
  const DirtyResult s = ComputeDirtyRects64Mode(prev.Pix, moved.Pix, moved.W, moved.H, moved.Stride, {});
  // For the same single pixel the specified planner sends the whole 64 x 64 cell around it.
  ASSERT_EQ(s.Rects.size(), 1u);
  EXPECT_EQ(s.Rects[0].Rect, (Rect{192, 64, 256, 128}));
}

TEST(CodecAdaptive, SettledPicturesAreExactWhereTheReferenceRefinementMakesThemSo) {
  const std::vector<PlannedRect> sent = {{Rect{0, 0, 64, 64}, kGridLossless}, {Rect{64, 0, 192, 64}, kGridJPEG}};
  // Downscaled: everything (the smooth refinement capture replaces the
  // lossless cells' fast-scaled pixels too); else JPEG cells only.
  for (PlannerKind planner : {PlannerKind::kSpecified, PlannerKind::kAdaptive}) {
    std::vector<std::uint8_t> grid(3, 0);
    MarkSettleCells(grid, 3, 1, sent, true, planner);
    EXPECT_EQ(grid, (std::vector<std::uint8_t>{1, 1, 1}));
    MarkSettleCells(grid = {0, 0, 0}, 3, 1, sent, false, planner);
    EXPECT_EQ(grid, (std::vector<std::uint8_t>{0, 1, 1}));
  }

  // Text sent as JPEG (a busy frame) comes back lossless, the photo as JPEG;
  // the unmarked cell is not sent at all.
  Picture p(192, 64);
  p.Fill(0, 0, 64, 64, 9, 9, 9);
  FillText(p, 64, 0, 128, 64);
  FillNoise(p, 128, 0, 192, 64, 4);
  const auto refine =
      PlanRefinementRects(p.Pix, p.W, p.H, p.Stride, std::vector<std::uint8_t>{0, 1, 1}, PlannerKind::kAdaptive, 94);
  ASSERT_EQ(refine.size(), 2u);
  EXPECT_EQ(refine[0], (PlannedRect{Rect{64, 0, 128, 64}, kGridLossless}));
  EXPECT_EQ(refine[1], (PlannedRect{Rect{128, 0, 192, 64}, kGridJPEG}));
  EXPECT_TRUE(
      PlanRefinementRects(p.Pix, p.W, p.H, p.Stride, std::vector<std::uint8_t>(3, 0), PlannerKind::kAdaptive, 94)
          .empty());
  // Settled pictures are exact wherever the reference refinement's are: a
  // smooth photo cell with few sampled colours (which JPEG codes smaller)
  // comes back lossless as it would there; only busy cells may stay JPEG.
  Picture mixed(256, 64);
  FillPhoto(mixed, 0, 0, 64, 64, 4);
  FillText(mixed, 64, 0, 128, 64);
  FillPhoto(mixed, 128, 0, 256, 64, 9);
  FillNoise(mixed, 192, 0, 256, 64, 2);
  const std::vector<std::uint8_t> all(4, 1);
  for (const PlannedRect& r : PlanRefinementRects(mixed.Pix, mixed.W, mixed.H, mixed.Stride, all)) {
    if (r.Codec != kGridLossless) {
      continue;
    }
    for (const PlannedRect& a :
         PlanRefinementRects(mixed.Pix, mixed.W, mixed.H, mixed.Stride, all, PlannerKind::kAdaptive, 94)) {
      const bool overlaps = a.Rect.MinX < r.Rect.MaxX && r.Rect.MinX < a.Rect.MaxX;
      EXPECT_TRUE(!overlaps || a.Codec == kGridLossless) << a.Rect.MinX << " is lossless in the reference";
    }
  }
  EXPECT_EQ(PlanRefinementRects(mixed.Pix, mixed.W, mixed.H, mixed.Stride, all, PlannerKind::kAdaptive, 94),
            (std::vector<PlannedRect>{{Rect{0, 0, 192, 64}, kGridLossless}, {Rect{192, 0, 256, 64}, kGridJPEG}}));
  // Pooled and single-threaded refinement plans agree on a large picture.
  Picture big(1000, 700);
  FillPhoto(big, 0, 0, 1000, 350, 8);
  FillText(big, 0, 350, 1000, 700);
  std::vector<std::uint8_t> settle(std::size_t(GridColumns(1000)) * GridRows(700), 0);
  for (std::size_t i = 0; i < settle.size(); i += 3) {
    settle[i] = 1;
  }
  Encoder enc(4);
  EXPECT_EQ(enc.PlanRefinementRects(big.Pix, big.W, big.H, big.Stride, settle, PlannerKind::kAdaptive, 94),
            PlanRefinementRects(big.Pix, big.W, big.H, big.Stride, settle, PlannerKind::kAdaptive, 94));
  EXPECT_EQ(enc.PlanKeyframeRects(big.Pix, big.W, big.H, big.Stride, adaptive()),
            PlanKeyframeRects(big.Pix, big.W, big.H, big.Stride, adaptive()));
}

TEST(CodecAdaptive, LoneJPEGCellsAreReconsideredAlone) {
  Picture p(320, 128);
  p.Fill(0, 0, 320, 128, 40, 80, 120);  // flat: lossless whenever looked at
  // Row 0: a lone JPEG cell, a lossless one, two JPEG neighbours, a lone one
  // at the edge whose neighbour below is JPEG.
  std::vector<std::uint8_t> cells = {kGridJPEG, kGridLossless, kGridJPEG, kGridJPEG, kGridJPEG,
                                     kGridSkip, kGridSkip,     kGridSkip, kGridSkip, kGridJPEG};
  // The flat picture makes any reclassified cell lossless, so a cell that is still JPEG afterwards
  // was left alone. That holds for cells 2 to 4, which touch each other, and for the last cell,
  // whose JPEG neighbour is the one above. Cell 0 has none and changes.
  ReconsiderLoneJPEGCells(p.Pix.data(), p.Stride, p.W, p.H, cells, 5, 2, kQ);
  EXPECT_EQ(cells, (std::vector<std::uint8_t>{kGridLossless, kGridLossless, kGridJPEG, kGridJPEG, kGridJPEG, kGridSkip,
                                              kGridSkip, kGridSkip, kGridSkip, kGridJPEG}));
}

TEST(CodecAdaptive, FlatCellsBetweenJPEGCellsJoinThem) {
  constexpr std::uint8_t J = kGridJPEG, L = kGridLossless, S = kGridSkip;
  struct {
    std::vector<std::uint8_t> in, out;
  } cases[] = {
      {{J, L, J, L, L, J}, {J, J, J, L, L, J}},  // one flat cell bridged, two are not
      {{L, J, L, J, S, J}, {L, J, J, J, S, J}},  // edges stay, nor is a skipped cell filled
      {{J, L, L, J, L, J}, {J, L, L, J, J, J}},
  };
  for (auto& c : cases) {
    std::vector<std::uint8_t> cells = c.in;
    BridgeFlatCells(cells, 6, 1);
    EXPECT_EQ(cells, c.out);
  }
  // Columns too: 3 x 3 with a flat centre column between JPEG rows.
  std::vector<std::uint8_t> grid = {L, J, L, L, L, S, L, J, L};
  BridgeFlatCells(grid, 3, 3);
  EXPECT_EQ(grid, (std::vector<std::uint8_t>{L, J, L, L, J, S, L, J, L}));
  std::vector<std::uint8_t> column = {J, L, J};  // one column: vertical only
  BridgeFlatCells(column, 1, 3);
  EXPECT_EQ(column, (std::vector<std::uint8_t>{J, J, J}));
  // Keyframes bridge; refinements never turn a lossless cell into JPEG.
  Picture p(192, 64);
  FillNoise(p, 0, 0, 64, 64, 1);
  p.Fill(64, 0, 128, 64, 10, 20, 30);
  FillNoise(p, 128, 0, 192, 64, 2);
  EXPECT_EQ(PlanKeyframeRects(p.Pix, p.W, p.H, p.Stride, adaptive()),
            (std::vector<PlannedRect>{{Rect{0, 0, 192, 64}, kGridJPEG}}));
  const auto refine =
      PlanRefinementRects(p.Pix, p.W, p.H, p.Stride, std::vector<std::uint8_t>(3, 1), PlannerKind::kAdaptive, 94);
  ASSERT_EQ(refine.size(), 3u);
  EXPECT_EQ(refine[1], (PlannedRect{Rect{64, 0, 128, 64}, kGridLossless}));
}

TEST(CodecAdaptive, StrongerDeflateLevelStaysDecodableAndSmaller) {
  Picture p(256, 256);
  FillText(p, 0, 0, 256, 256);
  const TileCoding fast = TileCodingFor(PlannerKind::kSpecified, kQ, true);
  const TileCoding strong = TileCodingFor(PlannerKind::kAdaptive, kQ, true);
  EXPECT_EQ(fast.DeflateLevel, 1);
  EXPECT_EQ(strong.DeflateLevel, kStrongDeflateLevel);
  const TileCoding delta = TileCodingFor(PlannerKind::kAdaptive, kQ, false);
  EXPECT_EQ(delta.DeflateLevel, kStrongDeflateLevel);
  EXPECT_FALSE(delta.FittedTables);
  const std::vector<PlannedRect> plan = {{Rect{0, 0, 256, 256}, kGridLossless}, {Rect{0, 0, 64, 64}, kGridJPEG}};
  Encoder enc(4);
  auto a = enc.EncodePlanned(p.Pix, p.Stride, plan, fast);
  auto b = enc.EncodePlanned(p.Pix, p.Stride, plan, strong);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_LT((*b)[0].Payload.size(), (*a)[0].Payload.size());
  std::vector<std::uint8_t> out(p.Pix.size(), 0);
  ASSERT_TRUE(DecodeLosslessBGRToBGRA(out, p.Stride, 0, 0, 256, 256, (*b)[0].Payload).ok());
  for (int y = 0; y < 256; ++y) {
    for (int x = 0; x < 256; ++x) {
      ASSERT_EQ(0, std::memcmp(out.data() + y * p.Stride + 4 * x, p.At(x, y), 3)) << x << "," << y;
    }
  }
}

// An animation of flat colour bands over many cells, on a gradient
// wallpaper, next to a changing photo: a busy delta with motion-JPEG on.
TEST(CodecAdaptive, FlatBandsAcrossManyCellsGoAsOneExactLosslessTile) {
  constexpr int kW = 1280, kH = 320;
  const Rect bands{20, 10, 1000, 300};  // not on cell edges: edge cells hold wallpaper
  auto paint = [&](Picture& p, int frame) {
    for (int y = 0; y < kH; ++y) {
      p.Fill(0, y, 1024, y + 1, 20 + y / 2, 40 + y / 3, 70 + y / 4);
    }
    for (int band = 0; band < 8; ++band) {
      const int phase = (frame * 7 + band * 40) % 256;
      const int y0 = bands.MinY + band * bands.Height() / 8;
      p.Fill(bands.MinX, y0, bands.MaxX, y0 + bands.Height() / 8 + 1, phase, 255 - phase, (phase * 3) % 256);
    }
    const int bx = bands.MinX + frame * 9;
    p.Fill(bx, 100, bx + 40, 200, 255, 255, 255);
    FillPhoto(p, 1024, 0, kW, kH, 10 + frame);
  };
  Picture prev(kW, kH), cur(kW, kH);
  paint(prev, 1);
  paint(cur, 2);
  DirtyOptions options = adaptive();
  options.MotionJPEG = true;
  Encoder enc(4);
  for (bool pooled : {false, true}) {
    const DirtyResult d = pooled ? enc.ComputeDirtyRects64Mode(prev.Pix, cur.Pix, kW, kH, cur.Stride, options)
                                 : ComputeDirtyRects64Mode(prev.Pix, cur.Pix, kW, kH, cur.Stride, options);
    ASSERT_TRUE(d.Changed);
    std::vector<PlannedRect> lossless;
    for (const PlannedRect& r : d.Rects) {
      if (r.Codec == kGridLossless) {
        lossless.push_back(r);
      } else {
        EXPECT_GE(r.Rect.MinX, 1024) << "only the photo goes JPEG";
      }
    }
    ASSERT_EQ(lossless.size(), 1u) << "pooled " << pooled;
    EXPECT_EQ(lossless[0].Rect, bands);
    EXPECT_GT(d.Rects.size(), 1u);  // and the photo

    auto tiles = enc.EncodePlanned(cur.Pix, cur.Stride, d.Rects, TileCodingFor(PlannerKind::kAdaptive, kQ, false));
    ASSERT_TRUE(tiles.ok());
    Picture shown = prev;
    std::size_t merged = 0;
    for (const protocol::TileRect& t : *tiles) {
      if (t.Codec == kGridLossless) {
        ASSERT_TRUE(DecodeLosslessBGRToBGRA(shown.Pix, shown.Stride, t.X, t.Y, t.W, t.H, t.Payload).ok());
        merged = t.Payload.size();
      }
    }
    for (int y = 0; y < kH; ++y) {
      for (int x = 0; x < 1024; ++x) {
        ASSERT_EQ(0, std::memcmp(shown.At(x, y), cur.At(x, y), 3)) << x << "," << y;
      }
    }
    // Cut at 8 cells, as the reference merge does, the same pixels cost more.
    std::size_t split = 0;
    for (const Rect& r :
         {Rect{bands.MinX, bands.MinY, 512, bands.MaxY}, Rect{512, bands.MinY, bands.MaxX, bands.MaxY}}) {
      auto t =
          encodeSingleRect(cur.Pix, cur.Stride, r, kGridLossless, TileCodingFor(PlannerKind::kAdaptive, kQ, false));
      ASSERT_TRUE(t.ok());
      split += t->Payload.size() + protocol::kTileHeaderSize;
    }
    EXPECT_LT(merged + protocol::kTileHeaderSize, split);
  }
  // The reference planner with motion-JPEG codes all of it as JPEG.
  DirtyOptions specified = options;
  specified.Planner = PlannerKind::kSpecified;
  for (const PlannedRect& r : ComputeDirtyRects64Mode(prev.Pix, cur.Pix, kW, kH, cur.Stride, specified).Rects) {
    EXPECT_EQ(r.Codec, kGridJPEG);
  }
}

}  // namespace
}  // namespace kavo::codec
