#include "relay/hub.h"

#include <span>
#include <vector>

#include "core/crypto.h"
#include "core/log.h"
#include "core/time.h"
#include "protocol/control.h"
#include "protocol/packets.h"
#include "protocol/session.h"

namespace kavo::relay {

namespace {

constexpr std::size_t kMaxNameBytes = 128;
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

}  // namespace

struct Hub::HostRec {
  std::string code;
  std::string name;
  std::string os;
  std::string token;
  std::string ip;
  std::string pin;
  std::shared_ptr<Peer> peer;
  bool active = true;
  std::map<std::string, ViewerRef> viewers;
};

struct Hub::ViewerRec {
  std::string id;
  std::string name;
  std::string ip;
  std::shared_ptr<Peer> peer;
  HostRef host;  // cleared when detached
  bool active = true;
  bool admitted = false;  // the host sent it "session_accepted"
  bool control = false;   // its mode as the host last set it
};

Hub::Hub(HubSettings s) : s_(s), joins_(s.join_burst, s.join_per_second), pins_(s.pin) {}

Hub::~Hub() = default;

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
  v.peer->Send(sessionEnded(reason));
  v.peer->CloseAfterFlush(code, "");
  detachViewerLocked(v);
}

void Hub::unregisterHostLocked(HostRec& h, std::string_view viewer_reason) {
  if (!h.active) {
    return;
  }
  h.active = false;
  auto it = hosts_.find(h.code);
  if (it != hosts_.end() && it->second.get() == &h) {
    hosts_.erase(it);
  }
  std::vector<ViewerRef> vs;
  for (auto& [id, v] : h.viewers) {
    vs.push_back(v);
  }
  for (auto& v : vs) {
    endViewerLocked(*v, viewer_reason, kCloseNormal);
  }
}

void Hub::sendToViewerLocked(ViewerRec& v, OutMsg m) {
  if (v.peer->Send(std::move(m)) == PushResult::kFull) {
    // The transport reports the closed connection through ViewerClosed.
    core::Logf("[relay] viewer {} is not keeping up; disconnecting it", v.id);
    v.peer->Abort(kCloseTooSlow, "viewer too slow");
  }
}

Hub::HostRef Hub::RegisterHost(const HostHello& hello, std::shared_ptr<Peer> peer) {
  auto code = protocol::NormalizeCode(hello.code);
  if (!code) {
    peer->Abort(kClosePolicy, "invalid code");
    return {};
  }
  if (hello.token.empty() || hello.token.size() > kMaxTokenBytes) {
    peer->Abort(kClosePolicy, "invalid token");
    return {};
  }
  if (!joins_.Allow(hello.ip, nowNs())) {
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

  // Takes the ID for rec, ending an earlier registration that holds it.
  auto install = [&](const HostRef& old) {
    if (old) {
      unregisterHostLocked(*old, kReasonHostGone);
      old->peer->CloseAfterFlush(kCloseReplaced, "replaced by a newer registration");
    }
    hosts_[rec->code] = rec;
    peer->Send(typeOnly("host_registered"));
  };
  auto refuse = [&] {
    core::Logf("[relay] host {} from {} refused: ID in use", shown, hello.ip);
    peer->Abort(kCloseIDTaken, "id in use");
  };

  for (int attempt = 0; attempt < 3; ++attempt) {
    HostRef old;
    {
      std::lock_guard lock(mu_);
      if (shut_) {
        peer->Abort(kCloseGoingAway, "relay shutting down");
        return {};
      }
      auto it = hosts_.find(rec->code);
      if (it != hosts_.end()) {
        old = it->second;
      }
      // The same token is the same host process reconnecting.
      if (!old || secretEqual(old->token, rec->token)) {
        install(old);
        old.reset();
      } else if (!hello.replace) {
        old.reset();
        rec.reset();
      }
    }
    if (!rec) {
      refuse();
      return {};
    }
    if (!old) {
      core::Logf("[relay] host {} ({:?}, {}) registered from {}", shown, rec->name, rec->os, hello.ip);
      return rec;
    }
    // replace=1 with another token: the ID moves only when its holder is dead.
    if (old->peer->Probe(s_.probe_timeout)) {
      refuse();
      return {};
    }
    {
      std::lock_guard lock(mu_);
      if (shut_) {
        peer->Abort(kCloseGoingAway, "relay shutting down");
        return {};
      }
      auto it = hosts_.find(rec->code);
      if (it == hosts_.end() || it->second == old) {
        install(it == hosts_.end() ? nullptr : old);
        old.reset();
      }
    }
    if (!old) {
      core::Logf("[relay] host {} ({:?}, {}) took over an unresponsive registration from {}", shown, rec->name, rec->os,
                 hello.ip);
      return rec;
    }
    // Someone else registered while we probed: decide again against them.
  }
  refuse();
  return {};
}

void Hub::HostText(const HostRef& host, std::string_view text) {
  auto parsed = protocol::ParseControlMessage(text);
  if (!parsed) {
    return;
  }
  const protocol::ControlMessage& m = *parsed;
  std::lock_guard lock(mu_);
  if (!host->active) {
    return;
  }
  auto findViewer = [&](const std::string& id) -> ViewerRef {
    auto it = host->viewers.find(id);
    return it == host->viewers.end() ? nullptr : it->second;
  };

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
      return;
    }
    if (!m.KeepHost) {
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
  out.data = toBytes(text);
  if (!m.ViewerID.empty()) {
    auto v = findViewer(m.ViewerID);
    if (!v) {
      return;
    }
    if (m.Type == "session_accepted") {
      v->admitted = true;
      v->control = protocol::ModeCanControl(protocol::NormalizeMode(m.Mode));
    }
    sendToViewerLocked(*v, std::move(out));
    if (m.Type == "session_denied") {
      v->peer->CloseAfterFlush(kCloseNormal, "");
      detachViewerLocked(*v);
    }
    return;
  }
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
  out.data = std::move(data);
  std::lock_guard lock(mu_);
  if (!host->active) {
    return;
  }
  for (auto& [id, v] : host->viewers) {
    if (v->admitted) {
      sendToViewerLocked(*v, out);
    }
  }
}

void Hub::HostClosed(const HostRef& host) {
  bool was = false;
  {
    std::lock_guard lock(mu_);
    was = host->active && hosts_.contains(host->code) && hosts_[host->code] == host;
    unregisterHostLocked(*host, kReasonHostGone);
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
  bool pinChecked = false;
  bool matched = false;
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
    if (static_cast<int>(host->viewers.size()) >= s_.max_viewers) {
      return fail("session_full", "The host has the maximum number of viewers connected.");
    }
    pinChecked = !host->pin.empty() && !hello.pin.empty();
    if (pinChecked) {
      const std::int64_t wait = pins_.WaitNs(*code, now);
      if (wait > 0) {
        const std::int64_t secs = (wait + 999'999'999) / 1'000'000'000;
        return fail("too_many_attempts", fmt::format("Too many wrong PIN attempts. Try again in {} s.", secs));
      }
      matched = secretEqual(hello.pin, host->pin);
      if (matched) {
        pins_.Success(*code);
      } else {
        pins_.Failure(*code, now);
      }
    }
    v->id = newViewerIDLocked();
    protocol::ControlMessage req;
    req.Type = "join_request";
    req.ViewerID = v->id;
    req.ViewerName = v->name;
    req.Pin = hello.pin;
    req.PinMatched = matched;
    if (host->peer->Send(textMsg(req)) != PushResult::kQueued) {
      return fail("host_offline", "The host is not responding.");
    }
    v->host = host;
    host->viewers[v->id] = v;
    viewers_[v->id] = v;
    peer->Send(typeOnly("join_pending"));
  }
  core::Logf("[relay] viewer {} ({:?}) from {} asks for {}{}", v->id, v->name, hello.ip, protocol::FormatCode(*code),
             pinChecked ? (matched ? " with the right PIN" : " with a wrong PIN") : "");
  return v;
}

void Hub::ViewerText(const ViewerRef& viewer, std::string_view text) {
  auto parsed = protocol::ParseControlMessage(text);
  if (!parsed) {
    return;
  }
  protocol::ControlMessage& m = *parsed;
  // Only the relay speaks these to a host; "hello" is for the relay itself.
  if (m.Type == "host_registered" || m.Type == "join_request" || m.Type == "viewer_disconnected" || m.Type == "hello") {
    return;
  }
  std::shared_ptr<Peer> hostPeer;
  {
    std::lock_guard lock(mu_);
    if (!viewer->active || !viewer->host) {
      return;
    }
    hostPeer = viewer->host->peer;
  }
  m.ViewerID = viewer->id;
  if (hostPeer->Send(textMsg(m)) == PushResult::kFull) {
    core::Logf("[relay] viewer {}: host not keeping up; disconnecting the viewer", viewer->id);
    viewer->peer->Abort(kCloseTooSlow, "host not keeping up");
  }
}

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
  shut_ = true;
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
  c.viewers = static_cast<int>(viewers_.size());
  for (auto& [id, v] : viewers_) {
    c.admitted += v->admitted ? 1 : 0;
  }
  return c;
}

}  // namespace kavo::relay
