#include "throttle_proxy.h"

#include <arpa/inet.h>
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
  Options opts;
  opts.BytesPerSecond = std::max<std::size_t>(bytesPerSecond, 1);
  opts.Direction = slow;
  return Start(targetPort, opts);
}

core::Result<std::unique_ptr<ThrottleProxy>> ThrottleProxy::Start(int targetPort, const Options& opts) {
  std::unique_ptr<ThrottleProxy> p(new ThrottleProxy());
  p->opts_ = opts;
  p->targetPort_ = targetPort;
  sockaddr_in a = loopback(0);
  if (opts.ListenFd >= 0) {
    p->listenFd_ = opts.ListenFd;
  } else {
    p->listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (p->listenFd_ < 0) return core::Error("proxy: socket failed");
    if (opts.BytesPerSecond > 0) setBuffers(p->listenFd_);  // accepted sockets take their buffers from here
    if (::bind(p->listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(p->listenFd_, 16) != 0) {
      return core::Error("proxy: bind or listen failed");
    }
  }
  socklen_t len = sizeof a;
  ::getsockname(p->listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  p->port_ = ntohs(a.sin_port);
  p->acceptor_ = std::thread([raw = p.get()] { raw->acceptLoop(); });
  return p;
}

void ThrottleProxy::DropNextToClient(std::function<bool(std::span<const std::uint8_t>)> pick) {
  std::lock_guard lock(dropMu_);
  dropPick_ = std::move(pick);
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
  if (opts_.OnAcceptThread) opts_.OnAcceptThread();
  while (!stopping_) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (opts_.BytesPerSecond > 0) {
      setBuffers(client);
      setBuffers(server);  // before connecting, so the window stays small
    }
    sockaddr_in a = loopback(targetPort_);
    ::inet_pton(AF_INET, opts_.TargetHost.c_str(), &a.sin_addr);
    std::lock_guard lock(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    if (stopping_ || ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::shutdown(client, SHUT_RDWR);
      continue;
    }
    const bool limited = opts_.BytesPerSecond > 0;
    const bool toServerSlow = limited && opts_.Direction == Slow::kToServer;
    const bool toClientSlow = limited && opts_.Direction == Slow::kToClient;
    threads_.emplace_back([this, client, server, toServerSlow] { pump(client, server, toServerSlow, false); });
    threads_.emplace_back(
        [this, client, server, toClientSlow] { pump(server, client, toClientSlow, opts_.InspectToClient); });
  }
}

void ThrottleProxy::pump(int from, int to, bool throttled, bool inspect) {
  using namespace std::chrono;
  std::vector<std::uint8_t> buf(kChunk);
  std::vector<std::uint8_t> pending;  // inspected bytes not passed on yet
  bool upgraded = false;              // past the HTTP upgrade answer
  auto start = steady_clock::now();
  std::size_t moved = 0;
  for (;;) {
    while (throttled && paused_ && !stopping_) {
      std::this_thread::sleep_for(milliseconds(10));
      moved = 0;
      start = steady_clock::now();
    }
    const ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    std::span<const std::uint8_t> out(buf.data(), static_cast<std::size_t>(n));
    std::vector<std::uint8_t> passed;
    if (inspect) {
      pending.insert(pending.end(), out.begin(), out.end());
      if (!upgraded) {
        static constexpr char kEnd[] = "\r\n\r\n";
        auto it = std::search(pending.begin(), pending.end(), kEnd, kEnd + 4);
        if (it == pending.end()) continue;
        passed.assign(pending.begin(), it + 4);
        pending.erase(pending.begin(), it + 4);
        upgraded = true;
      }
      auto frames = filterFrames(pending);
      passed.insert(passed.end(), frames.begin(), frames.end());
      out = passed;
    }
    if (!writeAll(to, out.data(), out.size())) break;
    if (!throttled) continue;
    // Pace: the bytes moved so far may not run ahead of the rate.
    moved += out.size();
    const auto due = start + microseconds(moved * 1'000'000 / opts_.BytesPerSecond);
    std::this_thread::sleep_until(due);
  }
  ::shutdown(to, SHUT_WR);
  ::shutdown(from, SHUT_RD);
}

std::vector<std::uint8_t> ThrottleProxy::filterFrames(std::vector<std::uint8_t>& buf) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  for (;;) {
    // Header: FIN and opcode, mask bit and length (7 bits, or 16/64 bits after), mask key.
    if (buf.size() - at < 2) break;
    const std::uint8_t b0 = buf[at], b1 = buf[at + 1];
    std::size_t head = 2;
    std::uint64_t len = b1 & 0x7F;
    const std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
    if (buf.size() - at < head + extra) break;
    if (extra > 0) {
      len = 0;
      for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | buf[at + head + i];
      head += extra;
    }
    const bool masked = (b1 & 0x80) != 0;
    if (masked) head += 4;
    if (buf.size() - at < head + len) break;
    const std::size_t size = head + static_cast<std::size_t>(len);
    bool drop = false;
    if ((b0 & 0x80) != 0 && (b0 & 0x0F) == 0x2 && !masked) {  // a whole binary message
      std::lock_guard lock(dropMu_);
      if (dropPick_ &&
          dropPick_(std::span<const std::uint8_t>(buf.data() + at + head, static_cast<std::size_t>(len)))) {
        dropPick_ = nullptr;
        drop = true;
        ++dropped_;
      }
    }
    if (!drop)
      out.insert(out.end(), buf.begin() + static_cast<std::ptrdiff_t>(at),
                 buf.begin() + static_cast<std::ptrdiff_t>(at + size));
    at += size;
  }
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
  return out;
}

}  // namespace kavo::testsupport
