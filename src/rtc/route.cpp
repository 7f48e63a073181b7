/*
 * Labels a selected ICE pair as LAN or UDP from the candidate types and, where those do not settle
 * it, the remote address text. Addresses are only parsed, never resolved, so a host name counts as
 * not private.
 */
#include "rtc/route.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "protocol/session.h"
#include "rtc/trim.h"

namespace kavo::rtc {

namespace {

bool privateOrLoopbackV4(const std::uint8_t* b) {
  // The mask keeps the top four bits of the second byte: 172.31 gives 31 & 0xF0 = 16 and matches,
  // 172.32 gives 32 and does not.
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

}  // namespace

bool isPrivateOrLoopbackIPStr(std::string_view addr) {
  const std::string text(detail::trimSpace(addr));
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &v4, 4);
    return privateOrLoopbackV4(b.data());
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &v6, 16);
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {  // ::ffff:a.b.c.d counts as the IPv4 address
      return privateOrLoopbackV4(b.data() + 12);
    }
    // Clearing the lowest bit makes 0xFC and 0xFD both match fc00::/7; link-local fe80:: gives
    // 0xFE and does not.
    return IN6_IS_ADDR_LOOPBACK(&v6) || (b[0] & 0xFE) == 0xFC;
  }
  return false;
}

std::string routeForPair(std::string_view localType, std::string_view remoteType, std::string_view remoteAddr) {
  if (localType == "host" && (remoteType == "host" || isPrivateOrLoopbackIPStr(remoteAddr))) {
    return std::string(protocol::kRouteP2PLAN);
  }
  return std::string(protocol::kRouteP2PUDP);
}

}  // namespace kavo::rtc
