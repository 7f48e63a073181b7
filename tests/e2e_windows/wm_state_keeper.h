#pragma once

// The one duty of a window manager that Wine waits on: the WM_STATE property
// of each top-level window, NormalState once it is mapped and WithdrawnState
// once it is unmapped. Before Wine withdraws a managed window it waits up to
// 2 s for the manager to have reported the window mapped, so on a bare Xvfb
// every DestroyWindow of a shown window takes 2 s. Nothing else of a manager
// is done: no reparenting, frames, placement or focus policy, so geometry
// and focus stay what the bare server gives.
//
// Threads: Start and the destructor on any one thread; the keeper's own
// thread does the rest.

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace kavo::e2e {

class WmStateKeeper {
 public:
  // Watches the root window of display; windows already mapped are marked
  // NormalState at once.
  static core::Result<std::unique_ptr<WmStateKeeper>> Start(const std::string& display);
  struct Conn;
  // Made by Start: runs the keeper's thread over an open connection.
  explicit WmStateKeeper(std::unique_ptr<Conn> c);
  ~WmStateKeeper();
  WmStateKeeper(const WmStateKeeper&) = delete;
  WmStateKeeper& operator=(const WmStateKeeper&) = delete;

  // Whether a top-level window (an X id) is mapped and was given NormalState.
  bool IsNormal(unsigned long window) const;

 private:
  void run();

  std::unique_ptr<Conn> conn_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace kavo::e2e
