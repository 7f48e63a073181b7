#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kavo::testsupport {

// A TCP proxy on 127.0.0.1 in front of a local port with one slow
// direction: it reads at most bytesPerSecond from the sending side, with
// small socket buffers, so that the sender's queues fill as they would
// behind a slow link. The other direction is not limited. Each accepted
// connection gets its own pair of threads; everything stops with the object.
class ThrottleProxy {
 public:
  enum class Slow { kToClient, kToServer };
  static core::Result<std::unique_ptr<ThrottleProxy>> Start(int targetPort, std::size_t bytesPerSecond,
                                                            Slow slow = Slow::kToClient);
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;

  int Port() const { return port_; }
  // While paused nothing is read in the slow direction, as over a stalled link.
  void SetPaused(bool paused) { paused_ = paused; }

 private:
  ThrottleProxy() = default;
  void acceptLoop();
  void pump(int from, int to, bool throttled);

  int listenFd_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  std::size_t rate_ = 0;
  Slow slow_ = Slow::kToClient;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::mutex mu_;
  std::vector<int> fds_;  // every open socket, shut down on stop
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kavo::testsupport
