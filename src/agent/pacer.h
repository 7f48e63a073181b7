#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/chan.h"
#include "core/context.h"
#include "core/sync.h"

namespace kavo::agent {

// Limits how many video frames are sent but not yet acknowledged, and keeps
// a smoothed round-trip time from the acknowledgements. One per host agent;
// an acknowledgement from any viewer counts.
class AckPacer {
 public:
  struct Options {
    bool Dynamic = true;
    std::string Route = "RELAY";
    std::uint32_t MinInFlight = 2;
    std::uint32_t MaxCap = 3;
    std::uint32_t MaxInFlight = 2;
    core::Duration SafetyTimeout = std::chrono::milliseconds(220);
    // Time source of send and acknowledgement stamps (tests); steady clock when empty.
    std::function<core::Clock::time_point()> Now;
  };

  AckPacer();
  explicit AckPacer(Options opts);
  AckPacer(const AckPacer&) = delete;
  AckPacer& operator=(const AckPacer&) = delete;

  // Hands out the next sequence number (1 after a reset).
  std::uint32_t NextSeq();
  void OnAck(std::uint32_t seq);
  std::uint32_t InFlight() const;
  // Smoothed round trip in whole milliseconds; -1 without a sample.
  std::int64_t RTTMs() const;
  // Smoothed variation in whole milliseconds; 0 without a sample.
  std::int64_t JitterMs() const;
  // Blocks until a frame may be sent (true), or ctx ends (false). A signal on
  // extraWake returns true at once even when the window is full.
  bool WaitReady(const core::Context& ctx, core::Chan<core::Unit>* extraWake);
  void SetRoute(std::string_view route);
  void Reset();
  void FlushInFlight();
  void OnDirectUpgrade();
  std::uint32_t MaxInFlight() const;
  std::string Route() const;

 private:
  struct SendRecord {
    std::uint32_t seq = 0;
    core::Clock::time_point sentAt{};
  };

  std::uint32_t inFlightLocked() const { return lastAck_ < lastSent_ ? lastSent_ - lastAck_ : 0; }
  void recomputeWindowLocked();
  void observeRTTLocked(double sampleMs);
  // Wakes a WaitReady in progress; called without mu_ held.
  void signalWake();

  core::Clock::time_point now() const { return now_ ? now_() : core::Clock::now(); }

  std::function<core::Clock::time_point()> now_;
  mutable std::mutex mu_;
  bool dynamic_;
  std::string route_;
  std::uint32_t minInFlight_;
  std::uint32_t maxCap_;
  std::uint32_t maxInFlight_;
  core::Duration safetyTimeout_;
  std::uint32_t lastSent_ = 0;
  std::uint32_t lastAck_ = 0;
  core::Clock::time_point lastSendTime_{};
  double srttMs_ = 0;
  double rttVarMs_ = 0;
  bool hasRTT_ = false;
  std::array<SendRecord, 32> sendRing_{};

  // The pacer's own wake: a wait in progress registers a context here and
  // progress cancels it; a wake with no registered wait stays pending.
  std::mutex wakeMu_;
  std::optional<core::Context> waiter_;
  bool pendingWake_ = false;
};

}  // namespace kavo::agent
