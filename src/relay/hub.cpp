#include "relay/hub.h"

#include <atomic>
#include <cctype>
#include <span>
#include <vector>

#include "core/context.h"
#include "core/crypto.h"
#include "core/log.h"
#include "core/time.h"
#include "protocol/control.h"
#include "protocol/packets.h"
#include "protocol/session.h"

namespace kavo::relay {

namespace {

constexpr std::size_t kMaxNameBytes = 128;
// A longer token is refused, while a longer name is only cut: two tokens cut to the same start
// would count as the same host.
constexpr std::size_t kMaxTokenBytes = 256;

constexpr std::string_view kReasonKicked = "Removed from session by host.";
constexpr std::string_view kReasonHostEnded = "Host ended the session.";
constexpr std::string_view kReasonHostGone = "Host disconnected.";
constexpr std::string_view kReasonShutdown = "Relay server is shutting down.";

std::string truncated(std::string_view s, std::size_t max) { return std::string(s.substr(0, max)); }

// Equal-length digests, so neither content nor length leaks through timing.
bool secretEqual(std::string_view a, std::string_view b) {
  const auto da = core::Sha256({reinterpret_cast<const std::uint8_t*>(a.data()), a.size()});
  const auto db = core::Sha256({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()});
  return core::ConstantTimeEqual({reinterpret_cast<const char*>(da.data()), da.size()},
                                 {reinterpret_cast<const char*>(db.data()), db.size()});
}

// The bytes are shared and constant, so copying an OutMsg for several viewers copies a pointer and
// not the data.
Bytes toBytes(std::string_view s) { return std::make_shared<const std::vector<std::uint8_t>>(s.begin(), s.end()); }

OutMsg textMsg(const protocol::ControlMessage& m) {
  OutMsg o;
  o.kind = OutMsg::Kind::kText;
  o.data = toBytes(protocol::MarshalControlMessage(m));
  return o;
}

OutMsg typeOnly(std::string_view type) {
  protocol::ControlMessage m;
  m.Type = type;
  return textMsg(m);
}

OutMsg errorMsg(std::string_view code, std::string_view message) {
  protocol::ControlMessage m;
  m.Type = "error";
  m.Code = code;
  m.Message = message;
  return textMsg(m);
}

OutMsg sessionEnded(std::string_view reason) {
  protocol::ControlMessage m;
  m.Type = "session_ended";
  m.Reason = reason;
  return textMsg(m);
}

std::int64_t nowNs() { return core::MonoNanos(); }

OutMsg keyframeRequestFor(std::string_view viewer_id) {
  protocol::ControlMessage m;
  m.Type = protocol::msg::kRequestKeyframe;
  m.ViewerID = viewer_id;
  return textMsg(m);
}

// Rounds up, so a remaining wait of 1 ns reads as 1 s and not 0 s, and 1.5 s reads as 2 s.
std::int64_t ceilSeconds(std::int64_t ns) { return (ns + 999'999'999) / 1'000'000'000; }

// Tells a host that unattended access by PIN is off for a while; join
// requests then carry no PIN, so a local user can still accept them.
OutMsg pinSuspendedNotice(std::int64_t for_ns) {
  protocol::ControlMessage m;
  m.Type = protocol::msg::kNotice;
  // Minutes are rounded up as well: 60 s gives (60 + 59) / 60 = 1, and 61 s gives 2.
  m.Message = fmt::format(
      "Too many wrong PINs for this Kavo ID: PIN access is suspended for {} min; join requests need consent.",
      (ceilSeconds(for_ns) + 59) / 60);
  return textMsg(m);
}

// Room for ,"viewer_id":"…" added to what a viewer sent.
constexpr std::size_t kViewerIDOverhead = 64;

// An admitted viewer's largest message is a file drop: one long string in a
// handful of members, so a few thousand elements leave room for any real
// message and bound the cost of a hostile one.
constexpr protocol::JsonLimits viewerLimits(std::size_t max_bytes, bool admitted) {
  return admitted ? protocol::JsonLimits{.max_bytes = max_bytes, .max_depth = 8, .max_elements = 4096}
                  : protocol::JsonLimits{.max_bytes = max_bytes, .max_depth = 4, .max_elements = 64};
}

// Types that InspectViewerText does not pass on. The relay itself reports joins and departures to
// the host, and a viewer's message of such a type would look the same there.
bool relayOnly(std::string_view type) {
  return type == protocol::msg::kHostRegistered || type == protocol::msg::kJoinRequest ||
         type == protocol::msg::kViewerDisconnected || type == protocol::msg::kHello;
}

}  // namespace

protocol::JsonLimits HostTextLimits(std::size_t max_bytes) {
  // Rosters and monitor lists stay far below this.
  return {.max_bytes = max_bytes, .max_depth = 8, .max_elements = 65536};
}

protocol::JsonLimits HelloLimits(std::size_t max_bytes) { return viewerLimits(max_bytes, false); }

// Decides whether a viewer's text goes to its host and rewrites the sender. The object is scanned
// within limits, its type is checked, and its members are copied as written with viewer_id put
// last. For viewer ab12, {"type":"ping","viewer_id":"x"} becomes
// {"type":"ping","viewer_id":"ab12"}. Each early return leaves forward at its default, and
// ViewerText then drops the message.
ViewerTextVerdict InspectViewerText(std::string_view text, std::string_view viewer_id, bool admitted,
                                    std::size_t max_forward_bytes) {
  ViewerTextVerdict out;
  // Without this test the subtraction below would wrap around for a small limit and allow a huge
  // message.
  if (max_forward_bytes < kViewerIDOverhead) {
    return out;
  }
  auto members = protocol::ScanJsonObject(text, viewerLimits(max_forward_bytes - kViewerIDOverhead, admitted));
  if (!members) {
    return out;
  }
  for (const auto& m : *members) {
    if (m.key == "type") {
      out.type = protocol::JsonStringValue(m.value);
    }
  }
  if (relayOnly(out.type)) {
    return out;
  }
  // Until the host accepts it, a viewer can only ping or end its own session.
  if (!admitted && out.type != protocol::msg::kPing && out.type != protocol::msg::kEndSession) {
    return out;
  }
  // The viewer's own bytes, less any viewer_id of its own, plus the sender's.
  out.text.reserve(text.size() + kViewerIDOverhead);
  out.text.push_back('{');
  for (const auto& m : *members) {
    if (m.key != "viewer_id") {
      out.text.append(m.text);
      // A comma can follow each member because viewer_id always comes after them, even when
      // nothing else is left.
      out.text.push_back(',');
    }
  }
  out.text += "\"viewer_id\":\"";
  for (const char c : viewer_id) {
    // Viewer IDs are hex; anything else would not be written raw.
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
      return {};
    }
    out.text.push_back(c);
  }
  out.text += "\"}";
  out.forward = out.text.size() <= max_forward_bytes;
  return out;
}

// A host and its viewers own each other, through viewers here and host in ViewerRec.
// detachViewerLocked breaks that cycle, so a viewer has to be removed through it for the memory to
// be released.
struct Hub::HostRec {
  std::string code;
  std::string name;
  std::string os;
  std::string token;
  std::string ip;
  std::string pin;
  std::shared_ptr<Peer> peer;
  // Goes from true to false once and is never set back; a reconnecting host gets a new record.
  bool active = true;
  std::map<std::string, ViewerRef> viewers;
};

struct Hub::ViewerRec : std::enable_shared_from_this<Hub::ViewerRec> {
  std::string id;
  std::string name;
  std::string ip;
  std::shared_ptr<Peer> peer;
  HostRef host;  // cleared when detached
  bool active = true;
  bool admitted = false;              // the host sent it "session_accepted"
  bool control = false;               // its mode as the host last set it
  std::int64_t last_keyframe_ns = 0;  // its last "request_keyframe" passed on

  // Keyframes the relay asks for after dropping a delta for this viewer.
  std::weak_ptr<Peer> host_peer;  // set at join
  std::atomic<std::int64_t> last_repair_ns{0};
  std::atomic<bool> repair_pending{false};
  std::atomic<bool> keyframe_asked{false};  // asked for, and no keyframe since
  std::mutex repair_mu;                     // guards repair_timer
  core::Context repair_timer = core::Context::Background();
};

namespace {

// A slow viewer's keyframe is normally written within this; the check only
// covers a write that never reports (the connection then ends).
constexpr core::Duration kBackloggedRecheck = std::chrono::seconds(1);
// The host grants a viewer one keyframe per 250 ms, on its next capture
// pass: one not seen within this is asked for again.
constexpr std::int64_t kKeyframeAnswerNs = 500'000'000;

// A keyframe asked for v is on its way from the host.
bool awaitingKeyframe(const Hub::ViewerRec& v, std::int64_t now) {
  return v.keyframe_asked.load() && now - v.last_repair_ns.load() < kKeyframeAnswerNs;
}

// The deltas still waiting for v would only hold up on its link the
// keyframe asked for, which repaints them.
void sendRepair(Hub::ViewerRec& v) {
  v.last_repair_ns.store(nowNs());
  v.keyframe_asked.store(true);
  if (auto hp = v.host_peer.lock()) {
    hp->Send(keyframeRequestFor(v.id));
  }
  v.peer->DropDeltas();
}

void armRepair(const std::shared_ptr<Hub::ViewerRec>& v, core::Duration after, core::Duration interval);

// Sends v's pending repair once the last keyframe asked for has come, no
// essential frame waits in its queue and the interval since the last request
// has passed; until then the next essential write or a timer tries again.
void tryRepair(const std::shared_ptr<Hub::ViewerRec>& v, core::Duration interval) {
  if (!v->repair_pending.load()) {
    return;
  }
  const std::int64_t now = nowNs();
  const std::int64_t last = v->last_repair_ns.load();
  if (awaitingKeyframe(*v, now)) {
    armRepair(v, std::chrono::nanoseconds(last + kKeyframeAnswerNs - now), interval);
    return;
  }
  if (v->peer->Backlogged()) {
    armRepair(v, kBackloggedRecheck, interval);
    return;
  }
  const std::int64_t wait = last == 0 ? 0 : last + interval.count() - now;
  if (wait > 0) {
    armRepair(v, std::chrono::nanoseconds(wait), interval);
    return;
  }
  if (v->repair_pending.exchange(false)) {
    sendRepair(*v);
  }
}

void armRepair(const std::shared_ptr<Hub::ViewerRec>& v, core::Duration after, core::Duration interval) {
  auto timer = core::Context::WithTimeout(core::Context::Background(), after);
  timer.OnDone([weak = std::weak_ptr<Hub::ViewerRec>(v), interval] {
    if (auto viewer = weak.lock()) {
      tryRepair(viewer, interval);
    }
  });
  std::lock_guard lock(v->repair_mu);
  v->repair_timer = std::move(timer);
}

}  // namespace

Hub::Hub(HubSettings s) : s_(s), joins_(s.join_burst, s.join_per_second), pins_(s.pin) {}

Hub::~Hub() {
  // A host and its viewers refer to each other until a viewer is detached;
  // break what is still attached so neither outlives the hub.
  std::lock_guard lock(mu_);
  for (auto& [id, v] : viewers_) {
    v->host.reset();
  }
  for (auto& [code, h] : hosts_) {
    h->viewers.clear();
  }
}

// Needs mu_ until the caller has stored the ID, or another join could take the same one in
// between.
std::string Hub::newViewerIDLocked() {
  std::string id;
  for (int i = 0; i < 16; ++i) {
    id = core::RandomHex(8);
    if (!viewers_.contains(id)) {
      break;
    }
  }
  return id;
}

// Can be called repeatedly; only the first call does anything. It erases entries from both maps,
// so the caller must hold its own reference to the viewer and must not be iterating over either
// map.
void Hub::detachViewerLocked(ViewerRec& v) {
  if (!v.active) {
    return;
  }
  v.active = false;
  if (v.host) {
    v.host->viewers.erase(v.id);
    v.host.reset();
  }
  viewers_.erase(v.id);
}

void Hub::endViewerLocked(ViewerRec& v, std::string_view reason, std::uint16_t code) {
  // The reason is queued first and the close waits for the flush, so that the viewer can read why
  // the session ended.
  v.peer->Send(sessionEnded(reason));
  v.peer->CloseAfterFlush(code, "");
  detachViewerLocked(v);
}

// Removes a host and ends its viewers, but leaves the host's own connection open; callers close it
// with a code that fits their case.
void Hub::unregisterHostLocked(HostRec& h, std::string_view viewer_reason) {
  if (!h.active) {
    return;
  }
  h.active = false;
  auto it = hosts_.find(h.code);
  // The pointer is compared as well as the code, so an old record cannot remove a newer
  // registration that took its place.
  if (it != hosts_.end() && it->second.get() == &h) {
    hosts_.erase(it);
  }
  // Ending a viewer erases it from h.viewers, so the loop runs over a copy, which also keeps the
  // records alive.
  std::vector<ViewerRef> vs;
  for (auto& [id, v] : h.viewers) {
    vs.push_back(v);
  }
  for (auto& v : vs) {
    endViewerLocked(*v, viewer_reason, kCloseNormal);
  }
}

PushResult Hub::sendToViewerLocked(ViewerRec& v, OutMsg m) {
  const PushResult r = v.peer->Send(std::move(m));
  switch (r) {
    case PushResult::kFull:
      // The transport reports the closed connection through ViewerClosed.
      core::Logf("[relay] viewer {} is not keeping up; disconnecting it", v.id);
      v.peer->Abort(kCloseTooSlow, "viewer too slow");
      break;
    case PushResult::kDropped:
    case PushResult::kReplaced:
      repairLocked(v);
      break;
    default:
      break;
  }
  return r;
}

// A delta this viewer will never see leaves its picture wrong until a
// keyframe: ask the host for one on its behalf, at most once per interval,
// once more after the last drop, and only when no essential frame (such as
// the last keyframe asked for) still waits in its queue, so that a slow
// viewer gets the newest keyframes back to back as fast as its link takes
// them, and never faster.
void Hub::repairLocked(ViewerRec& v) {
  if (!v.repair_pending.exchange(true)) {
    tryRepair(v.shared_from_this(), s_.repair_interval);
  }
}

void Hub::reserveLocked(const HostRec& h) {
  const std::int64_t now = nowNs();
  // Expired reservations are swept only once the map is this large. Until then they do no harm,
  // because RegisterHost compares the time before it honours one.
  if (reserved_.size() >= 100000) {
    std::erase_if(reserved_, [&](auto& kv) { return kv.second.until_ns <= now; });
  }
  reserved_[h.code] = Reservation{h.token, now + s_.id_grace.count()};
}

Hub::HostRef Hub::RegisterHost(const HostHello& hello, std::shared_ptr<Peer> peer) {
  auto code = protocol::NormalizeCode(hello.code);
  if (!code) {
    peer->Abort(kClosePolicy, "invalid code");
    return {};
  }
  // An empty token must not get in, because further down an empty holder means that the ID is
  // free.
  if (hello.token.empty() || hello.token.size() > kMaxTokenBytes) {
    peer->Abort(kClosePolicy, "invalid token");
    return {};
  }
  const std::int64_t now = nowNs();
  // JoinViewer draws on the same limiter, so registrations and joins from one address count
  // together.
  if (!joins_.Allow(hello.ip, now)) {
    core::Logf("[relay] host registration from {} refused: rate limited", hello.ip);
    peer->Abort(kCloseRateLimited, "too many attempts");
    return {};
  }
  auto rec = std::make_shared<HostRec>();
  rec->code = *code;
  rec->name = truncated(hello.name, kMaxNameBytes);
  rec->os = truncated(hello.os, kMaxNameBytes);
  rec->token = hello.token;
  rec->ip = hello.ip;
  rec->pin = hello.pin;
  rec->peer = peer;
  const std::string shown = protocol::FormatCode(rec->code);
  const std::int64_t suspendedUntil = pins_.SuspendedUntil(rec->code, now);
  {
    std::lock_guard lock(mu_);
    if (shut_) {
      peer->Abort(kCloseGoingAway, "relay shutting down");
      return {};
    }
    // The same token is the same host process reconnecting; any other token
    // waits until the ID is free: no live holder and no grace period left.
    HostRef old;
    if (auto it = hosts_.find(rec->code); it != hosts_.end()) {
      old = it->second;
    }
    // Views the token inside the old record or the reservation, so the comparison has to come
    // before the reservation is erased.
    std::string_view holder;
    if (old) {
      holder = old->token;
    } else if (auto r = reserved_.find(rec->code); r != reserved_.end() && r->second.until_ns > now) {
      holder = r->second.token;
    }
    if (!holder.empty() && !secretEqual(holder, rec->token)) {
      core::Logf("[relay] host {} from {} refused: ID in use", shown, hello.ip);
      peer->Abort(kCloseIDTaken, "id in use");
      return {};
    }
    reserved_.erase(rec->code);
    if (old) {
      unregisterHostLocked(*old, kReasonHostGone);
      // When the old connection later reports its end, HostClosed finds the record inactive and
      // touches neither the new entry nor the reservations.
      old->peer->CloseAfterFlush(kCloseReplaced, "replaced by a newer registration");
    }
    hosts_[rec->code] = rec;
    // Queued while mu_ is held, so no join request can reach the new host ahead of it.
    peer->Send(typeOnly("host_registered"));
    if (suspendedUntil > 0) {
      peer->Send(pinSuspendedNotice(suspendedUntil - now));
    }
  }
  core::Logf("[relay] host {} ({:?}, {}) registered from {}", shown, rec->name, rec->os, hello.ip);
  return rec;
}

void Hub::HostText(const HostRef& host, std::string_view text) {
  // Parsing happens before the lock is taken, so a large message does not hold up other sessions.
  // Text that does not parse is ignored.
  auto parsed = protocol::ParseControlMessage(text, HostTextLimits(s_.host_message_bytes));
  if (!parsed) {
    return;
  }
  const protocol::ControlMessage& m = *parsed;
  std::lock_guard lock(mu_);
  if (!host->active) {
    return;
  }
  // Looks only among this host's own viewers, so an ID from another session finds nothing. The
  // returned reference also keeps the record alive while it is being detached.
  auto findViewer = [&](const std::string& id) -> ViewerRef {
    auto it = host->viewers.find(id);
    return it == host->viewers.end() ? nullptr : it->second;
  };

  // The PIN stays in the relay; returning here keeps it from being broadcast to the viewers below.
  if (m.Type == "update_pin") {
    host->pin = m.Pin;
    return;
  }
  if (m.Type == "ping") {
    return;
  }
  if (m.Type == "set_viewer_mode") {
    if (auto v = findViewer(m.ViewerID)) {
      protocol::ControlMessage out;
      out.Type = "mode_changed";
      out.ViewerID = v->id;
      // Any mode other than "control" turns into view only, and the viewer is told the same mode
      // that ViewerBinary goes by.
      out.Mode = protocol::NormalizeMode(m.Mode);
      v->control = protocol::ModeCanControl(out.Mode);
      sendToViewerLocked(*v, textMsg(out));
    }
    return;
  }
  if (m.Type == "kick_viewer") {
    if (auto v = findViewer(m.ViewerID)) {
      endViewerLocked(*v, m.Reason.empty() ? kReasonKicked : std::string_view(m.Reason), kCloseNormal);
    }
    return;
  }
  if (m.Type == "end_session") {
    const std::string_view reason = m.Reason.empty() ? kReasonHostEnded : std::string_view(m.Reason);
    if (!m.ViewerID.empty()) {
      if (auto v = findViewer(m.ViewerID)) {
        endViewerLocked(*v, reason, kCloseNormal);
      }
      // An unknown viewer ID must end here too, or it would go on to end the session for everyone.
      return;
    }
    if (!m.KeepHost) {
      // This clears active, so HostClosed later makes no reservation and the ID is free at once,
      // with no grace period.
      unregisterHostLocked(*host, reason);
      host->peer->CloseAfterFlush(kCloseNormal, "host left");
      return;
    }
    std::vector<ViewerRef> vs;
    for (auto& [id, v] : host->viewers) {
      vs.push_back(v);
    }
    for (auto& v : vs) {
      endViewerLocked(*v, reason, kCloseNormal);
    }
    return;
  }

  OutMsg out;
  out.kind = OutMsg::Kind::kText;
  // The host's own bytes are forwarded and not the parsed message, so members that ControlMessage
  // does not know survive.
  out.data = toBytes(text);
  if (!m.ViewerID.empty()) {
    auto v = findViewer(m.ViewerID);
    if (!v) {
      return;
    }
    if (m.Type == "session_accepted" && !v->admitted) {
      int admitted = 0;
      for (auto& [id, other] : host->viewers) {
        admitted += other->admitted ? 1 : 0;
      }
      // JoinViewer checks the limit too, but several viewers can be waiting at the same time. With
      // a limit of 3, two admitted and two waiting, the first acceptance makes 3 and the second is
      // refused here.
      if (admitted >= s_.max_viewers) {
        v->peer->Send(errorMsg("session_full", "The host has the maximum number of viewers connected."));
        v->peer->CloseAfterFlush(kCloseNormal, "");
        detachViewerLocked(*v);
        protocol::ControlMessage gone;
        gone.Type = protocol::msg::kViewerDisconnected;
        gone.ViewerID = v->id;
        // The host is told here because the viewer is already detached, and ViewerClosed says
        // nothing about such a viewer.
        host->peer->Send(textMsg(gone));
        return;
      }
      v->admitted = true;
      // The limit leaves room for the viewer_id that InspectViewerText adds, so the rewritten text
      // still fits the host's limit.
      v->peer->SetReadLimit(s_.host_message_bytes - kViewerIDOverhead);
    }
    if (m.Type == "session_accepted") {
      // Outside the block above, so a repeated acceptance can still change the mode of an admitted
      // viewer.
      v->control = protocol::ModeCanControl(protocol::NormalizeMode(m.Mode));
    }
    sendToViewerLocked(*v, std::move(out));
    if (m.Type == "session_denied") {
      v->peer->CloseAfterFlush(kCloseNormal, "");
      detachViewerLocked(*v);
    }
    return;
  }
  // Text without a viewer ID goes to each admitted viewer; those still waiting for consent get
  // nothing.
  for (auto& [id, v] : host->viewers) {
    if (v->admitted) {
      sendToViewerLocked(*v, out);
    }
  }
}

void Hub::HostBinary(const HostRef& host, Bytes data) {
  if (!data || data->empty()) {
    return;
  }
  OutMsg out;
  out.kind = OutMsg::Kind::kBinary;
  out.droppable = protocol::IsDroppableVideoPacket(*data);
  out.video = protocol::IsVideoFramePacket(*data);
  out.keyframe = protocol::IsKeyframeVideoPacket(*data);
  out.data = std::move(data);
  const std::int64_t now = nowNs();
  std::lock_guard lock(mu_);
  if (!host->active) {
    return;
  }
  for (auto& [id, v] : host->viewers) {
    if (!v->admitted) {
      continue;
    }
    if (out.droppable && awaitingKeyframe(*v, now)) {
      // It would only hold up the keyframe on a slow link, which repaints it.
      repairLocked(*v);
      continue;
    }
    const PushResult r = sendToViewerLocked(*v, out);
    if (out.keyframe && (r == PushResult::kQueued || r == PushResult::kReplaced)) {
      // It repaints every frame this viewer lost before it.
      v->keyframe_asked.store(false);
      v->repair_pending.store(false);
    }
  }
}

void Hub::HostClosed(const HostRef& host) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    auto it = hosts_.find(host->code);
    // Must be read before unregistering, which clears active. Only a host that was still
    // registered gets the grace period; one that ended its session or was replaced does not.
    was = host->active && it != hosts_.end() && it->second == host;
    unregisterHostLocked(*host, kReasonHostGone);
    if (was) {
      reserveLocked(*host);
    }
  }
  if (was) {
    core::Logf("[relay] host {} disconnected", protocol::FormatCode(host->code));
  }
}

Hub::ViewerRef Hub::JoinViewer(const ViewerHello& hello, std::shared_ptr<Peer> peer) {
  auto fail = [&](std::string_view code, std::string_view message) -> ViewerRef {
    peer->Send(errorMsg(code, message));
    peer->CloseAfterFlush(kCloseNormal, "");
    return {};
  };
  auto code = protocol::NormalizeCode(hello.code);
  if (!code) {
    return fail("host_offline", "Invalid Kavo ID.");
  }
  const std::int64_t now = nowNs();
  if (!joins_.Allow(hello.ip, now)) {
    core::Logf("[relay] viewer join from {} refused: rate limited", hello.ip);
    return fail("rate_limited", "Too many connection attempts. Try again later.");
  }
  auto v = std::make_shared<ViewerRec>();
  v->name = truncated(hello.name, kMaxNameBytes);
  v->ip = hello.ip;
  v->peer = peer;
  std::string_view outcome;
  bool matched = false;
  bool suspendedNow = false;
  {
    std::lock_guard lock(mu_);
    if (shut_) {
      return fail("host_offline", "Relay server is shutting down.");
    }
    auto it = hosts_.find(*code);
    if (it == hosts_.end()) {
      return fail("host_offline", "No host is online with this Kavo ID.");
    }
    HostRef host = it->second;
    // Admitted viewers fill the session; waiting ones have slots of their own.
    int admitted = 0, waiting = 0, waitingHere = 0;
    for (auto& [id, other] : host->viewers) {
      if (other->admitted) {
        ++admitted;
      } else {
        ++waiting;
        waitingHere += other->ip == hello.ip ? 1 : 0;
      }
    }
    if (admitted >= s_.max_viewers) {
      return fail("session_full", "The host has the maximum number of viewers connected.");
    }
    if (waiting >= s_.max_waiting || waitingHere >= s_.max_waiting_per_ip) {
      core::Logf("[relay] viewer join from {} refused: too many waiting for {}", hello.ip, protocol::FormatCode(*code));
      return fail("rate_limited", "Too many viewers are waiting for this host. Try again later.");
    }
    std::string pin = hello.pin;
    if (!host->pin.empty() && !pin.empty()) {
      const auto d = pins_.Before(*code, hello.ip, now);
      if (d.verdict == PinBudget::Verdict::kWait) {
        return fail("too_many_attempts",
                    fmt::format("Too many wrong PIN attempts. Try again in {} s.", ceilSeconds(d.wait_ns)));
      }
      if (d.verdict == PinBudget::Verdict::kSuspended) {
        // No PIN is checked: the request goes on without one, for consent.
        pin.clear();
        outcome = " (PIN access suspended)";
      } else {
        matched = secretEqual(pin, host->pin);
        if (matched) {
          pins_.Success(hello.ip);
          outcome = " with the right PIN";
        } else {
          suspendedNow = pins_.Failure(*code, hello.ip, now);
          outcome = " with a wrong PIN";
        }
      }
    }
    v->id = newViewerIDLocked();
    protocol::ControlMessage req;
    req.Type = "join_request";
    req.ViewerID = v->id;
    req.ViewerName = v->name;
    req.Pin = pin;
    req.PinMatched = matched;
    if (host->peer->Send(textMsg(req)) != PushResult::kQueued) {
      return fail("host_offline", "The host is not responding.");
    }
    if (suspendedNow) {
      host->peer->Send(pinSuspendedNotice(pins_.SuspendedUntil(*code, now) - now));
    }
    v->host = host;
    v->host_peer = host->peer;
    peer->OnEssentialWritten([weak = std::weak_ptr<ViewerRec>(v), interval = s_.repair_interval] {
      if (auto viewer = weak.lock()) {
        tryRepair(viewer, interval);
      }
    });
    host->viewers[v->id] = v;
    viewers_[v->id] = v;
    peer->Send(typeOnly("join_pending"));
  }
  if (suspendedNow) {
    core::Logf("[relay] host {}: too many wrong PINs; PIN access suspended", protocol::FormatCode(*code));
  }
  core::Logf("[relay] viewer {} ({:?}) from {} asks for {}{}", v->id, v->name, hello.ip, protocol::FormatCode(*code),
             outcome);
  return v;
}

void Hub::ViewerText(const ViewerRef& viewer, std::string_view text) {
  std::shared_ptr<Peer> hostPeer;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    if (!viewer->active || !viewer->host) {
      return;
    }
    // The lock covers only this snapshot. Scanning and sending happen without it, with hostPeer
    // keeping the connection object alive.
    hostPeer = viewer->host->peer;
    admitted = viewer->admitted;
  }
  ViewerTextVerdict verdict = InspectViewerText(text, viewer->id, admitted, s_.host_message_bytes);
  if (!verdict.forward) {
    return;
  }
  if (verdict.type == protocol::msg::kRequestKeyframe) {
    const std::int64_t now = nowNs();
    std::lock_guard lock(mu_);
    // Zero means that no request has been passed on yet, so the first goes through at once.
    // Earlier repeats are dropped without a reply, and the repairs the relay asks for itself are
    // timed separately.
    if (viewer->last_keyframe_ns != 0 && now - viewer->last_keyframe_ns < s_.keyframe_interval.count()) {
      return;
    }
    viewer->last_keyframe_ns = now;
  }
  OutMsg out;
  out.kind = OutMsg::Kind::kText;
  out.data = toBytes(verdict.text);
  if (hostPeer->Send(std::move(out)) == PushResult::kFull) {
    core::Logf("[relay] viewer {}: host not keeping up; disconnecting the viewer", viewer->id);
    // When the host's queue is full, it is the sending viewer that is cut off and not the host, so
    // the session goes on for the others.
    viewer->peer->Abort(kCloseTooSlow, "host not keeping up");
  }
}

// Forwards the bytes unchanged and without a sender. A viewer that is still waiting cannot send
// binary data at all.
void Hub::ViewerBinary(const ViewerRef& viewer, Bytes data) {
  if (!data || data->empty()) {
    return;
  }
  std::shared_ptr<Peer> hostPeer;
  {
    std::lock_guard lock(mu_);
    if (!viewer->active || !viewer->host || !viewer->admitted) {
      return;
    }
    // A binary mouse move carries no sender, so only a viewer in control may send one.
    if ((*data)[0] == 0x10 && !viewer->control) {
      return;
    }
    hostPeer = viewer->host->peer;
  }
  OutMsg out;
  out.kind = OutMsg::Kind::kBinary;
  out.data = std::move(data);
  if (hostPeer->Send(std::move(out)) == PushResult::kFull) {
    core::Logf("[relay] viewer {}: host not keeping up; disconnecting the viewer", viewer->id);
    viewer->peer->Abort(kCloseTooSlow, "host not keeping up");
  }
}

void Hub::ViewerClosed(const ViewerRef& viewer) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    if (!viewer->active) {
      return;
    }
    // Copied first because detaching clears viewer->host, and the host still has to be told.
    HostRef host = viewer->host;
    detachViewerLocked(*viewer);
    was = true;
    if (host && host->active) {
      protocol::ControlMessage m;
      m.Type = "viewer_disconnected";
      m.ViewerID = viewer->id;
      host->peer->Send(textMsg(m));
    }
  }
  if (was) {
    core::Logf("[relay] viewer {} left", viewer->id);
  }
}

void Hub::Shutdown() {
  std::lock_guard lock(mu_);
  // Set under the same lock that registration and joining take, so a call waiting for mu_ sees it
  // and adds nothing after the shutdown.
  shut_ = true;
  // Unregistering erases from hosts_, so the hosts are copied before the loop that ends them.
  std::vector<HostRef> hs;
  for (auto& [code, h] : hosts_) {
    hs.push_back(h);
  }
  for (auto& h : hs) {
    unregisterHostLocked(*h, kReasonShutdown);
    h->peer->CloseAfterFlush(kCloseGoingAway, "relay shutting down");
  }
}

HubCounts Hub::Counts() const {
  std::lock_guard lock(mu_);
  HubCounts c;
  c.hosts = static_cast<int>(hosts_.size());
  // Includes viewers still waiting for consent; the number waiting is viewers minus admitted.
  c.viewers = static_cast<int>(viewers_.size());
  for (auto& [id, v] : viewers_) {
    c.admitted += v->admitted ? 1 : 0;
  }
  return c;
}

}  // namespace kavo::relay
