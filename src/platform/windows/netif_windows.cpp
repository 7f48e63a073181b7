/*
 * Lists the machine's unicast IPv4 and IPv6 addresses, one entry per address, with the adapter's
 * name and state repeated in each. An adapter without such addresses gives no entry, and a failed
 * query gives an empty list.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
// iphlpapi.h needs the socket headers before it.
#include <iphlpapi.h>

#include <cstring>

#include "platform/netif.h"

namespace kavo::platform {

std::vector<InterfaceAddr> InterfaceAddrs() {
  std::vector<InterfaceAddr> out;
  ULONG size = 16u << 10;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the size it needs in size, and the next round allocates that much.
  // The list can grow between two calls, hence more than one retry.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) {
    return out;
  }
  // The list's nodes and strings point into buf, so buf must outlive this loop.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    const bool up = a->OperStatus == IfOperStatusUp;
    const bool loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) {
        continue;
      }
      InterfaceAddr e;
      e.Interface = a->AdapterName != nullptr ? a->AdapterName : "";
      e.Up = up;
      e.Loopback = loopback;
      if (sa->sa_family == AF_INET) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
        e.IP.assign(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* b = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
        e.IP.assign(b, b + 16);
      } else {
        continue;
      }
      out.push_back(std::move(e));
    }
  }
  return out;
}

}  // namespace kavo::platform
