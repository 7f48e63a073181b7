#include <gtest/gtest.h>

#include <vector>

#include "platform/cursor.h"

namespace kavo::platform {
namespace {

// A 4 x 4 opaque white cursor with its hot spot at (1, 1).
CursorImage whiteCursor(std::int64_t x, std::int64_t y) {
  CursorImage c;
  c.X = x;
  c.Y = y;
  c.XHot = 1;
  c.YHot = 1;
  c.Width = 4;
  c.Height = 4;
  c.ARGB.assign(16, 0xFFFFFFFF);
  return c;
}

struct Canvas {
  std::int64_t w, h;
  std::vector<std::uint8_t> px;
  Canvas(std::int64_t w_, std::int64_t h_) : w(w_), h(h_), px(static_cast<std::size_t>(w_ * h_ * 4), 0) {}
  std::uint8_t blue(std::int64_t x, std::int64_t y) const { return px[static_cast<std::size_t>((y * w + x) * 4)]; }
  int lit() const {
    int n = 0;
    for (std::size_t i = 0; i < px.size(); i += 4) n += px[i] != 0;
    return n;
  }
};

TEST(DrawCursor, HotSpotAndNativeSize) {
  Canvas c(100, 50);
  // Monitor at (1000, 0): the pointer at (1010, 20) lands at (10, 20) minus the hot spot.
  CursorDraw r = DrawCursor(c.px.data(), 100, 50, 400, 1000, 0, 100, 50, whiteCursor(1010, 20));
  EXPECT_TRUE(r.Drew);
  EXPECT_EQ(c.lit(), 16);
  EXPECT_EQ(c.blue(9, 19), 255);
  EXPECT_EQ(c.blue(12, 22), 255);
  EXPECT_EQ(c.blue(13, 23), 0);
  EXPECT_EQ(r.Covered.X0, 0);  // 9 - 16 clipped
  EXPECT_EQ(r.Covered.X1, 9 + 48 + 16);
}

TEST(DrawCursor, VisibilityMargin) {
  // An 80 x 4 (or 4 x 80) cursor whose hot spot sits at its far end: at 64 pixels
  // outside the monitor 16 columns (rows) still show; at 65 nothing is drawn,
  // although 15 would be inside.
  struct Case {
    std::int64_t x, y, w, h, xhot, yhot;
    int lit;
  };
  for (const Case& k :
       {Case{-64, 10, 80, 4, 0, 0, 64}, Case{-65, 10, 80, 4, 0, 0, 0}, Case{100 + 63, 10, 80, 4, 79, 0, 64},
        Case{100 + 64, 10, 80, 4, 79, 0, 0}, Case{10, -64, 4, 80, 0, 0, 64}, Case{10, -65, 4, 80, 0, 0, 0},
        Case{10, 100 + 63, 4, 80, 0, 79, 64}, Case{10, 100 + 64, 4, 80, 0, 79, 0}}) {
    SCOPED_TRACE(testing::Message() << k.x << "," << k.y);
    Canvas c(100, 100);
    CursorImage cur = whiteCursor(k.x, k.y);
    cur.Width = k.w;
    cur.Height = k.h;
    cur.XHot = k.xhot;
    cur.YHot = k.yhot;
    cur.ARGB.assign(static_cast<std::size_t>(k.w * k.h), 0xFFFFFFFF);
    DrawCursor(c.px.data(), 100, 100, 400, 0, 0, 100, 100, cur);
    EXPECT_EQ(c.lit(), k.lit);
  }
}

TEST(DrawCursor, ScaledNeverBelowTwelvePixels) {
  Canvas c(50, 25);  // a 100 x 50 monitor shown at half size
  CursorDraw r = DrawCursor(c.px.data(), 50, 25, 200, 0, 0, 100, 50, whiteCursor(21, 11));
  EXPECT_TRUE(r.Drew);
  EXPECT_EQ(c.lit(), 12 * 12);    // 4 * 50 / 100 = 2, raised to 12
  EXPECT_EQ(c.blue(10, 5), 255);  // (21 - 1) * 50 / 100, (11 - 1) * 25 / 50
  EXPECT_EQ(c.blue(21, 16), 255);
  EXPECT_EQ(c.blue(22, 17), 0);
}

TEST(DrawCursor, HiddenAndPremultipliedBlend) {
  Canvas c(20, 20);
  CursorImage hidden = whiteCursor(5, 5);
  hidden.ARGB.assign(16, 0x00000000);  // fully transparent: a hidden pointer
  EXPECT_FALSE(DrawCursor(c.px.data(), 20, 20, 80, 0, 0, 20, 20, hidden).Drew);
  EXPECT_EQ(c.lit(), 0);

  // Half-transparent premultiplied white over blue 200: 128 + 200 * 127 / 255.
  for (std::size_t i = 0; i < c.px.size(); i += 4) c.px[i] = 200;
  CursorImage half = whiteCursor(5, 5);
  half.ARGB.assign(16, 0x80808080);
  DrawCursor(c.px.data(), 20, 20, 80, 0, 0, 20, 20, half);
  EXPECT_EQ(c.blue(4, 4), 128 + (200 * 127 + 127) / 255);
  EXPECT_EQ(c.px[static_cast<std::size_t>((4 * 20 + 4) * 4 + 2)], 128);  // red was 0
  EXPECT_EQ(c.blue(0, 0), 200);
}

}  // namespace
}  // namespace kavo::platform
