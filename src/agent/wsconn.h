#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/error.h"
#include "core/sync.h"
#include "net/ws.h"

namespace kavo::agent {

// The part of a WebSocket connection the asynchronous writer needs.
class WsTarget {
 public:
  virtual ~WsTarget() = default;
  // Each write must finish within timeout or fail.
  virtual core::Status WriteText(std::string_view text, core::Duration timeout) = 0;
  virtual core::Status WriteBinary(std::span<const std::uint8_t> data, core::Duration timeout) = 0;
  // Closes the network connection (a blocked reader fails); safe to repeat.
  virtual void Close() = 0;
};

// A WebSocket connection as the writer's target.
std::shared_ptr<WsTarget> NewWsConnTarget(net::WsConnPtr conn);

}  // namespace kavo::agent
