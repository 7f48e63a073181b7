#pragma once

#include <cstdint>
#include <vector>

#include "support/tcp.h"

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
  int Port() const { return sock_.Port(); }

 private:
  testsupport::TcpSocket sock_ = testsupport::TcpSocket::Listen();
};

}  // namespace kavo::net
