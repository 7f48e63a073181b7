/*
 * Keeps per-key state in memory to decide whether a request, a connection or a PIN attempt may go
 * ahead. A PIN attempt asks PinBudget::Before first, and its outcome is then reported through
 * Failure or Success, since asking records nothing. PinBudget combines its own sliding windows of
 * failure times with a PinGuard keyed by address. Old state is dropped when its key is next looked
 * up, or in a sweep once a map reaches its size limit.
 */
#include "relay/limits.h"

#include <algorithm>

namespace kavo::relay {

// A burst below 1 is raised to 1, because Allow needs a whole token and a smaller bucket could
// never hold one.
RateLimiter::RateLimiter(double burst, double per_second, std::size_t max_keys)
    : burst_(std::max(1.0, burst)),
      per_second_(std::max(0.0, per_second)),
      max_keys_(std::max<std::size_t>(1, max_keys)) {}

void RateLimiter::refill(Bucket& b, std::int64_t now_ns) const {
  // A caller may arrive with an older time than the last one seen. It then earns nothing and
  // last_ns stays put, so no interval is credited twice. At 10 tokens per second, 50 ms adds 0.5.
  if (now_ns > b.last_ns) {
    b.tokens = std::min(burst_, b.tokens + per_second_ * static_cast<double>(now_ns - b.last_ns) / 1e9);
  }
  b.last_ns = std::max(b.last_ns, now_ns);
}

bool RateLimiter::Allow(const std::string& key, std::int64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_keys_) {
      // Full buckets carry no information; forget them.
      for (auto i = buckets_.begin(); i != buckets_.end();) {
        refill(i->second, now_ns);
        i = i->second.tokens >= burst_ ? buckets_.erase(i) : std::next(i);
      }
      // With every bucket still partly drained, a new key is refused, while known keys carry on as
      // before.
      if (buckets_.size() >= max_keys_) {
        return false;
      }
    }
    it = buckets_.emplace(key, Bucket{burst_, now_ns}).first;
  }
  refill(it->second, now_ns);
  if (it->second.tokens < 1.0) {
    return false;
  }
  it->second.tokens -= 1.0;
  return true;
}

bool ConnCounter::Acquire(const std::string& key) {
  std::lock_guard lock(mu_);
  int& n = counts_[key];
  if (n >= max_) {
    // The lookup above inserts a zero entry; with a limit of 0 it must go again, or refused keys
    // would pile up.
    if (n == 0) {
      counts_.erase(key);
    }
    return false;
  }
  ++n;
  return true;
}

void ConnCounter::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it != counts_.end() && --it->second <= 0) {
    counts_.erase(it);
  }
}

int ConnCounter::Count(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  return it == counts_.end() ? 0 : it->second;
}

std::int64_t PinGuard::WaitNs(const std::string& code, std::int64_t now_ns) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(code);
  if (it == entries_.end()) {
    return 0;
  }
  if (now_ns - it->second.last_failure_ns >= s_.forget.count()) {
    entries_.erase(it);
    return 0;
  }
  return std::max<std::int64_t>(0, it->second.next_allowed_ns - now_ns);
}

void PinGuard::forgetOld(std::int64_t now_ns) {
  std::erase_if(entries_, [&](auto& kv) { return now_ns - kv.second.last_failure_ns >= s_.forget.count(); });
}

void PinGuard::Failure(const std::string& code, std::int64_t now_ns) {
  std::lock_guard lock(mu_);
  if (entries_.size() >= max_keys_ && !entries_.contains(code)) {
    forgetOld(now_ns);
  }
  Entry& e = entries_[code];
  // The failures check tells a just-created entry, whose last failure time is 0, from one that has
  // expired.
  if (e.failures > 0 && now_ns - e.last_failure_ns >= s_.forget.count()) {
    e = Entry{};
  }
  ++e.failures;
  e.last_failure_ns = now_ns;
  const int over = e.failures - s_.free_failures;
  if (over <= 0) {
    e.next_allowed_ns = 0;
    return;
  }
  // With the default settings the 4th failure waits 2 s, the 5th 4 s, the 11th 256 s and the 12th
  // 300 s, capped from 512. Doubling stops at the maximum, so a long run of failures cannot
  // overflow.
  std::int64_t delay = s_.base_delay.count();
  for (int i = 1; i < over && delay < s_.max_delay.count(); ++i) {
    delay *= 2;
  }
  e.next_allowed_ns = now_ns + std::min(delay, s_.max_delay.count());
}

void PinGuard::Success(const std::string& code) {
  std::lock_guard lock(mu_);
  entries_.erase(code);
}

void PinBudget::prune(std::deque<std::int64_t>& times, std::int64_t now_ns) const {
  // Times are appended as failures happen, so the oldest is in front and the loop can stop at the
  // first one still inside the window.
  while (!times.empty() && now_ns - times.front() >= s_.window.count()) {
    times.pop_front();
  }
}

void PinBudget::forgetOld(std::int64_t now_ns) {
  for (auto* map : {&ids_, &addresses_}) {
    for (auto it = map->begin(); it != map->end();) {
      prune(it->second, now_ns);
      it = it->second.empty() ? map->erase(it) : std::next(it);
    }
  }
}

// The caller holds mu_. A result of 0 means not suspended.
std::int64_t PinBudget::suspendedUntilLocked(const std::string& code, std::int64_t now_ns) {
  auto it = ids_.find(code);
  if (it == ids_.end()) {
    return 0;
  }
  prune(it->second, now_ns);
  if (static_cast<int>(it->second.size()) < s_.id_budget) {
    return 0;
  }
  // The suspension ends when the oldest failure of the full budget leaves the window.
  return it->second[it->second.size() - static_cast<std::size_t>(s_.id_budget)] + s_.window.count();
}

std::int64_t PinBudget::SuspendedUntil(const std::string& code, std::int64_t now_ns) {
  std::lock_guard lock(mu_);
  return suspendedUntilLocked(code, now_ns);
}

PinBudget::Decision PinBudget::Before(const std::string& code, const std::string& address, std::int64_t now_ns) {
  std::lock_guard lock(mu_);
  Decision d;
  if (const std::int64_t until = suspendedUntilLocked(code, now_ns); until > 0) {
    d.verdict = Verdict::kSuspended;
    d.until_ns = until;
    return d;
  }
  if (auto it = addresses_.find(code + '|' + address); it != addresses_.end()) {
    prune(it->second, now_ns);
    if (static_cast<int>(it->second.size()) >= s_.address_budget) {
      d.verdict = Verdict::kWait;
      d.wait_ns = it->second.front() + s_.window.count() - now_ns;
      return d;
    }
  }
  // This delay is keyed by address alone, so failures on one ID also slow attempts on others.
  // PinGuard locks its own mutex while mu_ is held here, so the order is always mu_ first.
  if (const std::int64_t wait = backoff_.WaitNs(address, now_ns); wait > 0) {
    d.verdict = Verdict::kWait;
    d.wait_ns = wait;
  }
  return d;
}

bool PinBudget::Failure(const std::string& code, const std::string& address, std::int64_t now_ns) {
  backoff_.Failure(address, now_ns);
  std::lock_guard lock(mu_);
  // Sweep before taking the references below, as erasing entries could leave them dangling.
  if (ids_.size() >= max_keys_ || addresses_.size() >= max_keys_) {
    forgetOld(now_ns);
  }
  auto& perAddress = addresses_[code + '|' + address];
  perAddress.push_back(now_ns);
  auto& perID = ids_[code];
  prune(perID, now_ns);
  perID.push_back(now_ns);
  // Equality reports the moment the budget runs out: with a budget of 24 the 24th failure in the
  // window returns true, a 25th false.
  return static_cast<int>(perID.size()) == s_.id_budget;
}

void PinBudget::Success(const std::string& address) { backoff_.Success(address); }

}  // namespace kavo::relay
