/*
 * Races dials against loopback HTTP servers that play the host's direct endpoint, first by calling
 * RaceDirectLAN outright, then through a whole client joined to an in-process relay. Server
 * handlers record what reached them in atomics and one locked string, and the test thread polls
 * these, since dials and closes finish at their own pace. In the client tests the scripted host
 * hands over the endpoint's address in its acceptance, so the order of relay messages and LAN
 * replies decides the outcome.
 */
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include "net/http.h"
#include "poll_until.h"
#include "relay/relay.h"
#include "test_host.h"
#include "viewer/client.h"
#include "viewer/lan_race.h"

namespace kavo::viewer {
namespace {

using namespace std::chrono_literals;

// A direct endpoint on 127.0.0.1 that refuses or accepts every dial. An
// accepted connection is handed to serve (default: read until it ends);
// with hold set, each reply waits until hold is set (at most 2 s).
struct DirectEndpoint {
  std::unique_ptr<net::HttpServer> server;
  // Counted on arrival, before the hold and the accept decision, so refused and still waiting
  // dials are included.
  std::atomic<int> requests{0};
  // Goes up before serve runs, while closed goes up after the read loop ends; opened minus closed
  // is therefore the number of connections still up.
  std::atomic<int> opened{0};
  std::atomic<int> closed{0};
  std::mutex mu;
  std::string lastTarget;
  std::function<void(net::WsConnPtr)> serve;
  // Not owned. The event must outlive the handlers that wait on it, so a test declares it before
  // the endpoint.
  core::Event* hold = nullptr;

  explicit DirectEndpoint(bool accept, std::function<void(net::WsConnPtr)> serveConn = {},
                          core::Event* holdReply = nullptr)
      : serve(std::move(serveConn)), hold(holdReply) {
    std::vector<net::Route> routes;
    routes.push_back(net::Route{"/ws/direct", false, [this, accept](const net::HttpRequest& req) -> net::RouteReply {
                                  ++requests;
                                  {
                                    std::lock_guard lock(mu);
                                    lastTarget = req.target;
                                  }
                                  if (hold != nullptr) hold->WaitFor(2s);
                                  if (!accept) return net::HttpResponse::Text(403, "unauthorized\n");
                                  net::WsUpgrade up;
                                  up.on_conn = [this](net::WsConnPtr c, const net::HttpRequest&) {
                                    ++opened;
                                    if (serve) serve(c);
                                    // Reads until the connection ends, so closed moves only once
                                    // one side has really gone.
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
  // server is the first member and would be destroyed last, after the mutex and counters its
  // handlers reach through this. Closing it here comes before any member goes.
  ~DirectEndpoint() { server->Close(); }
  std::string addr() const { return fmt::format("127.0.0.1:{}", server->Port()); }
};

TEST(LANRace, DialsAtMostEightAddressesAndSkipsBlanks) {
  DirectEndpoint ep(false);
  std::vector<std::string> addrs(12, ep.addr());
  // Both blanks lie within the first eight entries, so they use up places: 8 - 2 = 6 dials. Were
  // blanks dropped before the limit, ten addresses would remain and eight would be dialled. The
  // equal addresses also show that duplicates are dialled separately.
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
  // A losing dial may be dropped before its upgrade or closed after it, so the check is on the
  // difference and not on a fixed count of three.
  ASSERT_TRUE(testsupport::PollUntil([&] { return ep.opened.load() - ep.closed.load() == 1; }));
  EXPECT_FALSE(won->Closed());  // the race's end does not touch the winner
  won->Close();
  EXPECT_TRUE(testsupport::PollUntil([&] { return ep.opened.load() == ep.closed.load(); }));
}

TEST(LANRace, NothingAnsweringLosesTheRace) {
  // A port that refuses connections, and a cancelled session.
  DirectEndpoint ep(true);
  // Taken while the server still listens; after Close the same port has no listener.
  const std::string dead = ep.addr();
  ep.server->Close();
  EXPECT_EQ(RaceDirectLAN({dead}, "tok", "v1", "control", core::Context::Background()), nullptr);
  auto cancelled = core::Context::WithCancel(core::Context::Background());
  cancelled.Cancel();
  // This endpoint would accept, so a null result can only come from the cancelled context.
  DirectEndpoint live(true);
  EXPECT_EQ(RaceDirectLAN({live.addr()}, "tok", "v1", "control", cancelled), nullptr);
  EXPECT_EQ(live.opened.load(), 0);
}

// A client admitted by a scripted host whose "session_accepted" offers one
// LAN address.
struct LANClient : ::testing::Test {
  std::unique_ptr<relay::RelayServer> relay;
  std::unique_ptr<testhost::TestHost> host;
  std::unique_ptr<Client> client;

  void SetUp() override {
    relay::RelayOptions o;
    o.listen = "127.0.0.1:0";
    relay = std::make_unique<relay::RelayServer>(o);
    auto p = relay->Start();
    ASSERT_TRUE(p);
    host = std::make_unique<testhost::TestHost>();
    // The host must be registered before the client starts, or the relay would have nobody to pass
    // the join request to.
    ASSERT_TRUE(host->Register(*p, "424242"));
    Config cfg;
    cfg.RelayWSBase = fmt::format("ws://127.0.0.1:{}", *p);
    cfg.Code = "424242";
    auto c = Client::New(cfg, {});
    ASSERT_TRUE(c);
    client = std::move(*c);
    client->Start(core::Context::Background());
  }
  void TearDown() override {
    // The client goes first, while the relay and host it talks to still exist.
    client.reset();
    host.reset();
    relay->Close();
  }
  void admit(const std::string& addr) {
    auto jr = host->Next("join_request");
    ASSERT_TRUE(jr);
    protocol::ControlMessage a;
    a.Type = "session_accepted";
    // The ID comes from the join request, so the acceptance names the viewer that is waiting.
    a.ViewerID = jr->ViewerID;
    a.Mode = "control";
    a.Width = 64;
    a.Height = 64;
    a.LanAddrs = {addr};
    a.LanToken = "0123456789abcdef0123456789abcdef";
    host->Send(a);
  }
};

TEST_F(LANClient, FinalMessageOverLANEndsTheSession) {
  DirectEndpoint ep(true, [](net::WsConnPtr c) {
    protocol::ControlMessage ended;
    ended.Type = "session_ended";
    ended.Reason = "Host ended the session.";
    (void)c->WriteText(protocol::MarshalControlMessage(ended), 2s);
  });
  admit(ep.addr());
  // Over the relay the host sent only the acceptance, so the end can have come only over the LAN
  // connection.
  ASSERT_TRUE(client->Done().WaitFor(10s));
  EXPECT_EQ(client->GetStats().State, State::kEnded);
  EXPECT_EQ(client->GetStats().StatusText, "Host ended the session.");
  EXPECT_TRUE(testsupport::PollUntil([&] { return ep.closed.load() == 1; }));
}

TEST_F(LANClient, WinnerAfterTheSessionLeftItsStateIsClosedUnused) {
  core::Event release;
  DirectEndpoint ep(true, {}, &release);
  admit(ep.addr());
  // The dial has arrived and its reply is held back, so the session can be ended while the race is
  // still undecided.
  ASSERT_TRUE(testsupport::PollUntil([&] { return ep.requests.load() == 1; }));
  protocol::ControlMessage ended;
  ended.Type = "session_ended";
  ended.Reason = "bye";
  host->Send(ended);
  ASSERT_TRUE(testsupport::PollUntil([&] { return client->GetStats().State == State::kEnded; }));
  // Only now does the upgrade go out. The race gets its winner after the session has ended, and
  // the client has to close it without changing the route.
  release.Set();
  ASSERT_TRUE(testsupport::PollUntil([&] { return ep.opened.load() == 1 && ep.closed.load() == 1; }));
  EXPECT_EQ(client->GetStats().Route, "RELAY");
}

}  // namespace
}  // namespace kavo::viewer
