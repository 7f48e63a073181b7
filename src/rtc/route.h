#pragma once

// Internal to kavo_rtc, exposed for tests: route labels from a selected ICE
// candidate pair, and a way to lose a channel.

#include <string>
#include <string_view>

namespace kavo::rtc {

class HostPeer;

// Closes one of the host's channels by label, as a lost channel would be
// (for tests).
void closeHostChannel(HostPeer& peer, std::string_view label);

// Loopback (127.0.0.0/8, ::1) or private (10/8, 172.16/12, 192.168/16,
// fc00::/7) after trimming white space; false when it does not parse.
bool isPrivateOrLoopbackIPStr(std::string_view addr);

// "P2P-LAN" when the local candidate is a host candidate and the remote one
// is a host candidate or has a private or loopback address; else "P2P-UDP".
// Types are ICE candidate types ("host", "srflx", "prflx", "relay").
std::string routeForPair(std::string_view localType, std::string_view remoteType, std::string_view remoteAddr);

}  // namespace kavo::rtc
