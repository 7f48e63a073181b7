/*
 * Hands mouse positions from the offering threads to one sending loop through a single
 * mutex-guarded slot, which a newer position overwrites. A one-place channel wakes the loop, which
 * takes the slot and paces its sends by the current route.
 */
#include "viewer/input_sender.h"

#include <algorithm>
#include <cmath>

#include "protocol/session.h"

namespace kavo::viewer {

using namespace std::chrono_literals;

double ClampUnit(double v) {
  // Infinity also gives 0, not 1; NaN would pass through std::clamp.
  if (!std::isfinite(v)) {
    return 0;
  }
  return std::clamp(v, 0.0, 1.0);
}

// A full wake channel is fine: the pending wake already covers this position.
void MouseCoalescer::Offer(double x, double y) {
  {
    std::lock_guard lock(mu_);
    x_ = ClampUnit(x);
    y_ = ClampUnit(y);
    dirty_ = true;
  }
  (void)wake_.TrySend(core::Unit{});
}

void MouseCoalescer::Forget() {
  std::lock_guard lock(mu_);
  dirty_ = false;
}

bool MouseCoalescer::take(double& x, double& y) {
  std::lock_guard lock(mu_);
  if (!dirty_) {
    return false;
  }
  x = x_;
  y = y_;
  dirty_ = false;
  return true;
}

void MouseCoalescer::Run(const core::Context& sess, const Sink& sink) {
  bool sentBefore = false;
  core::Clock::time_point lastSend{};
  for (;;) {
    core::Unit u;
    if (wake_.Recv(u, sess) != core::ChanStatus::kOk) {
      return;
    }
    double x, y;
    while (take(x, y)) {
      if (sentBefore) {
        const core::Duration interval =
            protocol::IsFastRoute(sink.Route()) ? core::Duration(5ms) : core::Duration(10ms);
        const auto since = core::Clock::now() - lastSend;
        // On a fast route, 3 ms after the last send, this waits 2 ms more.
        if (since < interval) {
          if (sess.Wait(interval - since)) {
            return;
          }
          take(x, y);  // a newer position that came meanwhile replaces this one
        }
      }
      // The move is already taken, so it is dropped, not retried.
      if (!sink.CanSend()) {
        continue;
      }
      sink.Send(x, y);
      sentBefore = true;
      lastSend = core::Clock::now();
    }
  }
}

}  // namespace kavo::viewer
