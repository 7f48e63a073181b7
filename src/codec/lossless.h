#pragma once

// Lossless tile format (codec 2): one raw DEFLATE stream that inflates to
// exactly H rows of 1 + 3 * W bytes, a filter byte then W residual triplets
// (blue, green, red), all modulo 256:
//   filter 1: v - left (left = 0 for the first pixel of a row)
//   filter 2: v - up (rows after the first)
//   any other value, or 2 on the first row: v
// Writers use filters 1 and 2 only.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace kavo::codec {

inline constexpr std::uint8_t kFilterNone = 0;
inline constexpr std::uint8_t kFilterLeft = 1;
inline constexpr std::uint8_t kFilterUp = 2;

// Encodes [minX, maxX) x [minY, maxY) of a BGRA picture. Errors: "empty
// lossless rect", "lossless rect outside picture".
// `level` is the DEFLATE level, 1 (fastest) to 12, clamped.
core::Result<std::vector<std::uint8_t>> EncodeLosslessBGR(std::span<const std::uint8_t> bgra, int stride, int minX,
                                                          int minY, int maxX, int maxY, int level = 1);

// Rows [row0, row1) of the same rectangle as a piece of its stream: the
// pieces of consecutive row ranges covering the rectangle, concatenated in
// order, are one valid payload (each piece but the last ends with a
// byte-aligned empty block), so a large rectangle can be compressed in
// parallel. The last piece is what EncodeLosslessBGR writes for its rows.
// Errors as EncodeLosslessBGR, and "lossless rows outside rect".
core::Result<std::vector<std::uint8_t>> EncodeLosslessPiece(std::span<const std::uint8_t> bgra, int stride, int minX,
                                                            int minY, int maxX, int maxY, int row0, int row1,
                                                            int level = 1);

// Restores a W x H tile into [x, x + W) x [y, y + H) of a BGRA destination
// (alpha 255). The whole stream is inflated before any pixel is written, so
// on error the destination is untouched. Output beyond (3W + 1) * H bytes
// is not read. Errors: "invalid lossless tile dimensions", "lossless tile
// outside destination", "lossless deflate decode failed: <cause>".
core::Status DecodeLosslessBGRToBGRA(std::span<std::uint8_t> dst, int dstStride, int x, int y, int width, int height,
                                     std::span<const std::uint8_t> payload);

// Row filter chosen for row `row` (> 0) of a tile: sampled left and up
// costs, up on ties. Exposed for tests.
std::uint8_t chooseRowFilter(const std::uint8_t* rowPixels, const std::uint8_t* abovePixels, int width);

}  // namespace kavo::codec
