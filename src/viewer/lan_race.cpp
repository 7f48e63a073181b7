// The direct LAN race and the LAN connection's life on the viewer side.

#include "viewer/lan_race.h"

#include <thread>

#include "core/chan.h"
#include "core/log.h"
#include "core/text.h"
#include "core/time.h"
#include "net/url.h"
#include "protocol/session.h"
#include "viewer/routes.h"
#include "viewer/session.h"

namespace kavo::viewer {
namespace {

using namespace std::chrono_literals;

constexpr auto kLANWriteTimeout = 2s;
constexpr std::size_t kLANWSBuffer = 262144;
constexpr int kLANTCPReceive = 262144;
constexpr int kLANTCPSend = 131072;
constexpr std::size_t kLANReadLimit = 64u << 20;  // as on the relay: a 4K keyframe fits
// A LAN peer that vanished without closing (a cable pulled, a link down)
// sends nothing more: ping after 1.5 s of silence and give up after 3 s. The
// host answers pings from its read loop, and the viewer's own "ping" every
// 2 s draws a "pong", so a live connection is never silent that long.
constexpr auto kLANIdleTimeout = 3s;

}  // namespace

std::string DirectLANURL(std::string_view addr, std::string_view mode, std::string_view token,
                         std::string_view viewerID) {
  net::Query q;
  q["mode"] = std::string(mode);
  q["token"] = std::string(token);
  q["viewer_id"] = std::string(viewerID);
  return fmt::format("ws://{}/ws/direct?{}", addr, net::EncodeQuery(q));
}

net::DialOptions LANDialOptions() {
  net::DialOptions o;
  o.connect_timeout = kLANRaceTimeout;
  o.handshake_timeout = kLANRaceTimeout;
  o.ws.read_limit = kLANReadLimit;
  o.ws.read_buffer = kLANWSBuffer;
  o.ws.write_buffer = kLANWSBuffer;
  o.ws.idle_timeout = kLANIdleTimeout;
  o.ws.tcp.no_delay = true;
  o.ws.tcp.receive_buffer = kLANTCPReceive;
  o.ws.tcp.send_buffer = kLANTCPSend;
  return o;
}

net::WsConnPtr RaceDirectLAN(const std::vector<std::string>& addrs, std::string_view token, std::string_view viewerID,
                             std::string_view mode, const core::Context& ctx, core::Duration limit) {
  core::Context race = core::Context::WithTimeout(ctx, limit);
  core::Chan<net::WsConnPtr> results(1);
  const net::DialOptions opts = LANDialOptions();
  std::vector<std::thread> dials;
  for (std::size_t i = 0; i < addrs.size() && i < kMaxLANDials; ++i) {
    const std::string addr(core::TrimSpace(addrs[i]));
    if (addr.empty()) {
      continue;
    }
    dials.emplace_back([&results, race, opts, url = DirectLANURL(addr, mode, token, viewerID)] {
      auto conn = net::DialWebSocket(url, opts, race);
      if (!conn) {
        return;
      }
      if (results.TrySend(*conn)) {
        race.Cancel();  // aborts the dials still in progress
      } else {
        (*conn)->Close();  // another address won
      }
    });
  }
  // All dials over: closing the queue wakes the wait below, which still
  // drains a winner that came in at the same moment.
  std::thread closer([&] {
    for (auto& t : dials) {
      t.join();
    }
    results.Close();
  });
  net::WsConnPtr winner;
  if (results.Recv(winner, race) != core::ChanStatus::kOk) {
    winner = results.TryRecv().value_or(nullptr);
  }
  race.Cancel();
  closer.join();
  // A dial that won after the wait gave up left its connection queued.
  if (auto late = results.TryRecv(); late && *late && *late != winner) {
    (*late)->Close();
  }
  return winner;
}

void Session::UpgradeToLAN(std::vector<std::string> addrs, std::string token, std::string viewerID, std::string mode) {
  spawn([this, addrs = std::move(addrs), token = std::move(token), viewerID = std::move(viewerID),
         mode = std::move(mode)]() mutable {
    raceDirectLAN(std::move(addrs), std::move(token), std::move(viewerID), std::move(mode));
  });
}

void Session::raceDirectLAN(std::vector<std::string> addrs, std::string token, std::string viewerID, std::string mode) {
  if (addrs.empty() || token.empty() || viewerID.empty() || ctx_.Cancelled()) {
    return;
  }
  net::WsConnPtr conn = RaceDirectLAN(addrs, token, viewerID, mode, ctx_);
  if (!conn) {
    return;  // the session stays on its current route
  }
  {
    std::lock_guard lock(mu_);
    if (stats_.State != State::kConnected || closed_ || ctx_.Cancelled()) {
      conn->Close();
      return;
    }
  }
  auto route = std::make_shared<WsRoute>(conn, protocol::RouteKind::kLAN, kLANWriteTimeout);
  if (protocol::RoutePtr previous = routes_.Set(route)) {
    previous->Close();
  }
  const std::string label = routes_.Label();  // a ready WebRTC peer keeps its label
  Update([&](Stats& st) { st.Route = label; });
  Publish();
  core::Logf("[viewer] direct LAN connected to {}", conn->RemoteAddress());
  protocol::ControlMessage ping;
  ping.Type = protocol::msg::kPing;
  ping.T = core::UnixMillis();
  (void)SendJSON(ping);

  if (readLoop(*conn, true)) {
    End(false);  // a final message: the state it set stays
    return;
  }
  const bool mine = routes_.Take(protocol::RouteKind::kLAN, route) != nullptr;
  conn->Close();
  if (ctx_.Cancelled() || (!mine && routes_.Get(protocol::RouteKind::kLAN))) {
    return;  // the session ended, or a newer winner took over
  }
  // Dropped by the far end (mine), or forgotten after a failed write: the
  // label follows the routes left; only a drop asks the relay for a picture.
  const std::string now = routes_.Label();
  const bool rtcReady = routes_.Best(protocol::RouteKind::kRTC) != nullptr;
  {
    std::lock_guard lock(mu_);
    if (stats_.State != State::kConnected || closed_) {
      return;
    }
    stats_.Route = now;
  }
  if (mine && !rtcReady) {
    core::Logf("[viewer] direct LAN dropped; back on the relay");
    if (auto relay = routes_.Get(protocol::RouteKind::kRelay)) {
      protocol::ControlMessage kf;
      kf.Type = protocol::msg::kRequestKeyframe;
      (void)relay->SendControl(kf);
      protocol::ControlMessage p;
      p.Type = protocol::msg::kPing;
      p.T = core::UnixMillis();
      (void)relay->SendControl(p);
    }
  }
  Publish();
}

}  // namespace kavo::viewer
