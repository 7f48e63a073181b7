#include "codec/encoder.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "codec/jpeg.h"
#include "codec/lossless.h"
#include "codec/plan_internal.h"
#include "core/chan.h"
#include "core/sync.h"

namespace kavo::codec {
namespace {

// A band scan of the delta planner; runs on the same workers.
struct scanJob {
  const std::uint8_t* current = nullptr;
  const std::uint8_t* previous = nullptr;
  int stride = 0, width = 0, height = 0, columns = 0, r0 = 0, r1 = 0;
  DirtyOptions options;
  bool keyframe = false;               // classify cells instead of testing changes
  const std::uint8_t* mask = nullptr;  // keyframe: only the cells set here
  std::uint8_t* cells = nullptr;
  int* outChanged = nullptr;
};

// Rows [row0, row1) of a lossless rectangle, compressed as one piece of its
// stream.
struct pieceJob {
  int row0 = 0;
  int row1 = 0;
  std::vector<std::uint8_t>* out = nullptr;
};

struct encodeJob {
  const scanJob* scan = nullptr;  // set: a band scan, not a tile
  std::span<const std::uint8_t> bgra;
  int stride = 0;
  PlannedRect planned;
  TileCoding coding;
  protocol::TileRect* outTile = nullptr;
  std::optional<core::Error>* outErr = nullptr;
  core::WaitGroup* wg = nullptr;
  pieceJob piece;  // piece.out set: one piece of planned
};

// Scans run in one part per worker (and the waiting caller takes queued
// parts too): on an idle machine a delta scan of two cold 1080p frames took
// 0.8 ms in 16 parts against 1.1-1.5 ms in 4.
// Smaller pictures are planned on the calling thread (and grids of up to 32
// cells stay unallocated there).
constexpr int kMinPooledBands = 8;
// In a batch, lossless rectangles of at least kSplitPixels are compressed in
// row pieces of about kPiecePixels on several workers at once: DEFLATE is
// most of a keyframe's work and one large text rectangle would otherwise
// decide the batch's time.
constexpr std::int64_t kSplitPixels = 65536;
constexpr std::int64_t kPiecePixels = 32768;

int clampWorkers(int n) { return std::clamp(n, 2, 16); }

void runJob(const encodeJob& job) {
  if (job.scan != nullptr) {
    const scanJob& s = *job.scan;
    if (s.keyframe) {
      classifyBands(s.current, s.stride, s.width, s.height, s.columns, s.r0, s.r1, s.cells, s.options, s.mask);
      job.wg->Done();
      return;
    }
    *s.outChanged = planDeltaBands(s.current, s.previous, s.stride, s.width, s.height, s.columns, s.r0, s.r1, s.cells,
                                   s.options, s.mask);
    job.wg->Done();
    return;
  }
  if (job.piece.out != nullptr) {
    const Rect& r = job.planned.Rect;
    auto piece = EncodeLosslessPiece(job.bgra, job.stride, r.MinX, r.MinY, r.MaxX, r.MaxY, job.piece.row0,
                                     job.piece.row1, job.coding.DeflateLevel);
    if (piece) {
      *job.piece.out = std::move(*piece);
    } else {
      *job.outErr = piece.error();
    }
    job.wg->Done();
    return;
  }
  auto tile = encodeSingleRect(job.bgra, job.stride, job.planned.Rect, job.planned.Codec, job.coding);
  if (tile) {
    *job.outTile = std::move(*tile);
  } else {
    *job.outErr = tile.error();
  }
  job.wg->Done();
}

}  // namespace

namespace {

// Tile fields are 16-bit: refuse what would wrap rather than send a tile at
// the wrong place.
core::Status checkTileRange(const Rect& rect) {
  constexpr int kMax16 = 65535;
  if (rect.MinX > kMax16 || rect.MinY > kMax16 || rect.MaxX - rect.MinX > kMax16 || rect.MaxY - rect.MinY > kMax16) {
    return core::Error("tile rect exceeds 16-bit range");
  }
  return core::Ok();
}

protocol::TileRect makeTile(const Rect& rect, std::uint8_t codec, std::vector<std::uint8_t> payload) {
  protocol::TileRect tile;
  tile.X = static_cast<std::uint16_t>(rect.MinX);
  tile.Y = static_cast<std::uint16_t>(rect.MinY);
  tile.W = static_cast<std::uint16_t>(rect.MaxX - rect.MinX);
  tile.H = static_cast<std::uint16_t>(rect.MaxY - rect.MinY);
  tile.Codec = codec;
  tile.Payload = std::move(payload);
  return tile;
}

// Pieces a planned rectangle is compressed in: 1, or more for a large
// lossless one (each at least 8 rows).
int pieceCount(const PlannedRect& p) {
  const int w = p.Rect.Width(), h = p.Rect.Height();
  const std::int64_t area = std::int64_t(std::max(0, w)) * std::max(0, h);
  if (p.Codec != protocol::kCodecLossless || area < kSplitPixels || !checkTileRange(p.Rect)) {
    return 1;
  }
  const std::int64_t pieces = (area + kPiecePixels - 1) / kPiecePixels;
  return static_cast<int>(std::clamp<std::int64_t>(pieces, 1, std::max(1, h / 8)));
}

std::vector<std::uint8_t> joinPieces(const std::vector<std::vector<std::uint8_t>>& pieces) {
  std::size_t n = 0;
  for (const auto& p : pieces) {
    n += p.size();
  }
  std::vector<std::uint8_t> out;
  out.reserve(n);
  for (const auto& p : pieces) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

}  // namespace

TileCoding TileCodingFor(PlannerKind planner, int jpegQuality, bool keyframeOrRefinement) {
  TileCoding coding;
  coding.JPEGQuality = jpegQuality;
  if (planner == PlannerKind::kAdaptive) {
    coding.FittedTables = keyframeOrRefinement;
    coding.DeflateLevel = kStrongDeflateLevel;
  }
  return coding;
}

core::Result<protocol::TileRect> encodeSingleRect(std::span<const std::uint8_t> bgra, int stride, const Rect& rect,
                                                  std::uint8_t codec, int jpegQuality) {
  TileCoding coding;
  coding.JPEGQuality = jpegQuality;
  return encodeSingleRect(bgra, stride, rect, codec, coding);
}

core::Result<protocol::TileRect> encodeSingleRect(std::span<const std::uint8_t> bgra, int stride, const Rect& rect,
                                                  std::uint8_t codec, const TileCoding& coding) {
  if (core::Status st = checkTileRange(rect); !st) {
    return st.error();
  }
  auto payload = codec == protocol::kCodecLossless
                     ? EncodeLosslessBGR(bgra, stride, rect.MinX, rect.MinY, rect.MaxX, rect.MaxY, coding.DeflateLevel)
                     : EncodeJPEGBGRA(bgra, stride, rect.MinX, rect.MinY, rect.MaxX, rect.MaxY, coding.JPEGQuality,
                                      coding.FittedTables);
  if (!payload) {
    return payload.error();
  }
  return makeTile(rect, codec, std::move(*payload));
}

struct Encoder::Impl {
  int workers = 0;
  std::once_flag once;
  std::unique_ptr<core::Chan<encodeJob>> jobs;
  std::vector<std::thread> threads;

  void start() {
    jobs = std::make_unique<core::Chan<encodeJob>>(std::size_t(8 * workers));
    threads.reserve(std::size_t(workers));
    for (int i = 0; i < workers; ++i) {
      threads.emplace_back([q = jobs.get()] {
        while (auto job = q->Recv()) {
          runJob(*job);
        }
      });
    }
  }
};

Encoder::Encoder(int workers) : impl_(std::make_unique<Impl>()) {
  const int n = workers > 0 ? workers : static_cast<int>(std::thread::hardware_concurrency());
  impl_->workers = clampWorkers(n);
}

Encoder::~Encoder() {
  if (impl_->jobs) {
    impl_->jobs->Close();
  }
  for (std::thread& t : impl_->threads) {
    t.join();
  }
}

void Encoder::Init() {
  std::call_once(impl_->once, [this] { impl_->start(); });
}

int Encoder::Workers() const { return impl_->workers; }

// The waiting caller runs queued jobs too, at most a queue's worth; any job
// it takes (even another batch's) is self-contained.
void Encoder::helpUntilQueueEmpty() {
  for (std::size_t i = 0, n = impl_->jobs->Capacity(); i < n; ++i) {
    std::optional<encodeJob> job = impl_->jobs->TryRecv();
    if (!job) {
      return;
    }
    runJob(*job);
  }
}

core::Result<std::vector<protocol::TileRect>> Encoder::EncodePlanned(std::span<const std::uint8_t> bgra, int stride,
                                                                     std::span<const PlannedRect> planned,
                                                                     int jpegQuality) {
  TileCoding coding;
  coding.JPEGQuality = jpegQuality;
  return EncodePlanned(bgra, stride, planned, coding);
}

core::Result<std::vector<protocol::TileRect>> Encoder::EncodePlanned(std::span<const std::uint8_t> bgra, int stride,
                                                                     std::span<const PlannedRect> planned,
                                                                     const TileCoding& coding) {
  Init();
  std::vector<protocol::TileRect> tiles;
  if (planned.empty()) {
    return tiles;
  }
  if (planned.size() == 1) {
    auto tile = encodeSingleRect(bgra, stride, planned[0].Rect, planned[0].Codec, coding);
    if (!tile) {
      return tile.error();
    }
    tiles.push_back(std::move(*tile));
    return tiles;
  }
  tiles.resize(planned.size());
  std::vector<std::optional<core::Error>> errs(planned.size());
  // A large lossless rectangle becomes several piece jobs, joined in row
  // order below.
  std::vector<int> pieces(planned.size());
  std::vector<std::vector<std::vector<std::uint8_t>>> pieceOut(planned.size());
  std::vector<encodeJob> jobs;
  for (std::size_t i = 0; i < planned.size(); ++i) {
    pieces[i] = pieceCount(planned[i]);
    const encodeJob whole{nullptr, bgra, stride, planned[i], coding, &tiles[i], &errs[i], nullptr, {}};
    if (pieces[i] == 1) {
      jobs.push_back(whole);
      continue;
    }
    pieceOut[i].resize(std::size_t(pieces[i]));
    const int h = planned[i].Rect.Height();
    for (int k = 0; k < pieces[i]; ++k) {
      encodeJob job = whole;
      job.piece = pieceJob{h * k / pieces[i], h * (k + 1) / pieces[i], &pieceOut[i][std::size_t(k)]};
      jobs.push_back(job);
    }
  }
  // Results land in rectangle order whatever the queue order; the largest
  // (lossless counting double) go first so the batch does not end on one
  // big tile.
  auto cost = [](const encodeJob& j) {
    const Rect& r = j.planned.Rect;
    const int rows = j.piece.out != nullptr ? j.piece.row1 - j.piece.row0 : r.Height();
    const std::int64_t area = std::int64_t(std::max(0, r.Width())) * std::max(0, rows);
    return j.planned.Codec == protocol::kCodecLossless ? 2 * area : area;
  };
  std::stable_sort(jobs.begin(), jobs.end(), [&](const encodeJob& a, const encodeJob& b) { return cost(a) > cost(b); });
  core::WaitGroup wg;
  wg.Add(static_cast<int>(jobs.size()));
  // Piece jobs report into slots of their own, folded into their
  // rectangle's error below.
  std::vector<std::optional<core::Error>> jobErrs(jobs.size());
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    encodeJob& job = jobs[j];
    job.wg = &wg;
    if (job.piece.out != nullptr) {
      job.outErr = &jobErrs[j];
    }
    // The queue only closes in the destructor; should it be closed, the
    // job runs here so the batch still completes.
    if (impl_->jobs->Send(job, core::Context::Background()) != core::ChanStatus::kOk) {
      runJob(job);
    }
  }
  helpUntilQueueEmpty();
  wg.Wait();
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (jobErrs[j]) {
      const std::size_t i = static_cast<std::size_t>(jobs[j].outTile - tiles.data());
      if (!errs[i]) {
        errs[i] = jobErrs[j];
      }
    }
  }
  for (std::size_t i = 0; i < planned.size(); ++i) {
    if (errs[i]) {
      return *errs[i];
    }
    if (pieces[i] > 1) {
      tiles[i] = makeTile(planned[i].Rect, planned[i].Codec, joinPieces(pieceOut[i]));
    }
  }
  return tiles;
}

// Runs one scan job per part of the bands on the workers; returns the sum
// of the changed counts.
int Encoder::scanBands(const std::uint8_t* current, const std::uint8_t* previous, int stride, int width, int height,
                       const DirtyOptions& options, bool keyframe, const std::uint8_t* mask,
                       std::span<std::uint8_t> cells) {
  Init();
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  const int parts = std::min(rows, impl_->workers);
  std::vector<scanJob> scans(static_cast<std::size_t>(parts));
  std::vector<int> changed(static_cast<std::size_t>(parts), 0);
  core::WaitGroup wg;
  wg.Add(parts);
  for (int i = 0; i < parts; ++i) {
    scanJob& s = scans[std::size_t(i)];
    s.current = current;
    s.previous = previous;
    s.stride = stride;
    s.width = width;
    s.height = height;
    s.columns = columns;
    s.r0 = rows * i / parts;
    s.r1 = rows * (i + 1) / parts;
    s.options = options;
    s.keyframe = keyframe;
    s.mask = mask;
    s.cells = cells.data();
    s.outChanged = &changed[std::size_t(i)];
    encodeJob job;
    job.scan = &s;
    job.wg = &wg;
    if (impl_->jobs->Send(job, core::Context::Background()) != core::ChanStatus::kOk) {
      runJob(job);
    }
  }
  helpUntilQueueEmpty();
  wg.Wait();
  int total = 0;
  for (int c : changed) {
    total += c;
  }
  return total;
}

DirtyResult Encoder::ComputeDirtyRects64Mode(std::span<const std::uint8_t> previous,
                                             std::span<const std::uint8_t> current, int width, int height, int stride,
                                             DirtyOptions options, std::span<const std::uint8_t> scanMask) {
  if (GridRows(height) < kMinPooledBands || !ValidPicture(current.size(), width, height, stride)) {
    return codec::ComputeDirtyRects64Mode(previous, current, width, height, stride, options, scanMask);
  }
  if (!ValidPicture(previous.size(), width, height, stride)) {
    DirtyResult out;
    out.Rects = PlanKeyframeRects(current, width, height, stride, options);
    out.Changed = true;
    return out;
  }
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  std::vector<std::uint8_t> cells(std::size_t(columns) * std::size_t(rows), kGridSkip);
  const int changed = scanBands(current.data(), previous.data(), stride, width, height, options, false,
                                maskOrNull(scanMask, cells.size()), cells);
  return finishDelta(previous, current, stride, cells, columns, rows, width, height, changed, options);
}

std::vector<PlannedRect> Encoder::PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height,
                                                    int stride, bool losslessFriendly) {
  DirtyOptions options;
  options.LosslessFriendly = losslessFriendly;
  return PlanKeyframeRects(picture, width, height, stride, options);
}

std::vector<PlannedRect> Encoder::PlanKeyframeRects(std::span<const std::uint8_t> picture, int width, int height,
                                                    int stride, const DirtyOptions& options) {
  if (GridRows(height) < kMinPooledBands || !ValidPicture(picture.size(), width, height, stride)) {
    return codec::PlanKeyframeRects(picture, width, height, stride, options);
  }
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  std::vector<std::uint8_t> cells(std::size_t(columns) * std::size_t(rows), kGridSkip);
  scanBands(picture.data(), nullptr, stride, width, height, options, true, nullptr, cells);
  return mergeClassified(picture.data(), stride, width, height, cells, columns, rows, options);
}

std::vector<PlannedRect> Encoder::PlanRefinementRects(std::span<const std::uint8_t> picture, int width, int height,
                                                      int stride, std::span<const std::uint8_t> settle,
                                                      PlannerKind planner, int quality) {
  const int columns = GridColumns(width);
  const int rows = GridRows(height);
  if (planner == PlannerKind::kSpecified || rows < kMinPooledBands ||
      settle.size() < std::size_t(columns) * std::size_t(rows) ||
      !ValidPicture(picture.size(), width, height, stride)) {
    return codec::PlanRefinementRects(picture, width, height, stride, settle, planner, quality);
  }
  DirtyOptions options;
  options.Planner = planner;
  options.Quality = quality;
  options.Refinement = true;
  std::vector<std::uint8_t> cells(std::size_t(columns) * std::size_t(rows), kGridSkip);
  scanBands(picture.data(), nullptr, stride, width, height, options, true, settle.data(), cells);
  if (std::none_of(cells.begin(), cells.end(), [](std::uint8_t v) { return v != kGridSkip; })) {
    return {};
  }
  return mergeClassified(picture.data(), stride, width, height, cells, columns, rows, options);
}

Encoder& SharedEncoder() {
  static Encoder encoder;
  return encoder;
}

}  // namespace kavo::codec
