#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/chan.h"
#include "core/context.h"

namespace kavo::viewer {

// Coalesces mouse moves: the newest position wins, and moves go out at most
// every 5 ms on a direct route and every 10 ms over the relay, so a fast
// mouse never queues up behind itself. Offer and Forget from any thread; Run
// on the session's mouse thread.
class MouseCoalescer {
 public:
  struct Sink {
    std::function<bool()> CanSend;             // the session may send input now
    std::function<std::string()> Route;        // the current route label
    std::function<void(double, double)> Send;  // delivers one move
  };

  // Keeps (x, y), each clamped to 0..1 (non-finite: 0), as the next move.
  void Offer(double x, double y);
  // Drops a move not sent yet (a button press carries its own position).
  void Forget();
  // Sends offered moves until sess ends.
  void Run(const core::Context& sess, const Sink& sink);

 private:
  // The waiting move, if any, taking it.
  bool take(double& x, double& y);

  std::mutex mu_;
  bool dirty_ = false;
  double x_ = 0;
  double y_ = 0;
  core::Chan<core::Unit> wake_{1};
};

// 0 for a non-finite value, else v clamped to 0..1.
double ClampUnit(double v);

}  // namespace kavo::viewer
