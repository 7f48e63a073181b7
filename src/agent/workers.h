#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace kavo::agent {

// Owner of short-lived worker threads (consent dialogs, WebRTC offers and
// closes, watchdogs). Finished threads are joined on the next Spawn; Stop
// cancels the context handed to every worker and joins them all.
class Workers {
 public:
  Workers();
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs fn on a new thread; after Stop, fn is not started.
  void Spawn(std::function<void(const core::Context& stop)> fn);
  void Stop();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapLocked();

  core::Context stop_;
  std::mutex mu_;
  bool stopped_ = false;
  std::list<Worker> workers_;
};

}  // namespace kavo::agent
