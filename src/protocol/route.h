#pragma once

// One way of reaching the far end of a session, and the one rule that picks
// among several: WebRTC when ready, else the direct LAN connection, else the
// relay.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/control.h"

namespace kavo::protocol {

// Message bytes that several routes may send without copying (the same type
// as net::SharedBytes).
using SharedBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
SharedBytes ShareBytes(std::span<const std::uint8_t> data);

// The kinds of route, in order of preference.
enum class RouteKind : int { kRTC = 0, kLAN = 1, kRelay = 2 };
inline constexpr std::size_t kRouteKinds = 3;

// One transport to the far end: the relay connection, a direct LAN
// connection or a WebRTC peer. Every member may be called from any thread;
// sends never call back into their caller.
class Route {
 public:
  virtual ~Route() = default;
  virtual RouteKind Kind() const = 0;
  // "RELAY", "LAN", "P2P-LAN" or "P2P-UDP".
  virtual std::string Label() const = 0;
  // True while sends can succeed (a WebRTC peer: once its channels are up).
  virtual bool Open() const = 0;
  virtual core::Status SendText(std::string text) = 0;
  virtual core::Status SendBinary(SharedBytes data) = 0;
  // One control message; routes that carry structured messages override it.
  virtual core::Status SendControl(const ControlMessage& m) { return SendText(MarshalControlMessage(m)); }
  // One video packet with its sequence number; a plain binary message unless
  // the route has a video channel of its own.
  virtual core::Status SendVideo(const SharedBytes& packet, std::uint32_t seq) {
    (void)seq;
    return SendBinary(packet);
  }
  // Bytes accepted but not yet written; 0 when the route cannot tell.
  virtual std::size_t BufferedAmount() const { return 0; }
  // Once only in effect; safe from any thread.
  virtual void Close() = 0;
};

using RoutePtr = std::shared_ptr<Route>;

// The routes to one peer, at most one of each kind, and the best-route rule.
// Thread-safe; sends run without the set's lock held.
//
// Send tries the open routes best first and stops at the first success. A
// LAN route that fails is closed and forgotten (a partly written WebSocket
// frame cannot be recovered); a WebRTC peer that refuses one message stays,
// since its own liveness rule ends it; the relay is the last resort.
class RouteSet {
 public:
  // none: the error when no route is open.
  explicit RouteSet(core::Error none) : none_(std::move(none)) {}
  RouteSet(const RouteSet&) = delete;
  RouteSet& operator=(const RouteSet&) = delete;

  // Installs r in the slot of its kind; returns the route it replaced.
  RoutePtr Set(RoutePtr r);
  // Empties the slot of the kind when it holds r (any route when r is null);
  // returns what was there.
  RoutePtr Take(RouteKind kind, const RoutePtr& r = nullptr);
  // Empties every slot; the caller closes what it gets.
  std::vector<RoutePtr> TakeAll();
  RoutePtr Get(RouteKind kind) const;
  // The best open route, or none.
  RoutePtr Best(RouteKind worst = RouteKind::kRelay) const;
  // The label of the best open route; "RELAY" when none is open.
  std::string Label() const;

  // Sends over the best open route no worse than worst, falling back as
  // described above. The last error, or none_ when no route was open.
  core::Status Send(const std::function<core::Status(Route&)>& send, RouteKind worst = RouteKind::kRelay);
  core::Status SendControl(const ControlMessage& m, RouteKind worst = RouteKind::kRelay) {
    return Send([&](Route& r) { return r.SendControl(m); }, worst);
  }
  core::Status SendBinary(const SharedBytes& data, RouteKind worst = RouteKind::kRelay) {
    return Send([&](Route& r) { return r.SendBinary(data); }, worst);
  }

 private:
  core::Error none_;
  mutable std::mutex mu_;
  std::array<RoutePtr, kRouteKinds> slots_;
};

// Among several sessions' labels, the one the streaming loop tunes for: any
// "P2P-LAN" wins, then another WebRTC label, then "LAN", else "RELAY".
std::string PreferredRouteLabel(const std::vector<std::string>& labels);

}  // namespace kavo::protocol
