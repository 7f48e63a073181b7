/*
 * Relays TCP between clients and a target port on the loopback address while holding one direction
 * to a byte rate. Start opens the listening socket and runs acceptLoop on its own thread; that
 * loop connects to the target for each client and starts two pump threads, one per direction, of
 * which slow_ picks the paced one. Stopping has to go in order: the flag is set, sockets are shut
 * down to wake blocked calls, threads are joined, and descriptors are closed last.
 */
#include "throttle_proxy.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace kavo::testsupport {
namespace {

constexpr int kSmallBuffer = 16 << 10;  // keeps the backlog at the server, not in this proxy
constexpr std::size_t kChunk = 4096;

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

void setBuffers(int fd) {
  const int n = kSmallBuffer;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
  // Without Nagle's delay small pieces go out at once, so the pacing in pump alone sets the
  // timing.
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool writeAll(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

core::Result<std::unique_ptr<ThrottleProxy>> ThrottleProxy::Start(int targetPort, std::size_t bytesPerSecond,
                                                                  Slow slow) {
  std::unique_ptr<ThrottleProxy> p(new ThrottleProxy());
  p->slow_ = slow;
  p->targetPort_ = targetPort;
  // At least 1, because pump divides by the rate.
  p->rate_ = std::max<std::size_t>(bytesPerSecond, 1);
  p->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (p->listenFd_ < 0) return core::Error("proxy: socket failed");
  setBuffers(p->listenFd_);  // accepted sockets take their buffers from here
  sockaddr_in a = loopback(0);
  if (::bind(p->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(p->listenFd_, 16) != 0) {
    return core::Error("proxy: bind or listen failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  p->port_ = ntohs(a.sin_port);
  p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

ThrottleProxy::~ThrottleProxy() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  // Joined before the lists are walked, since only the acceptor adds to fds_ and threads_.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  // Closed only after the joins, so no pump can use a descriptor number that has been handed out
  // again.
  for (int fd : fds_) ::close(fd);
  ::close(listenFd_);
}

void ThrottleProxy::acceptLoop() {
  while (!stopping_) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setBuffers(client);
    setBuffers(server);  // before connecting, so the window stays small
    sockaddr_in a = loopback(targetPort_);
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    if (stopping_ || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    const bool toServerSlow = slow_ == Slow::kToServer;
    threads_.emplace_back([this, client, server, toServerSlow] { pump(client, server, toServerSlow); });
    threads_.emplace_back([this, client, server, toServerSlow] { pump(server, client, !toServerSlow); });
  }
}

void ThrottleProxy::pump(int from, int to, bool throttled) {
  using namespace std::chrono;
  std::vector<std::uint8_t> buf(kChunk);
  auto start = steady_clock::now();
  std::size_t moved = 0;
  for (;;) {
    while (throttled && paused_ && !stopping_) {
      std::this_thread::sleep_for(milliseconds(10));
      // The budget restarts, or the time spent paused would count as credit and allow a burst on
      // resuming.
      moved = 0;
      start = steady_clock::now();
    }
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    if (!writeAll(to, buf.data(), static_cast<std::size_t>(n))) break;
    if (!throttled) continue;
    // Pace: the bytes moved so far may not run ahead of the rate.
    moved += static_cast<std::size_t>(n);
    // At 1000 bytes per second, 4096 bytes moved make the next read due 4.096 s after start.
    const auto due = start + microseconds(moved * 1'000'000 / rate_);
    std::this_thread::sleep_until(due);
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

}  // namespace kavo::testsupport
