/*
 * Turns a synthetic picture into encoded frame messages, so that a test can feed a viewer real
 * codec output and compare what comes out with known pixels. Picture holds the source pixels, and
 * Frame cuts the listed tiles out of it, encodes them and packs them behind one header. An encoder
 * failure is thrown as std::runtime_error, so callers get plain bytes and have no result to check.
 */
#pragma once

// Frames built with the real encoders, for the viewer tests.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/jpeg.h"
#include "codec/lossless.h"
#include "protocol/frame.h"

namespace kavo::viewer::testframes {

// The error text of a result, or "" when it succeeded.
template <typename R>
std::string ErrText(const R& r) {
  return r ? std::string() : r.error().Message();
}

// A BGRA picture with smooth gradients and some hard edges.
struct Picture {
  int W = 0, H = 0;
  std::vector<std::uint8_t> Pix;

  // Blue and green wrap at 256: with shift 100, x = 200 gives blue 44. Red is a checkerboard of
  // 16-pixel cells: (200, 100) lies in cell (12, 6), whose even sum gives 60.
  static Picture Gradient(int w, int h, int shift = 0) {
    Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t* d = &p.Pix[(static_cast<std::size_t>(y) * w + x) * 4];
        d[0] = static_cast<std::uint8_t>(x + shift);
        d[1] = static_cast<std::uint8_t>(y * 2 + shift);
        d[2] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) ? 200 : 60);
        d[3] = 255;
      }
    }
    return p;
  }
  const std::uint8_t* At(int x, int y) const { return &Pix[(static_cast<std::size_t>(y) * W + x) * 4]; }
  std::span<const std::uint8_t> Bytes() const { return Pix; }
  int Stride() const { return W * 4; }
};

struct TileSpec {
  int X, Y, W, H;
  std::uint8_t Codec;
};

inline std::vector<std::uint8_t> JPEG(const Picture& p, int x, int y, int w, int h, int quality = 80) {
  // The encoder takes two corners, not a size: x = 16 with w = 32 becomes 16 and 48.
  auto r = codec::EncodeJPEGBGRA(p.Bytes(), p.Stride(), x, y, x + w, y + h, quality);
  if (!r) {
    throw std::runtime_error(r.error().Message());
  }
  return std::move(*r);
}

// Any codec other than kCodecLossless is encoded as JPEG, and quality affects those tiles alone.
// Positions and sizes must fit in 16 bits, since the casts drop higher bits.
inline std::vector<std::uint8_t> Frame(const Picture& p, std::uint32_t seq, std::uint8_t flags,
                                       const std::vector<TileSpec>& specs, int quality = 80) {
  std::vector<protocol::TileRect> tiles;
  for (const TileSpec& s : specs) {
    protocol::TileRect t;
    t.X = static_cast<std::uint16_t>(s.X);
    t.Y = static_cast<std::uint16_t>(s.Y);
    t.W = static_cast<std::uint16_t>(s.W);
    t.H = static_cast<std::uint16_t>(s.H);
    t.Codec = s.Codec;
    if (s.Codec == protocol::kCodecLossless) {
      auto r = codec::EncodeLosslessBGR(p.Bytes(), p.Stride(), s.X, s.Y, s.X + s.W, s.Y + s.H);
      if (!r) {
        throw std::runtime_error(r.error().Message());
      }
      t.Payload = std::move(*r);
    } else {
      t.Payload = JPEG(p, s.X, s.Y, s.W, s.H, quality);
    }
    tiles.push_back(std::move(t));
  }
  protocol::FrameV3Header h;
  h.Flags = flags;
  h.Seq = seq;
  h.FullW = static_cast<std::uint16_t>(p.W);
  h.FullH = static_cast<std::uint16_t>(p.H);
  auto r = protocol::EncodeFrameV3(h, tiles);
  if (!r) {
    throw std::runtime_error(r.error().Message());
  }
  return std::move(*r);
}

}  // namespace kavo::viewer::testframes
