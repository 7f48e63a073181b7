/*
 * Implements a one-shot event and a worker counter, each on a mutex and a condition variable.
 * Event::Set takes the callbacks out and runs them unlocked, while running_ and runner_ let
 * RemoveCallback on another thread wait for that batch to end.
 */
#include "core/sync.h"

#include <cassert>
#include <vector>

namespace kavo::core {

bool Event::Set() {
  std::map<CallbackId, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (set_) {
      return false;
    }
    set_ = true;
    // Once swapped out, callbacks can use this event without deadlock. The map runs them by rising
    // id, in order of registration.
    callbacks.swap(callbacks_);
    running_ = !callbacks.empty();
    runner_ = std::this_thread::get_id();
  }
  cv_.notify_all();
  if (callbacks.empty()) {
    return true;
  }
  for (auto& [id, fn] : callbacks) {
    fn();
  }
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
  return true;
}

bool Event::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Event::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

bool Event::WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

bool Event::WaitUntil(Clock::time_point deadline) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return set_; });
}

Event::CallbackId Event::OnSet(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!set_) {
      CallbackId id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  // Called unlocked for the same reason. Real ids start at 1, so 0 tells RemoveCallback there is
  // nothing to remove.
  fn();
  return 0;
}

void Event::RemoveCallback(CallbackId id) {
  if (id == 0) {
    return;
  }
  std::unique_lock lock(mu_);
  if (callbacks_.erase(id) > 0) {
    return;
  }
  // Set may be running the callbacks right now: wait until it is done,
  // unless this is that thread (a callback removing a callback).
  if (running_ && runner_ != std::this_thread::get_id()) {
    // This waits for the whole batch, so the caller must not hold a lock that any of its callbacks
    // needs.
    cv_.wait(lock, [&] { return !running_; });
  }
}

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  assert(count_ >= 0);
  if (count_ == 0) {
    cv_.notify_all();
  }
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(Duration d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return count_ == 0; });
}

}  // namespace kavo::core
