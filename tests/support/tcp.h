/*
 * Gives one socket handle a single, move-only owner that closes it on destruction. Both factories
 * start from the same fresh IPv4 stream socket and loopback address, and report failure by
 * returning an object that is not valid, without throwing. Platform differences stay inside: the
 * handle type, the timeout format, the closing call, the send flag and the Winsock start-up.
 */
#pragma once

// A blocking TCP socket on 127.0.0.1 for tests that speak raw bytes to a
// server (POSIX sockets or Winsock).

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace kavo::testsupport {

class TcpSocket {
 public:
#ifdef _WIN32
  using Handle = SOCKET;
  static constexpr Handle kNone = INVALID_SOCKET;
#else
  using Handle = int;
  static constexpr Handle kNone = -1;
#endif

  TcpSocket() = default;
  TcpSocket(TcpSocket&& o) noexcept : h_(std::exchange(o.h_, kNone)) {}
  TcpSocket& operator=(TcpSocket&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = std::exchange(o.h_, kNone);
    }
    return *this;
  }
  ~TcpSocket() { Close(); }

  // Connected to 127.0.0.1:port; !Valid() on failure.
  static TcpSocket Connect(int port) {
    TcpSocket s = open();
    sockaddr_in a = loopback(port);
    if (s.Valid() && ::connect(s.h_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) s.Close();
    return s;
  }
  // Listening on 127.0.0.1 at a free port (Port()) that is never accepted.
  static TcpSocket Listen(int backlog = 16) {
    TcpSocket s = open();
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    // The order matters: bind picks the port for the requested 0, and getsockname then writes the
    // real one into a. The first failing call skips the rest.
    if (!s.Valid() || ::bind(s.h_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s.h_, backlog) != 0 ||
        ::getsockname(s.h_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      s.Close();
      return s;
    }
    s.port_ = ntohs(a.sin_port);
    return s;
  }

  bool Valid() const { return h_ != kNone; }
  int Port() const { return port_; }

  void SetRecvTimeout(int ms) {
#ifdef _WIN32
    DWORD v = static_cast<DWORD>(ms);
#else
    // POSIX wants seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Winsock takes plain
    // milliseconds.
    timeval v{ms / 1000, (ms % 1000) * 1000};
#endif
    ::setsockopt(h_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof(v));
  }
  // Sends everything; false on error.
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      // send may take only part of the data: if 4 of 10 bytes go out, the next round sends the
      // other 6.
      long n = ::send(h_, data.data(), static_cast<int>(data.size()), kNoSignal);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Bytes received (0: closed, < 0: error or time-out).
  long Recv(char* buf, std::size_t n) { return ::recv(h_, buf, static_cast<int>(n), 0); }
  void Close() {
    if (h_ == kNone) return;
#ifdef _WIN32
    ::closesocket(h_);
#else
    ::close(h_);
#endif
    // Makes a second Close harmless, such as the destructor's after an explicit one; the system
    // may have reused the number by then.
    h_ = kNone;
  }

 private:
#ifdef _WIN32
  static constexpr int kNoSignal = 0;
#else
  // Writing to a connection the peer has closed then returns an error instead of raising SIGPIPE,
  // which would end the test program.
  static constexpr int kNoSignal = MSG_NOSIGNAL;
#endif
  static TcpSocket open() {
#ifdef _WIN32
    // Winsock calls fail before WSAStartup; the local static runs it once per process, even with
    // several threads.
    static const bool started = [] {
      WSADATA d;
      return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
#endif
    TcpSocket s;
    s.h_ = ::socket(AF_INET, SOCK_STREAM, 0);
    return s;
  }
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
  }

  Handle h_ = kNone;
  int port_ = 0;
};

}  // namespace kavo::testsupport
