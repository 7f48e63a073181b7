/*
 * Checks the lossless tile codec against zlib rather than only against itself: encoder output is
 * inflated by zlib and its row filters undone by a small local decoder, while hand-built rows
 * deflated by zlib feed the decoder. Both directions share one layout: each row is a filter byte
 * followed by B, G, R residuals, so w pixels take 3w + 1 bytes, and the deflate stream has no zlib
 * header. Pictures use four bytes per pixel; alpha is not carried, and decoding sets it to 255.
 * Failed decodes must also leave the destination as it was.
 */
#include "codec/lossless.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fixtures.h"

namespace kavo::codec {
namespace {

using testing::FillNoise;
using testing::Picture;

// zlib raw inflate of a whole payload.
std::vector<std::uint8_t> inflateRaw(const std::vector<std::uint8_t>& in) {
  z_stream zs{};
  // Negative window bits select raw deflate with a 32 KiB window: no zlib header is expected and
  // no checksum is verified.
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  // inflate runs once with Z_FINISH, so all output must fit here. The largest tile in these tests,
  // 517 x 300, needs 1552 * 300 = 465600 bytes of the 4 MiB.
  std::vector<std::uint8_t> out(1 << 22);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  // Z_STREAM_END needs a block marked final, so a payload that was never closed fails here even
  // when all its rows came out.
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// zlib raw deflate; `final` false leaves the stream open (sync flush).
std::vector<std::uint8_t> deflateRaw(const std::vector<std::uint8_t>& in, bool final = true) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound covers a finish in one call; the extra 64 bytes leave room for the empty stored
  // block that a sync flush appends.
  std::vector<std::uint8_t> out(deflateBound(&zs, uLong(in.size())) + 64);
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = uInt(in.size());
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  // Success is Z_STREAM_END for a finish but Z_OK for a sync flush, so one check against
  // Z_STREAM_ERROR serves both modes.
  EXPECT_NE(deflate(&zs, final ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Restores raw rows with the documented filters, independently of the codec.
Picture unfilter(const std::vector<std::uint8_t>& raw, int w, int h) {
  Picture p(w, h);
  const std::size_t rowBytes = 3 * std::size_t(w) + 1;
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* r = raw.data() + rowBytes * y;
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        // The sum is built in an int and cut to 8 bits when stored, so it wraps modulo 256:
        // residual 250 on a neighbour of 15 gives 265, stored as 9.
        int v = r[1 + 3 * x + c];
        if (r[0] == 1) {
          v += x > 0 ? p.At(x - 1, y)[c] : 0;
        } else if (r[0] == 2 && y > 0) {
          v += p.At(x, y - 1)[c];
        }
        p.At(x, y)[c] = std::uint8_t(v);
      }
      p.At(x, y)[3] = 255;
    }
  }
  return p;
}

TEST(CodecLosslessEncode, OnePixelTile) {
  Picture p(3, 3);
  p.Set(1, 1, 30, 20, 10);
  auto payload = EncodeLosslessBGR(p.Pix, p.Stride, 1, 1, 2, 2);
  ASSERT_TRUE(payload.ok());
  // The first pixel of a row has no left neighbour, so its residuals are its own values. Set takes
  // R, G, B, and the row holds them as B, G, R after filter byte 1.
  EXPECT_EQ(inflateRaw(*payload), (std::vector<std::uint8_t>{1, 10, 20, 30}));
}

TEST(CodecLosslessEncode, IdenticalRowsUseUpWithZeroResiduals) {
  Picture p(40, 5);
  FillNoise(p, 0, 0, 40, 1, 9);
  for (int y = 1; y < 5; ++y) {
    std::copy(p.At(0, 0), p.At(0, 0) + 160, p.At(0, y));
  }
  auto payload = EncodeLosslessBGR(p.Pix, p.Stride, 0, 0, 40, 5);
  ASSERT_TRUE(payload.ok());
  auto raw = inflateRaw(*payload);
  ASSERT_EQ(raw.size(), std::size_t(121 * 5));
  EXPECT_EQ(raw[0], kFilterLeft);
  for (int y = 1; y < 5; ++y) {
    // Rows equal to the one above cost nothing with up, while noise makes left expensive; the
    // first row has nothing above it and stays with left.
    EXPECT_EQ(raw[121 * y], kFilterUp);
    EXPECT_EQ(std::vector<std::uint8_t>(raw.begin() + 121 * y + 1, raw.begin() + 121 * (y + 1)),
              std::vector<std::uint8_t>(120, 0));
  }
}

TEST(CodecLosslessEncode, ZlibInflatesToTheDocumentedRows) {
  struct Case {
    int w, h, x0, y0;
  };
  const Case cases[] = {{1, 1, 0, 0}, {3, 2, 5, 1}, {64, 64, 0, 0}, {100, 37, 7, 3}, {513, 7, 1, 0}};
  for (const Case& c : cases) {
    // Three spare columns and 20 bytes of stride padding separate the rows, so an encoder that
    // took the rectangle's width for the stride would read wrong pixels.
    Picture p(c.x0 + c.w + 3, c.y0 + c.h, 4 * (c.x0 + c.w + 3) + 20);
    FillNoise(p, 0, 0, p.W, p.H, c.w * 31 + c.h);
    // Some flat and some vertical structure so both filters appear.
    p.Fill(c.x0, c.y0, c.x0 + c.w / 2, c.y0 + c.h, 200, 100, 50);
    auto payload = EncodeLosslessBGR(p.Pix, p.Stride, c.x0, c.y0, c.x0 + c.w, c.y0 + c.h);
    ASSERT_TRUE(payload.ok());
    auto raw = inflateRaw(*payload);
    ASSERT_EQ(raw.size(), (3 * std::size_t(c.w) + 1) * c.h);
    Picture back = unfilter(raw, c.w, c.h);
    for (int y = 0; y < c.h; ++y) {
      // The encoder may write only these two filter values, although the decoder accepts others as
      // plain copies.
      EXPECT_EQ(raw[(3 * std::size_t(c.w) + 1) * y] == 1 || raw[(3 * std::size_t(c.w) + 1) * y] == 2, true);
      for (int x = 0; x < c.w; ++x) {
        ASSERT_EQ(0, std::memcmp(back.At(x, y), p.At(c.x0 + x, c.y0 + y), 3))
            << c.w << "x" << c.h << " @" << x << "," << y;
      }
    }
  }
}

TEST(CodecLosslessEncode, Errors) {
  Picture p(8, 8);
  EXPECT_EQ(EncodeLosslessBGR(p.Pix, p.Stride, 4, 0, 4, 8).error().Message(), "empty lossless rect");
  EXPECT_EQ(EncodeLosslessBGR(p.Pix, p.Stride, 0, 5, 8, 2).error().Message(), "empty lossless rect");
  EXPECT_FALSE(EncodeLosslessBGR(p.Pix, p.Stride, 0, 0, 9, 8).ok());
  EXPECT_FALSE(EncodeLosslessBGR(p.Pix, p.Stride, -1, 0, 8, 8).ok());
}

TEST(CodecLosslessEncode, PiecesJoinIntoOneStream) {
  // Noise makes stored blocks, flat areas long matches, strokes ordinary
  // Huffman blocks; single rows make tiny streams with fixed codes.
  Picture src(517, 300);
  src.Fill(0, 0, 517, 300, 236, 236, 236);
  FillNoise(src, 300, 0, 517, 150, 11);
  for (int y = 10; y < 300; y += 9) {
    src.Fill(7, y, 250, y + 5, 20, 30, 40);
  }
  auto whole = EncodeLosslessBGR(src.Pix, src.Stride, 0, 0, 517, 300);
  ASSERT_TRUE(whole.ok());
  // The pieces are compared after inflating, because cutting the rows differently may change the
  // compressed bytes without changing what they decode to.
  const std::vector<std::uint8_t> rows = inflateRaw(*whole);
  struct Case {
    const char* name;
    std::vector<int> cuts;  // piece boundaries, 0 and 300 included
  };
  std::vector<int> everyRow;
  for (int y = 0; y <= 300; ++y) {
    everyRow.push_back(y);
  }
  const std::vector<Case> cases = {
      {"one piece", {0, 300}},
      {"two", {0, 150, 300}},
      {"uneven", {0, 1, 77, 78, 151, 299, 300}},
      {"every row", everyRow},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> payload;
    for (std::size_t k = 0; k + 1 < c.cuts.size(); ++k) {
      // Each piece gets the whole rectangle and its own row range. Joined pieces must yield the
      // same filtered rows as one call, so a piece's first row still depends on the row above, in
      // the previous piece. Only the last piece may close the stream: an earlier final block would
      // end inflation with rows missing.
      auto piece = EncodeLosslessPiece(src.Pix, src.Stride, 0, 0, 517, 300, c.cuts[k], c.cuts[k + 1]);
      ASSERT_TRUE(piece.ok()) << c.name << ": " << piece.error().Message();
      payload.insert(payload.end(), piece->begin(), piece->end());
    }
    EXPECT_EQ(inflateRaw(payload), rows) << c.name;
    Picture dst(517, 300);
    ASSERT_TRUE(DecodeLosslessBGRToBGRA(dst.Pix, dst.Stride, 0, 0, 517, 300, payload).ok()) << c.name;
    // This compares alpha too, and the decoder writes 255, so it relies on the source being
    // opaque.
    EXPECT_EQ(dst.Pix, src.Pix) << c.name;
  }
  for (auto [r0, r1] : {std::pair{0, 0}, {5, 4}, {-1, 3}, {290, 301}}) {
    auto bad = EncodeLosslessPiece(src.Pix, src.Stride, 0, 0, 517, 300, r0, r1);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "lossless rows outside rect");
  }
}

TEST(CodecRowFilter, SamplesEveryStepColumn) {
  // A flat row whose row above differs at one column k: only a sampled k
  // makes the up cost exceed the (zero) left cost.
  for (int w : {10, 15, 16, 64, 100}) {
    // About sixteen columns are sampled on wide rows: w = 100 gives step 6 and columns 6, 12, up
    // to 96. Column 0 is never sampled.
    const int step = w > 15 ? w / 16 : 1;
    for (int k = 0; k < w; ++k) {
      std::vector<std::uint8_t> above(4 * w, 80), row(4 * w, 80);
      above[4 * k] = 130;
      const bool sampled = k >= step && k % step == 0;
      // An unsampled difference leaves both costs at zero, and a tie goes to up. With w = 64 and
      // step 4, k = 4 gives left, but k = 0 and k = 5 give up.
      EXPECT_EQ(chooseRowFilter(row.data(), above.data(), w), sampled ? kFilterLeft : kFilterUp)
          << "w=" << w << " k=" << k;
    }
  }
  // Costs use signed 8-bit differences: 255 - 0 costs 1, 255 - 100 costs 101.
  std::vector<std::uint8_t> above(4 * 4, 0), row(4 * 4, 0);
  row[4] = 255;
  above[4] = 100;
  // Plain unsigned distances would choose the other way: left would cost 255 + 255 and up only
  // 155.
  EXPECT_EQ(chooseRowFilter(row.data(), above.data(), 4), kFilterLeft);  // left 1 + 1 < up 101
}

TEST(CodecLosslessDecode, RoundTripIntoDestination) {
  Picture src(130, 70);
  FillNoise(src, 0, 0, 130, 70, 4);
  src.Fill(0, 0, 60, 30, 1, 2, 3);
  Picture dst(200, 100, 4 * 200 + 8);
  FillNoise(dst, 0, 0, 200, 100, 5);
  const Picture before = dst;
  // The source rectangle is 130 - 3 = 127 by 70 - 2 = 68, the size given to the decoder; it lands
  // on columns 50..176 and rows 20..87.
  auto payload = EncodeLosslessBGR(src.Pix, src.Stride, 3, 2, 130, 70);
  ASSERT_TRUE(payload.ok());
  ASSERT_TRUE(DecodeLosslessBGRToBGRA(dst.Pix, dst.Stride, 50, 20, 127, 68, *payload).ok());
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 200; ++x) {
      const bool inside = x >= 50 && x < 177 && y >= 20 && y < 88;
      if (inside) {
        const std::uint8_t* s = src.At(x - 50 + 3, y - 20 + 2);
        const std::uint8_t* d = dst.At(x, y);
        ASSERT_TRUE(d[0] == s[0] && d[1] == s[1] && d[2] == s[2] && d[3] == 255) << x << "," << y;
      } else {
        ASSERT_EQ(0, std::memcmp(dst.At(x, y), before.At(x, y), 4)) << x << "," << y;
      }
    }
  }
}

TEST(CodecLosslessDecode, FilterValuesAsDocumented) {
  // 2 x 2 tile, rows written by hand.
  struct Case {
    std::uint8_t f0, f1;
    std::vector<std::uint8_t> want;  // BGR of the 4 pixels
  };
  const std::vector<std::uint8_t> res0 = {10, 20, 30, 5, 5, 5};
  const std::vector<std::uint8_t> res1 = {1, 2, 3, 250, 0, 1};
  // In the first case left adds 5 to 10, 20, 30 for the second pixel, giving 15, 25, 35. Up then
  // adds the second row to the restored first one: 1 + 10 = 11, and 250 + 15 wraps to 9.
  const Case cases[] = {
      {1, 2, {10, 20, 30, 15, 25, 35, 11, 22, 33, 9, 25, 36}},  // left, up
      {2, 1, {10, 20, 30, 5, 5, 5, 1, 2, 3, 251, 2, 4}},        // up on the first row = values
      {0, 7, {10, 20, 30, 5, 5, 5, 1, 2, 3, 250, 0, 1}},        // other values copy
      {1, 1, {10, 20, 30, 15, 25, 35, 1, 2, 3, 251, 2, 4}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> raw = {c.f0};
    raw.insert(raw.end(), res0.begin(), res0.end());
    raw.push_back(c.f1);
    raw.insert(raw.end(), res1.begin(), res1.end());
    Picture dst(2, 2);
    ASSERT_TRUE(DecodeLosslessBGRToBGRA(dst.Pix, dst.Stride, 0, 0, 2, 2, deflateRaw(raw)).ok());
    std::vector<std::uint8_t> got;
    for (int i = 0; i < 4; ++i) {
      got.insert(got.end(), dst.Pix.begin() + 4 * i, dst.Pix.begin() + 4 * i + 3);
      EXPECT_EQ(dst.Pix[4 * i + 3], 255);
    }
    EXPECT_EQ(got, c.want) << int(c.f0) << "," << int(c.f1);
  }
}

TEST(CodecLosslessDecode, ShortCorruptAndTrailingStreams) {
  const int w = 20, h = 6;
  const std::size_t n = (3 * w + 1) * h;
  std::vector<std::uint8_t> raw(n);
  for (std::size_t i = 0; i < n; ++i) {
    raw[i] = std::uint8_t(i * 7);
  }
  for (int y = 0; y < h; ++y) {
    // The byte pattern also ran over the filter positions, so each row start is set back to left
    // to give the rows a defined filter.
    raw[(3 * w + 1) * y] = 1;
  }
  std::vector<std::uint8_t> longer = raw;
  longer.resize(n + 50, 0xAB);
  std::vector<std::uint8_t> shorter(raw.begin(), raw.end() - 1);
  // An open stream whose bytes after the tile are garbage.
  std::vector<std::uint8_t> corruptTail = deflateRaw(raw, false);
  // The sync flush ends on a byte boundary with all tile bytes decodable, so 0xFF is read as the
  // next block header, which has the reserved block type 3.
  corruptTail.insert(corruptTail.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  std::vector<std::uint8_t> garbage = {0xFF, 0x13, 0x77, 0x01, 0x00};
  std::vector<std::uint8_t> truncated = deflateRaw(raw);
  truncated.resize(truncated.size() / 2);

  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    bool ok;
  };
  // Success depends on getting the tile's 61 * 6 = 366 bytes; whatever follows them, valid or not,
  // must not matter.
  const Case cases[] = {
      {"exact", deflateRaw(raw), true},
      {"trailing output ignored", deflateRaw(longer), true},
      {"corrupt after the tile", corruptTail, true},
      {"one byte short", deflateRaw(shorter), false},
      {"truncated", truncated, false},
      {"garbage", garbage, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    Picture dst(w, h);
    dst.Fill(0, 0, w, h, 7, 7, 7);
    const Picture before = dst;
    core::Status st = DecodeLosslessBGRToBGRA(dst.Pix, dst.Stride, 0, 0, w, h, c.payload);
    EXPECT_EQ(st.ok(), c.ok) << c.name;
    if (c.ok) {
      Picture want = unfilter(raw, w, h);
      EXPECT_EQ(dst.Pix, want.Pix) << c.name;
    } else {
      EXPECT_EQ(st.error().Message().rfind("lossless deflate decode failed: ", 0), 0u) << st.error().Message();
      // A failure must leave no partly decoded rows, even when most of the stream was good, as in
      // the one byte short case.
      EXPECT_EQ(dst.Pix, before.Pix) << c.name << ": destination touched";
    }
  }
  Picture dst(w, h);
  std::vector<std::uint8_t> shortPayload = deflateRaw(shorter);
  EXPECT_EQ(DecodeLosslessBGRToBGRA(dst.Pix, dst.Stride, 0, 0, w, h, shortPayload).error().Message(),
            "lossless deflate decode failed: unexpected EOF");
}

TEST(CodecLosslessDecode, RefusesBadRectangles) {
  Picture src(4, 4);
  auto payload = EncodeLosslessBGR(src.Pix, src.Stride, 0, 0, 4, 4);
  ASSERT_TRUE(payload.ok());
  struct Case {
    int x, y, w, h;
    const char* err;
  };
  // The payload is a valid 4 x 4 tile throughout, so only the rectangle can cause the refusal:
  // starting at 7, four pixels end at 11, past the 10 available.
  const Case cases[] = {
      {0, 0, 0, 4, "invalid lossless tile dimensions"},   {0, 0, 4, -1, "invalid lossless tile dimensions"},
      {7, 0, 4, 4, "lossless tile outside destination"},  {0, 7, 4, 4, "lossless tile outside destination"},
      {-1, 0, 4, 4, "lossless tile outside destination"},
  };
  for (const Case& c : cases) {
    Picture dst(10, 10);
    const Picture before = dst;
    core::Status st = DecodeLosslessBGRToBGRA(dst.Pix, dst.Stride, c.x, c.y, c.w, c.h, *payload);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), c.err);
    EXPECT_EQ(dst.Pix, before.Pix);
  }
}

}  // namespace
}  // namespace kavo::codec
