#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mutex>

#include "core/context.h"
#include "core/time.h"
#include "protocol/route.h"

namespace kavo::agent {

// Host statuses.
inline constexpr std::string_view kStatusConnecting = "Connecting";
inline constexpr std::string_view kStatusReady = "Ready";
inline constexpr std::string_view kStatusApproval = "Approval Needed";
inline constexpr std::string_view kStatusInSession = "In Session";
inline constexpr std::string_view kStatusReconnecting = "Reconnecting";
inline constexpr std::string_view kStatusStopping = "Stopping";

// One admitted viewer: who it is and the routes that reach it (its WebRTC
// peer, its direct LAN connection and the shared relay). Sends pick the best
// open route; the session is shared by everyone who sends to the viewer.
class ViewerSession {
 public:
  ViewerSession(std::string id, std::string name, protocol::RoutePtr relay);
  const std::string& ID() const { return id_; }
  const std::string& Name() const { return name_; }
  protocol::RouteSet& Routes() { return routes_; }
  const protocol::RouteSet& Routes() const { return routes_; }
  // The label of the best open route.
  std::string RouteLabel() const { return routes_.Label(); }
  // The best open direct route (WebRTC or LAN), or none.
  protocol::RoutePtr Direct() const { return routes_.Best(protocol::RouteKind::kLAN); }
  // Whether the viewer announced that it applies copy tiles; any thread.
  bool CopyTiles() const { return copyTiles_.load(); }
  void SetCopyTiles(bool on) { copyTiles_.store(on); }

  // A keyframe this viewer asks for at now: the first at once, then at most
  // one per interval. A request inside the interval is served when it ends
  // (kLater, with the wait); further ones until then join it (kJoined).
  // Any thread.
  enum class KeyframeGrant { kNow, kLater, kJoined };
  KeyframeGrant ClaimKeyframe(core::Clock::time_point now, core::Duration interval, core::Duration& wait);
  // Keeps the timer of a kLater grant alive as long as the session.
  void HoldKeyframeTimer(core::Context timer);

 private:
  std::string id_;
  std::string name_;
  protocol::RouteSet routes_;
  std::atomic<bool> copyTiles_{false};

  std::mutex keyframeMu_;  // guards the three below
  core::Clock::time_point nextKeyframe_{};
  core::Clock::time_point deferredAt_{};
  std::optional<core::Context> keyframeTimer_;
};

using ViewerSessionPtr = std::shared_ptr<ViewerSession>;

struct PendingViewer {
  std::string ViewerID;
  std::string ViewerName;
  bool PinMatched = false;
  std::string Since;  // "HH:MM:SS", local time of arrival
};

// A mode that changed, to be told to the viewer and the relay.
struct ModeUpdate {
  std::string ID;
  std::string Mode;
};

// Who is in the session: admitted viewers with their modes and control
// requests, in join order, and the requests waiting for consent. A plain
// value with no threads and no I/O; the host agent guards it with its lock.
class Roster {
 public:
  struct Entry {
    ViewerSessionPtr Session;
    std::string Mode;  // "control" or "view_only"
    std::uint64_t JoinedSeq = 0;
    bool ControlRequested = false;
  };

  bool Empty() const { return viewers_.empty(); }
  std::size_t Size() const { return viewers_.size(); }
  // Admits (or re-admits) a viewer in mode; true when it is the only one.
  bool Admit(ViewerSessionPtr s, std::string_view mode);
  const Entry* Find(const std::string& id) const;
  ViewerSessionPtr Session(const std::string& id) const;
  // Every admitted viewer, oldest first.
  std::vector<const Entry*> InJoinOrder() const;
  std::vector<ViewerSessionPtr> Sessions() const;

  // With an ID: that viewer is admitted in control mode. Without: anyone is.
  bool CanControl(const std::string& id) const;
  // Marks a view-only viewer's request for control; false when nothing changed.
  bool RequestControl(const std::string& id);
  // Gives id control and everyone else view-only; the modes that changed.
  std::vector<ModeUpdate> PassControl(const std::string& id);
  // Sets one viewer's mode (normalised) and clears its request.
  std::optional<ModeUpdate> SetMode(const std::string& id, std::string_view mode);

  void AddPending(PendingViewer p) { pending_[p.ViewerID] = std::move(p); }
  std::optional<PendingViewer> TakePending(const std::string& id);
  bool HasPending() const { return !pending_.empty(); }
  std::vector<PendingViewer> Pending() const;

  // Removes a viewer and its waiting request; the removed session, if any.
  ViewerSessionPtr Remove(const std::string& id);
  // Forgets everyone; the sessions that were admitted.
  std::vector<ViewerSessionPtr> Clear();

  // The host status while nobody is admitted: "Approval Needed" when a
  // request waits (and counts), else "Ready"; none while viewers are in.
  std::optional<std::string_view> IdleStatus(bool considerPending) const;

 private:
  std::map<std::string, Entry> viewers_;
  std::map<std::string, PendingViewer> pending_;
  std::uint64_t nextJoinSeq_ = 0;
};

}  // namespace kavo::agent
