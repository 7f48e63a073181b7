#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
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

// The brute-force budget of unattended PIN access. Every Kavo ID may see at
// most `id_budget` wrong PINs within any `window`, from all addresses
// together; once they are spent, PINs for that ID are not checked until the
// oldest failure leaves the window. One address may spend at most
// `address_budget` of an ID's budget per window, and each address waits
// growing delays after its own failures (`backoff`), so a single address
// can neither spend the budget nor keep the owner, elsewhere, out.
// Thread-safe. Times are monotonic nanoseconds supplied by the caller.
class PinBudget {
 public:
  struct Settings {
    int id_budget = 24;
    core::Duration window = std::chrono::hours(17);
    int address_budget = 6;
    PinGuard::Settings backoff;  // per address, over all IDs
  };
  explicit PinBudget(Settings s, std::size_t max_keys = 100000)
      : s_(s), backoff_(s.backoff, max_keys), max_keys_(max_keys) {}

  enum class Verdict {
    kCheck,      // compare the PIN
    kWait,       // this address must wait (wait_ns) or has spent its share of the ID's budget
    kSuspended,  // the ID's budget is spent until until_ns: no PIN is checked
  };
  struct Decision {
    Verdict verdict = Verdict::kCheck;
    std::int64_t wait_ns = 0;   // kWait: until the next attempt from this address
    std::int64_t until_ns = 0;  // kSuspended: end of the suspension
  };
  Decision Before(const std::string& code, const std::string& address, std::int64_t now_ns);
  // End of the ID's suspension; 0 when its PINs are checked.
  std::int64_t SuspendedUntil(const std::string& code, std::int64_t now_ns);
  // Counts a wrong PIN; true when it spent the ID's last attempt.
  bool Failure(const std::string& code, const std::string& address, std::int64_t now_ns);
  // The right PIN: the address's delays start afresh (the ID's budget does not).
  void Success(const std::string& address);

 private:
  void prune(std::deque<std::int64_t>& times, std::int64_t now_ns) const;
  std::int64_t suspendedUntilLocked(const std::string& code, std::int64_t now_ns);
  void forgetOld(std::int64_t now_ns);

  const Settings s_;
  PinGuard backoff_;
  const std::size_t max_keys_;
  std::mutex mu_;
  std::unordered_map<std::string, std::deque<std::int64_t>> ids_;        // failure times per ID
  std::unordered_map<std::string, std::deque<std::int64_t>> addresses_;  // per ID and address
};

}  // namespace kavo::relay
