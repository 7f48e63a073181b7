/*
 * Decodes each video message, draws it into the framebuffer and reports what the session must do
 * next. Decoding comes first, without the lock; the stale check, the gap check and the drawing
 * then share one hold of mu_, so a frame read from another route cannot slip in between them. That
 * lock also guards the last applied number and the record of an owed keyframe, which RepairDue
 * uses to repeat a request. WithUpdate is the reading end: it hands out the picture with the rows
 * changed since its last call.
 */
#include "viewer/frame_pipeline.h"

#include <algorithm>
#include <mutex>
#include <new>

namespace kavo::viewer {

bool FramePipeline::staleLocked(std::uint32_t seq) const {
  const std::uint32_t last = lastAppliedSeq_;
  // With 500 applied last, 498 is stale, while after 20000 a frame 5 is 19995 behind and passes as
  // a restarted counter. A last number of 0 means there is nothing to compare with. The caller
  // holds mu_.
  return seq != 0 && last != 0 && seq < last && last - seq < 10000;
}

void FramePipeline::ResetSequence() {
  std::unique_lock lock(mu_);
  // An owed keyframe stays owed; just the number is forgotten.
  lastAppliedSeq_ = 0;
}

bool FramePipeline::noteRepairLocked(std::uint32_t seq, bool keyframe) {
  const std::uint32_t last = lastAppliedSeq_;
  if (keyframe) {
    keyframeOwed_ = false;
    return false;
  }
  // After 10, frame 11 is no gap, but 13 means that 11 and 12 were missed. This must run before
  // lastAppliedSeq_ moves on. While a keyframe is owed, further gaps stay quiet and RepairDue does
  // the repeating.
  const bool gap = seq != 0 && last != 0 && seq > last + 1 && seq - last < 10000;
  if (!gap || keyframeOwed_) {
    return false;
  }
  keyframeOwed_ = true;
  askedAt_ = core::Clock::now();
  return true;
}

bool FramePipeline::RepairDue(core::Clock::time_point now, core::Duration retry) {
  std::unique_lock lock(mu_);
  if (!keyframeOwed_ || now - askedAt_ < retry) {
    return false;
  }
  // The wait starts again from here: asked at 10 s with a retry of 2 s, a call at 11 s gives
  // false, one at 12 s true, and the next true comes at 14 s at the earliest.
  askedAt_ = now;
  return true;
}

namespace {

const core::Error& errOutOfMemory() {
  static const core::Error e("not enough memory for the remote picture");
  return e;
}

}  // namespace

std::optional<FramePipeline::Outcome> FramePipeline::Apply(std::span<const std::uint8_t> msg) {
  try {
    return apply(msg);
  } catch (const std::bad_alloc&) {
    // A picture that fits the limit but not this machine: drop it whole
    // (the lock is released by now) and end the session with a clear error.
    std::unique_lock lock(mu_);
    // The limits are settings and outlive the picture. With no pixels left, WithUpdate returns
    // false.
    Framebuffer empty;
    empty.MaxPaintThreads = fb_.MaxPaintThreads;
    empty.ParallelMinPixels = fb_.ParallelMinPixels;
    empty.MaxPixels = fb_.MaxPixels;
    fb_ = std::move(empty);
    Outcome out;
    out.Fatal = errOutOfMemory();
    return out;
  }
}

std::optional<FramePipeline::Outcome> FramePipeline::apply(std::span<const std::uint8_t> msg) {
  if (!msg.empty() && msg[0] == protocol::kMsgFrameV3) {
    return applyV3(msg);
  }
  return applyV2(msg);
}

std::optional<FramePipeline::Outcome> FramePipeline::applyV2(std::span<const std::uint8_t> msg) {
  auto v2 = protocol::DecodeFrame(msg);
  if (!v2) {
    return std::nullopt;
  }
  Outcome out;
  out.Header = v2->Header;
  out.Seq = out.Header.Seq;
  // Set before decoding, so a frame whose image cannot be decoded is still acknowledged, though
  // not counted.
  out.Ack = true;
  auto img = DecodeJPEG(v2->Payload, decodeOpts_.MaxPixels);
  if (!img) {
    if (core::Is(img.error(), ErrPictureTooLarge())) {
      out.Fatal = img.error();
    }
    return out;
  }
  std::unique_lock lock(mu_);
  if (staleLocked(out.Seq)) {
    return std::nullopt;
  }
  out.RequestKeyframe = noteRepairLocked(out.Seq, out.Header.Type == protocol::kFrameKeyframe);
  core::Status st = fb_.CompositeDecoded(&*img, out.Header);
  if (!st && core::Is(st.error(), ErrPictureTooLarge())) {
    out.Fatal = st.error();
  }
  // A frame numbered 0 or one that failed to composite leaves the last number as it was.
  if (st && out.Seq != 0) {
    lastAppliedSeq_ = out.Seq;
  }
  out.Count = st.ok();
  return out;
}

std::optional<FramePipeline::Outcome> FramePipeline::applyV3(std::span<const std::uint8_t> msg) {
  // Copy tiles are announced in the hello (protocol::cap::kCopyTile).
  auto f = protocol::DecodeFrameV3(msg, protocol::FrameExtensions{true});
  if (!f) {
    return std::nullopt;
  }
  const protocol::FrameV3Header& h = f->Header;
  Outcome out;
  out.Seq = h.Seq;
  out.Ack = true;
  auto tiles = DecodeV3Tiles(f->Tiles, decodeOpts_);
  if (!tiles) {
    // Later deltas build on the tiles lost here, so a full picture is needed.
    out.RequestKeyframe = true;
    if (core::Is(tiles.error(), ErrPictureTooLarge())) {
      out.Fatal = tiles.error();
    }
    return out;
  }
  {
    std::unique_lock lock(mu_);
    if (staleLocked(h.Seq)) {
      return std::nullopt;
    }
    const bool missed = noteRepairLocked(h.Seq, (h.Flags & protocol::kFlagKeyframe) != 0);
    core::Status st = fb_.CompositeV3(h.Version, h.Flags, h.Seq, h.FullW, h.FullH, h.TileCount, *tiles);
    if (!st && core::Is(st.error(), ErrPictureTooLarge())) {
      out.Fatal = st.error();
      return out;
    }
    // The number moves on even after a composite error, unlike in applyV2: the good tiles are
    // already drawn, and the keyframe asked for below repairs the rest.
    if (h.Seq != 0) {
      lastAppliedSeq_ = h.Seq;
    }
    out.RequestKeyframe = !st || missed;
  }
  out.Count = true;
  out.CopyTiles = static_cast<int>(
      std::count_if(f->Tiles.begin(), f->Tiles.end(), [](const auto& t) { return t.Codec == protocol::kCodecCopy; }));
  out.Header = protocol::SummarizeV3Header(h, std::span<const protocol::TileRectView>(f->Tiles));
  return out;
}

bool FramePipeline::WithUpdate(const UpdateFn& fn) {
  // An exclusive lock, since the dirty marks are cleared. It is held through fn, so fn must not
  // call back into this pipeline.
  std::unique_lock lock(mu_);
  const std::size_t need = static_cast<std::size_t>(std::max(fb_.Width, 0)) * std::max(fb_.Height, 0) * 4;
  if (fb_.Width <= 0 || fb_.Height <= 0 || fb_.BGRA.size() < need) {
    return false;
  }
  const bool full = fb_.DirtyFull;
  int first = 0, rows = 0;
  // Dirty rows are half-open: 120 to 180 gives first 120 and 60 rows. An empty range gives 0 rows.
  if (fb_.DirtyMinY < fb_.DirtyMaxY) {
    first = fb_.DirtyMinY;
    rows = fb_.DirtyMaxY - fb_.DirtyMinY;
  }
  fb_.DirtyFull = false;
  fb_.DirtyMinY = 0;
  fb_.DirtyMaxY = 0;
  fn(fb_.Width, fb_.Height, full, first, rows, fb_.LastType == protocol::kFrameRefinement,
     std::span<const std::uint8_t>(fb_.BGRA));
  return true;
}

}  // namespace kavo::viewer
