#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kavo::protocol {

// Tile codec numbers carried in frames.
inline constexpr std::uint8_t kCodecJPEG = 1;
inline constexpr std::uint8_t kCodecLossless = 2;
// Negotiated extension (FrameExtensions::CopyTiles): the tile's rectangle is
// filled from the viewer's own picture; payload = source x, source y
// (unsigned 16-bit each, little-endian).
inline constexpr std::uint8_t kCodecCopy = 3;
inline constexpr std::size_t kCopyPayloadSize = 4;

// One encoded tile (owns its payload): what the encoders produce.
struct TileRect {
  std::uint16_t X = 0;
  std::uint16_t Y = 0;
  std::uint16_t W = 0;
  std::uint16_t H = 0;
  std::uint8_t Codec = 0;
  std::vector<std::uint8_t> Payload;
};

// One decoded tile whose payload is a view into the received message.
struct TileRectView {
  std::uint16_t X = 0;
  std::uint16_t Y = 0;
  std::uint16_t W = 0;
  std::uint16_t H = 0;
  std::uint8_t Codec = 0;
  std::span<const std::uint8_t> Payload;
};

}  // namespace kavo::protocol
