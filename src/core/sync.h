#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kavo::core {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;

// A signal that is set once and stays set. Waiters wake when it is set.
// Callbacks registered with OnSet run once, on the thread that sets it
// (or at once, on the caller's thread, when it is already set).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Returns true for the call that set it.
  bool Set();
  bool IsSet() const;
  void Wait() const;
  // True when set within the time.
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point deadline) const;

  using CallbackId = std::uint64_t;
  // Registers fn; returns 0 when the event was already set (fn has run).
  CallbackId OnSet(std::function<void()> fn);
  // Removes a callback; after it returns, the callback is not running and
  // will not run.
  void RemoveCallback(CallbackId id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  CallbackId nextId_ = 1;
  std::map<CallbackId, std::function<void()>> callbacks_;
  // Set runs the callbacks outside the lock; RemoveCallback waits for it.
  bool running_ = false;
  std::thread::id runner_;
};

// Waits for a number of workers to finish.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1);
  void Done();
  void Wait() const;
  // True when the count reached zero within the time.
  bool WaitFor(Duration d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace kavo::core
