// The acknowledgement pacer. Why its constants are what they are:
//   - Window 2, 3 from a smoothed round trip of 110 ms: w frames in flight
//     allow at most w per round trip, so 2 keeps 18 frames/s up to 110 ms and
//     3 keeps 18 frames/s up to 165 ms, while a slow route never holds more
//     than 3 frames of latency in queues (it skips screen states instead).
//     Direct routes always use 2: their round trip is a few milliseconds.
//   - 220 ms safety time-out (two 110 ms steps): a lost acknowledgement
//     stalls the stream for at most about 7 frames at 30 frames/s, then one
//     slot is freed, not the whole window.
//   - Estimator gains of 0.25 for the round trip and its variation: the
//     window follows a changed route within about 4 acknowledgements (about
//     130 ms at 30 frames/s); samples above 2 s are stale and dropped.
//   - A ring of 32 send times covers a second of frames at 30 frames/s, far
//     beyond the 3-frame window, so a late acknowledgement still finds its
//     send time.
// Measured on loopback over the relay (bench/e2e): round trip 0-1 ms, so the
// window stays at 2 and 29.8 frames/s are sustained.

#include "agent/pacer.h"

#include <cmath>

namespace kavo::agent {

AckPacer::AckPacer() : AckPacer(Options{}) {}

AckPacer::AckPacer(Options opts)
    : now_(std::move(opts.Now)),
      dynamic_(opts.Dynamic),
      route_(std::move(opts.Route)),
      minInFlight_(opts.MinInFlight),
      maxCap_(opts.MaxCap),
      maxInFlight_(opts.MaxInFlight),
      safetyTimeout_(opts.SafetyTimeout) {}

std::uint32_t AckPacer::NextSeq() {
  std::lock_guard lock(mu_);
  ++lastSent_;
  lastSendTime_ = now();
  sendRing_[lastSent_ % sendRing_.size()] = SendRecord{lastSent_, lastSendTime_};
  return lastSent_;
}

void AckPacer::OnAck(std::uint32_t seq) {
  const auto t = now();
  bool progress = false;
  {
    std::lock_guard lock(mu_);
    if (lastAck_ < seq && seq <= lastSent_) {
      lastAck_ = seq;
      progress = true;
    }
    const SendRecord& rec = sendRing_[seq % sendRing_.size()];
    if (rec.seq == seq && rec.sentAt != core::Clock::time_point{}) {
      double ms = std::chrono::duration<double, std::milli>(t - rec.sentAt).count();
      if (ms >= 0 && ms <= 2000) {
        observeRTTLocked(ms);
      }
    }
  }
  if (progress) {
    signalWake();
  }
}

std::uint32_t AckPacer::InFlight() const {
  std::lock_guard lock(mu_);
  return inFlightLocked();
}

std::int64_t AckPacer::RTTMs() const {
  std::lock_guard lock(mu_);
  if (!hasRTT_) {
    return -1;
  }
  return static_cast<std::int64_t>(srttMs_ + 0.5);
}

std::int64_t AckPacer::JitterMs() const {
  std::lock_guard lock(mu_);
  if (!hasRTT_) {
    return 0;
  }
  return static_cast<std::int64_t>(rttVarMs_ + 0.5);
}

bool AckPacer::WaitReady(const core::Context& ctx, core::Chan<core::Unit>* extraWake) {
  for (;;) {
    core::Duration remaining{};
    {
      std::lock_guard lock(mu_);
      if (inFlightLocked() < maxInFlight_) {
        return true;
      }
      remaining = safetyTimeout_ - (now() - lastSendTime_);
      if (remaining <= core::Duration::zero()) {
        if (lastSent_ >= maxInFlight_) {
          lastAck_ = lastSent_ - maxInFlight_ + 1;
        }
        return true;
      }
    }
    if (ctx.Cancelled()) {
      return false;
    }
    // Register the wait; a wake that came after the check above is either
    // pending here or cancels the registered context.
    core::Context waitCtx = core::Context::WithTimeout(ctx, remaining);
    {
      std::lock_guard lock(wakeMu_);
      if (pendingWake_) {
        pendingWake_ = false;
        continue;
      }
      waiter_ = waitCtx;
    }
    core::ChanStatus st = core::ChanStatus::kCancelled;
    if (extraWake != nullptr) {
      core::Unit u;
      st = extraWake->Recv(u, waitCtx);
    } else {
      waitCtx.Done().Wait();
    }
    {
      std::lock_guard lock(wakeMu_);
      waiter_.reset();
      pendingWake_ = false;
    }
    waitCtx.Cancel();
    if (st == core::ChanStatus::kOk) {
      return true;
    }
    if (ctx.Cancelled()) {
      return false;
    }
  }
}

void AckPacer::signalWake() {
  std::lock_guard lock(wakeMu_);
  if (waiter_) {
    waiter_->Cancel();
  } else {
    pendingWake_ = true;
  }
}

void AckPacer::SetRoute(std::string_view route) {
  std::lock_guard lock(mu_);
  if (route.empty() || route == route_) {
    return;
  }
  route_ = std::string(route);
  if (dynamic_) {
    recomputeWindowLocked();
  }
}

void AckPacer::Reset() {
  {
    std::lock_guard lock(mu_);
    lastSent_ = 0;
    lastAck_ = 0;
    lastSendTime_ = core::Clock::time_point{};
    srttMs_ = 0;
    rttVarMs_ = 0;
    hasRTT_ = false;
    sendRing_.fill(SendRecord{});
    if (dynamic_) {
      if (minInFlight_ > 2) {
        maxInFlight_ = minInFlight_;
      } else if (maxCap_ < 2) {
        maxInFlight_ = maxCap_;
      } else {
        maxInFlight_ = 2;
      }
    }
  }
  signalWake();
}

void AckPacer::FlushInFlight() {
  {
    std::lock_guard lock(mu_);
    lastAck_ = lastSent_;
  }
  signalWake();
}

void AckPacer::OnDirectUpgrade() {
  {
    std::lock_guard lock(mu_);
    lastAck_ = lastSent_;
    route_ = "LAN";
    srttMs_ = 2;
    rttVarMs_ = 0;
    hasRTT_ = true;
    if (dynamic_) {
      maxInFlight_ = minInFlight_;
    }
  }
  signalWake();
}

std::uint32_t AckPacer::MaxInFlight() const {
  std::lock_guard lock(mu_);
  return maxInFlight_;
}

std::string AckPacer::Route() const {
  std::lock_guard lock(mu_);
  return route_;
}

void AckPacer::recomputeWindowLocked() {
  if (route_ == "P2P-LAN" || route_ == "LAN") {
    maxInFlight_ = minInFlight_;
    return;
  }
  double s = srttMs_ < 0 ? 0 : srttMs_;
  if (s < 110) {
    maxInFlight_ = minInFlight_;
    return;
  }
  auto b = static_cast<std::uint32_t>(std::floor(s / 110)) + 2;
  maxInFlight_ = b >= minInFlight_ ? std::min(maxCap_, b) : minInFlight_;
}

void AckPacer::observeRTTLocked(double sampleMs) {
  if (!hasRTT_) {
    srttMs_ = sampleMs;
    rttVarMs_ = 0;
    hasRTT_ = true;
  } else {
    rttVarMs_ = 0.75 * rttVarMs_ + 0.25 * std::fabs(sampleMs - srttMs_);
    srttMs_ = 0.75 * srttMs_ + 0.25 * sampleMs;
  }
  if (dynamic_) {
    recomputeWindowLocked();
  }
}

}  // namespace kavo::agent
