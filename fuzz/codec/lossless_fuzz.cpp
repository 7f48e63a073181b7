// Lossless tile decoder against random rectangles and payloads in a fixed
// destination. Input: 1 mode byte, 4 bytes of rectangle, then the payload;
// mode bit 0 wraps the payload in a valid raw DEFLATE stream so the row
// filters are reached as well as the inflater.

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/lossless.h"

namespace {

constexpr int kW = 96;
constexpr int kH = 80;
constexpr int kStride = 4 * kW;  // rows without padding, as in the viewer's framebuffer

std::vector<std::uint8_t> deflateRaw(const std::uint8_t* data, std::size_t n) {
  z_stream zs{};
  if (deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::vector<std::uint8_t> out(deflateBound(&zs, uLong(n)) + 16);
  zs.next_in = const_cast<Bytef*>(data);
  zs.avail_in = uInt(n);
  zs.next_out = out.data();
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) {
    return 0;
  }
  const std::uint8_t mode = data[0];
  // Rectangles may reach past the destination (refused) or be empty.
  const int x = data[1] % (kW + 8) - 4;
  const int y = data[2] % (kH + 8) - 4;
  const int w = data[3] % (kW + 4);
  const int h = data[4] % (kH + 4);
  const std::uint8_t* body = data + 5;
  const std::size_t bodySize = size - 5;
  std::vector<std::uint8_t> payload =
      (mode & 1) != 0 ? deflateRaw(body, bodySize) : std::vector<std::uint8_t>(body, body + bodySize);

  std::vector<std::uint8_t> dst(std::size_t(kStride) * kH, 0x5A);
  const std::vector<std::uint8_t> before = dst;
  kavo::core::Status st = kavo::codec::DecodeLosslessBGRToBGRA(dst, kStride, x, y, w, h, payload);
  if (!st.ok()) {
    if (dst != before) {
      std::abort();  // a failed decode must leave the destination untouched
    }
    return 0;
  }
  if (w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > kW || y + h > kH) {
    std::abort();  // accepted a rectangle outside the destination
  }
  for (int r = 0; r < kH; ++r) {
    for (int c = 0; c < kW; ++c) {
      const std::uint8_t* p = dst.data() + std::size_t(r) * kStride + 4 * std::size_t(c);
      const bool inside = c >= x && c < x + w && r >= y && r < y + h;
      if (inside ? p[3] != 255 : std::memcmp(p, before.data() + (p - dst.data()), 4) != 0) {
        std::abort();
      }
    }
  }
  return 0;
}
