/*
 * Reads the system clock for Unix time stamps and local calendar time, and the steady clock for
 * intervals, which changes to the system time do not disturb.
 */
#include "core/time.h"

#include <mutex>

namespace kavo::core {

std::int64_t UnixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t UnixNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t MonoNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::tm LocalTimeNow() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm out{};
  // std::localtime shares a static buffer; serialise it.
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Copied before the lock is released; if the conversion fails, the caller gets a zeroed tm.
  if (const std::tm* p = std::localtime(&t)) {
    out = *p;
  }
  return out;
}

}  // namespace kavo::core
