#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace kavo::testsupport {

// A TCP proxy in front of a local port with one slow direction: it reads at
// most BytesPerSecond from the sending side, with small socket buffers, so
// that the sender's queues fill as they would behind a slow link. The other
// direction is not limited. Each accepted connection gets its own pair of
// threads; everything stops with the object.
//
// With InspectToClient it also reads the server's side as a WebSocket stream
// (after the HTTP upgrade), so that one chosen message can be dropped on the
// way, as a lossy route would.
class ThrottleProxy {
 public:
  enum class Slow { kToClient, kToServer };
  struct Options {
    std::size_t BytesPerSecond = 0;  // 0: no limit
    Slow Direction = Slow::kToClient;
    // A listening socket to take over (e.g. one made in another network
    // namespace); -1: a new one on 127.0.0.1.
    int ListenFd = -1;
    bool InspectToClient = false;
    // The server's IPv4 address.
    std::string TargetHost = "127.0.0.1";
    // Runs first on the accepting thread, which makes the sockets toward the
    // server (e.g. to enter another network namespace).
    std::function<void()> OnAcceptThread;
  };
  static core::Result<std::unique_ptr<ThrottleProxy>> Start(int targetPort, const Options& opts);
  static core::Result<std::unique_ptr<ThrottleProxy>> Start(int targetPort, std::size_t bytesPerSecond,
                                                            Slow slow = Slow::kToClient);
  ~ThrottleProxy();
  ThrottleProxy(const ThrottleProxy&) = delete;
  ThrottleProxy& operator=(const ThrottleProxy&) = delete;

  int Port() const { return port_; }
  // While paused nothing is read in the slow direction, as over a stalled link.
  void SetPaused(bool paused) { paused_ = paused; }
  // With InspectToClient: the next whole binary message to the client that
  // pick accepts is dropped, once.
  void DropNextToClient(std::function<bool(std::span<const std::uint8_t>)> pick);
  // Messages dropped so far.
  int DroppedToClient() const { return dropped_; }

 private:
  ThrottleProxy() = default;
  void acceptLoop();
  void pump(int from, int to, bool throttled, bool inspect);
  // The bytes of whole WebSocket frames in buf that are passed on (a frame
  // may be dropped); what is left of buf is an incomplete frame.
  std::vector<std::uint8_t> filterFrames(std::vector<std::uint8_t>& buf);

  int listenFd_ = -1;
  int port_ = 0;
  int targetPort_ = 0;
  Options opts_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::mutex dropMu_;
  std::function<bool(std::span<const std::uint8_t>)> dropPick_;
  std::atomic<int> dropped_{0};
  std::mutex mu_;
  std::vector<int> fds_;  // every open socket, shut down on stop
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace kavo::testsupport
