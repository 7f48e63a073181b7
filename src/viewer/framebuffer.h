#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/error.h"
#include "protocol/frame.h"
#include "protocol/tile.h"

namespace kavo::viewer {

// The largest picture the viewer accepts, in pixels: a wall of 2 x 2 8K
// monitors (15360 x 8640, 531 MB of BGRA). A host declaring more (the frame
// format allows 65535 x 65535, 17 GB) is refused before anything is
// allocated.
inline constexpr std::uint64_t kDefaultMaxPicturePixels = 15360ull * 8640;

// A picture or JPEG tile over the limit (match with core::Is).
const core::Error& ErrPictureTooLarge();  // "picture too large"

// A decoded picture as the JPEG decoder hands it over. Planar YCbCr is the
// common case; grey and RGBA cover the other colour models the decoder can
// produce, and Generic is a per-pixel colour query for anything else.
struct DecodedImage {
  enum class Model { kYCbCr, kRGBA, kGray, kGeneric };
  Model ColorModel = Model::kYCbCr;
  int Width = 0;
  int Height = 0;

  // kYCbCr: full-resolution luma and subsampled chroma planes. The chroma
  // sample of pixel (x, y) is at (x / SubX) + CStride * (y / SubY).
  std::vector<std::uint8_t> Y, Cb, Cr;
  int YStride = 0;
  int CStride = 0;
  int SubX = 1;
  int SubY = 1;

  // kRGBA (4 bytes per pixel, red first) and kGray (1 byte per pixel).
  std::vector<std::uint8_t> Pix;
  int Stride = 0;

  // kGeneric: 16-bit red, green and blue of pixel (x, y).
  std::function<std::array<std::uint16_t, 3>(int x, int y)> At;
};

// Decodes a JPEG image into planar YCbCr (or grey, or RGBA for colour
// models the planar path does not support). An image of more than
// maxPixels is refused from its header (ErrPictureTooLarge).
core::Result<DecodedImage> DecodeJPEG(std::span<const std::uint8_t> data,
                                      std::uint64_t maxPixels = kDefaultMaxPicturePixels);

// One tile of a version-3 frame with its decoded image (JPEG tiles only).
struct DecodedTile {
  protocol::TileRectView Tile;
  std::optional<DecodedImage> Img;
};

// How DecodeV3Tiles spreads JPEG tiles over threads.
struct DecodeOptions {
  // Upper bound on worker threads (the calling thread included); 0 = the
  // number of logical processors.
  int MaxThreads = 0;
  // Frames with less JPEG payload than this decode on the calling thread,
  // where starting threads would cost more than it saves.
  std::size_t ParallelMinBytes = 48 * 1024;
  // All JPEG images of one frame together hold at most this many pixels.
  std::uint64_t MaxPixels = kDefaultMaxPicturePixels;
};

// Decodes every JPEG tile; lossless tiles are left for compositing. On
// failure the first error is returned and the tiles are unusable.
core::Result<std::vector<DecodedTile>> DecodeV3Tiles(std::span<const protocol::TileRectView> tiles,
                                                     const DecodeOptions& opts = {});

// The viewer's picture: BGRA rows of Width * 4 bytes, with the band of rows
// changed since the window last drew it.
struct Framebuffer {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint8_t> BGRA;
  std::uint32_t Seq = 0;
  std::uint64_t Version = 0;
  bool DirtyFull = false;
  int DirtyMinY = 0;
  int DirtyMaxY = 0;
  std::uint8_t LastType = 0;

  // Painting of a frame's disjoint tiles on several threads: at most this
  // many (0 = logical processors), for frames of at least this many pixels.
  int MaxPaintThreads = 0;
  std::size_t ParallelMinPixels = 256 * 1024;
  // A full size of more pixels is refused (ErrPictureTooLarge).
  std::uint64_t MaxPixels = kDefaultMaxPicturePixels;

  // Paints one decoded image at the header's region.
  core::Status CompositeDecoded(const DecodedImage* img, const protocol::FrameHeader& hdr);
  // Applies all tiles of a version-3 frame; the first error is returned but
  // does not stop the remaining tiles. Copy tiles (negotiated) are applied
  // first, in frame order, before the other tiles are painted.
  core::Status CompositeV3(std::uint8_t version, std::uint8_t flags, std::uint32_t seq, int fullW, int fullH,
                           int tileCount, std::span<const DecodedTile> tiles);
  void markDirtyRows(int a, int b);

 private:
  // Reallocates for a new size; true when it did. A size over MaxPixels
  // fails and leaves the picture as it was.
  core::Result<bool> ensureSize(int w, int h);
  void markAllDirty();
  std::optional<core::Error> applyCopyTiles(std::span<const DecodedTile> tiles);
  bool paintedSize(const DecodedImage& img, int rx, int ry, int rw, int rh, int& pw, int& ph) const;
  void paint(const DecodedImage& img, int rx, int ry, int pw, int ph);
  void notePainted(std::uint32_t seq, std::uint8_t type, bool resized, int rx, int ry, int pw, int ph);
};

// Pixel copiers from an image's top-left corner into a BGRA buffer of
// dstStride bytes per row at (dx, dy); w x h pixels, alpha set to 255.
// YCbCr: 4:2:2 and 4:2:0 chroma of images wider than 4 pixels is upsampled
// smoothly (3:1 towards the nearest sample, edges of the whole image
// replicated), the others take the nearest sample.
void blitYCbCrToBGRA(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h);
void blitRGBAToBGRA(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h);
void blitGrayToBGRA(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h);
void blitGenericToBGRA(const DecodedImage& img, std::uint8_t* dst, int dstStride, int dx, int dy, int w, int h);

}  // namespace kavo::viewer
