/*
 * Checks the binary frame formats at byte level: version 3 with a list of tiles, and version 2
 * with a single rectangle. Valid frames are encoded, compared with literal bytes and decoded
 * again; for the error cases a valid frame is damaged in one place and the exact message is
 * expected. Multi-byte fields are little-endian, and decoded payloads point into the input buffer,
 * so that buffer has to outlive the result. A separate test reduces a tile list to one summary
 * header.
 */
#include "protocol/frame.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::protocol {
namespace {

// The payload is n copies of one byte, not a real image. That is enough because these tests only
// depend on its length and bytes, never on decoding the picture.
TileRect tile(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, std::uint8_t codec, std::size_t n,
              std::uint8_t fill = 0xAB) {
  return TileRect{x, y, w, h, codec, std::vector<std::uint8_t>(n, fill)};
}

// The last field, the tile count, stays 0 because the encoder takes the count from the tile list.
FrameV3Header header(std::uint16_t w = 1920, std::uint16_t h = 1080, std::uint8_t flags = 0, std::uint32_t seq = 7) {
  return FrameV3Header{3, flags, seq, w, h, 0};
}

// Overwrites two bytes in place, low byte first. The buffer must already reach past at + 1, as
// nothing is grown or checked.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  // Shifts by 0, 8, 16 and 24 bits, so 0xA1B2C3D4 is stored as D4 C3 B2 A1.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(FrameV3, EncodeLayoutAndRoundTrip) {
  std::vector<TileRect> tiles = {tile(0, 0, 64, 64, kCodecJPEG, 3, 0x11),
                                 tile(64, 128, 32, 16, kCodecLossless, 5, 0x22)};
  // The header passes version 0 and a tile count of 7 on purpose: the encoder writes version 3 and
  // the real count, 2.
  auto enc = EncodeFrameV3(FrameV3Header{0, 0x05, 0x01020304, 1920, 1080, 7}, tiles);
  ASSERT_TRUE(enc.ok()) << enc.error().Message();
  const auto& b = *enc;
  ASSERT_EQ(b.size(), 12u + (13 + 3) + (13 + 5));
  // The buffer is sized exactly once in advance; growing it step by step would usually leave spare
  // capacity.
  EXPECT_EQ(b.capacity(), b.size());
  // The sequence number and sizes show the byte order: 1920 is 0x0780 and is stored as 80 07, 1080
  // is 0x0438 and is stored as 38 04.
  const std::vector<std::uint8_t> head = {3, 0x05, 0x04, 0x03, 0x02, 0x01, 0x80, 0x07, 0x38, 0x04, 2, 0};
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 12), head);
  const std::vector<std::uint8_t> tile1 = {64, 0, 128, 0, 32, 0, 16, 0, 2, 5, 0, 0, 0};
  // The second tile header starts at 12 + 13 + 3 = 28 and ends before 41. Its last four bytes are
  // the payload length.
  EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 28, b.begin() + 41), tile1);

  auto dec = DecodeFrameV3(b);
  ASSERT_TRUE(dec.ok()) << dec.error().Message();
  EXPECT_EQ(dec->Header, (FrameV3Header{3, 0x05, 0x01020304, 1920, 1080, 2}));
  ASSERT_EQ(dec->Tiles.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& t = dec->Tiles[i];
    EXPECT_EQ(std::tie(t.X, t.Y, t.W, t.H, t.Codec),
              std::tie(tiles[i].X, tiles[i].Y, tiles[i].W, tiles[i].H, tiles[i].Codec));
    EXPECT_EQ(std::vector<std::uint8_t>(t.Payload.begin(), t.Payload.end()), tiles[i].Payload);
    // Views into the input, not copies.
    EXPECT_GE(t.Payload.data(), b.data());
    // Together with the check above, this proves the payload lies within the encoded buffer.
    EXPECT_LE(t.Payload.data() + t.Payload.size(), b.data() + b.size());
  }
}

TEST(FrameV3, EncodeErrors) {
  struct Case {
    FrameV3Header h;
    std::vector<TileRect> tiles;
    std::string want;
  };
  // Each entry breaks one rule, and the messages name the index of the failing tile. In the case
  // with x 65535 and width 2 the sum is 65537, which would wrap to 1 in 16 bits and seem to fit,
  // so the bounds check needs wider arithmetic.
  const std::vector<Case> cases = {
      {FrameV3Header{2, 0, 0, 10, 10, 0}, {tile(0, 0, 1, 1, 1, 1)}, "unsupported v3 version: 2"},
      {header(0, 10), {tile(0, 0, 1, 1, 1, 1)}, "v3 full frame dimensions must be non-zero"},
      {header(10, 0), {tile(0, 0, 1, 1, 1, 1)}, "v3 full frame dimensions must be non-zero"},
      {header(), {}, "invalid v3 tile count: 0"},
      {header(), {tile(0, 0, 1, 1, 1, 1), tile(0, 0, 0, 1, 1, 1)}, "tile 1 has zero dimensions"},
      {header(), {tile(0, 0, 1, 0, 1, 1)}, "tile 0 has zero dimensions"},
      {header(100, 50), {tile(90, 10, 11, 5, 1, 1)}, "tile 0 (90,10 11x5) exceeds frame 100x50"},
      {header(65535, 10), {tile(65535, 0, 2, 1, 1, 1)}, "tile 0 (65535,0 2x1) exceeds frame 65535x10"},
      {header(), {tile(0, 0, 1, 1, 3, 1)}, "tile 0 has unsupported codec 3"},
      {header(), {tile(0, 0, 1, 1, 0, 1)}, "tile 0 has unsupported codec 0"},
      {header(), {tile(0, 0, 1, 1, 2, 0)}, "tile 0 has empty payload"},
  };
  for (const auto& c : cases) {
    auto r = EncodeFrameV3(c.h, c.tiles);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // The count field has 16 bits, so 65536 would be stored as 0. Removing one tile gives the
  // largest count that fits, and it also shows that identical, overlapping tiles are accepted.
  std::vector<TileRect> many(65536, tile(0, 0, 1, 1, 1, 1));
  auto r = EncodeFrameV3(header(), many);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "invalid v3 tile count: 65536");
  many.pop_back();
  EXPECT_TRUE(EncodeFrameV3(header(), many).ok());
}

// A valid two-tile frame to corrupt field by field.
std::vector<std::uint8_t> sampleFrame() {
  std::vector<TileRect> tiles = {tile(0, 0, 64, 64, kCodecJPEG, 10), tile(100, 50, 20, 30, kCodecLossless, 6)};
  return EncodeFrameV3(header(), tiles).value();
}

// Depends on the 10-byte payload of the first tile in sampleFrame; changing that length moves this
// offset, and the cases below would then damage the wrong bytes.
constexpr std::size_t kTile1 = 12 + 13 + 10;  // offset of the second tile header

TEST(FrameV3, DecodeErrors) {
  struct Case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> corrupt;
    std::string want;
  };
  // The edge cases miss by one: 1901 + 20 = 1921 against 1920, and 1051 + 30 = 1081 against 1080.
  // The huge length guards the end calculation, since 25 + 0xFFFFFFFF would wrap to 24 in 32 bits
  // and look like a valid end.
  const std::vector<Case> cases = {
      {"short", [](auto& b) { b.resize(11); }, "packet shorter than 12-byte v3 header"},
      {"version", [](auto& b) { b[0] = 2; }, "expected v3 packet, got version 2"},
      {"zero width", [](auto& b) { put16(b, 6, 0); }, "invalid v3 header dimensions or zero rectCount"},
      {"zero height", [](auto& b) { put16(b, 8, 0); }, "invalid v3 header dimensions or zero rectCount"},
      {"zero count", [](auto& b) { put16(b, 10, 0); }, "invalid v3 header dimensions or zero rectCount"},
      {"count beyond tiles", [](auto& b) { put16(b, 10, 3); }, "truncated v3 tile header at index 2"},
      {"header only", [](auto& b) { b.resize(12); }, "truncated v3 tile header at index 0"},
      {"cut tile header", [](auto& b) { b.resize(kTile1 + 12); }, "truncated v3 tile header at index 1"},
      {"zero tile width", [](auto& b) { put16(b, kTile1 + 4, 0); }, "v3 tile 1 has zero size"},
      {"zero tile height", [](auto& b) { put16(b, kTile1 + 6, 0); }, "v3 tile 1 has zero size"},
      {"past right edge", [](auto& b) { put16(b, kTile1, 1901); }, "v3 tile 1 exceeds full frame bounds"},
      {"past bottom edge", [](auto& b) { put16(b, kTile1 + 2, 1051); }, "v3 tile 1 exceeds full frame bounds"},
      {"16-bit wrap",
       [](auto& b) {
         // The frame is widened to the maximum first, so that only the sum 65535 + 2 is out of
         // range. In 16 bits it would wrap to 1 and pass.
         put16(b, 6, 65535);
         put16(b, kTile1, 65535);
         put16(b, kTile1 + 4, 2);
       },
       "v3 tile 1 exceeds full frame bounds"},
      {"codec", [](auto& b) { b[kTile1 + 8] = 9; }, "v3 tile 1 unknown codec 9"},
      {"zero payload", [](auto& b) { put32(b, kTile1 + 9, 0); }, "v3 tile 1 payload out of bounds"},
      {"one byte short", [](auto& b) { b.pop_back(); }, "v3 tile 1 payload out of bounds"},
      {"huge length", [](auto& b) { put32(b, 12 + 9, 0xFFFFFFFF); }, "v3 tile 0 payload out of bounds"},
  };
  for (const auto& c : cases) {
    // A new copy for each case, because the corruption changes the buffer in place.
    auto b = sampleFrame();
    c.corrupt(b);
    auto r = DecodeFrameV3(b);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.want) << c.name;
  }
}

TEST(FrameV3, DecodeEdges) {
  auto b = sampleFrame();
  // The last payload ending exactly at the end decodes; trailing bytes are ignored.
  ASSERT_TRUE(DecodeFrameV3(b).ok());
  b.insert(b.end(), {1, 2, 3});
  auto r = DecodeFrameV3(b);
  ASSERT_TRUE(r.ok());
  // The payload length comes from the tile header, not from what is left in the buffer, so the
  // three added bytes do not join it.
  EXPECT_EQ(r->Tiles.back().Payload.size(), 6u);
  // A tile touching the far corner of a 65535 x 65535 picture is inside.
  std::vector<TileRect> corner = {tile(65534, 65534, 1, 1, kCodecJPEG, 1)};
  // 65534 + 1 equals 65535 exactly, and an end equal to the frame size is still inside.
  auto enc = EncodeFrameV3(header(65535, 65535), corner);
  ASSERT_TRUE(enc.ok());
  EXPECT_TRUE(DecodeFrameV3(*enc).ok());
  // Every truncation of a valid frame is refused.
  const auto full = sampleFrame();
  // Starts with the empty buffer and stops one byte before the full frame, so cuts inside headers
  // and payloads are both covered.
  for (std::size_t n = 0; n < full.size(); ++n) {
    EXPECT_FALSE(DecodeFrameV3(std::span(full).first(n)).ok()) << n;
  }
}

TEST(FrameV3, Summary) {
  const std::vector<TileRectView> one = {{10, 20, 30, 40, 1, {}}};
  FrameHeader s = SummarizeV3Header(FrameV3Header{3, 0, 9, 1920, 1080, 1}, one);
  // A single tile becomes the summary rectangle unchanged. The 2 after the version is the frame
  // type derived from the flags, and the final 1 is the tile count.
  EXPECT_EQ(s, (FrameHeader{3, 2, 0, 9, 1920, 1080, 10, 20, 30, 40, 1}));

  const std::vector<TileRect> two = {tile(0, 0, 64, 64, 1, 1), tile(128, 64, 64, 64, 1, 1)};
  s = SummarizeV3Header(FrameV3Header{3, 0, 0, 1920, 1080, 2}, two);
  // The result is the box around both tiles: the right edge is 128 + 64 = 192 and the bottom edge
  // 64 + 64 = 128. It also covers area that belongs to neither tile.
  EXPECT_EQ(std::tie(s.RectX, s.RectY, s.RectW, s.RectH), std::make_tuple(0, 0, 192, 128));

  struct Kind {
    std::uint8_t flags;
    std::uint8_t type;
  };
  // Bit 0 gives type 1 and wins over bit 1, which gives type 3; with neither set the type is 2.
  // Other bits do not matter: 0x86 has bit 1 set and bit 0 clear, so it gives 3. The flags
  // themselves are passed on unchanged.
  for (const Kind k : {Kind{0x00, 2}, Kind{0x01, 1}, Kind{0x02, 3}, Kind{0x03, 1}, Kind{0x04, 2}, Kind{0x86, 3}}) {
    s = SummarizeV3Header(FrameV3Header{3, k.flags, 0, 10, 10, 1}, one);
    EXPECT_EQ(s.Type, k.type) << int(k.flags);
    EXPECT_EQ(s.Flags, k.flags);
  }
  // No tiles: an empty region at the far corner.
  s = SummarizeV3Header(FrameV3Header{3, 0, 0, 100, 50, 0}, std::span<const TileRectView>{});
  EXPECT_EQ(std::tie(s.RectX, s.RectY, s.RectW, s.RectH), std::make_tuple(100, 50, 0, 0));
}

// Builds the 18-byte header by hand and checks nothing, so it can also produce the invalid frames
// needed below. The bytes after the header keep the filler 0xEE.
std::vector<std::uint8_t> v2Frame(std::uint8_t type, std::uint16_t fw, std::uint16_t fh, std::uint16_t x,
                                  std::uint16_t y, std::uint16_t w, std::uint16_t h, std::size_t payload) {
  std::vector<std::uint8_t> b(18 + payload, 0xEE);
  b[0] = 2;
  b[1] = type;
  put32(b, 2, 0xA1B2C3D4);
  put16(b, 6, fw);
  put16(b, 8, fh);
  put16(b, 10, x);
  put16(b, 12, y);
  put16(b, 14, w);
  put16(b, 16, h);
  return b;
}

TEST(FrameV2, Decode) {
  // The rectangle ends exactly on the frame edges, 10 + 1910 = 1920 and 20 + 1060 = 1080, which is
  // still valid.
  const auto b = v2Frame(3, 1920, 1080, 10, 20, 1910, 1060, 4);
  auto r = DecodeFrame(b);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The version 2 header has no flags or tile count; the decoder fills in 0 and 1.
  EXPECT_EQ(r->Header, (FrameHeader{2, 3, 0, 0xA1B2C3D4, 1920, 1080, 10, 20, 1910, 1060, 1}));
  EXPECT_EQ(r->Payload.data(), b.data() + 18);
  EXPECT_EQ(r->Payload.size(), 4u);
  // An empty image after the header is the reader's caller's problem, not a format error.
  EXPECT_TRUE(DecodeFrame(v2Frame(1, 10, 10, 0, 0, 10, 10, 0)).ok());

  struct Case {
    std::vector<std::uint8_t> b;
    std::string want;
  };
  auto shortFrame = v2Frame(1, 10, 10, 0, 0, 10, 10, 0);
  shortFrame.pop_back();
  auto badVersion = v2Frame(1, 10, 10, 0, 0, 10, 10, 1);
  badVersion[0] = 3;
  // Types outside 1 to 3 are refused, and a zero rectangle height gives the same message as a zero
  // frame width. The last entry repeats the 16-bit wrap: 65535 + 2 must not be taken for 1.
  const std::vector<Case> cases = {
      {shortFrame, "packet shorter than 18-byte v2 header"},
      {badVersion, "unsupported version: 3"},
      {v2Frame(0, 10, 10, 0, 0, 10, 10, 1), "invalid frame type: 0"},
      {v2Frame(4, 10, 10, 0, 0, 10, 10, 1), "invalid frame type: 4"},
      {v2Frame(1, 0, 10, 0, 0, 10, 10, 1), "frame dimensions must be non-zero"},
      {v2Frame(1, 10, 10, 0, 0, 10, 0, 1), "frame dimensions must be non-zero"},
      {v2Frame(1, 10, 10, 1, 0, 10, 10, 1), "dirty rect exceeds full frame dimensions"},
      {v2Frame(1, 10, 10, 0, 5, 10, 6, 1), "dirty rect exceeds full frame dimensions"},
      {v2Frame(1, 65535, 10, 65535, 0, 2, 10, 1), "dirty rect exceeds full frame dimensions"},
  };
  for (const auto& c : cases) {
    auto e = DecodeFrame(c.b);
    ASSERT_FALSE(e.ok()) << c.want;
    EXPECT_EQ(e.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace kavo::protocol
