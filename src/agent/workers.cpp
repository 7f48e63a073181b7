/*
 * Runs functions on threads of their own and pairs each thread with a done flag, so finished ones
 * can be picked out and joined; one mutex guards the list and the stopped flag.
 */
#include "agent/workers.h"

#include <atomic>

namespace kavo::agent {

Workers::Workers() : stop_(core::Context::WithCancel(core::Context::Background())) {}

Workers::~Workers() { Stop(); }

void Workers::reapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The flag is set as the thread's last step, so this join is brief although mu_ is held.
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Workers::Spawn(std::function<void(const core::Context& stop)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) {
    return;
  }
  reapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  core::Context stop = stop_;
  workers_.push_back(Worker{std::thread([fn = std::move(fn), stop, done] {
                              fn(stop);
                              done->store(true);
                            }),
                            done});
}

void Workers::Stop() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Taking the list out under the lock lets the joins run without it, so a worker calling Spawn
    // meanwhile returns instead of deadlocking.
    all.swap(workers_);
  }
  stop_.Cancel();
  for (auto& w : all) {
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();  // Stop called from a worker itself: it is finishing now
    } else {
      w.thread.join();
    }
  }
}

}  // namespace kavo::agent
