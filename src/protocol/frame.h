#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "protocol/tile.h"

namespace kavo::protocol {

// First bytes of binary messages.
inline constexpr std::uint8_t kMsgFrameV2 = 2;
inline constexpr std::uint8_t kMsgFrameV3 = 3;
inline constexpr std::uint8_t kMsgFrameAck = 6;
inline constexpr std::uint8_t kMsgMouseMove = 0x10;
inline constexpr std::uint8_t kMsgFragment = 0x54;

// Version-3 flag bits (byte 1); other bits are passed through.
inline constexpr std::uint8_t kFlagKeyframe = 0x01;
inline constexpr std::uint8_t kFlagRefinement = 0x02;

// Frame kinds as FrameHeader::Type (and byte 1 of a version-2 frame).
inline constexpr std::uint8_t kFrameKeyframe = 1;
inline constexpr std::uint8_t kFrameDelta = 2;
inline constexpr std::uint8_t kFrameRefinement = 3;

inline constexpr std::size_t kFrameV3HeaderSize = 12;
inline constexpr std::size_t kTileHeaderSize = 13;
inline constexpr std::size_t kFrameV2HeaderSize = 18;

// Summary of a received frame (either version) for the frame callback.
struct FrameHeader {
  std::uint8_t Version = 0;
  std::uint8_t Type = 0;  // kFrameKeyframe, kFrameDelta or kFrameRefinement
  std::uint8_t Flags = 0;
  std::uint32_t Seq = 0;
  std::uint16_t FullW = 0;
  std::uint16_t FullH = 0;
  std::uint16_t RectX = 0;
  std::uint16_t RectY = 0;
  std::uint16_t RectW = 0;
  std::uint16_t RectH = 0;
  std::uint16_t Tiles = 0;

  bool operator==(const FrameHeader&) const = default;
};

// The header fields of a version-3 frame.
struct FrameV3Header {
  std::uint8_t Version = 3;  // 0 is taken as 3 when encoding
  std::uint8_t Flags = 0;
  std::uint32_t Seq = 0;
  std::uint16_t FullW = 0;
  std::uint16_t FullH = 0;
  std::uint16_t TileCount = 0;  // ignored by EncodeFrameV3 (the span's size is written)

  bool operator==(const FrameV3Header&) const = default;
};

// Extensions a peer announced. Without any, frames are exactly the plain
// version-3 format and codec 3 is refused as unknown.
struct FrameExtensions {
  // Copy tiles (kCodecCopy): a 4-byte payload naming a source rectangle of
  // the tile's size inside the full picture. Copy tiles come first in a
  // frame and are applied in order, each reading the picture as the tiles
  // before it left it.
  bool CopyTiles = false;
};

// Source corner of a copy tile's payload; the tile must be a valid copy tile.
struct CopySource {
  std::uint16_t X = 0;
  std::uint16_t Y = 0;
};
CopySource ReadCopySource(std::span<const std::uint8_t> payload);
std::vector<std::uint8_t> CopyPayload(CopySource src);

// Packs a version-3 frame into one allocation of exactly
// 12 + sum(13 + payload) bytes.
core::Result<std::vector<std::uint8_t>> EncodeFrameV3(const FrameV3Header& header, std::span<const TileRect> tiles,
                                                      FrameExtensions ext = {});
// The same from tiles whose payloads are views (a received frame re-packed).
core::Result<std::vector<std::uint8_t>> EncodeFrameV3(const FrameV3Header& header, std::span<const TileRectView> tiles,
                                                      FrameExtensions ext = {});

// A decoded version-3 frame; tile payloads are views into the input, which
// must outlive them.
struct DecodedFrameV3 {
  FrameV3Header Header;
  std::vector<TileRectView> Tiles;
};

core::Result<DecodedFrameV3> DecodeFrameV3(std::span<const std::uint8_t> data, FrameExtensions ext = {});

// Frame kind from the flags and the bounding box of the tiles.
FrameHeader SummarizeV3Header(const FrameV3Header& header, std::span<const TileRectView> tiles);
FrameHeader SummarizeV3Header(const FrameV3Header& header, std::span<const TileRect> tiles);

// A decoded version-2 frame; Payload (the JPEG image) is a view into the input.
struct DecodedFrameV2 {
  FrameHeader Header;
  std::span<const std::uint8_t> Payload;
};

// The version-2 reader.
core::Result<DecodedFrameV2> DecodeFrame(std::span<const std::uint8_t> data);

}  // namespace kavo::protocol
