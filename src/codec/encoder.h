#pragma once

// The tile-encoder worker pool: turns planned rectangles into tiles.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/plan.h"
#include "core/error.h"
#include "protocol/tile.h"

namespace kavo::codec {

// How tiles are coded. The defaults are the reference coding (DEFLATE level
// 1); TileCodingFor gives the tuned one.
struct TileCoding {
  int JPEGQuality = 65;
  int DeflateLevel = 1;       // 1..12
  bool FittedTables = false;  // JPEG Huffman tables fitted to each tile
};

// The coding for a frame kind: with the adaptive planner, DEFLATE level
// kStrongDeflateLevel, and fitted JPEG tables for keyframes and refinements
// (pictures that settle and are sent once). Its lossless tiles are flat,
// where level 6 is as quick as level 1 and smaller: typing 220 -> 201
// B/frame, the animating demo desktop at 1280 px 1022 -> 942 B/frame.
// Fitting costs a second pass over every tile: while the
// demo desktop animated the host took 16.6 % of a core with fitted delta
// tiles (91 KiB/s), 17.8 % fitting tiles up to 65536 pixels, 13.3 %
// without (150 KiB/s; the specified planner 13.8 %, 204 KiB/s).
inline constexpr int kStrongDeflateLevel = 6;
TileCoding TileCodingFor(PlannerKind planner, int jpegQuality, bool keyframeOrRefinement);

// One rectangle: codec 2 -> EncodeLosslessBGR, anything else -> EncodeJPEGBGRA.
// "tile rect exceeds 16-bit range" when x, y, W or H do not fit the tile.
core::Result<protocol::TileRect> encodeSingleRect(std::span<const std::uint8_t> bgra, int stride, const Rect& rect,
                                                  std::uint8_t codec, int jpegQuality);
core::Result<protocol::TileRect> encodeSingleRect(std::span<const std::uint8_t> bgra, int stride, const Rect& rect,
                                                  std::uint8_t codec, const TileCoding& coding);

// Worker pool: workers = logical processors clamped to 2..16 (or the count
// given, clamped the same way), a queue of 8 x workers jobs. Started once by
// Init (EncodePlanned calls it); stopped and joined by the destructor.
// EncodePlanned may be called from any thread; the picture must stay
// unchanged until it returns.
class Encoder {
 public:
  explicit Encoder(int workers = 0);
  ~Encoder();
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void Init();

  // One tile per rectangle, in order. A single rectangle is encoded on the
  // calling thread. The first error in rectangle order fails the batch.
  core::Result<std::vector<protocol::TileRect>> EncodePlanned(std::span<const std::uint8_t> bgra, int stride,
                                                              std::span<const PlannedRect> planned, int jpegQuality);
  core::Result<std::vector<protocol::TileRect>> EncodePlanned(std::span<const std::uint8_t> bgra, int stride,
                                                              std::span<const PlannedRect> planned,
                                                              const TileCoding& coding);

  // ComputeDirtyRects64Mode with the bands of cells scanned on the
  // workers; the same result as the single-threaded planner.
  DirtyResult ComputeDirtyRects64Mode(std::span<const std::uint8_t> previous, std::span<const std::uint8_t> current,
                                      int width, int height, int stride, DirtyOptions options,
                                      std::span<const std::uint8_t> scanMask = {});

  // PlanKeyframeRects with the bands classified on the workers.
  std::vector<PlannedRect> PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                             bool losslessFriendly);
  std::vector<PlannedRect> PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                             const DirtyOptions& options);

  // PlanRefinementRects (with a planner) with the bands on the workers.
  std::vector<PlannedRect> PlanRefinementRects(std::span<const std::uint8_t> picture, int width, int height, int stride,
                                               std::span<const std::uint8_t> settle, PlannerKind planner, int quality);

  int Workers() const;

 private:
  void helpUntilQueueEmpty();
  int scanBands(const std::uint8_t* current, const std::uint8_t* previous, int stride, int width, int height,
                const DirtyOptions& options, bool keyframe, const std::uint8_t* mask, std::span<std::uint8_t> cells);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide encoder (one per host process; its workers are joined at
// exit).
Encoder& SharedEncoder();

}  // namespace kavo::codec
