/*
 * Routes incoming messages to the agent's handlers. Control messages are looked up in a table and
 * pass admission and control checks before their handler runs, while binary packets are told apart
 * by their first byte. Handlers that affect the picture first change the shared state, then wake
 * the capture loop, so the woken pass finds the new state. Injected input takes a rate-limited
 * path to the same wake.
 */
#include <unordered_map>
#include "agent/agent.h"
#include "core/log.h"
#include "core/time.h"

#include "protocol/frame.h"
#include "protocol/packets.h"

namespace kavo::agent {
namespace {

constexpr std::int64_t kInputWakeMinNs = 6'000'000;  // at most one input wake per 6 ms
// Keyframes one viewer may cause: a 1080p desktop keyframe is 0.2-0.9 MB, so
// a viewer asking in a loop could turn a still screen into a stream; four a
// second at most still repairs a broken picture within a quarter second
// (the relay passes the viewer's requests on at the same interval).
constexpr auto kViewerKeyframeInterval = std::chrono::milliseconds(250);
constexpr std::string_view kUIPINotice =
    "Elevated window active (e.g. Task Manager). Click 'Run as Admin' on Host PC to control admin apps.";

// Moves stamp to now when more than minGapNs passed since the value read;
// true for the caller that moved it.
bool claimInterval(std::atomic<std::int64_t>& stamp, std::int64_t minGapNs) {
  std::int64_t now = core::UnixNanos();
  // Threads that read the same old stamp race on the exchange and one wins; the others get false
  // and skip their action. The comparison is strict, so callers pass their gap minus one to let an
  // exact gap through.
  std::int64_t last = stamp.load();
  return now - last > minGapNs && stamp.compare_exchange_strong(last, now);
}

}  // namespace

const HostAgent::Dispatch* HostAgent::controlHandler(std::string_view type) {
  namespace msg = protocol::msg;
  using enum Sender;
  // Built on the first call and not changed afterwards, so lookups need no lock and the returned
  // pointer stays valid. An unknown type gives nullptr.
  static const std::unordered_map<std::string_view, Dispatch> table = {
      {msg::kPing, {&HostAgent::onPing, kAnyViewer}},
      {msg::kQuality, {&HostAgent::onQuality, kAdmitted}},
      {msg::kRequestKeyframe, {&HostAgent::onRequestKeyframe, kAdmitted}},
      {msg::kMouseMove, {&HostAgent::onInput, kAdmitted}},
      {msg::kMouseDown, {&HostAgent::onInput, kAdmitted}},
      {msg::kMouseUp, {&HostAgent::onInput, kAdmitted}},
      {msg::kMouseWheel, {&HostAgent::onInput, kAdmitted}},
      {msg::kKeyEvent, {&HostAgent::onInput, kAdmitted}},
      {msg::kCombo, {&HostAgent::onCombo, kAdmitted}},
      {msg::kSelectMonitor, {&HostAgent::onSelectMonitor, kAdmitted}},
      {msg::kClipboardSet, {&HostAgent::onClipboardSet, kAdmitted}},
      {msg::kFileDrop, {&HostAgent::onFileDrop, kAdmitted}},
      {msg::kHostRegistered, {&HostAgent::onHostRegistered, kRelay}},
      {msg::kJoinRequest, {&HostAgent::onJoinRequest, kRelay}},
      {msg::kRequestControl, {&HostAgent::onRequestControl, kAdmitted}},
      {msg::kViewerDisconnected, {&HostAgent::onViewerDisconnected, kRelay}},
      {msg::kEndSession, {&HostAgent::onEndSession, kAnyViewer}},
      {msg::kRtcAnswer, {&HostAgent::onRTCSignal, kAdmitted}},
      {msg::kRtcCandidate, {&HostAgent::onRTCSignal, kAdmitted}},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

bool HostAgent::isAdmitted(const std::string& viewerID) const {
  std::lock_guard lock(mu_);
  // A message without a viewer ID passes as soon as the roster holds anyone; a named viewer must
  // be in the roster itself.
  return viewerID.empty() ? !roster_.Empty() : roster_.Find(viewerID) != nullptr;
}

void HostAgent::handleControlMessage(const protocol::ControlMessage& m) {
  const Dispatch* d = controlHandler(m.Type);
  if (d == nullptr) {
    return;
  }
  // A viewer that is still waiting (or was never admitted) may only ping
  // and leave: it cannot change the session for the others.
  if (d->From == Sender::kAdmitted && !isAdmitted(m.ViewerID)) {
    return;
  }
  // Input, monitor, clipboard and file commands count only from a viewer in control.
  if (protocol::RequiresControl(m.Type) && !canControl(m.ViewerID)) {
    return;
  }
  (this->*(d->Handler))(m);
}

void HostAgent::onPing(const protocol::ControlMessage& m) {
  // The relay keeps a viewer's "hello" to itself: viewers repeat their
  // capabilities on their first ping.
  if (protocol::HasCapability(m, protocol::cap::kCopyTile)) {
    // Without a session the capability is dropped, but the pong still goes out.
    if (ViewerSessionPtr s = session(m.ViewerID)) {
      s->SetCopyTiles(true);
    }
  }
  protocol::ControlMessage pong;
  pong.Type = protocol::msg::kPong;
  pong.ViewerID = m.ViewerID;
  pong.T = m.T;
  (void)sendJSONToViewer(m.ViewerID, pong);
}

void HostAgent::onQuality(const protocol::ControlMessage& m) {
  protocol::QualityPreset p = protocol::ResolvePreset(m.Preset);
  {
    // The preset belongs to the whole session, so the latest request wins for all viewers. The
    // keyframe flag changes under the same lock, so a reader holding mu_ sees both or neither.
    std::lock_guard lock(mu_);
    preset_ = p;
    forceKeyframe_ = true;
  }
  protocol::ControlMessage ack;
  ack.Type = protocol::msg::kQualityAck;
  // Carries the resolved name, which can differ from the one requested.
  ack.Preset = p.Name;
  (void)sendJSONBroadcast(ack);
  signalCapture();
  notifyChange();
}

// Limits keyframes per viewer without losing a request: it is served now, served by a timer once
// the interval has passed, or covered by a timer already pending. A viewer without a session has
// nothing to count against and is served at once.
void HostAgent::onRequestKeyframe(const protocol::ControlMessage& m) {
  ViewerSessionPtr s = session(m.ViewerID);
  core::Duration wait{};
  const auto grant =
      s ? s->ClaimKeyframe(core::Clock::now(), kViewerKeyframeInterval, wait) : ViewerSession::KeyframeGrant::kNow;
  switch (grant) {
    case ViewerSession::KeyframeGrant::kNow:
      forceKeyframe();
      signalCapture();
      break;
    case ViewerSession::KeyframeGrant::kLater: {
      // If 150 ms of the interval remain, the keyframe is forced 150 ms from now. The weak pointer
      // keeps a pending timer from extending the agent's life, and the session holds the timer
      // after this handler returns.
      core::Context timer = core::Context::WithTimeout(core::Context::Background(), wait);
      timer.OnDone([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          self->forceKeyframe();
          self->signalCapture();
        }
      });
      s->HoldKeyframeTimer(std::move(timer));
      break;
    }
    case ViewerSession::KeyframeGrant::kJoined:
      break;
  }
}

void HostAgent::onInput(const protocol::ControlMessage& m) {
  namespace msg = protocol::msg;
  if (!plat_.Injector) {
    return;
  }
  const std::string& t = m.Type;
  core::Status st;
  if (t == msg::kMouseMove) {
    st = plat_.Injector->MouseMove(m.X, m.Y);
  } else if (t == msg::kMouseDown || t == msg::kMouseUp) {
    st = plat_.Injector->MouseButton(m.Button, t == msg::kMouseDown, m.X, m.Y);
  } else if (t == msg::kMouseWheel) {
    st = plat_.Injector->MouseWheel(m.DeltaY);
  } else {
    // Only key events reach this branch, because the table sends just the mouse types above and
    // kKeyEvent here. A new type routed to onInput needs its own branch, or it would be injected
    // as a key.
    protocol::KeyEvent k = protocol::KeyEventFromMessage(m);
    platform::KeyEvent ev{k.Action, k.Key, k.Code, k.Ctrl, k.Alt, k.Shift, k.Meta, k.VK, k.Scan, k.Ext};
    st = plat_.Injector->KeyEvent(ev);
  }
  afterInjection(m.ViewerID, st);
}

void HostAgent::onCombo(const protocol::ControlMessage& m) {
  if (!plat_.Injector) {
    return;
  }
  auto r = plat_.Injector->Combo(m.Keys);
  // A non-empty result is text for the viewer who sent the combo; an empty or failed one sends
  // nothing.
  if (r && !r->empty()) {
    protocol::ControlMessage notice;
    notice.Type = protocol::msg::kNotice;
    notice.Message = *r;
    (void)sendJSONToViewer(m.ViewerID, notice);
  }
}

void HostAgent::onSelectMonitor(const protocol::ControlMessage& m) { SelectMonitor(m.Monitor); }

void HostAgent::onClipboardSet(const protocol::ControlMessage& m) {
  {
    // Recorded before the clipboard is written; the other order would leave a moment in which the
    // clipboard holds text that lastClipText_ does not know.
    std::lock_guard lock(mu_);
    lastClipText_ = m.Text;
  }
  if (plat_.Clipboard) {
    (void)plat_.Clipboard->SetText(m.Text);
  }
}

void HostAgent::onRequestControl(const protocol::ControlMessage& m) {
  if (!m.ViewerID.empty()) {
    handleRequestControl(m.ViewerID);
  }
}

void HostAgent::onViewerDisconnected(const protocol::ControlMessage& m) { removeViewer(m.ViewerID, true); }

void HostAgent::onHostRegistered(const protocol::ControlMessage&) {
  std::string code;
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    status_ = std::string(kStatusReady);
    // Copied under the lock so that logging and notifyChange run without it.
    code = code_;
  }
  core::Logf("[kavo] online! 6-digit code: {}", protocol::FormatCode(code));
  notifyChange();
}

void HostAgent::handleBinaryMessageFrom(const std::string& viewerID, std::span<const std::uint8_t> data) {
  if (data.empty()) {
    return;
  }
  // Acknowledgements come from viewers who only watch too, so control is not required. A malformed
  // one leaves the pacer untouched.
  if (data[0] == protocol::kMsgFrameAck) {
    if (auto seq = protocol::ParseFrameAck(data)) {
      pacer_.OnAck(*seq);
    }
    return;
  }
  if (data[0] == protocol::kMsgMouseMove) {
    // Binary packets bypass handleControlMessage, so the control check has to be made here.
    if (!canControl(viewerID) || !plat_.Injector) {
      return;
    }
    auto mv = protocol::DecodeMouseMovePacket(data);
    if (!mv) {
      return;
    }
    afterInjection(viewerID, plat_.Injector->MouseMove(mv->X, mv->Y));
  }
}

// Successful input wakes the capture so its effect shows soon. A failure changes nothing on screen
// and at most produces a notice.
void HostAgent::afterInjection(const std::string& viewerID, const core::Status& st) {
  if (!st) {
    maybeNotifyUIPI(viewerID, st.error());
  } else {
    signalInputCapture();
  }
}

void HostAgent::signalInputCapture() {
  // With input every 1 ms, the first wakes the loop, the next five do not, and the one at 6 ms
  // does, as 6,000,000 exceeds 5,999,999. Skipped wakes lose no input, since it is already
  // injected.
  if (claimInterval(lastInputWakeNs_, kInputWakeMinNs - 1)) {
    signalCapture();
  }
}

void HostAgent::maybeNotifyUIPI(const std::string& viewerID, const core::Error& err) {
  // Windows stops a process from sending input to windows of higher integrity; other injection
  // errors are dropped silently here.
  if (!core::Is(err, platform::ErrUIPIBlocked())) {
    return;
  }
  const std::int64_t gap = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.Tuning.UIPINoticeInterval).count();
  // One stamp serves all viewers, so a notice to one also holds back notices to the others until
  // the gap has passed.
  if (!claimInterval(lastUIPINoticeNs_, gap - 1)) {
    return;
  }
  protocol::ControlMessage notice;
  notice.Type = protocol::msg::kNotice;
  notice.Message = std::string(kUIPINotice);
  if (!viewerID.empty()) {
    (void)sendJSONToViewer(viewerID, notice);
  } else {
    (void)sendJSONBroadcast(notice);
  }
}

// The list is empty when there is no capturer or its size is not positive, so callers must not
// index it unchecked.
std::pair<std::vector<protocol::MonitorInfo>, int> HostAgent::monitorList() const {
  std::vector<protocol::MonitorInfo> out;
  if (!plat_.Capturer) {
    return {out, 0};
  }
  if (auto* mp = plat_.Capturer->AsMonitorProvider()) {
    for (const auto& pm : mp->Monitors()) {
      out.push_back(protocol::MonitorInfo{static_cast<int>(pm.Index), pm.Name, static_cast<int>(pm.Width),
                                          static_cast<int>(pm.Height), pm.Primary});
    }
    return {out, static_cast<int>(mp->ActiveMonitor())};
  }
  // A capturer that cannot list monitors is presented as a single primary display with index 0.
  auto sz = plat_.Capturer->Size();
  if (sz.Width > 0 && sz.Height > 0) {
    out.push_back(protocol::MonitorInfo{0, "Display 1", static_cast<int>(sz.Width), static_cast<int>(sz.Height), true});
  }
  return {out, 0};
}

void HostAgent::syncMonitorBounds() {
  if (!plat_.Capturer || !plat_.Injector) {
    return;
  }
  auto* mp = plat_.Capturer->AsMonitorProvider();
  auto* bi = plat_.Injector->AsBoundsInjector();
  if (mp == nullptr || bi == nullptr) {
    return;
  }
  auto mons = mp->Monitors();
  auto active = mp->ActiveMonitor();
  // The list and the index come from separate calls and may disagree. The sign is tested before
  // the cast, which would turn -1 into a huge index.
  if (active >= 0 && static_cast<std::size_t>(active) < mons.size()) {
    bi->SetMonitorBounds(mons[static_cast<std::size_t>(active)]);
  }
}

bool HostAgent::SelectMonitor(int index) {
  if (!plat_.Capturer) {
    return false;
  }
  auto* mp = plat_.Capturer->AsMonitorProvider();
  if (mp == nullptr) {
    return false;
  }
  // The capturer switches first, so a rejected index returns before bounds, keyframe flag or
  // viewers are touched.
  auto mon = mp->SetMonitor(index);
  if (!mon) {
    return false;
  }
  if (plat_.Injector) {
    if (auto* bi = plat_.Injector->AsBoundsInjector()) {
      bi->SetMonitorBounds(*mon);
    }
  }
  {
    std::lock_guard lock(mu_);
    forceKeyframe_ = true;
  }
  // Frames still unacknowledged show the previous monitor and should not hold back the first frame
  // of the new one. The wake follows, so the pass starts with the flag set and the pacer flushed.
  pacer_.FlushInFlight();
  signalCapture();

  auto [monitors, active] = monitorList();
  protocol::ControlMessage up;
  up.Type = protocol::msg::kMonitorsUpdate;
  up.Monitors = monitors;
  up.Monitor = active;
  up.Width = static_cast<int>(mon->Width);
  up.Height = static_cast<int>(mon->Height);
  (void)sendJSONBroadcast(up);
  // Also sent over each session's direct path. The message carries the full monitor state, not a
  // change, so getting it twice gives the same result.
  for (const auto& v : sessions()) {
    (void)sendDirectJSONToViewer(v->ID(), up);
  }
  notifyChange();
  return true;
}

}  // namespace kavo::agent
