#pragma once

// The process-wide parts of kavo_rtc (internal): the dispatch threads every
// peer's events run on, serial queues over them, and the silence ticker.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kavo::rtc::detail {

// Runs fn on one of the stack's dispatch threads (process-lifetime threads
// owned by the stack). Never blocks and never runs fn on the caller.
void Dispatch(std::function<void()> fn);

// Runs posted functions one at a time, in order, on the dispatch threads.
// Post never blocks, so GStreamer's threads may call it.
class Strand : public std::enable_shared_from_this<Strand> {
 public:
  void Post(std::function<void()> fn);
  // Waits for the function running now, if any, unless the caller is it.
  void Quiesce();
  // True on the thread running one of this strand's functions.
  bool RunningHere() const { return runner_.load() == std::this_thread::get_id(); }

 private:
  void drain();

  std::mutex runMu_;  // held while a function runs
  std::atomic<std::thread::id> runner_{};
  std::mutex mu_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
};

// Calls tick on a dispatch thread every kTickPeriod for as long as the
// returned token lives.
inline constexpr std::chrono::milliseconds kTickPeriod{100};
std::shared_ptr<void> StartTicker(std::function<void()> tick);

}  // namespace kavo::rtc::detail
