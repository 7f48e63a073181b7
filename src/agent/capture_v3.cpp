// The streaming loop: capture, plan changed cells, encode, send, paced by the
// acknowledgement window. Why its constants are what they are:
//   - Penalty: a frame bigger than 34 816 bytes over the relay (about 1 MB/s
//     at 30 frames/s) or 163 840 bytes on a direct route (about 9 MB/s at 55
//     frames/s), or jitter above 24 ms, costs 6 quality points, up to 22; a
//     frame under half the threshold with jitter at most 14 ms gives 2 back.
//     Rising three times faster than it falls settles a congested link in a
//     few frames instead of oscillating; 22 takes "balanced" (65) to 43 and
//     no preset goes below the floor of 36.
//   - Refinement: once the screen has been still for 180 ms on a direct
//     route (about 10 frames at 55 frames/s) or 260 ms over the relay (about
//     8 frames at 30 frames/s, plus the relay's longer round trip) and every
//     frame is acknowledged, the lossy cells go again at quality 94, so a
//     pause in scrolling does not spend bandwidth on pictures about to change.
//   - Follow-up after a wake (without a damage source): a wake is mostly input, and the window it
//     went to repaints a little later (on its next frame tick, up to 16 ms
//     at 60 Hz), so the pass at the wake finds nothing new and the change
//     would wait a whole frame interval (20 ms for "balanced" on the LAN).
//     Until a frame goes out or 24 ms pass, the loop looks again every 4 ms:
//     a few extra captures per click, no extra frames. With a window that
//     repaints on its next 16 ms tick (bench/e2e, LAN, "balanced") this took
//     input-to-picture p50 from 23.7 to 9.6 ms.
//   - Damage: with a damage source a pass waits for the screen to change,
//     at most 100 ms at a time so that a drawn cursor's moves (which do not
//     end the wait) are picked up within a tenth of a second; a still
//     screen then costs a damage query ten times a second and no capture.
//   - 200 ms idle wake: the loop notices a first viewer within a fifth of a
//     second without spinning; 2 s monitor check and 3 s capture-warning
//     interval: rare events, checked often enough to be seen, rarely enough
//     not to flood the viewer.
// Measured on loopback, 1920 x 1080 over the relay (bench/e2e, a busy shared
// machine): input-to-picture 4.4 ms median, of which capture 2.5 ms, plan
// 0.4 ms, encode 0.15 ms; sustained 29.8 frames/s at 211 KiB/s.

#include "agent/capture_v3.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "agent/damage_wait.h"
#include "codec/encoder.h"
#include "codec/motion.h"
#include "core/log.h"
#include "protocol/frame.h"

namespace kavo::agent {

namespace {

using namespace std::chrono_literals;
using core::Clock;

constexpr int kMaxPenalty = 22;
constexpr int kMinQuality = 36;
constexpr int kRefineQuality = 94;
constexpr std::uint8_t kFlagDelta = 0;
constexpr std::uint8_t kFlagKeyframe = 1;
constexpr std::uint8_t kFlagRefinement = 2;
constexpr auto kMonitorCheckEvery = 2s;
constexpr auto kInactiveWait = 200ms;
constexpr auto kCaptureWarnEvery = 3s;
constexpr auto kFollowUpEvery = 4ms;
constexpr auto kFollowUpFor = 24ms;
constexpr auto kSettleLowLatency = 180ms;
constexpr auto kSettleRelay = 260ms;
constexpr std::size_t kPenaltyThresholdLowLatency = 163840;
constexpr std::size_t kPenaltyThresholdRelay = 34816;
constexpr int kPenaltyStep = 6;    // per frame over the threshold
constexpr int kPenaltyRelief = 2;  // per calm frame under half of it
constexpr std::int64_t kJitterHighMs = 24;
constexpr std::int64_t kJitterCalmMs = 14;
constexpr auto kDamagePoll = 100ms;
// A refinement that is due but waits for acknowledgements looks again this
// soon (acknowledgements do not end a damage wait).
constexpr auto kRefineRetry = 20ms;

// Points in time of one frame, for the optional frame trace.
struct FrameTimes {
  Clock::time_point start, captured, planned, encoded, sent;
};

double millisBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// A tightly packed picture of one pass.
struct Picture {
  std::span<const std::uint8_t> pix;
  int width = 0;
  int height = 0;
  int stride() const { return width * 4; }
};

// Scales and packs a captured frame with the given buffers; nothing for an
// unusable frame.
std::optional<Picture> preparePicture(const platform::BGRAFrame& frame, std::vector<std::uint8_t>& scaleBuf,
                                      std::vector<std::uint8_t>& packBuf, int maxWidth, bool smooth) {
  if (frame.Width <= 0 || frame.Height <= 0 || frame.Stride < frame.Width * 4 ||
      static_cast<std::int64_t>(frame.Pix.size()) < (frame.Height - 1) * frame.Stride + frame.Width * 4) {
    return std::nullopt;
  }
  platform::BGRAFrame scaled = platform::DownscaleBGRA(frame, &scaleBuf, maxWidth, smooth);
  if (!scaled.Usable() || scaled.Width > 0xFFFF || scaled.Height > 0xFFFF) {
    return std::nullopt;
  }
  Picture pic;
  pic.width = static_cast<int>(scaled.Width);
  pic.height = static_cast<int>(scaled.Height);
  if (scaled.Stride == scaled.Width * 4) {
    pic.pix = scaled.Pix.first(static_cast<std::size_t>(pic.width) * pic.height * 4);
  } else {
    pic.pix = packFrame(packBuf, scaled.Pix, pic.width, pic.height, static_cast<int>(scaled.Stride));
  }
  return pic;
}

class CaptureLoop {
 public:
  // KAVO_FRAME_TRACE in the environment logs the timing of every frame sent.
  CaptureLoop(StreamHost& host, const core::Context& ctx)
      : host_(host), ctx_(ctx), trace_(std::getenv("KAVO_FRAME_TRACE") != nullptr) {}

  void Run() {
    codec::SharedEncoder().Init();
    windowStart_ = Clock::now();
    while (!ctx_.Cancelled()) {
      if (!pass()) {
        return;
      }
    }
  }

 private:
  // One pass; false when the loop must end.
  bool pass() {
    const StreamHost::PassState st = host_.ReadPassState();
    if (st.Active) {
      watchMonitors();
    }
    if (!st.Active) {
      return idle();
    }
    const std::string route = host_.CurrentRoute();
    AckPacer& pacer = host_.Pacer();
    pacer.SetRoute(route);
    const protocol::QualityPreset eff = protocol::EffectivePreset(st.Preset, route);
    const bool lowLatency = protocol::IsFastRoute(route);

    if (!st.ForceKeyframe && !pacer.WaitReady(ctx_, &host_.WakeCapture())) {
      return false;
    }
    platform::DamageSource* source = host_.Capturer().AsDamageSource();
    if (source == nullptr) {
      const Clock::time_point passStart = Clock::now();
      const auto framesBefore = windowFrames_;
      streamOnce(st, eff, lowLatency, nullptr);
      const bool sent = windowFrames_ != framesBefore;
      publishStats();
      return pace(eff, passStart, sent);
    }
    std::optional<platform::Damage> damage =
        damageWait_.Next(*source, host_.WakeCapture(), ctx_, damageRequest(st, eff, lowLatency));
    if (damage) {
      // The wait may have been long: a viewer may have joined or asked for a keyframe.
      const StreamHost::PassState now = host_.ReadPassState();
      if (now.Active) {
        streamOnce(now, eff, lowLatency, &*damage);
      }
    }
    publishStats();
    return !ctx_.Cancelled();
  }

  DamageWait::Request damageRequest(const StreamHost::PassState& st, const protocol::QualityPreset& eff,
                                    bool lowLatency) const {
    DamageWait::Request req;
    const int fps = eff.FPS < 1 ? 30 : eff.FPS;
    req.MinGap = std::chrono::duration_cast<core::Duration>(std::chrono::seconds(1)) / fps;
    req.Timeout = kDamagePoll;
    req.Due = st.ForceKeyframe || refLen_ == 0 || rescan_;
    if (!req.Due && hasSettleMarks()) {
      const Clock::time_point at = settleStart_ + (lowLatency ? kSettleLowLatency : kSettleRelay);
      const Clock::time_point now = Clock::now();
      if (now < at) {
        req.Timeout = std::min<core::Duration>(req.Timeout, at - now);
      } else if (host_.Pacer().InFlight() == 0) {
        req.Due = true;
      } else {
        req.Timeout = kRefineRetry;
      }
    }
    return req;
  }

  void watchMonitors() {
    const Clock::time_point now = Clock::now();
    if (monitorCount_ >= 0 && now - lastMonitorCheck_ < kMonitorCheckEvery) {
      return;
    }
    auto [monitors, active] = host_.MonitorList();
    const int count = static_cast<int>(monitors.size());
    if (monitorCount_ >= 0 && count != monitorCount_ && count != 0) {
      host_.SyncMonitorBounds();
      protocol::ControlMessage msg;
      msg.Type = std::string(protocol::msg::kMonitorsUpdate);
      msg.Monitor = active;
      if (active >= 0 && active < count) {
        msg.Width = monitors[active].Width;
        msg.Height = monitors[active].Height;
      }
      msg.Monitors = monitors;
      host_.Broadcast(msg);
      host_.NotifyChange();
    } else if (monitorCount_ >= 0 && count != 0 && monitors != lastMonitors_) {
      // Same count, other sizes (a display that came back at another size):
      // the injector still maps the pointer onto the old ones.
      host_.SyncMonitorBounds();
    }
    lastMonitorCheck_ = now;
    monitorCount_ = count;
    lastMonitors_ = std::move(monitors);
  }

  bool idle() {
    windowStart_ = Clock::now();
    core::Unit u;
    const core::ChanStatus st = host_.WakeCapture().Recv(u, ctx_, kInactiveWait);
    penalty_ = 0;
    refLen_ = 0;
    rescan_ = false;
    damageWait_.Reset();
    settle_.clear();
    gridCols_ = gridRows_ = 0;
    windowFrames_ = 0;
    windowBytes_ = 0;
    return st != core::ChanStatus::kCancelled && !ctx_.Cancelled();
  }

  // What one pass sends: copies first, then the planned rectangles.
  struct FramePlan {
    std::vector<codec::CopyRect> Copies;
    std::vector<codec::PlannedRect> Rects;
    std::vector<codec::Rect> Lossy;  // copied close enough, refined later
    codec::TileCoding Coding;
    std::uint8_t Flags = kFlagDelta;
  };

  // Captures everything, or with damage only its regions (all of the
  // monitor when the damage is full); scroll phases only for viewers that
  // take copy tiles.
  core::Result<platform::BGRAFrame> capture(std::int64_t maxWidth, const platform::Damage* damage, bool copyTiles) {
    if (damage == nullptr) {
      return host_.Capturer().CaptureBGRA(maxWidth, false);
    }
    platform::DamageSource& source = *host_.Capturer().AsDamageSource();
    source.SetScrollPhases(copyTiles);
    if (damage->Full) {
      const platform::Size2 native = host_.Capturer().Size();
      const platform::PixelRect all{0, 0, native.Width, native.Height};
      return source.CaptureDamagedBGRA(maxWidth, false, std::span<const platform::PixelRect>(&all, 1));
    }
    return source.CaptureDamagedBGRA(maxWidth, false, damage->Rects);
  }

  // The cells a partial damage can reach; empty (scan everything) for full
  // damage, no damage source, or after a pass whose changes were not sent.
  std::vector<std::uint8_t> scanMask(const platform::Damage* damage, platform::Size2 native, const Picture& pic) const {
    if (damage == nullptr || damage->Full || rescan_ || native.Width <= 0 || native.Height <= 0) {
      return {};
    }
    std::vector<codec::Rect> rects;
    rects.reserve(damage->Rects.size());
    for (const platform::PixelRect& r : damage->Rects) {
      rects.push_back(codec::Rect{static_cast<int>(r.X), static_cast<int>(r.Y), static_cast<int>(r.X + r.Width),
                                  static_cast<int>(r.Y + r.Height)});
    }
    return codec::DamageCellMask(rects, static_cast<int>(native.Width), static_cast<int>(native.Height), pic.width,
                                 pic.height);
  }

  void streamOnce(const StreamHost::PassState& st, const protocol::QualityPreset& eff, bool lowLatency,
                  const platform::Damage* damage) {
    times_.start = Clock::now();
    core::Result<platform::BGRAFrame> frame = capture(eff.MaxWidth, damage, st.CopyTiles);
    if (!frame) {
      warnCapture(frame.error());
      // What comes back (a restarted display, another size) starts with a keyframe.
      refLen_ = 0;
      rescan_ = damage != nullptr;  // the damage is spent: look at everything again
      return;
    }
    std::optional<Picture> pic = preparePicture(*frame, scaleBuf_, packBuf_, eff.MaxWidth, false);
    if (!pic) {
      rescan_ = damage != nullptr;
      return;
    }
    times_.captured = Clock::now();
    const platform::Size2 native = host_.Capturer().Size();
    const bool downscaled = native.Width > 0 && native.Width > pic->width;
    const int cols = codec::GridColumns(pic->width);
    const int rows = codec::GridRows(pic->height);
    const std::size_t length = pic->pix.size();
    AckPacer& pacer = host_.Pacer();

    int quality = std::max(kMinQuality, eff.Quality - penalty_);
    const bool keyframe = st.ForceKeyframe || pic->width != refW_ || pic->height != refH_ || length != refLen_;
    const codec::PlannerKind planner = st.Planner;
    FramePlan plan;
    Picture source = *pic;
    codec::DirtyOptions opts;
    opts.LosslessFriendly = lowLatency && eff.AggressiveLossless;
    opts.Planner = planner;
    opts.Quality = quality;
    if (keyframe) {
      plan.Rects = codec::SharedEncoder().PlanKeyframeRects(pic->pix, pic->width, pic->height, pic->stride(), opts);
      resetGrid(cols, rows);
      codec::MarkSettleCells(settle_, cols, rows, plan.Rects, downscaled, planner);
      settleStart_ = Clock::now();
      plan.Flags = kFlagKeyframe;
    } else {
      const std::int64_t rtt = pacer.RTTMs();
      const std::int64_t jitter = pacer.JitterMs();
      opts.MotionJPEG = !(lowLatency && rtt <= 85 && jitter <= 25) || penalty_ >= 10;
      const std::vector<std::uint8_t> mask = scanMask(damage, native, *pic);
      codec::DirtyResult dirty;
      if (st.CopyTiles) {
        codec::MotionPlan motion =
            codec::PlanDeltaWithMotion(codec::SharedEncoder(), reference_span(), pic->pix, pic->width, pic->height,
                                       pic->stride(), opts, motionScratch_, mask, &motionHistory_);
        dirty = std::move(motion.Delta);
        plan.Copies = std::move(motion.Copies);
        plan.Lossy = std::move(motion.Lossy);
      } else {
        dirty = codec::SharedEncoder().ComputeDirtyRects64Mode(reference_span(), pic->pix, pic->width, pic->height,
                                                               pic->stride(), opts, mask);
      }
      if (dirty.Changed || !plan.Copies.empty()) {
        plan.Rects = std::move(dirty.Rects);
        if (cols != gridCols_ || rows != gridRows_) {
          resetGrid(cols, rows);
        }
        // The viewer applies the copies first: marks move with the content,
        // then the new tiles add theirs.
        codec::MoveSettleMarks(settle_, cols, rows, plan.Copies);
        codec::MarkSettleCells(settle_, cols, rows, plan.Rects, downscaled, planner);
        for (const codec::Rect& r : plan.Lossy) {
          const codec::PlannedRect cell{r, codec::kGridJPEG};
          codec::MarkRectsInGrid(settle_, cols, rows, std::span<const codec::PlannedRect>(&cell, 1));
        }
        if (downscaled && damage != nullptr) {
          markPhased(cols, rows);
        }
        settleStart_ = Clock::now();
        rescan_ = true;  // until this delta is sent: the next pass scans everything
      } else if (mask.empty()) {
        rescan_ = false;  // everything was scanned and nothing is owed
      }
      if (plan.Flags == kFlagDelta && plan.Rects.empty() && plan.Copies.empty() &&
          shouldRefine(cols, rows, lowLatency)) {
        source = refinementSource(*pic, eff.MaxWidth);
        plan.Rects = codec::SharedEncoder().PlanRefinementRects(source.pix, source.width, source.height,
                                                                source.stride(), settle_, planner, kRefineQuality);
        quality = kRefineQuality;
        plan.Flags = kFlagRefinement;
      }
    }
    if (plan.Rects.empty() && plan.Copies.empty()) {
      return;
    }
    times_.planned = Clock::now();
    plan.Coding = codec::TileCodingFor(planner, quality, plan.Flags != kFlagDelta);
    const bool smoothRefinement = plan.Flags == kFlagRefinement && source.pix.data() != pic->pix.data();
    if (encodeAndSend(st, source, *pic, plan, lowLatency) && smoothRefinement && damage != nullptr) {
      settlePhases(eff.MaxWidth);
    }
  }

  // A phased area is refined as a whole: its cells stay marked.
  void markPhased(int cols, int rows) {
    for (const platform::PixelRect& r : host_.Capturer().AsDamageSource()->PhasedRects()) {
      const codec::PlannedRect cell{codec::Rect{static_cast<int>(r.X), static_cast<int>(r.Y),
                                                static_cast<int>(r.X + r.Width), static_cast<int>(r.Y + r.Height)},
                                    codec::kGridJPEG};
      codec::MarkRectsInGrid(settle_, cols, rows, std::span<const codec::PlannedRect>(&cell, 1));
    }
  }

  // After a refinement re-sent the phased areas from a smooth capture: they
  // go back to phase 0, and the reference takes their phase-0 pixels, as if
  // they had been captured that way (the viewer holds the refinement's
  // smooth pixels).
  void settlePhases(int maxWidth) {
    platform::DamageSource& source = *host_.Capturer().AsDamageSource();
    const std::vector<platform::PixelRect> reset = source.ResetScrollPhases();
    if (reset.empty()) {
      return;
    }
    core::Result<platform::BGRAFrame> frame = source.CaptureDamagedBGRA(maxWidth, false, {});
    std::optional<Picture> pic;
    if (frame) {
      pic = preparePicture(*frame, scaleBuf_, packBuf_, maxWidth, false);
    }
    if (!pic || pic->width != refW_ || pic->height != refH_ || pic->pix.size() != refLen_) {
      refLen_ = 0;  // unknown: the next frame is a keyframe
      return;
    }
    for (const platform::PixelRect& r : reset) {
      copyRect(*pic, codec::Rect{static_cast<int>(r.X), static_cast<int>(r.Y), static_cast<int>(r.X + r.Width),
                                 static_cast<int>(r.Y + r.Height)});
    }
  }

  // True when the frame went out.
  bool encodeAndSend(const StreamHost::PassState& st, const Picture& source, const Picture& frame,
                     const FramePlan& plan, bool lowLatency) {
    std::vector<protocol::TileRect> tiles;
    tiles.reserve(plan.Copies.size() + plan.Rects.size());
    for (const codec::CopyRect& c : plan.Copies) {
      tiles.push_back(codec::CopyTile(c));
    }
    if (!plan.Rects.empty()) {
      core::Result<std::vector<protocol::TileRect>> coded =
          codec::SharedEncoder().EncodePlanned(source.pix, source.stride(), plan.Rects, plan.Coding);
      if (!coded) {
        core::Logf("[kavo] v3 encode error: {}", coded.error().Message());
        return false;
      }
      std::move(coded->begin(), coded->end(), std::back_inserter(tiles));
    }
    if (tiles.empty()) {
      return false;
    }
    const std::uint8_t flags = plan.Flags;
    times_.encoded = Clock::now();
    AckPacer& pacer = host_.Pacer();
    const std::uint32_t seq = pacer.NextSeq();
    protocol::FrameV3Header header;
    header.Version = 3;
    header.Flags = flags;
    header.Seq = seq;
    header.FullW = static_cast<std::uint16_t>(source.width);
    header.FullH = static_cast<std::uint16_t>(source.height);
    core::Result<std::vector<std::uint8_t>> packet =
        protocol::EncodeFrameV3(header, tiles, protocol::FrameExtensions{!plan.Copies.empty()});
    if (!packet) {
      core::Logf("[kavo] v3 pack error: {}", packet.error().Message());
      return false;
    }
    const std::size_t packetSize = packet->size();
    if (!host_.SendBinaryVideo(std::make_shared<const std::vector<std::uint8_t>>(std::move(*packet)), seq)) {
      return false;  // the reference keeps its content: the next delta covers the same areas
    }
    times_.sent = Clock::now();
    if (trace_) {
      traceFrame(seq, flags, packetSize, tiles.size());
    }
    afterSend(st, frame, plan, packetSize, lowLatency);
    return true;
  }

  // One line a frame; the time stamp is the monotonic clock in microseconds
  // at the start of the capture, comparable across processes.
  void traceFrame(std::uint32_t seq, std::uint8_t flags, std::size_t bytes, std::size_t tiles) const {
    const char* kind = flags == kFlagKeyframe ? "keyframe" : flags == kFlagRefinement ? "refinement" : "delta";
    const auto startUs = std::chrono::duration_cast<std::chrono::microseconds>(times_.start.time_since_epoch()).count();
    core::Logf(
        "[kavo] frame {} {} at {} us: capture {:.2f} ms, plan {:.2f} ms, encode {:.2f} ms, send {:.2f} ms, {} "
        "tiles, {} bytes",
        seq, kind, startUs, millisBetween(times_.start, times_.captured),
        millisBetween(times_.captured, times_.planned), millisBetween(times_.planned, times_.encoded),
        millisBetween(times_.encoded, times_.sent), tiles, bytes);
  }

  void afterSend(const StreamHost::PassState& st, const Picture& frame, const FramePlan& plan, std::size_t packetLen,
                 bool lowLatency) {
    const std::uint8_t flags = plan.Flags;
    if (flags != kFlagRefinement) {
      rescan_ = false;
    }
    if (st.ForceKeyframe) {
      host_.ClearForceKeyframe();
    }
    if (flags == kFlagRefinement) {
      std::fill(settle_.begin(), settle_.end(), 0);
    } else if (flags == kFlagKeyframe || frame.pix.size() != refLen_) {
      reference_.assign(frame.pix.begin(), frame.pix.end());
      refW_ = frame.width;
      refH_ = frame.height;
      refLen_ = frame.pix.size();
    } else {
      // The viewer now holds the current picture at the copies' destinations
      // and under the tiles (close to it in the lossy cells, as after JPEG).
      for (const codec::CopyRect& c : plan.Copies) {
        copyRect(frame, c.Dst);
      }
      for (const codec::Rect& r : plan.Lossy) {
        copyRect(frame, r);
      }
      for (const codec::PlannedRect& r : plan.Rects) {
        copyRect(frame, r.Rect);
      }
    }
    if (flags == kFlagDelta) {
      adjustPenalty(packetLen, lowLatency);
    }
    windowBytes_ += packetLen;
    ++windowFrames_;
  }

  void copyRect(const Picture& frame, const codec::Rect& r) {
    const int stride = frame.stride();
    const int x0 = std::clamp(r.MinX, 0, frame.width);
    const int x1 = std::clamp(r.MaxX, 0, frame.width);
    const int y0 = std::clamp(r.MinY, 0, frame.height);
    const int y1 = std::clamp(r.MaxY, 0, frame.height);
    if (x1 <= x0) {
      return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(x1 - x0) * 4;
    for (int y = y0; y < y1; ++y) {
      const std::size_t off = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x0) * 4;
      std::memcpy(reference_.data() + off, frame.pix.data() + off, rowBytes);
    }
  }

  void adjustPenalty(std::size_t packetLen, bool lowLatency) {
    const std::size_t threshold = lowLatency ? kPenaltyThresholdLowLatency : kPenaltyThresholdRelay;
    const std::int64_t jitter = host_.Pacer().JitterMs();
    if (packetLen > threshold || jitter > kJitterHighMs) {
      penalty_ = std::min(kMaxPenalty, penalty_ + kPenaltyStep);
    } else if (penalty_ > 0 && packetLen < threshold / 2 && jitter <= kJitterCalmMs) {
      penalty_ = std::max(0, penalty_ - kPenaltyRelief);
    }
  }

  bool shouldRefine(int cols, int rows, bool lowLatency) const {
    if (host_.Pacer().InFlight() != 0 || cols != gridCols_ || rows != gridRows_) {
      return false;
    }
    const auto settleFor = lowLatency ? kSettleLowLatency : kSettleRelay;
    if (Clock::now() - settleStart_ < settleFor) {
      return false;
    }
    return hasSettleMarks();
  }

  bool hasSettleMarks() const {
    return std::any_of(settle_.begin(), settle_.end(), [](std::uint8_t c) { return c != 0; });
  }

  // A smooth capture of the same size, or the regular frame.
  Picture refinementSource(const Picture& regular, int maxWidth) {
    core::Result<platform::BGRAFrame> frame = host_.Capturer().CaptureBGRA(maxWidth, true);
    if (!frame) {
      return regular;
    }
    std::optional<Picture> pic = preparePicture(*frame, refineScaleBuf_, refinePackBuf_, maxWidth, true);
    if (!pic || pic->width != regular.width || pic->height != regular.height) {
      return regular;
    }
    if (pic->pix.data() != refinePackBuf_.data()) {
      pic->pix = packFrame(refinePackBuf_, pic->pix, pic->width, pic->height, pic->stride());
    }
    return *pic;
  }

  void warnCapture(const core::Error& err) {
    const Clock::time_point now = Clock::now();
    if (lastWarn_ && now - *lastWarn_ < kCaptureWarnEvery) {
      return;
    }
    lastWarn_ = now;
    core::Logf("[kavo] capture error: {}", err.Message());
    protocol::ControlMessage msg;
    msg.Type = std::string(protocol::msg::kNotice);
    msg.Message = "Host screen capture warning: " + err.Message();
    host_.Broadcast(msg);
  }

  void publishStats() {
    const Clock::time_point now = Clock::now();
    const double t = std::chrono::duration<double>(now - windowStart_).count();
    if (t < 1.0) {
      return;
    }
    host_.PublishStats(static_cast<double>(windowFrames_) / t, static_cast<double>(windowBytes_) / 1024.0 / t);
    host_.NotifyChange();
    windowStart_ = now;
    windowFrames_ = 0;
    windowBytes_ = 0;
  }

  bool pace(const protocol::QualityPreset& eff, Clock::time_point passStart, bool sent) {
    const int fps = eff.FPS < 1 ? 30 : eff.FPS;
    auto interval =
        std::chrono::duration_cast<core::Duration>(std::chrono::seconds(1)) / fps - (Clock::now() - passStart);
    interval = std::max<core::Duration>(interval, 1ms);
    if (sent) {
      followUpUntil_ = {};
    } else if (Clock::now() < followUpUntil_) {
      interval = std::min<core::Duration>(interval, kFollowUpEvery);
    }
    core::Unit u;
    const core::ChanStatus st = host_.WakeCapture().Recv(u, ctx_, interval);
    if (st == core::ChanStatus::kOk) {
      followUpUntil_ = Clock::now() + kFollowUpFor;
    }
    return st != core::ChanStatus::kCancelled && !ctx_.Cancelled();
  }

  void resetGrid(int cols, int rows) {
    gridCols_ = cols;
    gridRows_ = rows;
    settle_.assign(static_cast<std::size_t>(cols) * rows, 0);
  }

  std::span<const std::uint8_t> reference_span() const {
    return std::span<const std::uint8_t>(reference_.data(), refLen_);
  }

  StreamHost& host_;
  const core::Context& ctx_;

  std::vector<std::uint8_t> reference_;
  int refW_ = 0;
  int refH_ = 0;
  std::size_t refLen_ = 0;
  std::vector<std::uint8_t> packBuf_;
  std::vector<std::uint8_t> refinePackBuf_;
  std::vector<std::uint8_t> scaleBuf_;
  std::vector<std::uint8_t> refineScaleBuf_;
  std::vector<std::uint8_t> settle_;
  std::vector<std::uint8_t> motionScratch_;
  codec::MotionHistory motionHistory_;
  DamageWait damageWait_;
  bool rescan_ = false;  // damage was taken but its changes not sent
  int gridCols_ = 0;
  int gridRows_ = 0;
  Clock::time_point settleStart_{};
  int penalty_ = 0;
  Clock::time_point windowStart_{};
  std::uint64_t windowFrames_ = 0;
  Clock::time_point followUpUntil_{};  // after a wake that found nothing new: look again soon
  std::uint64_t windowBytes_ = 0;
  Clock::time_point lastMonitorCheck_{};
  int monitorCount_ = -1;
  std::vector<protocol::MonitorInfo> lastMonitors_;
  std::optional<Clock::time_point> lastWarn_;
  const bool trace_;
  FrameTimes times_;
};

}  // namespace

std::span<const std::uint8_t> packFrame(std::vector<std::uint8_t>& buf, std::span<const std::uint8_t> pix, int width,
                                        int height, int stride) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  const std::size_t need = rowBytes * static_cast<std::size_t>(height);
  if (buf.capacity() < need) {
    buf = std::vector<std::uint8_t>(need);
  } else {
    buf.resize(need);
  }
  if (static_cast<std::size_t>(stride) == rowBytes) {
    std::memcpy(buf.data(), pix.data(), need);
  } else {
    for (int y = 0; y < height; ++y) {
      std::memcpy(buf.data() + static_cast<std::size_t>(y) * rowBytes,
                  pix.data() + static_cast<std::size_t>(y) * stride, rowBytes);
    }
  }
  return std::span<const std::uint8_t>(buf.data(), need);
}

void RunCaptureLoop(StreamHost& host, const core::Context& ctx) { CaptureLoop(host, ctx).Run(); }

}  // namespace kavo::agent
