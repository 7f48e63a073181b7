#pragma once

// The viewer's race for a direct LAN connection: every advertised host
// address is dialled at once and the first WebSocket that opens wins.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "net/ws.h"

namespace kavo::viewer {

// At most this many advertised addresses are dialled.
inline constexpr std::size_t kMaxLANDials = 8;
// The whole race, each WebSocket opening handshake included: a host on the
// same network answers in a few milliseconds, and a session must not wait
// long on an address it cannot reach.
inline constexpr core::Duration kLANRaceTimeout = std::chrono::milliseconds(900);

// ws://addr/ws/direct?mode=...&token=...&viewer_id=... (keys in that order).
std::string DirectLANURL(std::string_view addr, std::string_view mode, std::string_view token,
                         std::string_view viewerID);

// Dial settings of a LAN connection: 256 KiB WebSocket buffers, TCP no-delay,
// 256 KiB socket receive and 128 KiB send buffers; handshakes bounded by
// kLANRaceTimeout.
net::DialOptions LANDialOptions();

// Dials the first kMaxLANDials addresses (trimmed; blank ones are skipped but
// count) at once under one limit. The first connection that opens is
// returned; the others are closed, or aborted while still dialling. Null when
// none opened within limit, all failed, or ctx ended. Returns only after
// every dial has finished.
net::WsConnPtr RaceDirectLAN(const std::vector<std::string>& addrs, std::string_view token, std::string_view viewerID,
                             std::string_view mode, const core::Context& ctx, core::Duration limit = kLANRaceTimeout);

}  // namespace kavo::viewer
