/*
 * Lists the machine's IPv4 and IPv6 addresses with the state of their interface, one entry per
 * address, so an interface with several addresses appears several times.
 */
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

#include "platform/netif.h"

namespace kavo::platform {

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ifaddrs* raw = nullptr;
  if (::getifaddrs(&raw) != 0) {
    return out;
  }
  // Owns the list from here on, so it is freed even if building an entry throws.
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, ::freeifaddrs);
  for (const ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    // An interface without an address has a null pointer here.
    if (a->ifa_addr == nullptr) {
      continue;
    }
    InterfaceAddr e;
    e.Interface = a->ifa_name != nullptr ? a->ifa_name : "";
    e.Up = (a->ifa_flags & IFF_UP) != 0;
    e.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      // Bytes stay in network order; a length of 4 or 16 tells the families apart.
      e.IP.assign(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
      e.IP.assign(b, b + 16);
    } else {
      continue;
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace kavo::platform
