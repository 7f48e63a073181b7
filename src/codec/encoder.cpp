#include "codec/encoder.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "codec/jpeg.h"
#include "codec/lossless.h"
#include "core/chan.h"
#include "core/sync.h"

namespace kavo::codec {
namespace {

struct encodeJob {
  std::span<const std::uint8_t> bgra;
  int stride = 0;
  PlannedRect planned;
  int jpegQuality = 0;
  protocol::TileRect* outTile = nullptr;
  std::optional<core::Error>* outErr = nullptr;
  core::WaitGroup* wg = nullptr;
};

int clampWorkers(int n) { return std::clamp(n, 2, 16); }

void runJob(const encodeJob& job) {
  auto tile = encodeSingleRect(job.bgra, job.stride, job.planned.Rect, job.planned.Codec, job.jpegQuality);
  if (tile) {
    *job.outTile = std::move(*tile);
  } else {
    *job.outErr = tile.error();
  }
  job.wg->Done();
}

}  // namespace

core::Result<protocol::TileRect> encodeSingleRect(std::span<const std::uint8_t> bgra, int stride, const Rect& rect,
                                                  std::uint8_t codec, int jpegQuality) {
  auto payload = codec == protocol::kCodecLossless
                     ? EncodeLosslessBGR(bgra, stride, rect.MinX, rect.MinY, rect.MaxX, rect.MaxY)
                     : EncodeJPEGBGRA(bgra, stride, rect.MinX, rect.MinY, rect.MaxX, rect.MaxY, jpegQuality);
  if (!payload) {
    return payload.error();
  }
  protocol::TileRect tile;
  tile.X = static_cast<std::uint16_t>(rect.MinX);
  tile.Y = static_cast<std::uint16_t>(rect.MinY);
  tile.W = static_cast<std::uint16_t>(rect.MaxX - rect.MinX);
  tile.H = static_cast<std::uint16_t>(rect.MaxY - rect.MinY);
  tile.Codec = codec;
  tile.Payload = std::move(*payload);
  return tile;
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

core::Result<std::vector<protocol::TileRect>> Encoder::EncodePlanned(std::span<const std::uint8_t> bgra, int stride,
                                                                     std::span<const PlannedRect> planned,
                                                                     int jpegQuality) {
  Init();
  std::vector<protocol::TileRect> tiles;
  if (planned.empty()) {
    return tiles;
  }
  if (planned.size() == 1) {
    auto tile = encodeSingleRect(bgra, stride, planned[0].Rect, planned[0].Codec, jpegQuality);
    if (!tile) {
      return tile.error();
    }
    tiles.push_back(std::move(*tile));
    return tiles;
  }
  tiles.resize(planned.size());
  std::vector<std::optional<core::Error>> errs(planned.size());
  core::WaitGroup wg;
  wg.Add(static_cast<int>(planned.size()));
  for (std::size_t i = 0; i < planned.size(); ++i) {
    encodeJob job{bgra, stride, planned[i], jpegQuality, &tiles[i], &errs[i], &wg};
    // The queue only closes in the destructor; should it be closed, the
    // job runs here so the batch still completes.
    if (impl_->jobs->Send(job, core::Context::Background()) != core::ChanStatus::kOk) {
      runJob(job);
    }
  }
  wg.Wait();
  for (auto& e : errs) {
    if (e) {
      return *e;
    }
  }
  return tiles;
}

Encoder& SharedEncoder() {
  static Encoder encoder;
  return encoder;
}

}  // namespace kavo::codec
