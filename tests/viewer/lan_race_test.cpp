#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "net/http.h"
#include "poll_until.h"
#include "viewer/lan_race.h"

namespace kavo::viewer {
namespace {

using namespace std::chrono_literals;

// A direct endpoint on 127.0.0.1 that refuses or accepts every dial.
struct DirectEndpoint {
  std::unique_ptr<net::HttpServer> server;
  std::atomic<int> requests{0};
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::mutex mu;
  std::string lastTarget;

  explicit DirectEndpoint(bool accept) {
    std::vector<net::Route> routes;
    routes.push_back(net::Route{"/ws/direct", false, [this, accept](const net::HttpRequest& req) -> net::RouteReply {
                                  ++requests;
                                  {
                                    std::lock_guard lock(mu);
                                    lastTarget = req.target;
                                  }
                                  if (!accept) return net::HttpResponse::Text(403, "unauthorized\n");
                                  net::WsUpgrade up;
                                  up.on_conn = [this](net::WsConnPtr c, const net::HttpRequest&) {
                                    ++opened;
                                    while (c->Read()) {
                                    }
                                    ++closed;
                                  };
                                  return up;
                                }});
    auto s = net::HttpServer::Listen("127.0.0.1:0", std::move(routes));
    EXPECT_TRUE(s);
    server = std::move(*s);
  }
  ~DirectEndpoint() { server->Close(); }
  std::string addr() const { return fmt::format("127.0.0.1:{}", server->Port()); }
};

TEST(LANRace, DialsAtMostEightAddressesAndSkipsBlanks) {
  DirectEndpoint ep(false);
  std::vector<std::string> addrs(12, ep.addr());
  addrs[2] = "   ";
  addrs[5] = "";
  auto won = RaceDirectLAN(addrs, "tok", "v1", "control", core::Context::Background());
  EXPECT_EQ(won, nullptr);
  EXPECT_EQ(ep.requests.load(), 6);  // the first eight, less two blanks
  std::lock_guard lock(ep.mu);
  EXPECT_EQ(ep.lastTarget, "/ws/direct?mode=control&token=tok&viewer_id=v1");
}

TEST(LANRace, KeepsOneWinnerAndClosesTheRest) {
  DirectEndpoint ep(true);
  auto won = RaceDirectLAN({ep.addr(), ep.addr(), ep.addr()}, "tok", "v1", "view_only", core::Context::Background());
  ASSERT_NE(won, nullptr);
  EXPECT_FALSE(won->Closed());
  ASSERT_TRUE(testsupport::PollUntil([&] { return ep.opened.load() - ep.closed.load() == 1; }));
  EXPECT_FALSE(won->Closed());  // the race's end does not touch the winner
  won->Close();
  EXPECT_TRUE(testsupport::PollUntil([&] { return ep.opened.load() == ep.closed.load(); }));
}

TEST(LANRace, NothingAnsweringLosesTheRace) {
  // A port that refuses connections, and a cancelled session.
  DirectEndpoint ep(true);
  const std::string dead = ep.addr();
  ep.server->Close();
  EXPECT_EQ(RaceDirectLAN({dead}, "tok", "v1", "control", core::Context::Background()), nullptr);
  auto cancelled = core::Context::WithCancel(core::Context::Background());
  cancelled.Cancel();
  DirectEndpoint live(true);
  EXPECT_EQ(RaceDirectLAN({live.addr()}, "tok", "v1", "control", cancelled), nullptr);
  EXPECT_EQ(live.opened.load(), 0);
}

}  // namespace
}  // namespace kavo::viewer
