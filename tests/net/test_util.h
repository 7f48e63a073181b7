#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavo::net {

inline std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

// A 127.0.0.1 listener that completes TCP handshakes (backlog) but never
// accepts or answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A raw client socket connected to 127.0.0.1:port (-1 on failure).
inline int connectRaw(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A bare WebSocket client on a TCP socket, for frames cut short.
class RawWs {
 public:
  static std::unique_ptr<RawWs> Open(int port, const std::string& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      return nullptr;
    }
    auto raw = std::unique_ptr<RawWs>(new RawWs(fd));
    timeval tv{3, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      return nullptr;
    }
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!raw->write(req.data(), req.size())) {
      return nullptr;
    }
    std::string head;
    char c;
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) {
      head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      return nullptr;
    }
    return raw;
  }
  ~RawWs() { ::close(fd_); }

  // One client frame (zero mask key); `declared` may exceed what is sent.
  bool Frame(std::uint8_t opcode, std::string_view payload, std::uint64_t declared) {
    std::string h;
    h.push_back(static_cast<char>(0x80 | opcode));
    if (declared < 126) {
      h.push_back(static_cast<char>(0x80 | declared));
    } else if (declared < 65536) {
      h.push_back(static_cast<char>(0x80 | 126));
      h.push_back(static_cast<char>(declared >> 8));
      h.push_back(static_cast<char>(declared & 0xFF));
    } else {
      h.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) {
        h.push_back(static_cast<char>((declared >> (8 * i)) & 0xFF));
      }
    }
    h.append(4, '\0');
    h.append(payload);
    return write(h.data(), h.size());
  }

 private:
  explicit RawWs(int fd) : fd_(fd) {}
  bool write(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) {
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  int fd_;
};

}  // namespace kavo::net
