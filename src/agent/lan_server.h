#pragma once

// The host's direct LAN path: which of its addresses it offers, and the
// listener that attaches a viewer's direct WebSocket to its session. The
// listener itself is part of the host agent (lan_server.cpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/netif.h"

namespace kavo::agent {

// The one endpoint of the listener.
inline constexpr std::string_view kDirectLANPath = "/ws/direct";
// At most this many addresses are offered.
inline constexpr std::size_t kMaxLANAddrs = 6;
// The largest message a direct connection accepts: a 4 MiB file drop is
// 5.6 MiB of Base64 inside its JSON, with room to spare.
inline constexpr std::size_t kDirectLANReadLimit = 8u << 20;

struct PrivateClass {
  bool Private = false;
  int Priority = 0;  // 1: 192.168/16, 2: 10/8, 3: 172.16/12; lower is better
};

// A 4-byte address or an IPv4-mapped 16-byte one; loopback, link-local,
// unspecified and public addresses are not private.
PrivateClass ClassifyPrivateIPv4(std::span<const std::uint8_t> ip);

// "ip:port" of the private IPv4 addresses among addrs: those of interfaces
// that are up and not loopback, or, when they give none, of the whole list;
// each IP once, by priority then IP text, at most kMaxLANAddrs. A port
// outside 1-65535 gives none.
std::vector<std::string> PrivateLANAddrs(const std::vector<platform::InterfaceAddr>& addrs, int port);

}  // namespace kavo::agent
