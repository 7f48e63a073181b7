/*
 * Checks that spreading work over the encoder's worker threads does not change the outcome.
 * Pictures from desktop() are planned into rectangles and encoded as a batch, and the results are
 * held against the single-threaded functions or decoded again and compared with the source pixels.
 * Tiles must come back in rectangle order, and a failing batch must report the error of its first
 * bad rectangle, whichever worker finishes first. Further tests cover the object pool, the limits
 * on worker counts and tile fields, and the damage mask that narrows the delta scan.
 */
#include "codec/encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "codec/jpeg.h"
#include "codec/lossless.h"
#include "codec/pool.h"
#include "fixtures.h"

namespace kavo::codec {
namespace {

using testing::FillNoise;
using testing::FillPhoto;
using testing::Picture;

// A desktop-like picture: flat chrome, text-like strokes and a photo area.
Picture desktop(int w, int h) {
  // The 16 spare bytes per row make the stride differ from 4 * w, so code that mixes up the two
  // reads the wrong pixels.
  Picture p(w, h, 4 * w + 16);
  p.Fill(0, 0, w, h, 236, 236, 236);
  p.Fill(0, 0, w, 24, 40, 60, 90);
  for (int y = 40; y < h; y += 12) {
    for (int x = 10; x < w / 2; x += 7) {
      p.Fill(x, y, x + 4, y + 8, 20, 20, 20);
    }
  }
  FillPhoto(p, w / 2, h / 3, w, h, 3);
  return p;
}

// Five columns by four rows of cells, so the picture must be at least 320 x 256. The width shrinks
// from 64 to 45 as i grows and the codecs alternate, which makes tiles returned in the wrong order
// easy to tell apart. Codec 1 is JPEG and 2 is lossless.
std::vector<PlannedRect> twentyRects() {
  std::vector<PlannedRect> rects;
  for (int i = 0; i < 20; ++i) {
    const int x = (i % 5) * 64, y = (i / 5) * 64;
    rects.push_back(PlannedRect{Rect{x, y, x + 64 - i, y + 64}, std::uint8_t(i % 3 == 0 ? 1 : 2)});
  }
  return rects;
}

TEST(CodecPools, ReuseReleasedObjectsWithTheirCapacity) {
  ObjectPool<ByteBuffer> pool(2);
  auto make = [] { return std::make_unique<ByteBuffer>(16); };
  ByteBuffer* first = nullptr;
  {
    // The handle gives the buffer back to the pool when the scope ends. The raw pointer is kept
    // just to compare addresses later.
    auto a = pool.Acquire(make);
    a->Reserve(1000);
    first = a.get();
  }
  EXPECT_EQ(pool.Idle(), 1u);
  {
    auto a = pool.Acquire(make);
    EXPECT_EQ(a.get(), first);  // reused, grown capacity kept
    EXPECT_GE(a->capacity(), 1000u);
    auto b = pool.Acquire(make);  // pool empty: a new one
    EXPECT_NE(b.get(), first);
    auto c = pool.Acquire(make);
  }
  // Three buffers were released at the end of the scope, but the pool was created with a limit of
  // 2.
  EXPECT_EQ(pool.Idle(), 2u);  // idle objects beyond the limit are dropped
}

TEST(CodecEncoder, WorkerCountClamped) {
  // Requests are clamped to 2 to 16 workers, and the default count must fall in the same range.
  EXPECT_EQ(Encoder(1).Workers(), 2);
  EXPECT_EQ(Encoder(100).Workers(), 16);
  EXPECT_EQ(Encoder(5).Workers(), 5);
  const int def = Encoder().Workers();
  EXPECT_GE(def, 2);
  EXPECT_LE(def, 16);
}

// Twenty rectangles on three workers finish in no fixed order, yet tile i must belong to rectangle
// i and match, byte for byte, what encodeSingleRect gives for it.
TEST(CodecEncoder, TilesInRectangleOrderMatchSingleEncodes) {
  Picture p = desktop(320, 256);
  Encoder enc(3);
  const auto rects = twentyRects();
  auto tiles = enc.EncodePlanned(p.Pix, p.Stride, rects, 60);
  ASSERT_TRUE(tiles.ok()) << tiles.error().Message();
  ASSERT_EQ(tiles->size(), rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const auto& t = (*tiles)[i];
    const Rect& r = rects[i].Rect;
    EXPECT_EQ(t.X, r.MinX);
    EXPECT_EQ(t.Y, r.MinY);
    EXPECT_EQ(t.W, r.Width());
    EXPECT_EQ(t.H, r.Height());
    EXPECT_EQ(t.Codec, rects[i].Codec);
    auto single = encodeSingleRect(p.Pix, p.Stride, r, rects[i].Codec, 60);
    ASSERT_TRUE(single.ok());
    EXPECT_EQ(t.Payload, single->Payload) << "tile " << i;
  }
  // Empty plan: no tiles, no error. One rectangle: encoded on this thread.
  auto none = enc.EncodePlanned(p.Pix, p.Stride, {}, 60);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  auto one = enc.EncodePlanned(p.Pix, p.Stride, std::span(rects).first(1), 60);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
}

TEST(CodecEncoder, LargeLosslessRectanglesComeBackWhole) {
  // Large lossless rectangles are compressed in pieces; each tile still
  // restores its whole rectangle exactly.
  Picture p = desktop(1100, 700);
  // Noise hardly compresses, so the third rectangle yields a large payload, while the first is
  // mostly flat chrome and strokes.
  FillNoise(p, 600, 300, 1100, 700, 9);
  const std::vector<PlannedRect> rects = {{Rect{0, 0, 512, 512}, 2},
                                          {Rect{512, 0, 1024, 200}, 1},
                                          {Rect{600, 300, 1100, 700}, 2},
                                          {Rect{0, 512, 64, 700}, 2}};
  Encoder enc(4);
  auto tiles = enc.EncodePlanned(p.Pix, p.Stride, rects, 60);
  ASSERT_TRUE(tiles.ok()) << tiles.error().Message();
  ASSERT_EQ(tiles->size(), rects.size());
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i].Rect;
    const auto& t = (*tiles)[i];
    ASSERT_EQ(t.X, r.MinX);
    ASSERT_EQ(t.W, r.Width());
    ASSERT_EQ(t.H, r.Height());
    // JPEG does not restore exact pixels, so for that tile just the position and size are checked.
    if (t.Codec != 2) {
      continue;
    }
    // The tile is decoded at the origin of a picture of its own size, hence the shift by MinX and
    // MinY when comparing with the source.
    Picture out(r.Width(), r.Height());
    ASSERT_TRUE(DecodeLosslessBGRToBGRA(out.Pix, out.Stride, 0, 0, r.Width(), r.Height(), t.Payload).ok()) << i;
    for (int y = 0; y < r.Height(); ++y) {
      for (int x = 0; x < r.Width(); ++x) {
        ASSERT_EQ(0, std::memcmp(out.At(x, y), p.At(r.MinX + x, r.MinY + y), 3)) << i << " at " << x << "," << y;
      }
    }
  }
}

TEST(CodecEncoder, FirstErrorInRectangleOrderFailsTheBatch) {
  Picture p = desktop(320, 256);
  Encoder enc(4);
  auto rects = twentyRects();
  // Zero width here and zero height in the next one. Their messages differ, which shows which of
  // the two was reported.
  rects[4] = PlannedRect{Rect{10, 10, 10, 50}, 1};   // 5th: empty JPEG rect
  rects[11] = PlannedRect{Rect{10, 10, 50, 10}, 2};  // 12th: empty lossless rect
  // Repeated because thread timing varies: the 12th rectangle may well fail before the 5th, and
  // the error must still be that of the 5th.
  for (int round = 0; round < 5; ++round) {
    auto tiles = enc.EncodePlanned(p.Pix, p.Stride, rects, 60);
    ASSERT_FALSE(tiles.ok());
    EXPECT_EQ(tiles.error().Message(), "empty JPEG rect");
  }
  // With the two swapped, the lossless rectangle comes first and its message wins.
  std::swap(rects[4], rects[11]);
  EXPECT_EQ(enc.EncodePlanned(p.Pix, p.Stride, rects, 60).error().Message(), "empty lossless rect");
  // A batch of one rectangle must report its error in the same way.
  EXPECT_EQ(enc.EncodePlanned(p.Pix, p.Stride, std::span(rects).subspan(4, 1), 60).error().Message(),
            "empty lossless rect");

  // Positions and sizes that do not fit the 16-bit tile fields.
  Picture wide(65540, 1);
  // The picture is 65540 pixels wide, so both rectangles lie inside it and what fails is the tile
  // field: first the position 65536, then the width 65536. The largest value that fits is 65535.
  for (const Rect& r : {Rect{65536, 0, 65538, 1}, Rect{0, 0, 65536, 1}}) {
    auto t = encodeSingleRect(wide.Pix, wide.Stride, r, 2, 60);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().Message(), "tile rect exceeds 16-bit range");
  }
  EXPECT_TRUE(encodeSingleRect(wide.Pix, wide.Stride, Rect{65530, 0, 65535, 1}, 2, 60).ok());
}

// Each case plans the same change twice, once on the pool and once on the caller, and expects
// equal rectangles. Sizes that are not multiples of 64 put cut cells at the right and bottom
// edges.
TEST(CodecEncoder, PooledPlansEqualSingleThreaded) {
  struct Case {
    int w, h;
    DirtyOptions opt;
    int changes;
  };
  const Case cases[] = {
      {1920, 1080, {false, false}, 3}, {1920, 1080, {true, true}, 40}, {1000, 700, {false, true}, 12},
      {130, 70, {false, false}, 2},    {64, 64, {false, false}, 1},  // one band: planned on the caller
      {700, 300, {false, false}, 0},
  };
  Encoder enc(4);
  for (const Case& c : cases) {
    Picture prev = desktop(c.w, c.h);
    Picture cur = prev;
    // Seeded from the case itself, so a failing case repeats exactly.
    testing::Rng rng(c.w + c.changes);
    for (int i = 0; i < c.changes; ++i) {
      const int x = int(rng.Next() % c.w), y = int(rng.Next() % c.h);
      if (i % 3 == 0) {
        // The patch is clipped here because FillNoise does not clip. Step i = 0 lands in this
        // branch, so a case with changes has at least one patch.
        FillNoise(cur, x, y, std::min(c.w, x + 90), std::min(c.h, y + 50), i);
      } else {
        cur.Set(x, y, i, 255 - i, 7);
      }
    }
    // In the case with no changes this is the one difference between the pictures, and Changed
    // must still be false.
    cur.At(c.w - 1, c.h - 1)[3] ^= 1;  // alpha alone never counts
    DirtyResult want = ComputeDirtyRects64Mode(prev.Pix, cur.Pix, c.w, c.h, cur.Stride, c.opt);
    DirtyResult got = enc.ComputeDirtyRects64Mode(prev.Pix, cur.Pix, c.w, c.h, cur.Stride, c.opt);
    EXPECT_EQ(got.Changed, c.changes > 0) << c.w << "x" << c.h;
    EXPECT_EQ(got.Changed, want.Changed);
    EXPECT_EQ(got.Rects, want.Rects) << c.w << "x" << c.h;
  }
  // Previous picture missing: the keyframe plan.
  Picture p = desktop(300, 200);
  // An empty previous picture has nothing to compare with, so all of it counts as changed.
  DirtyResult k = enc.ComputeDirtyRects64Mode({}, p.Pix, p.W, p.H, p.Stride, {});
  EXPECT_TRUE(k.Changed);
  EXPECT_EQ(k.Rects, PlanKeyframeRects(p.Pix, p.W, p.H, p.Stride, false));
  for (bool friendly : {false, true}) {
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{333, 129}, std::pair{64, 64}}) {
      Picture d = desktop(w, h);
      EXPECT_EQ(enc.PlanKeyframeRects(d.Pix, w, h, d.Stride, friendly),
                PlanKeyframeRects(d.Pix, w, h, d.Stride, friendly))
          << w << "x" << h;
    }
  }
}

// Plans a keyframe, encodes it on the pool and paints the tiles like the
// viewer does; lossless areas come back exact, JPEG areas close.
TEST(CodecEncoder, KeyframeRoundTripFromSeveralThreads) {
  // Four threads share one encoder, so batches overlap on the same workers and pools. A tile or
  // buffer handed to the wrong batch would show up as wrong pixels.
  Picture p = desktop(700, 300);
  Encoder enc(4);
  const auto plan = PlanKeyframeRects(p.Pix, p.W, p.H, p.Stride, false);
  ASSERT_GT(plan.size(), 1u);
  std::vector<std::thread> callers;
  // One slot per thread, so the counters need no lock. They are read after all threads have been
  // joined.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    callers.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        auto tiles = enc.EncodePlanned(p.Pix, p.Stride, plan, 70);
        if (!tiles.ok() || tiles->size() != plan.size()) {
          ++failures[t];
          continue;
        }
        Picture fb(p.W, p.H);
        for (const auto& tile : *tiles) {
          if (tile.Codec == protocol::kCodecLossless) {
            if (!DecodeLosslessBGRToBGRA(fb.Pix, fb.Stride, tile.X, tile.Y, tile.W, tile.H, tile.Payload).ok()) {
              ++failures[t];
            }
            continue;
          }
          auto img = DecodeJPEG(tile.Payload);
          if (!img.ok() || img->Width != tile.W || img->Height != tile.H) {
            ++failures[t];
            continue;
          }
          for (int y = 0; y < tile.H; ++y) {
            // Several picture rows can share a chroma row: with a VFactor of 2, rows 6 and 7 both
            // read chroma row 3.
            YCbCrRowToBGRA(img->Y.data() + std::size_t(img->YStride) * y,
                           img->Cb.data() + std::size_t(img->CStride) * (y / img->VFactor),
                           img->Cr.data() + std::size_t(img->CStride) * (y / img->VFactor), img->HFactor, tile.W,
                           fb.At(tile.X, tile.Y + y));
          }
        }
        for (const auto& pr : plan) {
          for (int y = pr.Rect.MinY; y < pr.Rect.MaxY; ++y) {
            for (int x = pr.Rect.MinX; x < pr.Rect.MaxX; ++x) {
              for (int c = 0; c < 3; ++c) {
                const int d = std::abs(int(fb.At(x, y)[c]) - int(p.At(x, y)[c]));
                // Lossless pixels must match exactly, while a JPEG channel may be off by up to 60.
                // Alpha is left out.
                if ((pr.Codec == protocol::kCodecLossless && d != 0) || d > 60) {
                  ++failures[t];
                }
              }
            }
          }
        }
      }
    });
  }
  for (auto& c : callers) {
    c.join();
  }
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace kavo::codec

namespace kavo::codec {
namespace {

TEST(CodecDamageMask, OnlyMaskedCellsAreScanned) {
  // A 1920 x 1080 screen shown at 1280 x 720: its bottom-right corner maps
  // to the last cell, with one pixel of margin into the neighbours.
  const Rect corner{1900, 1070, 1920, 1080};
  // Scaling by 2/3 maps the corner to about x 1267 to 1280 and y 713 to 720. Even with the margin
  // it stays right of 1216 and below 704, so it touches just column 19 of row 11. The grid is 20 x
  // 12 because 720 / 64 is rounded up.
  std::vector<std::uint8_t> mask = DamageCellMask(std::span<const Rect>(&corner, 1), 1920, 1080, 1280, 720);
  ASSERT_EQ(mask.size(), 20u * 12);
  std::vector<std::uint8_t> want(20 * 12, 0);
  want[19 + 20 * 11] = 1;
  EXPECT_EQ(mask, want);
  // No damage gives a mask of zeros, so no cell would be scanned.
  EXPECT_EQ(DamageCellMask({}, 1920, 1080, 1280, 720), std::vector<std::uint8_t>(20 * 12, 0));

  Picture prev = desktop(1280, 720);
  Picture cur = prev;
  cur.Fill(1270, 710, 1280, 720, 1, 2, 3);  // inside the damage
  cur.Fill(10, 10, 20, 20, 1, 2, 3);        // outside: not looked at
  Encoder enc(4);
  for (bool pooled : {false, true}) {
    const DirtyResult d = pooled ? enc.ComputeDirtyRects64Mode(prev.Pix, cur.Pix, 1280, 720, cur.Stride, {}, mask)
                                 : ComputeDirtyRects64Mode(prev.Pix, cur.Pix, 1280, 720, cur.Stride, {}, mask);
    ASSERT_EQ(d.Rects.size(), 1u) << pooled;
    // The bottom row of cells is cut at the picture edge and is 16 pixels high.
    EXPECT_EQ(d.Rects[0].Rect, (Rect{1216, 704, 1280, 720}));
  }
  // A mask that does not cover the grid is ignored: everything is scanned.
  const DirtyResult all =
      ComputeDirtyRects64Mode(prev.Pix, cur.Pix, 1280, 720, cur.Stride, {}, std::vector<std::uint8_t>(3, 0));
  // With three entries for 240 cells the mask is not used, so the change at (10,10) is found as
  // well.
  EXPECT_EQ(all.Rects.size(), 2u);
}

}  // namespace
}  // namespace kavo::codec
