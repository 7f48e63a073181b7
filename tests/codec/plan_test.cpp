/*
 * Checks how pictures become a short list of coded rectangles. Pixels are compared and colours
 * counted per 64 x 64 cell, each cell gets a grid value (0 for nothing to send, 1 for JPEG, 2 for
 * lossless), and the grid is merged into rectangles, at most 48 of them. The stages are tested
 * alone first, then through the delta, keyframe and refinement planners. Merge results are
 * compared element by element, so the order of rectangles counts as much as their shape, and a
 * plain rewrite of the merge serves as reference.
 */
#include "codec/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "fixtures.h"

namespace kavo::codec {
namespace {

using testing::FillNoise;
using testing::Picture;
using testing::Rng;

// The maximum edges are exclusive, so PR(0, 0, 64, 64, c) covers exactly one cell.
PlannedRect PR(int x0, int y0, int x1, int y1, std::uint8_t codec) { return PlannedRect{Rect{x0, y0, x1, y1}, codec}; }

TEST(CodecTileChanged, ComparesColourOnlyAndFindsEveryPosition) {
  struct Case {
    int w, x, y, channel;
    bool changed;
  };
  const Case cases[] = {
      {64, 10, 3, 3, false},                                                // alpha only
      {63, 62, 0, 3, false},                                                // alpha of the odd last pixel
      {64, 0, 0, 0, true},   {64, 63, 63, 2, true}, {63, 62, 63, 1, true},  // odd tail, last row
      {5, 4, 2, 2, true},    {1, 0, 1, 0, true},    {17, 9, 0, 1, true},
  };
  for (const Case& c : cases) {
    Picture a(c.w, 64, 4 * c.w + 12);
    FillNoise(a, 0, 0, c.w, 64, 7);
    Picture b = a;
    // Flipping one bit changes a single byte of the picture, so a comparison that skips any colour
    // byte at the tested position is caught.
    b.At(c.x, c.y)[c.channel] ^= 0x40;
    EXPECT_EQ(tileChangedBGRA(b.Pix.data(), a.Pix.data(), a.Stride, 0, 0, c.w, 64), c.changed)
        << "w=" << c.w << " x=" << c.x << " y=" << c.y << " ch=" << c.channel;
    // A difference outside the rectangle does not count.
    if (c.x > 0) {
      // The rectangle now ends at c.x, which is exclusive, so the changed column lies just outside
      // it.
      EXPECT_FALSE(tileChangedBGRA(b.Pix.data(), a.Pix.data(), a.Stride, 0, 0, c.x, 64));
    }
  }
  Picture a(8, 8);
  EXPECT_FALSE(tileChangedBGRA(a.Pix.data(), a.Pix.data(), a.Stride, 4, 4, 4, 8));  // empty
}

// A 64 x 64 cell whose sampled pixels carry `n` distinct 12-bit colours;
// the unsampled pixels are noise, which must not count.
Picture cellWithColours(int n, int w = 64, int h = 64) {
  Picture p(w, h);
  FillNoise(p, 0, 0, w, h, 3);
  int k = 0;
  // Steps of two give 32 * 32 = 1024 samples in a 64 x 64 cell, just enough for the largest n used
  // to show every colour once.
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      // Keys cycle through 0..n-1, and their three groups of four bits become the high halves of
      // red, green and blue: key 0x123 gives 1, 2 and 3. The low halves change with k, so counting
      // full 8-bit colours would give too many.
      int key = k++ % n;
      // Low four bits vary but do not change the 12-bit key.
      p.Set(x, y, (key >> 8) << 4 | (k & 15), ((key >> 4) & 15) << 4 | (k & 7), (key & 15) << 4 | (k & 3));
    }
  }
  return p;
}

TEST(CodecColourCount, SamplesEverySecondPixelAndIgnoresLowBits) {
  for (int n : {1, 2, 97, 129, 225, 1024}) {
    Picture p = cellWithColours(n);
    EXPECT_EQ(CountUniqueColors12Bit(p.Pix.data(), p.Stride, 0, 0, 64, 64), n);
  }
  // Sampling starts at the rectangle's corner: from (1, 1) only noise is seen.
  Picture p = cellWithColours(1);
  // From (1, 1) the steps of two visit only odd columns and rows, which the helper never sets.
  EXPECT_GT(CountUniqueColors12Bit(p.Pix.data(), p.Stride, 1, 1, 64, 64), 500);
}

TEST(CodecClassify, ThresholdsByCountAndArea) {
  struct Case {
    int colours, w, h;
    bool friendly;
    std::uint8_t codec;
  };
  // Up to an area of 16384 the last lossless count is 128, or 224 when friendly. At 24576 the
  // friendly limit is 192, and without the flag 97 colours already give JPEG.
  const Case cases[] = {
      {1, 64, 64, false, kGridLossless},    {96, 64, 64, false, kGridLossless},
      {97, 64, 64, false, kGridLossless},   {128, 64, 64, false, kGridLossless},
      {129, 64, 64, false, kGridJPEG},      {129, 64, 64, true, kGridLossless},
      {224, 64, 64, true, kGridLossless},   {225, 64, 64, true, kGridJPEG},
      {97, 128, 128, false, kGridLossless},  // area 16384 still small
      {97, 192, 128, false, kGridJPEG},      // area 24576: only the low limit
      {193, 192, 128, true, kGridJPEG},     {192, 192, 128, true, kGridLossless},
  };
  for (const Case& c : cases) {
    Picture p = cellWithColours(c.colours, c.w, c.h);
    EXPECT_EQ(ClassifyRectCodec(p.Pix.data(), p.Stride, 0, 0, c.w, c.h, c.friendly), c.codec)
        << c.colours << " colours " << c.w << "x" << c.h << " friendly=" << c.friendly;
  }
}

TEST(CodecMerge, AllJPEGFullHDKeyframeGivesTwelveBands) {
  const int cols = 30, rows = 17;
  std::vector<std::uint8_t> grid(cols * rows, kGridJPEG);
  std::vector<PlannedRect> want;
  for (int band : {0, 1, 2}) {
    for (int x0 : {0, 512, 1024, 1536}) {
      int y0 = band * 512;
      // The right and bottom rectangles are clipped to the picture: 1536 + 512 becomes 1920, and
      // the third band is only 1080 - 1024 = 56 rows high.
      want.push_back(PR(x0, y0, std::min(1920, x0 + 512), std::min(1080, y0 + 512), kGridJPEG));
    }
  }
  EXPECT_EQ(mergeTileGrid(grid, cols, rows, 1920, 1080), want);

  // The same plan from a keyframe of a noisy picture.
  Picture p(1920, 1080);
  FillNoise(p, 0, 0, 1920, 1080, 11);
  EXPECT_EQ(PlanKeyframeRects(p.Pix, 1920, 1080, p.Stride, false), want);
}

TEST(CodecMerge, RunsJoinsAndOrder) {
  // Row 0: J J .   Row 1: J L L   Row 2: J L L
  const std::vector<std::uint8_t> grid = {1, 1, 0, 1, 2, 2, 1, 2, 2};
  // The top run spans 0..128 but the JPEG run below spans only 0..64, so they do not join. Both
  // runs of row 1 recur in row 2 and grow, clipped to 170 x 150.
  EXPECT_EQ(mergeTileGrid(grid, 3, 3, 170, 150),
            (std::vector<PlannedRect>{PR(0, 0, 128, 64, 1), PR(0, 64, 64, 150, 1), PR(64, 64, 170, 150, 2)}));

  // Runs stop at 8 cells; the narrow last cell is clipped.
  std::vector<std::uint8_t> row(10, kGridLossless);
  EXPECT_EQ(mergeTileGrid(row, 10, 1, 620, 30),
            (std::vector<PlannedRect>{PR(0, 0, 512, 30, 2), PR(512, 0, 620, 30, 2)}));

  // A run joins only a rectangle with the same span and codec; an open
  // rectangle that stops growing goes to the finished list first.
  const std::vector<std::uint8_t> g2 = {2, 2, 1,  //
                                        2, 2, 2,  //
                                        0, 0, 2};
  // Row 1 is one run of three cells, which matches neither rectangle above, so both finish. The
  // single cell of row 2 does not match that wide run either and starts its own rectangle.
  EXPECT_EQ(mergeTileGrid(g2, 3, 3, 192, 192),
            (std::vector<PlannedRect>{PR(0, 0, 128, 64, 2), PR(128, 0, 192, 64, 1), PR(0, 64, 192, 128, 2),
                                      PR(128, 128, 192, 192, 2)}));
}

// The merge exactly as documented, written plainly (pair-by-pair
// reduction), to check the incremental reduction against.
std::vector<PlannedRect> mergeReference(const std::vector<std::uint8_t>& grid, int cols, int rows, int w, int h) {
  // Open rectangles may still grow into the current row; one that does not grow moves to finished
  // and is never considered again.
  std::vector<PlannedRect> finished, open;
  for (int r = 0; r < rows; ++r) {
    std::vector<PlannedRect> runs;
    for (int c = 0; c < cols;) {
      std::uint8_t v = grid[c + cols * r];
      if (v == 0) {
        ++c;
        continue;
      }
      int e = c + 1;
      while (e < cols && e - c < 8 && grid[e + cols * r] == v) {
        ++e;
      }
      runs.push_back(PR(64 * c, 64 * r, std::min(w, 64 * e), std::min(h, 64 * r + 64), v));
      c = e;
    }
    // A run may extend only one open rectangle; those still unused after the pass start new ones.
    std::vector<bool> used(runs.size());
    std::vector<PlannedRect> next;
    for (auto o : open) {
      bool grown = false;
      // At 512 pixels, eight cells, a rectangle is full: it finishes even if a matching run
      // follows, and that run opens a new one.
      if (o.Rect.MaxY - o.Rect.MinY < 512) {
        for (std::size_t k = 0; k < runs.size() && !grown; ++k) {
          if (!used[k] && runs[k].Codec == o.Codec && runs[k].Rect.MinX == o.Rect.MinX &&
              runs[k].Rect.MaxX == o.Rect.MaxX && runs[k].Rect.MinY == o.Rect.MaxY) {
            o.Rect.MaxY = runs[k].Rect.MaxY;
            used[k] = true;
            grown = true;
          }
        }
      }
      (grown ? next : finished).push_back(o);
    }
    // New runs go behind the rectangles that grew. This order carries into the result and decides
    // ties in the reduction below.
    for (std::size_t k = 0; k < runs.size(); ++k) {
      if (!used[k]) {
        next.push_back(runs[k]);
      }
    }
    open = next;
  }
  std::vector<PlannedRect> res = finished;
  res.insert(res.end(), open.begin(), open.end());
  auto area = [](const Rect& a) { return std::int64_t(a.MaxX - a.MinX) * (a.MaxY - a.MinY); };
  auto unite = [](const Rect& a, const Rect& b) {
    return Rect{std::min(a.MinX, b.MinX), std::min(a.MinY, b.MinY), std::max(a.MaxX, b.MaxX), std::max(a.MaxY, b.MaxY)};
  };
  while (res.size() > 48) {
    // A cost is at most w * h + 8192, so the first pair beats this start value on any picture
    // large enough to give 49 rectangles.
    std::int64_t best = 4 * std::int64_t(w) * h;
    std::size_t bi = 0, bj = 1;
    for (std::size_t i = 0; i < res.size(); ++i) {
      for (std::size_t j = i + 1; j < res.size(); ++j) {
        // The cost is the area the union adds, plus 8192, two full cells, when the codecs differ.
        // Two lossless cells with a one-cell gap cost 12288 - 8192 = 4096, so they are united
        // before two touching cells of different codecs, which cost 8192.
        std::int64_t cost = area(unite(res[i].Rect, res[j].Rect)) - area(res[i].Rect) - area(res[j].Rect) +
                            (res[i].Codec != res[j].Codec ? 8192 : 0);
        // The strict comparison keeps the first pair, lowest i and then lowest j, among equal
        // costs. The tested reduction has to break ties the same way for the lists to match.
        if (cost < best) {
          best = cost;
          bi = i;
          bj = j;
        }
      }
    }
    res[bi].Rect = unite(res[bi].Rect, res[bj].Rect);
    // JPEG wins in a mixed pair.
    res[bi].Codec = (res[bi].Codec == 1 || res[bj].Codec == 1) ? 1 : 2;
    // The last rectangle fills the gap, which changes the order and so affects later ties; erasing
    // with a shift would give a different list.
    res[bj] = res.back();
    res.pop_back();
  }
  return res;
}

TEST(CodecMerge, CheckerboardReducesToExactly48) {
  const int cols = 30, rows = 17;
  std::vector<std::uint8_t> grid(cols * rows);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      grid[c + cols * r] = ((r + c) % 2 == 0) ? kGridJPEG : kGridLossless;
    }
  }
  auto got = mergeTileGrid(grid, cols, rows, 1920, 1080);
  // No two neighbouring cells share a codec, so merging starts from 30 * 17 = 510 rectangles. Each
  // union removes exactly one, so the reduction stops right at the limit.
  EXPECT_EQ(got.size(), 48u);
  EXPECT_EQ(got, mergeReference(grid, cols, rows, 1920, 1080));
}

TEST(CodecMerge, MatchesReferenceOnRandomGrids) {
  // Sparse and dense grids with many equal costs; odd picture sizes.
  for (std::uint64_t seed = 1; seed <= 16; ++seed) {
    Rng rng(seed);
    const int cols = 10 + int(rng.Next() % 30);
    const int rows = 3 + int(rng.Next() % 15);
    // At most 62 pixels are taken off, so the last column and row keep at least 2 and the grid
    // size still fits the picture.
    const int w = cols * 64 - int(rng.Next() % 63);
    const int h = rows * 64 - int(rng.Next() % 63);
    std::vector<std::uint8_t> grid(cols * rows);
    // The spread runs from 2 to 5, so between a half and a fifth of the cells are expected to be
    // empty; at 2 no lossless cells occur.
    const unsigned spread = 2 + seed % 4;
    for (auto& v : grid) {
      unsigned x = rng.Next() % spread;
      v = x == 0 ? 0 : (x == 1 ? kGridJPEG : kGridLossless);
    }
    auto got = mergeTileGrid(grid, cols, rows, w, h);
    EXPECT_LE(got.size(), kMaxPlannedRects);
    EXPECT_EQ(got, mergeReference(grid, cols, rows, w, h)) << "seed " << seed;
    // Every non-zero cell stays covered by a rectangle of its codec or JPEG.
    for (int r = 0; r < rows; ++r) {
      for (int c = 0; c < cols; ++c) {
        const std::uint8_t v = grid[c + cols * r];
        if (v == 0) {
          continue;
        }
        // Rectangles begin on cell boundaries and end there or at the picture edge, so covering a
        // cell's top-left pixel means covering the cell. JPEG is accepted for lossless cells
        // because mixed unions become JPEG.
        EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                                [&](const PlannedRect& p) {
                                  return p.Rect.MinX <= c * 64 && p.Rect.MinY <= r * 64 && p.Rect.MaxX > c * 64 &&
                                         p.Rect.MaxY > r * 64 && (p.Codec == v || p.Codec == kGridJPEG);
                                }))
            << "seed " << seed << " cell " << c << "," << r;
      }
    }
  }
}

TEST(CodecDirty, DeltaKeyframeAndNothing) {
  Picture prev(100, 70);
  prev.Fill(0, 0, 100, 70, 30, 40, 50);
  Picture cur = prev;

  // Identical pictures (and alpha-only changes): nothing.
  for (int y = 0; y < 70; ++y) {
    cur.At(99, y)[3] = 0;
  }
  DirtyResult same = ComputeDirtyRects64Mode(prev.Pix, cur.Pix, 100, 70, prev.Stride, {});
  EXPECT_FALSE(same.Changed);
  EXPECT_TRUE(same.Rects.empty());

  // One pixel in the narrow bottom-right cell (36 x 6 pixels).
  cur.Set(99, 69, 1, 2, 3);
  DirtyResult d = ComputeDirtyRects64Mode(prev.Pix, cur.Pix, 100, 70, prev.Stride, {});
  EXPECT_TRUE(d.Changed);
  EXPECT_EQ(d.Rects, (std::vector<PlannedRect>{PR(64, 64, 100, 70, kGridLossless)}));

  // Empty previous picture: the keyframe plan, clipped to 100 x 70.
  DirtyResult k = ComputeDirtyRects64Mode({}, cur.Pix, 100, 70, cur.Stride, {});
  EXPECT_TRUE(k.Changed);
  EXPECT_EQ(k.Rects, (std::vector<PlannedRect>{PR(0, 0, 100, 70, kGridLossless)}));
  EXPECT_EQ(k.Rects, PlanKeyframeRects(cur.Pix, 100, 70, cur.Stride, false));

  // Invalid current picture or size: nothing.
  std::span<const std::uint8_t> shortCur(cur.Pix.data(), cur.Pix.size() - 1);
  EXPECT_FALSE(ComputeDirtyRects64Mode(prev.Pix, shortCur, 100, 70, cur.Stride, {}).Changed);
  EXPECT_FALSE(ComputeDirtyRects64Mode(prev.Pix, cur.Pix, 0, 70, cur.Stride, {}).Changed);
  EXPECT_TRUE(PlanKeyframeRects(shortCur, 100, 70, cur.Stride, false).empty());
}

TEST(CodecDirty, MotionJPEGAboveSixChangedCells) {
  struct Case {
    int changedCells;
    bool motion;
    std::uint8_t codec;
  };
  // The changed cells are flat and would be lossless by colour count; only the motion flag
  // together with more than six changed cells turns them into JPEG.
  const Case cases[] = {{7, true, kGridJPEG}, {6, true, kGridLossless}, {7, false, kGridLossless}};
  for (const Case& c : cases) {
    Picture prev(64 * 10, 64);
    Picture cur = prev;
    for (int i = 0; i < c.changedCells; ++i) {
      cur.Fill(64 * i, 0, 64 * i + 64, 64, 200, 10, 10);  // every other cell column stays
    }
    DirtyResult d = ComputeDirtyRects64Mode(prev.Pix, cur.Pix, prev.W, prev.H, prev.Stride, {false, c.motion});
    ASSERT_TRUE(d.Changed);
    ASSERT_EQ(d.Rects.size(), 1u);
    EXPECT_EQ(d.Rects[0], PR(0, 0, 64 * std::min(8, c.changedCells), 64, c.codec)) << c.changedCells;
  }
}

TEST(CodecRefinement, SettleGridCellsByColourCount) {
  Picture p(192, 64);
  FillNoise(p, 0, 0, 64, 64, 5);     // cell 0: noise, > 256 colours
  p.Fill(64, 0, 128, 64, 9, 9, 9);   // cell 1: flat
  FillNoise(p, 128, 0, 192, 64, 6);  // cell 2: noise but not set
  std::vector<std::uint8_t> settle = {1, 1, 0};
  // Neighbouring marked cells stay separate here because their codecs differ. Cell 2 is just as
  // noisy as cell 0 but is left out, since the settle grid alone selects cells.
  EXPECT_EQ(PlanRefinementRects(p.Pix, 192, 64, p.Stride, settle),
            (std::vector<PlannedRect>{PR(0, 0, 64, 64, kGridJPEG), PR(64, 0, 128, 64, kGridLossless)}));
  EXPECT_TRUE(PlanRefinementRects(p.Pix, 192, 64, p.Stride, std::vector<std::uint8_t>{0, 0, 0}).empty());
  EXPECT_TRUE(PlanRefinementRects(p.Pix, 192, 64, p.Stride, std::vector<std::uint8_t>{1, 1}).empty());  // short grid
  EXPECT_TRUE(PlanRefinementRects(p.Pix, 0, 64, p.Stride, settle).empty());

  // 200 colours: lossless in a refinement although JPEG in a keyframe.
  Picture c = cellWithColours(200);
  EXPECT_EQ(PlanRefinementRects(c.Pix, 64, 64, c.Stride, std::vector<std::uint8_t>{1})[0].Codec, kGridLossless);
  EXPECT_EQ(PlanKeyframeRects(c.Pix, 64, 64, c.Stride, false)[0].Codec, kGridJPEG);
}

TEST(CodecMarkRects, SetsTouchedCellsWithinTheGrid) {
  struct Case {
    Rect r;
    std::vector<int> cells;  // indices set in a 3 x 2 grid
  };
  // Cell index is column + 3 * row. Exclusive edges keep 64..128 within cell 4 alone, while 10..70
  // reaches into column 1. Coordinates beyond the grid are clamped, so 100..9999 marks columns 1
  // and 2 in both rows.
  const Case cases[] = {
      {{10, 10, 70, 20}, {0, 1}}, {{64, 64, 128, 128}, {4}},
      {{-100, -5, 1, 1}, {0}},    {{100, 0, 9999, 9999}, {1, 2, 4, 5}},
      {{30, 30, 30, 90}, {}},   // empty
      {{500, 0, 600, 10}, {}},  // right of the grid
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> grid(6, 0);
    const PlannedRect rects[] = {PlannedRect{c.r, 1}};
    MarkRectsInGrid(grid, 3, 2, rects);
    std::vector<int> set;
    for (int i = 0; i < 6; ++i) {
      if (grid[i]) {
        set.push_back(i);
      }
    }
    EXPECT_EQ(set, c.cells) << c.r.MinX << "," << c.r.MinY << "-" << c.r.MaxX << "," << c.r.MaxY;
  }
  std::vector<std::uint8_t> small(5, 0);
  const PlannedRect all[] = {PR(0, 0, 192, 128, 1)};
  MarkRectsInGrid(small, 3, 2, all);  // grid shorter than 3 x 2: nothing
  EXPECT_EQ(small, std::vector<std::uint8_t>(5, 0));
}

}  // namespace
}  // namespace kavo::codec
