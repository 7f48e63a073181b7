#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/sync.h"
#include "protocol/control.h"
#include "relay/limits.h"
#include "relay/outbox.h"

namespace kavo::relay {

// Close codes the relay sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;  // relay shutting down
inline constexpr std::uint16_t kClosePolicy = 1008;     // malformed registration, no "hello"
inline constexpr std::uint16_t kCloseReplaced = 4000;   // a newer registration took the ID
inline constexpr std::uint16_t kCloseIDTaken = 4009;    // the ID belongs to another live host
inline constexpr std::uint16_t kCloseTooSlow = 4013;    // outbound queue overflowed
inline constexpr std::uint16_t kCloseRateLimited = 4029;

// One connection as the hub sees it. Sends only queue: they never block and
// never call back into the hub.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual PushResult Send(OutMsg m) = 0;
  // Close once what is queued has gone out.
  virtual void CloseAfterFlush(std::uint16_t code, std::string reason) = 0;
  // Close now, dropping what is queued.
  virtual void Abort(std::uint16_t code, std::string reason) = 0;
  // The largest message accepted from the peer from now on.
  virtual void SetReadLimit(std::size_t bytes) = 0;
  // An essential binary message (a keyframe) waits in its queue.
  virtual bool Backlogged() const = 0;
  // fn runs on a network thread each time an essential binary message has
  // been handed to the kernel; it may send. Set once, before video flows.
  virtual void OnEssentialWritten(std::function<void()> fn) = 0;
  // Forgets the droppable frames waiting in its queue.
  virtual void DropDeltas() = 0;
};

struct HostHello {
  std::string code;
  std::string name;
  std::string os;
  std::string type;
  std::string token;
  std::string pin;
  bool replace = false;
  std::string ip;
};

struct ViewerHello {
  std::string code;
  std::string name;
  std::string pin;
  std::string ip;
};

struct HubSettings {
  int max_viewers = 8;                                // admitted viewers per host
  int max_waiting = 16;                               // viewers waiting for admission per host
  int max_waiting_per_ip = 4;                         //   of them from one address
  core::Duration id_grace = std::chrono::minutes(5);  // a dropped host's ID stays its token's
  double join_burst = 100;
  double join_per_second = 10;
  PinBudget::Settings pin;
  // Largest text a waiting viewer may send, and what an admitted one may
  // send (what is forwarded to the host stays within host_message_bytes).
  std::size_t waiting_message_bytes = 8u << 10;
  std::size_t host_message_bytes = 8u << 20;
  core::Duration keyframe_interval = std::chrono::milliseconds(250);  // "request_keyframe" per viewer
  // Keyframes the relay asks for a viewer that lost a delta: at most this
  // often, and never while one still waits in its queue (the next is asked
  // for as soon as that one is written). The host grants one per viewer per
  // 250 ms; a 2 Mbit/s viewer takes a 50 KB keyframe in 0.2 s.
  core::Duration repair_interval = std::chrono::milliseconds(250);
};

// What a viewer may send as text, and what the host then gets.
struct ViewerTextVerdict {
  bool forward = false;
  std::string type;
  std::string text;  // the viewer's own members with viewer_id set to the sender
};

// The relay's check of one text from a viewer: parsed within limits before
// anything is built; only "ping" and "end_session" pass before admission;
// what only the relay says never passes. Pure: no state, no I/O.
ViewerTextVerdict InspectViewerText(std::string_view text, std::string_view viewer_id, bool admitted,
                                    std::size_t max_forward_bytes);

// Limits on a text from a host (trusted with its own session only).
protocol::JsonLimits HostTextLimits(std::size_t max_bytes);
// Limits on a viewer's "hello".
protocol::JsonLimits HelloLimits(std::size_t max_bytes);

struct HubCounts {
  int hosts = 0;
  int viewers = 0;
  int admitted = 0;
};

// Registrations, viewers and the routing between them, apart from any
// transport. Every entry point may be called from any thread; the entry
// points of one connection are called in the order of its messages.
class Hub {
 public:
  struct HostRec;
  struct ViewerRec;
  using HostRef = std::shared_ptr<HostRec>;
  using ViewerRef = std::shared_ptr<ViewerRec>;

  explicit Hub(HubSettings s);
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Registers a host or refuses it (then the peer has been closed and the
  // result is empty). Never blocks. An ID held by a live host, or by a
  // dropped one within its grace period, goes only to the same token.
  HostRef RegisterHost(const HostHello& hello, std::shared_ptr<Peer> peer);
  void HostText(const HostRef& host, std::string_view text);
  void HostBinary(const HostRef& host, Bytes data);
  void HostClosed(const HostRef& host);

  // Attaches a viewer after its "hello", or answers "error" and closes it
  // (result empty).
  ViewerRef JoinViewer(const ViewerHello& hello, std::shared_ptr<Peer> peer);
  void ViewerText(const ViewerRef& viewer, std::string_view text);
  void ViewerBinary(const ViewerRef& viewer, Bytes data);
  void ViewerClosed(const ViewerRef& viewer);

  // Ends every session: viewers get "session_ended", everyone is closed.
  void Shutdown();

  HubCounts Counts() const;

 private:
  void detachViewerLocked(ViewerRec& v);
  void endViewerLocked(ViewerRec& v, std::string_view reason, std::uint16_t code);
  void unregisterHostLocked(HostRec& h, std::string_view viewer_reason);
  PushResult sendToViewerLocked(ViewerRec& v, OutMsg m);
  void repairLocked(ViewerRec& v);
  void reserveLocked(const HostRec& h);
  std::string newViewerIDLocked();

  struct Reservation {
    std::string token;
    std::int64_t until_ns = 0;
  };

  const HubSettings s_;
  RateLimiter joins_;
  PinBudget pins_;
  mutable std::mutex mu_;
  std::map<std::string, HostRef> hosts_;         // by Kavo ID
  std::map<std::string, Reservation> reserved_;  // IDs of dropped hosts, by Kavo ID
  std::map<std::string, ViewerRef> viewers_;     // by viewer ID
  bool shut_ = false;
};

}  // namespace kavo::relay
