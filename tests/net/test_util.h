/*
 * Supplies test data and deliberately unhelpful TCP peers for network tests. RawWs speaks just
 * enough WebSocket to upgrade a connection and then send frames whose header may promise more than
 * follows. Open must succeed before Frame can be used, and it returns null on any failure.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tcp.h"

namespace kavo::net {

// The i >> 9 term shifts the sequence every 512 bytes, so blocks moved or lost show up: with seed
// 3, byte 0 is 3 and byte 512 is 4.
inline std::vector<uint8_t> pattern(std::size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

// A 127.0.0.1 listener that completes TCP handshakes (backlog) but never
// accepts or answers.
class SilentListener {
 public:
  int Port() const { return sock_.Port(); }

 private:
  testsupport::TcpSocket sock_ = testsupport::TcpSocket::Listen();
};

// A bare WebSocket client on a TCP socket, for frames cut short.
class RawWs {
 public:
  static std::unique_ptr<RawWs> Open(int port, const std::string& target) {
    auto raw = std::unique_ptr<RawWs>(new RawWs(testsupport::TcpSocket::Connect(port)));
    if (!raw->sock_.Valid()) {
      return nullptr;
    }
    raw->sock_.SetRecvTimeout(3000);
    const std::string req = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!raw->sock_.SendAll(req)) {
      return nullptr;
    }
    std::string head;
    char c;
    // Reading single bytes stops exactly after the blank line, so no frame bytes are swallowed;
    // 4096 caps an endless header.
    while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos && raw->sock_.Recv(&c, 1) == 1) {
      head.push_back(c);
    }
    if (head.rfind("HTTP/1.1 101", 0) != 0) {
      return nullptr;
    }
    return raw;
  }

  // One client frame (zero mask key); `declared` may exceed what is sent.
  bool Frame(std::uint8_t opcode, std::string_view payload, std::uint64_t declared) {
    std::string h;
    h.push_back(static_cast<char>(0x80 | opcode));
    // Lengths take 7, 16 or 64 bits, big-endian: 100000 becomes marker 127, then 00 00 00 00 00 01
    // 86 A0.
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
    // XOR with a zero key changes nothing, so the payload follows as is.
    h.append(4, '\0');
    h.append(payload);
    return sock_.SendAll(h);
  }

 private:
  explicit RawWs(testsupport::TcpSocket sock) : sock_(std::move(sock)) {}
  testsupport::TcpSocket sock_;
};

}  // namespace kavo::net
