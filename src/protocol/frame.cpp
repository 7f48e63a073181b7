#include "protocol/frame.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "protocol/bytes.h"

namespace kavo::protocol {

using detail::load16;
using detail::load32;
using detail::store16;
using detail::store32;

CopySource ReadCopySource(std::span<const std::uint8_t> payload) {
  return CopySource{load16(payload.data()), load16(payload.data() + 2)};
}

std::vector<std::uint8_t> CopyPayload(CopySource src) {
  std::vector<std::uint8_t> out(kCopyPayloadSize);
  store16(out.data(), src.X);
  store16(out.data() + 2, src.Y);
  return out;
}

namespace {

// A copy tile's payload and source rectangle, checked against the frame.
bool validCopy(std::span<const std::uint8_t> payload, std::uint16_t w, std::uint16_t h, std::uint16_t fullW,
               std::uint16_t fullH) {
  // The size test must come first, because ReadCopySource reads four bytes without looking at the
  // length.
  if (payload.size() != kCopyPayloadSize) return false;
  const CopySource src = ReadCopySource(payload);
  // The sums are taken in 32 bits, so X 65535 with w 2 gives 65537 and is refused instead of
  // wrapping to 1. Touching the edge is allowed: X 100 with w 20 fits a frame 120 wide.
  return static_cast<std::uint32_t>(src.X) + w <= fullW && static_cast<std::uint32_t>(src.Y) + h <= fullH;
}

template <typename Tile>
core::Result<std::vector<std::uint8_t>> encodeV3(const FrameV3Header& header, std::span<const Tile> tiles,
                                                 FrameExtensions ext) {
  const int version = header.Version == 0 ? 3 : header.Version;
  if (version != 3) return core::Errorf("unsupported v3 version: {}", version);
  if (header.FullW == 0 || header.FullH == 0) return core::Error("v3 full frame dimensions must be non-zero");
  if (tiles.empty() || tiles.size() > 65535) return core::Errorf("invalid v3 tile count: {}", tiles.size());

  std::size_t total = kFrameV3HeaderSize;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const Tile& t = tiles[i];
    if (t.W == 0 || t.H == 0) return core::Errorf("tile {} has zero dimensions", i);
    if (static_cast<std::uint32_t>(t.X) + t.W > header.FullW || static_cast<std::uint32_t>(t.Y) + t.H > header.FullH) {
      return core::Errorf("tile {} ({},{} {}x{}) exceeds frame {}x{}", i, t.X, t.Y, t.W, t.H, header.FullW,
                          header.FullH);
    }
    if (ext.CopyTiles && t.Codec == kCodecCopy) {
      if (!validCopy(t.Payload, t.W, t.H, header.FullW, header.FullH)) {
        return core::Errorf("tile {} has an invalid copy source", i);
      }
    } else if (t.Codec != kCodecJPEG && t.Codec != kCodecLossless) {
      return core::Errorf("tile {} has unsupported codec {}", i, t.Codec);
    }
    if (t.Payload.empty()) return core::Errorf("tile {} has empty payload", i);
    if (t.Payload.size() > std::numeric_limits<std::uint32_t>::max()) {
      return core::Errorf("tile {} payload too large", i);
    }
    total += kTileHeaderSize + t.Payload.size();
  }

  // One allocation of the exact size; appends copy each payload once.
  std::vector<std::uint8_t> out;
  out.reserve(total);
  out.resize(kFrameV3HeaderSize);
  std::uint8_t* h = out.data();
  h[0] = 3;
  h[1] = header.Flags;
  store32(h + 2, header.Seq);
  store16(h + 6, header.FullW);
  store16(h + 8, header.FullH);
  store16(h + 10, static_cast<std::uint16_t>(tiles.size()));
  for (const Tile& t : tiles) {
    std::uint8_t th[kTileHeaderSize];
    store16(th + 0, t.X);
    store16(th + 2, t.Y);
    store16(th + 4, t.W);
    store16(th + 6, t.H);
    th[8] = t.Codec;
    store32(th + 9, static_cast<std::uint32_t>(t.Payload.size()));
    out.insert(out.end(), th, th + kTileHeaderSize);
    out.insert(out.end(), t.Payload.begin(), t.Payload.end());
  }
  return out;
}

}  // namespace

core::Result<std::vector<std::uint8_t>> EncodeFrameV3(const FrameV3Header& header, std::span<const TileRect> tiles,
                                                      FrameExtensions ext) {
  return encodeV3(header, tiles, ext);
}

core::Result<std::vector<std::uint8_t>> EncodeFrameV3(const FrameV3Header& header, std::span<const TileRectView> tiles,
                                                      FrameExtensions ext) {
  return encodeV3(header, tiles, ext);
}

core::Result<DecodedFrameV3> DecodeFrameV3(std::span<const std::uint8_t> data, FrameExtensions ext) {
  // This one check covers the fixed header reads below, the last of which takes bytes 10 and 11.
  if (data.size() < kFrameV3HeaderSize) return core::Error("packet shorter than 12-byte v3 header");
  if (data[0] != 3) return core::Errorf("expected v3 packet, got version {}", data[0]);
  DecodedFrameV3 out;
  FrameV3Header& h = out.Header;
  h.Version = data[0];
  h.Flags = data[1];
  h.Seq = load32(&data[2]);
  h.FullW = load16(&data[6]);
  h.FullH = load16(&data[8]);
  h.TileCount = load16(&data[10]);
  if (h.FullW == 0 || h.FullH == 0 || h.TileCount == 0) {
    return core::Error("invalid v3 header dimensions or zero rectCount");
  }
  // A tile takes at least 14 bytes, which bounds the reservation by the input.
  out.Tiles.reserve(std::min<std::size_t>(h.TileCount, (data.size() - kFrameV3HeaderSize) / (kTileHeaderSize + 1)));
  std::size_t off = kFrameV3HeaderSize;
  for (std::size_t i = 0; i < h.TileCount; ++i) {
    // off never passes data.size(), because n is compared with the bytes left before off moves on,
    // so this unsigned subtraction cannot wrap.
    if (data.size() - off < kTileHeaderSize) return core::Errorf("truncated v3 tile header at index {}", i);
    const std::uint8_t* p = data.data() + off;
    TileRectView t;
    t.X = load16(p + 0);
    t.Y = load16(p + 2);
    t.W = load16(p + 4);
    t.H = load16(p + 6);
    t.Codec = p[8];
    const std::uint32_t n = load32(p + 9);
    if (t.W == 0 || t.H == 0) return core::Errorf("v3 tile {} has zero size", i);
    if (static_cast<std::uint32_t>(t.X) + t.W > h.FullW || static_cast<std::uint32_t>(t.Y) + t.H > h.FullH) {
      return core::Errorf("v3 tile {} exceeds full frame bounds", i);
    }
    const bool copy = ext.CopyTiles && t.Codec == kCodecCopy;
    if (t.Codec != kCodecJPEG && t.Codec != kCodecLossless && !copy)
      return core::Errorf("v3 tile {} unknown codec {}", i, t.Codec);
    const std::size_t left = data.size() - off - kTileHeaderSize;
    // Comparing n with the remaining bytes avoids adding a length from the packet to off before it
    // is checked. With 30 bytes in all and off at 12, left is 30 - 12 - 13 = 5, so n 5 is accepted
    // and n 6 refused.
    if (n == 0 || n > left) return core::Errorf("v3 tile {} payload out of bounds", i);
    t.Payload = data.subspan(off + kTileHeaderSize, n);
    if (copy && !validCopy(t.Payload, t.W, t.H, h.FullW, h.FullH)) {
      return core::Errorf("v3 tile {} copy source out of bounds", i);
    }
    out.Tiles.push_back(t);
    off += kTileHeaderSize + n;
  }
  return out;
}

namespace {

template <typename Tile>
FrameHeader summarize(const FrameV3Header& header, std::span<const Tile> tiles) {
  FrameHeader fh;
  fh.Version = 3;
  // The keyframe bit is tested first and wins when both are set: flags 0x03 give kFrameKeyframe.
  if (header.Flags & kFlagKeyframe) {
    fh.Type = kFrameKeyframe;
  } else if (header.Flags & kFlagRefinement) {
    fh.Type = kFrameRefinement;
  } else {
    fh.Type = kFrameDelta;
  }
  fh.Flags = header.Flags;
  fh.Seq = header.Seq;
  fh.FullW = header.FullW;
  fh.FullH = header.FullH;
  // Taken from the header, not from the span, so the caller must have filled in TileCount.
  fh.Tiles = header.TileCount;
  // The minimums start at the far edge and the maximums at 0, so the first tile replaces them.
  // Tiles at 10,20 sized 30x40 and at 50,0 sized 10x10 span x 10 to 60 and y 0 to 60, giving a
  // rectangle at 10,0 of 50x60.
  std::uint32_t minX = header.FullW, minY = header.FullH, maxX = 0, maxY = 0;
  for (const Tile& t : tiles) {
    minX = std::min<std::uint32_t>(minX, t.X);
    minY = std::min<std::uint32_t>(minY, t.Y);
    maxX = std::max<std::uint32_t>(maxX, static_cast<std::uint32_t>(t.X) + t.W);
    maxY = std::max<std::uint32_t>(maxY, static_cast<std::uint32_t>(t.Y) + t.H);
  }
  fh.RectX = static_cast<std::uint16_t>(minX);
  fh.RectY = static_cast<std::uint16_t>(minY);
  // With no tiles the maximum stays at 0, and this test yields a size of 0 where the unsigned
  // subtraction would wrap.
  fh.RectW = maxX > minX ? static_cast<std::uint16_t>(std::min<std::uint32_t>(maxX - minX, 65535)) : 0;
  fh.RectH = maxY > minY ? static_cast<std::uint16_t>(std::min<std::uint32_t>(maxY - minY, 65535)) : 0;
  return fh;
}

}  // namespace

FrameHeader SummarizeV3Header(const FrameV3Header& header, std::span<const TileRectView> tiles) {
  return summarize(header, tiles);
}

FrameHeader SummarizeV3Header(const FrameV3Header& header, std::span<const TileRect> tiles) {
  return summarize(header, tiles);
}

core::Result<DecodedFrameV2> DecodeFrame(std::span<const std::uint8_t> data) {
  if (data.size() < kFrameV2HeaderSize) return core::Error("packet shorter than 18-byte v2 header");
  if (data[0] != 2) return core::Errorf("unsupported version: {}", data[0]);
  if (data[1] < 1 || data[1] > 3) return core::Errorf("invalid frame type: {}", data[1]);
  DecodedFrameV2 out;
  FrameHeader& h = out.Header;
  h.Version = 2;
  h.Type = data[1];
  // Version 2 has no flag byte and describes a single rectangle, so Flags and Tiles get fixed
  // values here.
  h.Flags = 0;
  h.Seq = load32(&data[2]);
  h.FullW = load16(&data[6]);
  h.FullH = load16(&data[8]);
  h.RectX = load16(&data[10]);
  h.RectY = load16(&data[12]);
  h.RectW = load16(&data[14]);
  h.RectH = load16(&data[16]);
  h.Tiles = 1;
  if (h.FullW == 0 || h.FullH == 0 || h.RectW == 0 || h.RectH == 0) {
    return core::Error("frame dimensions must be non-zero");
  }
  if (static_cast<std::uint32_t>(h.RectX) + h.RectW > h.FullW ||
      static_cast<std::uint32_t>(h.RectY) + h.RectH > h.FullH) {
    return core::Error("dirty rect exceeds full frame dimensions");
  }
  // There is no length field: the payload is everything after the header, and is empty for a
  // packet of exactly 18 bytes.
  out.Payload = data.subspan(kFrameV2HeaderSize);
  return out;
}

}  // namespace kavo::protocol
