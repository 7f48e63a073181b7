#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace kavo::core {

// Milliseconds since the Unix epoch (UTC): the time stamps of the wire.
std::int64_t UnixMillis();
// Nanoseconds since the Unix epoch.
std::int64_t UnixNanos();
// Monotonic nanoseconds from an arbitrary origin: rate limits and intervals.
std::int64_t MonoNanos();
// The local calendar time now.
std::tm LocalTimeNow();

}  // namespace kavo::core
