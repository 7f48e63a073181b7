#pragma once

// When a damage-driven capture pass runs: the streaming loop waits for the
// screen to change instead of capturing on every tick.

#include <optional>

#include "core/chan.h"
#include "core/context.h"
#include "core/sync.h"
#include "platform/platform.h"

namespace kavo::agent {

// One per streaming loop, used from its thread only. The host wakes the
// wait from other threads through the capture wake channel together with
// DamageSource::InterruptDamageWait.
class DamageWait {
 public:
  // Input is injected before the application repaints: a wake that finds no
  // damage yet keeps watching this long for the damage that follows (an X
  // client repaints a click within a few milliseconds).
  static constexpr core::Duration kAfterWake = std::chrono::milliseconds(50);

  struct Request {
    core::Duration Timeout{};  // longest wait for damage (next refinement, monitor check, cursor)
    core::Duration MinGap{};   // passes at least this far apart (1 / frame rate)
    bool Due = false;          // a keyframe or refinement is due: run even without damage
  };

  // Waits for damage, a wake or the timeout, then for the rest of MinGap
  // since the previous pass, and takes the damage. Nothing when no pass
  // should run (no damage and nothing due) or ctx is done.
  std::optional<platform::Damage> Next(platform::DamageSource& src, core::Chan<core::Unit>& wake,
                                       const core::Context& ctx, const Request& req);

  // Forgets the previous pass (the loop went idle).
  void Reset() { lastPass_.reset(); }

 private:
  std::optional<core::Clock::time_point> lastPass_;
};

}  // namespace kavo::agent
