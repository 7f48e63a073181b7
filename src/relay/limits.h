#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/sync.h"

namespace kavo::relay {

// Token buckets keyed by text (a remote address). Times are monotonic
// nanoseconds supplied by the caller.
class RateLimiter {
 public:
  RateLimiter(double burst, double per_second, std::size_t max_keys = 100000);
  // Takes one token; false when the bucket is empty.
  bool Allow(const std::string& key, std::int64_t now_ns);

 private:
  struct Bucket {
    double tokens = 0;
    std::int64_t last_ns = 0;
  };
  void refill(Bucket& b, std::int64_t now_ns) const;

  const double burst_;
  const double per_second_;
  const std::size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// Concurrent connections per address.
class ConnCounter {
 public:
  explicit ConnCounter(int max_per_key) : max_(max_per_key) {}
  // Counts one more connection; false (and nothing counted) at the limit.
  bool Acquire(const std::string& key);
  void Release(const std::string& key);
  int Count(const std::string& key);

 private:
  const int max_;
  std::mutex mu_;
  std::unordered_map<std::string, int> counts_;
};

// Wrong PIN attempts per Kavo ID: after `free_failures` of them every further
// attempt must wait a delay that doubles with each failure, up to a maximum.
class PinGuard {
 public:
  struct Settings {
    int free_failures = 3;
    core::Duration base_delay = std::chrono::seconds(2);
    core::Duration max_delay = std::chrono::seconds(300);
    core::Duration forget = std::chrono::minutes(15);
  };
  explicit PinGuard(Settings s, std::size_t max_keys = 100000) : s_(s), max_keys_(max_keys) {}

  // Nanoseconds until the next PIN attempt for the ID is allowed; 0: now.
  std::int64_t WaitNs(const std::string& code, std::int64_t now_ns);
  void Failure(const std::string& code, std::int64_t now_ns);
  void Success(const std::string& code);

 private:
  struct Entry {
    int failures = 0;
    std::int64_t last_failure_ns = 0;
    std::int64_t next_allowed_ns = 0;
  };
  void forgetOld(std::int64_t now_ns);

  const Settings s_;
  const std::size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kavo::relay
