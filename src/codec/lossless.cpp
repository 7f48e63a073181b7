/*
 * Codes a BGRA rectangle without loss as raw DEFLATE over filtered rows, and decodes such tiles
 * into a BGRA picture. A raw row is one filter byte and three residual bytes per pixel; alpha is
 * dropped and comes back as 255. EncodeLosslessPiece filters a range of rows, compresses it and,
 * unless it holds the last row, reworks the stream's end so that consecutive pieces join by plain
 * concatenation. The decoder inflates exactly the expected size, then undoes the filters from the
 * top row down, because an "up" row needs the restored row above it. The 64-bit helpers take two
 * pixels at a time and count on the first byte in memory being the lowest.
 */
#include "codec/lossless.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codec/pool.h"

namespace kavo::codec {
namespace {

constexpr int kMaxDeflateLevel = 12;

struct deflateCompressor {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  // The level is fixed when the compressor is created, which is why each level has its own pool.
  explicit deflateCompressor(int level) : c(libdeflate_alloc_compressor(level)) {}
  std::unique_ptr<libdeflate_compressor, Free> c;
  ByteBuffer out;
};

// libdeflate inflates whole buffers quickly; zlib stops at an exact output
// size when the stream is longer than the tile or corrupt past it.
struct deflateDecompressor {
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  std::unique_ptr<libdeflate_decompressor, Free> d{libdeflate_alloc_decompressor()};
  z_stream zs{};
  bool zReady = false;

  // Negative window bits select raw DEFLATE, without zlib header or checksum, with a 32 KiB
  // window.
  deflateDecompressor() { zReady = inflateInit2(&zs, -15) == Z_OK; }
  ~deflateDecompressor() {
    if (zReady) {
      inflateEnd(&zs);
    }
  }
  // zlib's internal state refers back to its z_stream, so a copied object would not work.
  deflateDecompressor(const deflateDecompressor&) = delete;
  deflateDecompressor& operator=(const deflateDecompressor&) = delete;
};

// One pool per level (index level - 1).
ObjectPool<deflateCompressor>& compressorPool(int level) {
  static ObjectPool<deflateCompressor> pools[kMaxDeflateLevel];
  // level must already be within 1..12; EncodeLosslessPiece clamps it before calling.
  return pools[level - 1];
}

ObjectPool<deflateDecompressor>& decompressorPool() {
  static ObjectPool<deflateDecompressor> pool;
  return pool;
}

// Spare bytes after the raw rows: the last pixel pair has 6 bytes there but is loaded and stored
// as 8.
constexpr std::size_t kRowSlack = 8;
constexpr std::uint64_t kHigh = 0x8080808080808080ull;
constexpr std::uint64_t kAlpha = 0xFF000000FF000000ull;

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store64(std::uint8_t* p, std::uint64_t v) { std::memcpy(p, &v, sizeof v); }

// Byte-wise a - b and a + b modulo 256 in every lane.
inline std::uint64_t subBytes(std::uint64_t a, std::uint64_t b) {
  // Setting the top bit of a and clearing that of b stops borrows from crossing into the next
  // byte; the XOR then puts the true top bit back. For one byte, 0x01 - 0x02: 0x81 - 0x02 = 0x7F,
  // XOR 0x80 = 0xFF.
  return ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
}
inline std::uint64_t addBytes(std::uint64_t a, std::uint64_t b) {
  // The low seven bits are added without a carry leaving the byte, and the top bits are added by
  // XOR: 0xFF + 0x02 gives 0x7F + 0x02 = 0x81, XOR 0x80 = 0x01.
  return ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh);
}

// Two BGRA pixels -> 6 bytes B G R B G R (in the low 48 bits), and back
// with alpha 255.
inline std::uint64_t packResiduals(std::uint64_t v) { return (v & 0xFFFFFFull) | ((v >> 8) & 0xFFFFFF000000ull); }
inline std::uint64_t unpackPixels(std::uint64_t v) {
  // Bits 48 to 63 of v belong to the following pair and are masked out.
  return (v & 0xFFFFFFull) | ((v & 0xFFFFFF000000ull) << 8) | kAlpha;
}

const core::Error& errUnexpectedEOF() {
  static const core::Error e("unexpected EOF");
  return e;
}

// Inflates exactly out.size() bytes of raw DEFLATE; output beyond that is
// not produced.
core::Status inflateExact(deflateDecompressor& dec, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  if (dec.d) {
    std::size_t got = 0;
    libdeflate_result r =
        libdeflate_deflate_decompress_ex(dec.d.get(), in.data(), in.size(), out.data(), out.size(), nullptr, &got);
    if (r == LIBDEFLATE_SUCCESS) {
      // Because the actual size is asked for, libdeflate reports success for a short output too,
      // so the count must be compared.
      return got == out.size() ? core::Ok() : core::Status(errUnexpectedEOF());
    }
    // Longer than expected, corrupt or truncated: zlib tells them apart.
  }
  if (!dec.zReady) {
    return core::Error("inflate initialisation failed");
  }
  // zlib's counters are 32 bits wide.
  if (in.size() > UINT_MAX || out.size() > UINT_MAX) {
    return core::Error("lossless tile too large");
  }
  z_stream& zs = dec.zs;
  // A pooled stream still carries the state of its previous tile.
  if (inflateReset(&zs) != Z_OK) {
    return core::Error("inflate reset failed");
  }
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  int ret = Z_OK;
  // All input is present, so one call normally finishes; a few more only
  // if zlib returns early.
  for (int i = 0; i < 4 && ret == Z_OK && zs.avail_out > 0 && zs.avail_in > 0; ++i) {
    ret = inflate(&zs, Z_NO_FLUSH);
  }
  // A full output is success whatever ret says: trailing data or damage beyond the tile's last
  // byte is ignored.
  if (zs.avail_out == 0) {
    return core::Ok();
  }
  if (ret == Z_DATA_ERROR || ret == Z_NEED_DICT) {
    return core::Errorf("corrupt deflate stream: {}", zs.msg != nullptr ? zs.msg : "invalid data");
  }
  if (ret == Z_MEM_ERROR) {
    return core::Error("inflate out of memory");
  }
  return errUnexpectedEOF();
}

// Takes the difference modulo 256 as a signed byte, matching what the filters store: 250 and 4
// differ by 246, which is -10, so the result is 10.
inline std::int64_t absDiff8(std::uint8_t a, std::uint8_t b) {
  return std::abs(static_cast<int>(static_cast<std::int8_t>(static_cast<std::uint8_t>(a - b))));
}

}  // namespace

ObjectPool<ByteBuffer>& rawRowPool() {
  static ObjectPool<ByteBuffer> pool;
  return pool;
}

// Estimates from about 16 pixels of the row which neighbour predicts better, by the smaller sum of
// differences. Width 100 gives step 6 and samples columns 6, 12 and so on to 96. Starting at step
// guarantees a left neighbour. above must be readable, so the rectangle's first row must not come
// here.
std::uint8_t chooseRowFilter(const std::uint8_t* row, const std::uint8_t* above, int width) {
  const int step = width > 15 ? width / 16 : 1;
  std::int64_t left = 0;
  std::int64_t up = 0;
  for (int x = step; x < width; x += step) {
    const std::uint8_t* p = row + 4 * x;
    const std::uint8_t* l = p - 4;
    const std::uint8_t* u = above + 4 * x;
    for (int c = 0; c < 3; ++c) {
      left += absDiff8(p[c], l[c]);
      up += absDiff8(p[c], u[c]);
    }
  }
  // A tie goes to "up". That includes width 1, where no pixel is sampled.
  return left >= up ? kFilterUp : kFilterLeft;
}

namespace {

// Writes rows [row0, row1) of the rectangle as filtered raw rows to out.
void filterRows(std::span<const std::uint8_t> bgra, int stride, int minX, int minY, int w, int row0, int row1,
                std::uint8_t* out) {
  const std::size_t rowBytes = 3 * std::size_t(w) + 1;
  for (int r = row0; r < row1; ++r) {
    const std::uint8_t* src = bgra.data() + std::size_t(minY + r) * std::size_t(stride) + 4 * std::size_t(minX);
    std::uint8_t* dst = out + rowBytes * std::size_t(r - row0);
    // r counts from the top of the rectangle, not of the piece. A later piece may therefore refer
    // to the row before it, and the joined pieces hold the same raw rows as a single one.
    const std::uint8_t filter = r == 0 ? kFilterLeft : chooseRowFilter(src, src - stride, w);
    *dst++ = filter;
    int x = 0;
    if (filter == kFilterLeft) {
      std::uint64_t prev = 0;  // pixel to the left, in the low 32 bits
      for (; x + 2 <= w; x += 2, dst += 6) {
        const std::uint64_t cur = load64(src + 4 * x);
        // Lines up the left neighbours: prev for the first pixel and the first pixel itself for
        // the second. prev starts at 0, so the row's first pixel is stored as its own value.
        store64(dst, packResiduals(subBytes(cur, (cur << 32) | prev)));
        prev = cur >> 32;
      }
      // An odd width leaves one pixel, done by bytes because an 8-byte load would read beyond it.
      if (x < w) {
        const std::uint8_t* p = src + 4 * x;
        dst[0] = static_cast<std::uint8_t>(p[0] - std::uint8_t(prev));
        dst[1] = static_cast<std::uint8_t>(p[1] - std::uint8_t(prev >> 8));
        dst[2] = static_cast<std::uint8_t>(p[2] - std::uint8_t(prev >> 16));
      }
    } else {
      const std::uint8_t* up = src - stride;
      for (; x + 2 <= w; x += 2, dst += 6) {
        store64(dst, packResiduals(subBytes(load64(src + 4 * x), load64(up + 4 * x))));
      }
      if (x < w) {
        dst[0] = static_cast<std::uint8_t>(src[4 * x] - up[4 * x]);
        dst[1] = static_cast<std::uint8_t>(src[4 * x + 1] - up[4 * x + 1]);
        dst[2] = static_cast<std::uint8_t>(src[4 * x + 2] - up[4 * x + 2]);
      }
    }
  }
}

core::Status checkLosslessRect(std::span<const std::uint8_t> bgra, int stride, int minX, int minY, int maxX, int maxY) {
  if (maxX - minX <= 0 || maxY - minY <= 0) {
    return core::Error("empty lossless rect");
  }
  // The last row has to reach only to maxX, so a picture without padding after its final row
  // passes. The 64-bit arithmetic keeps the product from wrapping in int.
  if (minX < 0 || minY < 0 || stride < 0 ||
      std::uint64_t(stride) * std::uint64_t(maxY - 1) + 4 * std::uint64_t(maxX) > bgra.size()) {
    return core::Error("lossless rect outside picture");
  }
  return core::Ok();
}

// Finds, by inflating it, where the final block of a raw DEFLATE stream
// begins and where it ends, in bits.
struct finalBlockBits {
  // Bit offset of the block's first bit, its "final" flag. It stays 0 when the stream is a single
  // block.
  std::size_t header = 0;
  std::size_t end = 0;
};

// Overwrites scratch with the inflated data. The stream must inflate to exactly expectedOut bytes,
// otherwise this is an error.
core::Result<finalBlockBits> locateFinalBlock(deflateDecompressor& dec, std::span<const std::uint8_t> stream,
                                              std::span<std::uint8_t> scratch, std::size_t expectedOut) {
  if (!dec.zReady || stream.size() > UINT_MAX || scratch.size() > UINT_MAX) {
    return core::Error("inflate initialisation failed");
  }
  z_stream& zs = dec.zs;
  if (inflateReset(&zs) != Z_OK) {
    return core::Error("inflate reset failed");
  }
  zs.next_in = const_cast<Bytef*>(stream.data());
  zs.avail_in = static_cast<uInt>(stream.size());
  zs.next_out = scratch.data();
  zs.avail_out = static_cast<uInt>(scratch.size());
  finalBlockBits bits;
  // Every call ends at a block boundary (bit 7 of data_type; bit 6: the
  // block just ended was the final one) with fewer than 8 unused bits.
  for (std::size_t blocks = 0; blocks <= stream.size(); ++blocks) {
    const int ret = inflate(&zs, Z_BLOCK);
    if (ret != Z_OK || (zs.data_type & 128) == 0) {
      break;
    }
    // Bits taken in minus the unused ones of the last byte: 10 bytes with 3 unused bits end at bit
    // 77.
    const std::size_t at = 8 * std::size_t(zs.total_in) - std::size_t(zs.data_type & 7);
    if ((zs.data_type & 64) != 0) {
      if (zs.total_out != expectedOut) {
        break;
      }
      bits.end = at;
      return bits;
    }
    // An ordinary block ends where the next begins, so when the final block is reached this holds
    // its start.
    bits.header = at;
  }
  return core::Error("deflate stream has no final block");
}

}  // namespace

core::Result<std::vector<std::uint8_t>> EncodeLosslessPiece(std::span<const std::uint8_t> bgra, int stride, int minX,
                                                            int minY, int maxX, int maxY, int row0, int row1,
                                                            int level) {
  if (core::Status st = checkLosslessRect(bgra, stride, minX, minY, maxX, maxY); !st) {
    return st.error();
  }
  const int w = maxX - minX;
  const int h = maxY - minY;
  // An empty range is refused as well, so a piece holds at least one row.
  if (row0 < 0 || row1 > h || row0 >= row1) {
    return core::Error("lossless rows outside rect");
  }
  const std::size_t rowBytes = 3 * std::size_t(w) + 1;
  const std::size_t rawSize = rowBytes * std::size_t(row1 - row0);
  // Two pixels per step: 8 bytes in, 6 residual bytes out (stored as 8;
  // the 2 extra bytes are overwritten next, hence the slack).
  auto raw = acquireRawRows(rawSize + kRowSlack);
  filterRows(bgra, stride, minX, minY, w, row0, row1, raw->data());
  level = std::clamp(level, 1, kMaxDeflateLevel);
  auto comp = compressorPool(level).Acquire([level] { return std::make_unique<deflateCompressor>(level); });
  if (!comp->c) {
    return core::Error("deflate compressor allocation failed");
  }
  // With this much room the compressor cannot run out of output space.
  const std::size_t bound = libdeflate_deflate_compress_bound(comp->c.get(), rawSize);
  comp->out.Reserve(bound);
  const std::size_t n = libdeflate_deflate_compress(comp->c.get(), raw->data(), rawSize, comp->out.data(), bound);
  if (n == 0) {
    return core::Error("deflate compression failed");
  }
  std::span<const std::uint8_t> stream(comp->out.data(), n);
  // The piece with the last row keeps its final block, which ends the joined stream.
  if (row1 == h) {
    return std::vector<std::uint8_t>(stream.begin(), stream.end());
  }
  // Not the last piece: the final block becomes an ordinary one and an empty
  // stored block (3 header bits, zero padding, LEN 0, NLEN 0xFFFF) aligns
  // the end to a byte, so the next piece's stream simply follows.
  auto dec = decompressorPool().Acquire([] { return std::make_unique<deflateDecompressor>(); });
  // The raw rows are already compressed, so their buffer can serve as scratch. Its slack leaves
  // output space beyond the last expected byte.
  auto final = locateFinalBlock(*dec, stream, std::span<std::uint8_t>(raw->data(), rawSize + kRowSlack), rawSize);
  // Checks that the located bit really is a set "final" flag before it is changed.
  if (!final || final->end > 8 * n || (stream[final->header / 8] >> (final->header % 8) & 1) == 0) {
    return core::Error("deflate stream could not be continued");
  }
  std::vector<std::uint8_t> piece;
  // At most one spilled header byte and the four length bytes are added.
  piece.reserve(n + 5);
  piece.assign(stream.begin(), stream.end());
  // Clears the "final" flag so that a decoder goes on to the next piece.
  piece[final->header / 8] &= static_cast<std::uint8_t>(~(1u << (final->header % 8)));
  // The header's three zero bits fit into the last byte's zero padding if there is room. With n =
  // 10, an end at bit 77 just fits (80), while 78 needs another byte.
  if (final->end + 3 > 8 * n) {
    piece.push_back(0);  // the stored block's header bits spill into a new byte
  }
  for (std::uint8_t b : {0x00, 0x00, 0xFF, 0xFF}) {
    piece.push_back(b);
  }
  return piece;
}

core::Result<std::vector<std::uint8_t>> EncodeLosslessBGR(std::span<const std::uint8_t> bgra, int stride, int minX,
                                                          int minY, int maxX, int maxY, int level) {
  // Covering rows 0 to the full height makes this the last piece, so the stream comes back
  // unaltered.
  return EncodeLosslessPiece(bgra, stride, minX, minY, maxX, maxY, 0, maxY - minY, level);
}

core::Status DecodeLosslessBGRToBGRA(std::span<std::uint8_t> dst, int dstStride, int x, int y, int width, int height,
                                     std::span<const std::uint8_t> payload) {
  if (width <= 0 || height <= 0) {
    return core::Error("invalid lossless tile dimensions");
  }
  // x + width and y + height are summed in 64 bits because the int sums could overflow. The tile
  // must also fit within one destination row.
  if (x < 0 || y < 0 || dstStride < 0 || 4 * (std::int64_t(x) + width) > dstStride ||
      std::uint64_t(dstStride) * std::uint64_t(std::int64_t(y) + height - 1) +
              4 * std::uint64_t(std::int64_t(x) + width) >
          dst.size()) {
    return core::Error("lossless tile outside destination");
  }
  const std::size_t rowBytes = 3 * std::size_t(width) + 1;
  const std::size_t rawSize = rowBytes * std::size_t(height);
  auto raw = acquireRawRows(rawSize + kRowSlack);
  {
    // The inner scope hands the decompressor back before the rows are rebuilt.
    auto dec = decompressorPool().Acquire([] { return std::make_unique<deflateDecompressor>(); });
    core::Status st = inflateExact(*dec, payload, std::span<std::uint8_t>(raw->data(), rawSize));
    if (!st) {
      return core::Error::Wrap("lossless deflate decode failed", st.error());
    }
  }
  const std::uint8_t* in = raw->data();
  for (int i = 0; i < height; ++i, in += rowBytes) {
    std::uint8_t* d = dst.data() + std::size_t(dstStride) * std::size_t(y + i) + 4 * std::size_t(x);
    const std::uint8_t* s = in + 1;
    const std::uint8_t filter = in[0];
    if (filter == kFilterLeft) {
      // Running sums modulo 256 undo the differences: residuals 250 and 10 give 250, then 4.
      std::uint8_t b = 0, g = 0, r = 0;
      for (int k = 0; k < width; ++k, s += 3, d += 4) {
        b = static_cast<std::uint8_t>(b + s[0]);
        g = static_cast<std::uint8_t>(g + s[1]);
        r = static_cast<std::uint8_t>(r + s[2]);
        d[0] = b;
        d[1] = g;
        d[2] = r;
        d[3] = 255;
      }
    } else if (filter == kFilterUp && i > 0) {
      // The row above within the tile, restored by the previous pass.
      const std::uint8_t* u = d - dstStride;
      int k = 0;
      for (; k + 2 <= width; k += 2, s += 6) {
        // Adding the two alpha bytes gives 255 + 255 = 254 modulo 256, so alpha is set again
        // afterwards.
        store64(d + 4 * k, addBytes(load64(u + 4 * k), unpackPixels(load64(s))) | kAlpha);
      }
      if (k < width) {
        d[4 * k] = static_cast<std::uint8_t>(u[4 * k] + s[0]);
        d[4 * k + 1] = static_cast<std::uint8_t>(u[4 * k + 1] + s[1]);
        d[4 * k + 2] = static_cast<std::uint8_t>(u[4 * k + 2] + s[2]);
        d[4 * k + 3] = 255;
      }
    } else {
      // Other filter bytes, and "up" in the first row, which has no row above in the tile, are
      // read as plain pixel values.
      int k = 0;
      for (; k + 2 <= width; k += 2, s += 6) {
        store64(d + 4 * k, unpackPixels(load64(s)));
      }
      if (k < width) {
        d[4 * k] = s[0];
        d[4 * k + 1] = s[1];
        d[4 * k + 2] = s[2];
        d[4 * k + 3] = 255;
      }
    }
  }
  return core::Ok();
}

}  // namespace kavo::codec
