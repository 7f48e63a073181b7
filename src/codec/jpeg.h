#pragma once

// JPEG tiles (codec 1): BGRA -> planar YCbCr (full-range BT.601, 16.16 fixed
// point) -> baseline JPEG, and the decoder that returns planar images.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"

namespace kavo::codec {

inline constexpr int kMinJPEGQuality = 10;
inline constexpr int kMaxJPEGQuality = 98;
// From this quality on tiles use 4:4:4 planes, below it 4:2:0.
inline constexpr int kJPEG444Quality = 88;

int ClampJPEGQuality(int quality);

enum class ChromaSubsampling : std::uint8_t { k444, k422, k420, kGray, k440, k411 };

enum class ColorModel : std::uint8_t {
  kYCbCr,  // Y, Cb, Cr planes
  kGray,   // Y plane only
  kRGBA,   // RGBA in Y (4 bytes per pixel, YStride bytes per row)
};

// A decoded (or to-be-encoded) image. For kYCbCr the chroma sample of pixel
// (x, y) is Cb[x / HFactor + CStride * (y / VFactor)]; the luma sample is
// Y[x + YStride * y]. Planes may be padded beyond Width x Height.
struct Image {
  ColorModel Model = ColorModel::kYCbCr;
  ChromaSubsampling Subsampling = ChromaSubsampling::k444;
  int Width = 0;
  int Height = 0;
  int HFactor = 1;
  int VFactor = 1;
  int YStride = 0;
  int CStride = 0;
  std::vector<std::uint8_t> Y;
  std::vector<std::uint8_t> Cb;
  std::vector<std::uint8_t> Cr;
};

// Encodes [minX, maxX) x [minY, maxY) as baseline JPEG. Quality is clamped
// to 10..98; 4:2:0 below 88, 4:4:4 from 88. Errors: "empty JPEG rect",
// "JPEG rect outside picture", the encoder's error. fittedTables: Huffman
// tables fitted to the tile (a second pass; still baseline JPEG, smaller),
// instead of the standard ones.
core::Result<std::vector<std::uint8_t>> EncodeJPEGBGRA(std::span<const std::uint8_t> bgra, int stride, int minX,
                                                       int minY, int maxX, int maxY, int quality,
                                                       bool fittedTables = false);

// Decodes a JPEG into planes (any subsampling, or grey); images in another
// colour space come back as kRGBA. Error "empty JPEG payload" for no bytes.
core::Result<Image> DecodeJPEG(std::span<const std::uint8_t> jpeg);

// Reference YCbCr -> BGRA conversion, the exact full-range JFIF inverse in
// 16.16 fixed point: y1 = Y * 65793, R = y1 + 91881 (Cr - 128),
// G = y1 - 22554 (Cb - 128) - 46802 (Cr - 128), B = y1 + 116130 (Cb - 128),
// each v >> 16 when in 0..0xFFFFFF, else 0 below and 255 above.
// Converts `count` pixels of one image row starting at column 0: luma from
// `y`, chroma from `cb` / `cr` at index x / hFactor; writes B, G, R, 255.
void YCbCrRowToBGRA(const std::uint8_t* y, const std::uint8_t* cb, const std::uint8_t* cr, int hFactor, int count,
                    std::uint8_t* dst);

// Scratch planes for the colour conversion, reused between tiles.
struct ycbcrScratch {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> cb;
  std::vector<std::uint8_t> cr;

  // Luma padded to even width and height (the JPEG encoder reads whole
  // 2 x 2 blocks), chroma ceil(W/2) x ceil(H/2).
  struct View {
    ChromaSubsampling Subsampling;
    int Width, Height;
    int YStride, CStride;
    int YRows, CRows;
    std::uint8_t* Y;
    std::uint8_t* Cb;
    std::uint8_t* Cr;
  };
  View get420(int width, int height);
  View get444(int width, int height);
};

// Baseline JPEG of filled planes with fitted Huffman tables (no JFIF
// marker: three components are YCbCr by default).
core::Result<std::vector<std::uint8_t>> encodeFittedJPEG(const ycbcrScratch::View& img, int quality);

// Fill the planes from picture rectangle (x, y, W, H); W, H as given to
// get420 / get444. Y, Cb, Cr are clamped to 0..255. 4:2:0 chroma comes from
// the rounded average colour of each 2 x 2 block, repeating the left column
// or the top row where the block is cut by the edge; luma padding repeats
// the last column and row.
void bgraToYCbCr420(const std::uint8_t* bgra, int stride, int x, int y, const ycbcrScratch::View& img);
void bgraToYCbCr444(const std::uint8_t* bgra, int stride, int x, int y, const ycbcrScratch::View& img);

// Single-pixel conversion, for tests and scalar tails.
struct YCbCr {
  std::uint8_t Y, Cb, Cr;
};
YCbCr RGBToYCbCr(int r, int g, int b);

}  // namespace kavo::codec
