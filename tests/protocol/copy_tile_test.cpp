// The negotiated copy-tile extension and the "caps" of a "hello".

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/control.h"
#include "protocol/frame.h"

namespace kavo::protocol {
namespace {

// The position and size say where the pixels go; src says where in the picture they come from and
// travels as the tile's payload.
TileRect copyTile(std::uint16_t x, std::uint16_t y, std::uint16_t w, std::uint16_t h, CopySource src) {
  return TileRect{x, y, w, h, kCodecCopy, CopyPayload(src)};
}

TEST(CopyTile, OnlyWithTheExtensionAndWithASourceInsideThePicture) {
  const FrameV3Header hdr{3, 0, 9, 640, 480, 0};
  // The source covers rows 140 to 439 and so stays inside the 480 rows. It overlaps the target
  // rows 100 to 399, which is allowed.
  const std::vector<TileRect> tiles = {copyTile(0, 100, 640, 300, {0, 140}),
                                       TileRect{0, 400, 64, 8, kCodecLossless, {1, 2, 3}}};
  // Without the extension codec 3 stays unknown both ways.
  auto plain = EncodeFrameV3(hdr, tiles);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "tile 0 has unsupported codec 3");

  const FrameExtensions ext{true};
  auto msg = EncodeFrameV3(hdr, tiles, ext);
  ASSERT_TRUE(msg) << msg.error().Message();
  // Frame header, then for each tile a 13-byte header and its payload: 4 bytes for the copy source
  // and 3 for the lossless tile, 45 in all.
  EXPECT_EQ(msg->size(), 12u + 13 + 4 + 13 + 3);
  // One unknown tile refuses the whole message, even though the second tile is readable. Both ends
  // must therefore agree on the extension first.
  auto refused = DecodeFrameV3(*msg);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "v3 tile 0 unknown codec 3");
  auto back = DecodeFrameV3(*msg, ext);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Tiles.size(), 2u);
  EXPECT_EQ(back->Tiles[0].Codec, kCodecCopy);
  const CopySource src = ReadCopySource(back->Tiles[0].Payload);
  EXPECT_EQ(src.X, 0);
  EXPECT_EQ(src.Y, 140);

  struct Bad {
    TileRect tile;
  };
  // In the first case 1 + 640 = 641 exceeds 640, in the second 417 + 64 = 481 exceeds 480. The
  // last two carry 2 and 5 bytes where exactly 4 are needed.
  const Bad bad[] = {
      {copyTile(0, 100, 640, 300, {1, 140})},      // one column past the right edge
      {copyTile(0, 0, 64, 64, {0, 417})},          // one row past the bottom
      {TileRect{0, 0, 8, 8, kCodecCopy, {0, 0}}},  // short payload
      {TileRect{0, 0, 8, 8, kCodecCopy, {0, 0, 0, 0, 0}}},
  };
  for (const Bad& b : bad) {
    const std::vector<TileRect> one = {b.tile};
    auto e = EncodeFrameV3(hdr, one, ext);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().Message(), "tile 0 has an invalid copy source");
    // The same tile written by hand is refused by the reader.
    std::vector<std::uint8_t> raw = *EncodeFrameV3(hdr, std::vector<TileRect>{TileRect{0, 0, 8, 8, 1, b.tile.Payload}});
    // The writer refuses such a tile, so an 8x8 tile with codec 1 is encoded and then patched, low
    // byte first: a width of 640 becomes 0x80, 0x02. The position stays at 0,0, where each of
    // these sizes fits the picture, so only the source can be at fault.
    raw[12 + 4] = static_cast<std::uint8_t>(b.tile.W);
    raw[12 + 5] = static_cast<std::uint8_t>(b.tile.W >> 8);
    raw[12 + 6] = static_cast<std::uint8_t>(b.tile.H);
    raw[12 + 7] = static_cast<std::uint8_t>(b.tile.H >> 8);
    raw[12 + 8] = kCodecCopy;
    auto d = DecodeFrameV3(raw, ext);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), "v3 tile 0 copy source out of bounds");
  }
}

TEST(CopyTile, HelloCarriesCapabilitiesOnlyWhenAnnounced) {
  ControlMessage hello;
  hello.Type = std::string(msg::kHello);
  hello.ViewerName = "v";
  // An empty list writes no key, so a hello without capabilities looks the same as one that knows
  // nothing of them.
  EXPECT_EQ(MarshalControlMessage(hello), R"({"type":"hello","viewer_name":"v"})");
  EXPECT_FALSE(HasCapability(hello, cap::kCopyTile));
  // An unknown name is carried along in its place and does not hinder finding the known one.
  hello.Caps = {"something_else", std::string(cap::kCopyTile)};
  const std::string text = MarshalControlMessage(hello);
  EXPECT_EQ(text, R"({"type":"hello","viewer_name":"v","caps":["something_else","copy_tile"]})");
  auto back = ParseControlMessage(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(HasCapability(*back, cap::kCopyTile));
  EXPECT_FALSE(ParseControlMessage(R"({"type":"hello","caps":"copy_tile"})"));  // not a list
}

}  // namespace
}  // namespace kavo::protocol
