// The direct LAN path, host side: the listener on every IPv4 interface, the
// offer of private addresses, and each viewer's direct WebSocket attached to
// its session as a queued writer (a LAN route).

#include "agent/lan_server.h"

#include <algorithm>
#include <set>

#include "agent/agent.h"
#include "core/crypto.h"
#include "core/log.h"
#include "net/http.h"
#include "protocol/session.h"

namespace kavo::agent {
namespace {

// Direct connections: 256 KiB WebSocket buffers and socket receive buffer,
// 128 KiB socket send buffer, no-delay; a stalled peer is dropped after a
// 2 s write time-out, so the relay takes over quickly.
constexpr std::size_t kDirectWSBuffer = 256u << 10;
constexpr int kDirectTCPReceive = 256 << 10;
constexpr int kDirectTCPSend = 128 << 10;
constexpr auto kDirectWriteTimeout = std::chrono::seconds(2);
constexpr auto kHeaderLimit = std::chrono::seconds(5);
// A viewer that vanished without closing (its link went down) sends nothing
// more, and a stream held back by the pacer may never fill the socket for
// the write time-out to notice: ping after 1.5 s of silence and give up after
// 3 s. The viewer answers pings from its read loop and sends "ping" every
// 2 s itself, so a live connection is never silent that long.
constexpr auto kDirectIdleTimeout = std::chrono::seconds(3);

std::string ipv4Text(std::span<const std::uint8_t, 4> b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// The IPv4 bytes of a 4-byte or IPv4-mapped 16-byte address.
std::optional<std::array<std::uint8_t, 4>> ipv4Of(std::span<const std::uint8_t> ip) {
  if (ip.size() == 4) {
    return std::array<std::uint8_t, 4>{ip[0], ip[1], ip[2], ip[3]};
  }
  if (ip.size() != 16 || std::any_of(ip.begin(), ip.begin() + 10, [](std::uint8_t b) { return b != 0; }) ||
      ip[10] != 0xff || ip[11] != 0xff) {
    return std::nullopt;
  }
  return std::array<std::uint8_t, 4>{ip[12], ip[13], ip[14], ip[15]};
}

net::HttpResponse forbidden(std::string_view text) { return net::HttpResponse::Text(403, std::string(text) + "\n"); }

}  // namespace

PrivateClass ClassifyPrivateIPv4(std::span<const std::uint8_t> ip) {
  const auto v4 = ipv4Of(ip);
  if (!v4) {
    return {};
  }
  const auto& b = *v4;
  // An empty result has Priority 0, which would sort ahead of 1, so callers must test Private
  // before they use Priority.
  if (b[0] == 127 || (b[0] == 169 && b[1] == 254) || (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0)) {
    return {};
  }
  if (b[0] == 192 && b[1] == 168) {
    return {true, 1};
  }
  if (b[0] == 10) {
    return {true, 2};
  }
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) {
    return {true, 3};
  }
  return {};
}

std::vector<std::string> PrivateLANAddrs(const std::vector<platform::InterfaceAddr>& addrs, int port) {
  if (port < 1 || port > 65535) {
    return {};
  }
  struct Cand {
    std::string ip;
    int prio = 0;
  };
  auto collect = [&](bool upOnly) {
    std::vector<Cand> out;
    std::set<std::string> seen;
    for (const auto& a : addrs) {
      if (upOnly && (!a.Up || a.Loopback)) {
        continue;
      }
      const PrivateClass c = ClassifyPrivateIPv4(a.IP);
      if (!c.Private) {
        continue;
      }
      // ipv4Of has a value here, since ClassifyPrivateIPv4 calls an address private only after the
      // same conversion succeeded. A 4-byte address and its mapped form give the same text, so the
      // set below catches them as duplicates.
      std::string ip = ipv4Text(*ipv4Of(a.IP));
      if (seen.insert(ip).second) {
        out.push_back(Cand{std::move(ip), c.Priority});
      }
    }
    return out;
  };
  std::vector<Cand> cands = collect(true);
  if (cands.empty()) {
    cands = collect(false);
  }
  std::sort(cands.begin(), cands.end(),
            [](const Cand& x, const Cand& y) { return x.prio != y.prio ? x.prio < y.prio : x.ip < y.ip; });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < cands.size() && i < kMaxLANAddrs; ++i) {
    out.push_back(fmt::format("{}:{}", cands[i].ip, port));
  }
  return out;
}

// Configured extra IPs go first and skip the private-range check, so the final cut removes
// detected addresses before them: 2 extras and 6 detected make 8, and the last 2 detected are cut.
std::vector<std::string> HostAgent::enumeratePrivateLANAddrs(int port) const {
  std::vector<std::string> out;
  if (port >= 1 && port <= 65535) {
    for (const auto& ip : cfg_.Tuning.ExtraLANIPs) {
      out.push_back(fmt::format("{}:{}", ip, port));
    }
  }
  for (auto& a : PrivateLANAddrs(platform::InterfaceAddrs(), port)) {
    out.push_back(std::move(a));
  }
  if (out.size() > kMaxLANAddrs) {
    out.resize(kMaxLANAddrs);
  }
  return out;
}

void HostAgent::startLANServer(const core::Context& ctx) {
  if (cfg_.DisableLAN) {
    return;
  }
  net::ServerOptions opts;
  opts.header_timeout = kHeaderLimit;
  std::vector<net::Route> routes;
  routes.push_back(net::Route{std::string(kDirectLANPath), false,
                              [this](const net::HttpRequest& req) { return handleDirectLANWS(req); }});
  auto server = net::HttpServer::Listen("0.0.0.0:0", std::move(routes), opts);
  if (!server) {
    core::Logf("[kavo] direct LAN listener unavailable (relay-only mode): {}", server.error());
    return;
  }
  const int port = (*server)->Port();
  if (port <= 0) {
    (*server)->Close();
    return;
  }
  std::vector<std::string> addrs = enumeratePrivateLANAddrs(port);
  {
    std::lock_guard lock(mu_);
    lanPort_ = port;
    lanAddrs_ = addrs;
  }
  // lanServer_ has to be set before the thread below starts, because that thread uses it without
  // taking mu_.
  lanServer_ = std::move(*server);
  lanStop_ = std::thread([this, ctx] {
    ctx.Done().Wait();
    lanServer_->Close();
  });
  if (!addrs.empty()) {
    core::Logf("[kavo] direct LAN fast-path listening on [{}]", fmt::join(addrs, " "));
  }
}

// The join returns only after the context given to startLANServer has ended and the listener is
// closed, so cancel that context first or this blocks. Without a started listener there is no
// thread to join.
void HostAgent::stopLANServer() {
  if (lanStop_.joinable()) {
    lanStop_.join();
  }
  std::lock_guard lock(mu_);
  lanPort_ = 0;
  lanAddrs_.clear();
}

// Gives the current addresses and token, or an empty pair when there is nothing to offer. mu_ is
// released while the interfaces are enumerated, so that query does not hold up other users of the
// lock.
std::pair<std::vector<std::string>, std::string> HostAgent::currentLANInfo() {
  int port = 0;
  std::string token;
  {
    std::lock_guard lock(mu_);
    if (cfg_.DisableLAN || lanPort_ <= 0 || lanToken_.empty()) {
      return {};
    }
    port = lanPort_;
    token = lanToken_;
  }
  std::vector<std::string> addrs = enumeratePrivateLANAddrs(port);  // interfaces may have changed
  if (addrs.empty()) {
    return {};
  }
  std::lock_guard lock(mu_);
  lanAddrs_ = addrs;
  return {std::move(addrs), std::move(token)};
}

net::RouteReply HostAgent::handleDirectLANWS(const net::HttpRequest& req) {
  auto param = [&](const char* key) {
    auto it = req.query.find(key);
    return it == req.query.end() ? std::string() : it->second;
  };
  const std::string token = param("token");
  const std::string viewerID = param("viewer_id");
  std::string want;
  bool admitted = false;
  {
    std::lock_guard lock(mu_);
    want = lanToken_;
    admitted = !viewerID.empty() && roster_.Find(viewerID) != nullptr;
  }
  // An unset lanToken_ is refused before the comparison, because a request without a token also
  // yields an empty string and the two would be equal.
  if (want.empty() || !admitted) {
    return forbidden("unauthorized");
  }
  if (!core::ConstantTimeEqual(token, want)) {
    return forbidden("invalid token");
  }
  net::WsUpgrade up;
  up.options.read_limit = kDirectLANReadLimit;
  up.options.read_buffer = kDirectWSBuffer;
  up.options.write_buffer = kDirectWSBuffer;
  up.options.tcp.no_delay = true;
  up.options.tcp.receive_buffer = kDirectTCPReceive;
  up.options.tcp.send_buffer = kDirectTCPSend;
  up.options.idle_timeout = kDirectIdleTimeout;
  // serveDirectLAN blocks in its read loop until the connection ends, so it needs a thread to
  // itself.
  up.own_thread = true;
  up.on_conn = [this, viewerID](net::WsConnPtr conn, const net::HttpRequest&) { serveDirectLAN(conn, viewerID); };
  return up;
}

std::shared_ptr<QueuedWriter> HostAgent::newLANViewerConn(net::WsConnPtr conn) {
  return std::make_shared<QueuedWriter>(NewWsConnTarget(std::move(conn)), kDirectWriteTimeout,
                                        protocol::RouteKind::kLAN);
}

void HostAgent::serveDirectLAN(net::WsConnPtr conn, const std::string& viewerID) {
  std::shared_ptr<QueuedWriter> w = newLANViewerConn(conn);
  protocol::RoutePtr previous;
  std::string name;
  {
    // The viewer was admitted under an earlier lock and may have left since, so the session is
    // looked up again.
    std::lock_guard lock(mu_);
    ViewerSessionPtr s = roster_.Session(viewerID);
    if (!s) {
      w->Close();
      return;
    }
    name = s->Name();
    previous = s->Routes().Set(w);
    // Replacing the map entry tells an older connection of the same viewer that it no longer owns
    // the route; its cleanup compares writers and then leaves this one alone.
    directLAN_[viewerID] = w;
    forceKeyframe_ = true;
  }
  if (previous) {
    previous->Close();
  }
  // Counts the frames in flight as acknowledged and restarts the round trip at 2 ms, so frames
  // sent over the old route do not hold up the stream.
  pacer_.OnDirectUpgrade();
  signalCapture();
  broadcastRoster();
  notifyChange();
  core::Logf("[kavo] viewer {:?} ({}) upgraded to direct LAN ({})", name, viewerID, conn->RemoteAddress());

  for (;;) {
    auto msg = conn->Read();
    if (!msg) {
      break;
    }
    if (!msg->IsText()) {
      handleBinaryMessageFrom(viewerID, msg->data);
      continue;
    }
    auto m = protocol::ParseControlMessage(msg->Text());
    if (!m) {
      continue;
    }
    // The ID from the upgrade request replaces whatever the message carries, so a viewer's
    // commands are handled under the ID it was admitted with.
    m->ViewerID = viewerID;
    if (m->Type == protocol::msg::kPing) {
      protocol::ControlMessage pong;
      pong.Type = protocol::msg::kPong;
      pong.T = m->T;
      pong.ViewerID = viewerID;
      (void)w->SendControl(pong);
    } else if (m->Type == protocol::msg::kEndSession) {
      break;  // the viewer gives up the direct route only
    } else if (protocol::IsDirectChannelCommand(m->Type)) {
      handleControlMessage(*m);
    }
  }

  w->Close();
  bool detached = false;
  {
    std::lock_guard lock(mu_);
    auto it = directLAN_.find(viewerID);
    // Only the writer still in the map may undo the attachment. If the viewer reconnected, the
    // entry holds the newer writer, detached stays false and this thread ends without touching the
    // route or announcing a fallback.
    if (it != directLAN_.end() && it->second == w) {
      directLAN_.erase(it);
      if (ViewerSessionPtr s = roster_.Session(viewerID)) {
        s->Routes().Take(protocol::RouteKind::kLAN, w);
        forceKeyframe_ = true;
        detached = true;
      }
    }
  }
  if (detached) {
    core::Logf("[kavo] viewer {} direct LAN dropped; falling back to relay", viewerID);
    signalCapture();
    broadcastRoster();
    notifyChange();
  }
}

}  // namespace kavo::agent
