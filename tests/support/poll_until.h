#pragma once

#include <chrono>
#include <thread>

#include "core/sync.h"

namespace kavo::testsupport {

// Asks pred every step until it holds or timeout passes; its last answer.
template <typename Pred>
bool PollUntil(Pred pred, core::Duration timeout = std::chrono::seconds(5),
               core::Duration step = std::chrono::milliseconds(1)) {
  const auto deadline = core::Clock::now() + timeout;
  while (core::Clock::now() < deadline) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace kavo::testsupport
