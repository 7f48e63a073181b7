/*
 * Records who is admitted and who waits for consent, and paces the keyframes each viewer may ask
 * for. Two maps keyed by viewer ID hold the admitted entries and the pending requests; admitting a
 * viewer does not clear a pending request under the same ID. Mode changes come back as updates for
 * the caller to send. The roster methods take no lock themselves, while the keyframe state of a
 * session has its own mutex.
 */
#include "agent/roster.h"

#include <algorithm>

#include "agent/relay_session.h"
#include "protocol/session.h"

namespace kavo::agent {

ViewerSession::ViewerSession(std::string id, std::string name, protocol::RoutePtr relay)
    : id_(std::move(id)), name_(std::move(name)), routes_(ErrNotConnected()) {
  if (relay) {
    routes_.Set(std::move(relay));
  }
}

// With a 1 s interval, a request at 0 s gets kNow; one at 0.3 s gets kLater with a wait of 0.7 s;
// one at 0.6 s joins it; one at 1.2 s gets kLater with a wait of 0.8 s, for the slot at 2 s. The
// wait is written for kLater alone.
ViewerSession::KeyframeGrant ViewerSession::ClaimKeyframe(core::Clock::time_point now, core::Duration interval,
                                                          core::Duration& wait) {
  std::lock_guard lock(keyframeMu_);
  if (now >= nextKeyframe_) {
    nextKeyframe_ = now + interval;
    return KeyframeGrant::kNow;
  }
  if (deferredAt_ > now) {
    return KeyframeGrant::kJoined;
  }
  deferredAt_ = nextKeyframe_;
  wait = nextKeyframe_ - now;
  // Books the slot after the deferred one. Without this, a request arriving as the deferred frame
  // falls due would be granted at once, giving two keyframes in one interval.
  nextKeyframe_ += interval;
  return KeyframeGrant::kLater;
}

void ViewerSession::HoldKeyframeTimer(core::Context timer) {
  std::lock_guard lock(keyframeMu_);
  keyframeTimer_ = std::move(timer);
}

bool Roster::Admit(ViewerSessionPtr s, std::string_view mode) {
  // Taken before the insert, so re-admitting the sole viewer returns false.
  const bool first = viewers_.empty();
  // Copied first because s is moved from in the next statement. That statement replaces an
  // existing entry whole: the viewer goes to the end of the join order and loses its control
  // request.
  const std::string id = s->ID();
  viewers_[id] = Entry{std::move(s), std::string(protocol::NormalizeMode(mode)), ++nextJoinSeq_, false};
  return first;
}

// The pointer stays valid until this viewer is removed, since map nodes do not move when others
// come or go.
const Roster::Entry* Roster::Find(const std::string& id) const {
  auto it = viewers_.find(id);
  return it == viewers_.end() ? nullptr : &it->second;
}

ViewerSessionPtr Roster::Session(const std::string& id) const {
  const Entry* e = Find(id);
  return e ? e->Session : nullptr;
}

std::vector<const Roster::Entry*> Roster::InJoinOrder() const {
  std::vector<const Entry*> order;
  for (const auto& [id, e] : viewers_) {
    order.push_back(&e);
  }
  std::sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) {
    return a->JoinedSeq != b->JoinedSeq ? a->JoinedSeq < b->JoinedSeq : a->Session->ID() < b->Session->ID();
  });
  return order;
}

std::vector<ViewerSessionPtr> Roster::Sessions() const {
  std::vector<ViewerSessionPtr> out;
  for (const auto& [id, e] : viewers_) {
    out.push_back(e.Session);
  }
  return out;
}

bool Roster::CanControl(const std::string& id) const {
  if (!id.empty()) {
    const Entry* e = Find(id);
    return e != nullptr && protocol::ModeCanControl(e->Mode);
  }
  return std::any_of(viewers_.begin(), viewers_.end(),
                     [](const auto& kv) { return protocol::ModeCanControl(kv.second.Mode); });
}

bool Roster::RequestControl(const std::string& id) {
  auto it = viewers_.find(id);
  if (it == viewers_.end() || protocol::ModeCanControl(it->second.Mode) || it->second.ControlRequested) {
    return false;
  }
  it->second.ControlRequested = true;
  return true;
}

std::vector<ModeUpdate> Roster::PassControl(const std::string& id) {
  std::vector<ModeUpdate> updates;
  // An unknown ID must stop here, or the loop would make everyone view-only and leave nobody in
  // control.
  if (viewers_.find(id) == viewers_.end()) {
    return updates;
  }
  for (auto& [vid, e] : viewers_) {
    std::string mode(vid == id ? protocol::kModeControl : protocol::kModeViewOnly);
    // A waiting request counts as a change even if the mode stays the same. With A in control, B
    // asking and C idle, passing control to B reports A and B but not C.
    if (e.Mode != mode || e.ControlRequested) {
      e.Mode = mode;
      e.ControlRequested = false;
      updates.push_back({vid, mode});
    }
  }
  return updates;
}

std::optional<ModeUpdate> Roster::SetMode(const std::string& id, std::string_view mode) {
  auto it = viewers_.find(id);
  if (it == viewers_.end()) {
    return std::nullopt;
  }
  it->second.Mode = std::string(protocol::NormalizeMode(mode));
  it->second.ControlRequested = false;
  return ModeUpdate{id, it->second.Mode};
}

std::optional<PendingViewer> Roster::TakePending(const std::string& id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) {
    return std::nullopt;
  }
  PendingViewer p = std::move(it->second);
  pending_.erase(it);
  return p;
}

std::vector<PendingViewer> Roster::Pending() const {
  std::vector<PendingViewer> out;
  for (const auto& [id, p] : pending_) {
    out.push_back(p);
  }
  return out;
}

ViewerSessionPtr Roster::Remove(const std::string& id) {
  pending_.erase(id);
  auto it = viewers_.find(id);
  if (it == viewers_.end()) {
    return nullptr;
  }
  // Moved out before the erase so the caller still holds the session.
  ViewerSessionPtr s = std::move(it->second.Session);
  viewers_.erase(it);
  return s;
}

std::vector<ViewerSessionPtr> Roster::Clear() {
  std::vector<ViewerSessionPtr> out = Sessions();
  viewers_.clear();
  pending_.clear();
  return out;
}

std::optional<std::string_view> Roster::IdleStatus(bool considerPending) const {
  if (!viewers_.empty()) {
    return std::nullopt;
  }
  return considerPending && !pending_.empty() ? kStatusApproval : kStatusReady;
}

}  // namespace kavo::agent
