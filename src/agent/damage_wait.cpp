/*
 * Turns screen damage and wakes into at most one capture pass per call, taking the damage last so
 * that changes arriving during the waits join that pass.
 */
#include "agent/damage_wait.h"

namespace kavo::agent {

std::optional<platform::Damage> DamageWait::Next(platform::DamageSource& src, core::Chan<core::Unit>& wake,
                                                 const core::Context& ctx, const Request& req) {
  if (!req.Due) {
    bool damaged = src.WaitForDamage(ctx, req.Timeout);
    bool woke = false;
    while (wake.TryRecv()) {
      woke = true;
    }
    if (!damaged && woke && !ctx.Cancelled()) {
      damaged = src.WaitForDamage(ctx, kAfterWake);
    }
    if (ctx.Cancelled()) {
      return std::nullopt;
    }
  }
  // With MinGap 33 ms and 10 ms since the last pass, this waits another 23 ms.
  if (lastPass_) {
    const core::Duration since = core::Clock::now() - *lastPass_;
    if (since < req.MinGap && ctx.Wait(req.MinGap - since)) {
      return std::nullopt;
    }
  }
  platform::Damage d = src.TakeDamage();
  if (d.Empty() && !req.Due) {
    return std::nullopt;
  }
  lastPass_ = core::Clock::now();
  return d;
}

}  // namespace kavo::agent
