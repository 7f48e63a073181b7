/*
 * Runs the HTTP server and the HTTP client against each other over loopback. The fixture starts a
 * server with a fixed set of routes for each test, on a port the system picks, and get() puts that
 * server's address before a path. Raw sockets are used where the test needs a request that is
 * unfinished or has another method. The last two tests stand alone and cover listening errors and
 * requests that are never answered.
 */
#include <sys/time.h>

#include <thread>

#include <gtest/gtest.h>

#include "net/http.h"
#include "test_util.h"

namespace kavo::net {
namespace {

using namespace std::chrono_literals;

class HttpFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<Route> routes;
    // Echoes what the server made of the request, so one string comparison checks the decoding,
    // the User-Agent and the peer address.
    routes.push_back({"/q", false, [](const HttpRequest& r) -> RouteReply {
                        std::string body = r.method + " " + r.path;
                        for (const auto& [k, v] : r.query) body += " " + k + "=" + v;
                        body += " ua=" + r.Header("User-Agent") + " from=" + r.remote_ip;
                        return HttpResponse::Text(200, body);
                      }});
    // The second field marks a prefix route. The three /static routes overlap on purpose: the most
    // specific one must win, although the general one is registered first.
    routes.push_back({"/static/", true,
                      [](const HttpRequest& r) -> RouteReply { return HttpResponse::Text(200, "prefix " + r.path); }});
    routes.push_back(
        {"/static/deep/", true, [](const HttpRequest&) -> RouteReply { return HttpResponse::Text(200, "deeper"); }});
    routes.push_back(
        {"/static/exact", false, [](const HttpRequest&) -> RouteReply { return HttpResponse::Text(200, "exact"); }});
    // 200000 bytes do not fit into one chunk of at most 32 KiB, so a streamed reply takes at least
    // seven. The same pattern call later gives the bytes to compare with.
    routes.push_back({"/big", false, [](const HttpRequest&) -> RouteReply {
                        HttpResponse r;
                        r.content_type = "application/octet-stream";
                        auto p = pattern(200000, 7);
                        r.body.assign(p.begin(), p.end());
                        return r;
                      }});
    routes.push_back({"/moved", false, [](const HttpRequest&) -> RouteReply {
                        HttpResponse r = HttpResponse::Text(302, "");
                        r.headers["Location"] = "/q?from=moved";
                        return r;
                      }});
    routes.push_back({"/ws/direct", false, [](const HttpRequest&) -> RouteReply {
                        return WsUpgrade{{}, true, [](WsConnPtr, const HttpRequest&) {}};
                      }});
    ServerOptions o;
    // Kept short so that the slow-header test ends quickly; it applies to every test of the
    // fixture.
    o.header_timeout = 300ms;
    auto s = HttpServer::Listen("127.0.0.1:0", std::move(routes), o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    base_ = "http://127.0.0.1:" + std::to_string(server_->Port());
  }

  core::Result<HttpResult> get(const std::string& path, HttpGetOptions o = {}) {
    return HttpGet(base_ + path, o, core::Context::Background());
  }

  std::unique_ptr<HttpServer> server_;
  std::string base_;
};

// In the query "+" becomes a space and "%2B" a plus sign, so the two must not be decoded one after
// the other in the wrong order. Parameters come back sorted by name. The exact route does not
// cover "/static/exact/more", and "/static" without its final slash matches no prefix.
TEST_F(HttpFixture, RoutesQueryAndHeaders) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/q?viewer_id=v%201&token=a%2Bb&mode=view+only", 200,
       "GET /q mode=view only token=a+b viewer_id=v 1 ua=kavo from=127.0.0.1"},
      {"/static/exact", 200, "exact"},
      {"/static/exact/more", 200, "prefix /static/exact/more"},
      {"/static/a%20b.png", 200, "prefix /static/a b.png"},
      {"/static/deep/x", 200, "deeper"},
      {"/static", 404, "not found\n"},
      {"/ws/direct?token=x", 400, "websocket upgrade required\n"},
  };
  for (const auto& c : cases) {
    auto r = get(c.path);
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().Message();
    EXPECT_EQ(r->status, c.status) << c.path;
    EXPECT_EQ(r->body, c.body) << c.path;
  }
  // A header given by the caller replaces the client's default User-Agent.
  HttpGetOptions o;
  o.headers["User-Agent"] = "kavo-test/1";
  auto r = get("/q", o);
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->body.find("ua=kavo-test/1"), std::string::npos) << r->body;
  // Header names in the result are looked up in lower case.
  EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(r->content_length, static_cast<int64_t>(r->body.size()));
}

TEST_F(HttpFixture, StreamsBodyWithProgress) {
  HttpGetOptions o;
  int heads = 0;
  int64_t last = 0, total = 0;
  std::string got;
  o.on_head = [&](const HttpResult& h) {
    heads++;
    EXPECT_EQ(h.status, 200);
    return core::Ok();
  };
  o.on_data = [&](std::span<const uint8_t> chunk, int64_t soFar, int64_t t) {
    EXPECT_LE(chunk.size(), 32u << 10);
    // The running count already includes the chunk being delivered: after chunks of 1000 and 500
    // bytes, the second call gets 1500.
    EXPECT_EQ(soFar, last + static_cast<int64_t>(chunk.size()));
    last = soFar;
    total = t;
    got.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return core::Ok();
  };
  auto r = get("/big", o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(total, 200000);
  EXPECT_EQ(last, 200000);
  // Data given to on_data is not collected in the result as well.
  EXPECT_TRUE(r->body.empty());
  auto want = pattern(200000, 7);
  EXPECT_EQ(got, std::string(want.begin(), want.end()));

  // Errors from the callbacks abort the request and come back as they are.
  HttpGetOptions stop;
  stop.on_head = [](const HttpResult& h) { return core::Errorf("download failed: HTTP {}", h.status); };
  // An HTTP error status is not a failure for the client by itself; here it becomes one because
  // on_head returns an error.
  auto s = get("/static", stop);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "download failed: HTTP 404");
  HttpGetOptions disk;
  disk.on_data = [](std::span<const uint8_t>, int64_t, int64_t) { return core::Error("disk full"); };
  EXPECT_EQ(get("/big", disk).error().Message(), "disk full");
}

// The limit holds for collected and for streamed bodies alike. It is inclusive: a body of exactly
// 200000 bytes passes a limit of 200000.
TEST_F(HttpFixture, SizeLimit) {
  for (bool streamed : {false, true}) {
    HttpGetOptions o;
    o.max_body_bytes = 100000;
    if (streamed) o.on_data = [](std::span<const uint8_t>, int64_t, int64_t) { return core::Ok(); };
    auto r = get("/big", o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "response too large");
  }
  HttpGetOptions exact;
  exact.max_body_bytes = 200000;
  EXPECT_TRUE(get("/big", exact).ok());
}

// By default a redirect is returned as it is, with status 302. With one allowed, the client
// resolves the Location, which has no host, against the same server and keeps its query.
TEST_F(HttpFixture, RedirectsOnlyWhenAllowed) {
  auto r = get("/moved");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 302);
  HttpGetOptions o;
  o.max_redirects = 1;
  r = get("/moved", o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.rfind("GET /q from=moved", 0), 0u) << r->body;
}

TEST_F(HttpFixture, SlowRequestHeadersAreCutOff) {
  auto fd = testsupport::TcpSocket::Connect(server_->Port());
  ASSERT_TRUE(fd.Valid());
  // The blank line that ends the headers is missing, so the server keeps waiting until its 300 ms
  // header limit runs out.
  ASSERT_TRUE(fd.SendAll("GET /q HTTP/1.1\r\nHost: x\r\n"));
  fd.SetRecvTimeout(3000);
  auto start = core::Clock::now();
  char buf[64];
  long n = fd.Recv(buf, sizeof(buf));
  // Zero means that the peer closed in an orderly way without replying. The 2500 ms bound lies
  // below the socket's own 3000 ms timeout, so a server that only stays silent fails the test.
  EXPECT_EQ(n, 0) << "server should close the connection";
  EXPECT_LT(core::Clock::now() - start, 2500ms);
}

TEST_F(HttpFixture, HeadGivesLengthWithoutBody) {
  auto fd = testsupport::TcpSocket::Connect(server_->Port());
  ASSERT_TRUE(fd.Valid());
  // "Connection: close" lets the loop read until the server hangs up. The length 5 is that of
  // "exact", which a GET would return, yet nothing may follow the blank line after the headers.
  ASSERT_TRUE(fd.SendAll("HEAD /static/exact HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  fd.SetRecvTimeout(3000);
  std::string got;
  char buf[512];
  for (int i = 0; i < 100; ++i) {
    long n = fd.Recv(buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  fd.Close();
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("Content-Length: 5\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n") << got;
}

TEST_F(HttpFixture, ServerCloseStopsAccepting) {
  ASSERT_TRUE(get("/q").ok());
  server_->Close();
  // Closing a second time must do no harm. Afterwards a request fails outright instead of getting
  // a status.
  server_->Close();
  EXPECT_FALSE(get("/q").ok());
}

TEST(HttpServer, ListenErrors) {
  auto a = HttpServer::Listen("127.0.0.1:0", {});
  ASSERT_TRUE(a.ok());
  EXPECT_GT((*a)->Port(), 0);
  EXPECT_EQ((*a)->Address(), "127.0.0.1:" + std::to_string((*a)->Port()));
  // The first server still holds the port, so a second one cannot have it.
  auto clash = HttpServer::Listen("127.0.0.1:" + std::to_string((*a)->Port()), {});
  EXPECT_FALSE(clash.ok());
  // These are a missing port, a host that is not a usable address, a port above 65535 and a port
  // that is not a number.
  for (const char* bad : {"127.0.0.1", "nohost:80", "127.0.0.1:70000", "127.0.0.1:x"}) {
    EXPECT_FALSE(HttpServer::Listen(bad, {}).ok()) << bad;
  }
  auto any = HttpServer::Listen("0.0.0.0:0", {});
  ASSERT_TRUE(any.ok());
  EXPECT_GT((*any)->Port(), 0);
}

TEST(HttpGet, TimeoutAndCancellation) {
  // The request gets no answer here, so it can end only by its timeout or by cancellation.
  SilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/";
  HttpGetOptions o;
  o.timeout = 300ms;
  auto start = core::Clock::now();
  auto r = HttpGet(url, o, core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "request timeout");
  EXPECT_LT(core::Clock::now() - start, 3s);

  // The timeout is now far beyond the 3 s bound checked below, so only the cancellation can end
  // the request in time.
  o.timeout = 30s;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // The thread has its own copy of the context; cancelling through it also cancels the one given
  // to HttpGet.
  std::thread canceller([ctx] {
    ctx.Wait(100ms);
    ctx.Cancel();
  });
  start = core::Clock::now();
  r = HttpGet(url, o, ctx);
  // Joined before the next ASSERT, which may leave the function: destroying a thread that is still
  // joinable ends the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled())) << r.error().Message();
  EXPECT_LT(core::Clock::now() - start, 3s);

  // A scheme the client does not speak gives an error.
  EXPECT_FALSE(HttpGet("ftp://127.0.0.1/", {}, core::Context::Background()).ok());
}

}  // namespace
}  // namespace kavo::net
