/*
 * Exercises WebSocket connections over real loopback sockets: content and order of messages,
 * limits, deadlines, closing, pings and dialling. Each fixture test gets a fresh server whose
 * routes behave differently, and the test picks a behaviour by the path it dials. Server-side
 * results come back through two queues: held_ carries whole connections that the test then drives
 * itself, and serverErrors_ carries the outcome of calls made inside handlers. A test that dials
 * /hold should take its peer with nextHeld() before using it. Waits are mostly bounded, so a stuck
 * connection shows up as a failure.
 */
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/chan.h"
#include "net/http.h"
#include "net/ws.h"
#include "test_util.h"

namespace kavo::net {
namespace {

using namespace std::chrono_literals;

// A server with the routes the tests share; upgraded connections on /hold
// are handed to the test through a queue.
class WsFixture : public ::testing::Test {
 protected:
  // Builds the routes and starts the server on a free port. The option sets are locals, so the
  // route lambdas copy them; the fixture itself is captured by pointer and must outlive the
  // handlers.
  void SetUp() override {
    WsOptions big;
    big.read_limit = 32u << 20;
    WsOptions small;
    small.read_limit = 1024;
    WsOptions slow;  // tiny socket buffers so a writer stalls quickly
    slow.tcp.receive_buffer = 4096;
    slow.tcp.send_buffer = 4096;
    std::vector<Route> routes;
    routes.push_back({"/echo", false, [big](const HttpRequest&) -> RouteReply {
                        // With true the handler may block in Read and Write; with false, as on
                        // /hold and /inline, it runs on the connection's io thread and must not.
                        return WsUpgrade{big, true, [](WsConnPtr c, const HttpRequest&) { echo(*c); }};
                      }});
    routes.push_back({"/small", false, [this, small](const HttpRequest&) -> RouteReply {
                        // Reads a single message and reports "ok" or the error text, so a test
                        // sees the server's view of what it sent.
                        return WsUpgrade{small, true, [this](WsConnPtr c, const HttpRequest&) {
                                           auto r = c->Read();
                                           serverErrors_.TrySend(r.ok() ? "ok" : r.error().Message());
                                         }};
                      }});
    routes.push_back({"/hold", false, [this, slow](const HttpRequest&) -> RouteReply {
                        // The handler returns at once, and the queued pointer keeps the connection
                        // for the test. Nothing on the server reads from it until the test does.
                        return WsUpgrade{slow, false, [this](WsConnPtr c, const HttpRequest&) { held_.TrySend(c); }};
                      }});
    routes.push_back({"/inline", false, [this](const HttpRequest&) -> RouteReply {
                        return WsUpgrade{{}, false, [this](WsConnPtr c, const HttpRequest&) {
                                           // Runs on the connection's io thread: blocking calls must refuse.
                                           auto r = c->Read();
                                           serverErrors_.TrySend(r.ok() ? "read ok" : r.error().Message());
                                           // Reports a second time once a message arrives: a
                                           // completion also runs on the io thread, so its
                                           // blocking write must be refused as well. The captured
                                           // c keeps the connection alive until then.
                                           c->ReadAsync([this, c](core::Result<WsMessage> m) {
                                             auto st = c->WriteText(m.ok() ? m->Text() : "?", 1s);
                                             serverErrors_.TrySend(st.ok() ? "write ok" : st.error().Message());
                                           });
                                         }};
                      }});
    WsOptions guarded;  // the limits a server puts on untrusted peers
    // One message may reach 1 MiB, but all connections on this route share the 96 KiB of budget_
    // for partly read messages.
    guarded.read_limit = 1u << 20;
    guarded.message_window = 300ms;
    guarded.min_read_rate = 64u << 10;
    guarded.budget = budget_;
    routes.push_back({"/guarded", false, [this, guarded](const HttpRequest&) -> RouteReply {
                        return WsUpgrade{guarded, true, [this](WsConnPtr c, const HttpRequest&) {
                                           auto r = c->Read();
                                           serverErrors_.TrySend(r.ok() ? "ok" : r.error().Message());
                                         }};
                      }});
    routes.push_back(
        {"/deny", false, [](const HttpRequest&) -> RouteReply { return HttpResponse::Text(403, "unauthorized\n"); }});
    auto s = HttpServer::Listen("127.0.0.1:0", std::move(routes));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
  }

  // Closing the server here matters: held_ and serverErrors_ are declared after server_ and so
  // destroyed before it, while handlers still use them through this. Connections no test took from
  // the queue are closed first. The check covers a SetUp that failed before server_ was set.
  void TearDown() override {
    while (auto c = held_.TryRecv()) (*c)->Close();
    if (server_) server_->Close();
  }

  // Read with a bound: a read that hangs fails the test instead of the run.
  static core::Result<WsMessage> readWithin(const WsConnPtr& c, core::Duration limit = 20s) {
    auto f = std::async(std::launch::async, [c] { return c->Read(); });
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "read did not finish in time";
      c->Close();  // ends the read
    }
    // This waits for the reading thread, so without the Close above a hung read would hang here
    // too.
    return f.get();
  }

  static void echo(WsConn& c) {
    for (;;) {
      auto m = c.Read();
      if (!m) return;
      // The reply keeps the type of the message, which the type checks of the tests rely on.
      auto st = m->IsText() ? c.WriteText(m->Text(), 5s) : c.WriteBinary(m->data, 5s);
      if (!st) return;
    }
  }

  std::string url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(server_->Port()) + path; }

  WsConnPtr dial(const std::string& path, DialOptions o = {}) {
    // Replaces any read limit the caller put in o, so large echoes fit; to test a lower one, call
    // SetReadLimit afterwards.
    o.ws.read_limit = 32u << 20;
    auto c = DialWebSocket(url(path), o, core::Context::Background());
    // EXPECT, because ASSERT cannot be used in a function that returns a value; callers must check
    // for null.
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  // Takes the server's end of the oldest /hold connection not yet claimed. Dial and claim one at a
  // time to keep the pairs matched.
  WsConnPtr nextHeld() {
    WsConnPtr c;
    EXPECT_EQ(held_.Recv(c, 5s), core::ChanStatus::kOk);
    return c;
  }

  std::unique_ptr<HttpServer> server_;
  // 96 KiB has room for one 60 KiB partial message but not for two, which UntrustedPeersHoldLittle
  // depends on.
  std::shared_ptr<ReadBudget> budget_ = std::make_shared<ReadBudget>(96u << 10);
  core::Chan<WsConnPtr> held_{16};
  core::Chan<std::string> serverErrors_{16};
};

TEST_F(WsFixture, MessagesBothWaysKeepTypeAndContent) {
  auto c = dial("/echo");
  ASSERT_TRUE(c);
  // The sizes cover an empty message, a single zero byte, one beyond the 65535 that a 16-bit frame
  // length can hold, and 8 MiB, still under the 32 MiB limit on both ends.
  const std::vector<std::vector<uint8_t>> payloads = {{}, {0x00}, pattern(70000, 3), pattern(8u << 20, 9)};
  for (const auto& p : payloads) {
    ASSERT_TRUE(c->WriteBinary(p, 10s).ok());
    auto m = readWithin(c);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_FALSE(m->IsText());
    EXPECT_EQ(m->data, p) << p.size();
  }
  ASSERT_TRUE(c->WriteText("{\"type\":\"ping\",\"t\":1}", 2s).ok());
  auto m = readWithin(c);
  ASSERT_TRUE(m.ok());
  EXPECT_TRUE(m->IsText());
  EXPECT_EQ(m->Text(), "{\"type\":\"ping\",\"t\":1}");
}

TEST_F(WsFixture, AddressesOfBothEnds) {
  auto c = dial("/hold");
  ASSERT_TRUE(c);
  auto s = nextHeld();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RemoteIP(), "127.0.0.1");
  // What one end calls remote must be what the other calls local, port included.
  EXPECT_EQ(s->RemoteAddress(), c->LocalAddress());
  EXPECT_EQ(c->RemoteAddress(), "127.0.0.1:" + std::to_string(server_->Port()));
  EXPECT_EQ(s->LocalAddress(), c->RemoteAddress());
}

TEST_F(WsFixture, MessageOverReadLimitEndsConnection) {
  auto c = dial("/small");
  ASSERT_TRUE(c);
  // One byte over the 1024 that /small allows.
  ASSERT_TRUE(c->WriteBinary(pattern(1025, 1), 2s).ok());
  std::string serverSaw;
  ASSERT_EQ(serverErrors_.Recv(serverSaw, 5s), core::ChanStatus::kOk);
  EXPECT_EQ(serverSaw, ErrMessageTooBig().Message());
  auto r = c->Read();  // the server failed the connection
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(c->Done().WaitFor(5s));

  // At the limit exactly is fine; a limit lowered on a live connection applies.
  auto d = dial("/small");
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->WriteBinary(pattern(1024, 1), 2s).ok());
  ASSERT_EQ(serverErrors_.Recv(serverSaw, 5s), core::ChanStatus::kOk);
  EXPECT_EQ(serverSaw, "ok");

  auto e = dial("/hold");
  ASSERT_TRUE(e);
  auto s = nextHeld();
  ASSERT_TRUE(s);
  // The limit must be lowered before the 101-byte message is read, as it is the Read below that
  // has to apply it.
  e->SetReadLimit(100);
  ASSERT_TRUE(s->WriteBinary(pattern(101, 2), 2s).ok());
  auto big = e->Read();
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(core::Is(big.error(), ErrMessageTooBig()));
}

// What a hostile peer may hold: a frame over the limit is refused by the size
// its header declares; a message must keep coming at a minimum rate; and
// partly read messages of connections sharing a budget stay within it.
TEST_F(WsFixture, UntrustedPeersHoldLittle) {
  const int port = server_->Port();
  std::string saw;
  // The lengths are 7 GiB, the largest a WebSocket header may declare, and 1 MiB plus one byte.
  // Just ten bytes follow each header, so a server that waited for the payload would never report
  // within the 5 s.
  for (std::uint64_t declared : {std::uint64_t{7} << 30, (std::uint64_t{1} << 63) - 1, std::uint64_t{(1u << 20) + 1}}) {
    auto raw = RawWs::Open(port, "/guarded");
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Frame(2, std::string(10, 'x'), declared));
    ASSERT_EQ(serverErrors_.Recv(saw, 5s), core::ChanStatus::kOk) << declared;
    EXPECT_EQ(saw, ErrMessageTooBig().Message()) << declared;
  }

  auto slow = RawWs::Open(port, "/guarded");
  ASSERT_TRUE(slow);
  // 100000 bytes is within the read limit, so size is no ground for refusal. With 1000 bytes sent
  // and then silence, it is the minimum rate that ends the read.
  ASSERT_TRUE(slow->Frame(2, std::string(1000, 'x'), 100000));  // and nothing more
  ASSERT_EQ(serverErrors_.Recv(saw, 5s), core::ChanStatus::kOk);
  EXPECT_EQ(saw, ErrMessageTooSlow().Message());

  auto a = RawWs::Open(port, "/guarded");
  auto b = RawWs::Open(port, "/guarded");
  ASSERT_TRUE(a && b);
  // Each message sends 60 KiB of a declared 100 KiB. Either one fits the 96 KiB budget alone, but
  // 120 KiB together do not, so one of the two reads is refused; which one does not matter.
  ASSERT_TRUE(a->Frame(2, std::string(60u << 10, 'a'), 100u << 10));
  ASSERT_TRUE(b->Frame(2, std::string(60u << 10, 'b'), 100u << 10));
  ASSERT_EQ(serverErrors_.Recv(saw, 5s), core::ChanStatus::kOk);
  EXPECT_EQ(saw, ErrOverBudget().Message());
  // Dropping the clients closes their sockets, which ends the read that is still waiting for its
  // remaining 40 KiB.
  a.reset();
  b.reset();
  ASSERT_EQ(serverErrors_.Recv(saw, 5s), core::ChanStatus::kOk);  // the other one ends too
  // The bytes may be given back slightly after the error is reported, so this polls for up to 5 s
  // instead of checking once.
  for (int i = 0; i < 500 && budget_->Held() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(budget_->Held(), 0u);
}

TEST_F(WsFixture, WriteDeadlineAgainstPeerThatStopsReading) {
  DialOptions o;
  o.ws.tcp.send_buffer = 4096;
  auto c = dial("/hold", o);
  ASSERT_TRUE(c);
  auto s = nextHeld();  // never reads
  ASSERT_TRUE(s);
  auto chunk = pattern(256u << 10, 5);
  core::Status st;
  int writes = 0;
  auto start = core::Clock::now();
  // Early writes succeed by filling the socket buffers; once these are full, a write waits its 200
  // ms and fails. The cap of 400 writes, 100 MiB in all, keeps the loop finite.
  for (; writes < 400 && st.ok(); ++writes) st = c->WriteBinary(chunk, 200ms);
  ASSERT_FALSE(st.ok()) << "all writes went through";
  EXPECT_TRUE(core::Is(st.error(), ErrWriteTimeout())) << st.error().Message();
  EXPECT_LT(core::Clock::now() - start, 10s);
  // A write cut off midway leaves a partial frame behind, so the connection cannot go on: it is
  // closed, and later writes report ErrClosed rather than another timeout.
  EXPECT_TRUE(c->Closed());
  auto after = c->WriteText("x", 1s);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(core::Is(after.error(), ErrClosed()));
}

// One buffer queued on several connections without copying: each peer gets
// it exactly, in order with the other writes, every completion runs once, and
// no connection keeps the buffer afterwards. The clients run on a private pool.
TEST_F(WsFixture, AsyncWritesShareOneBufferAndReportEachResult) {
  // Declared before the clients so that it is destroyed after them; the options hold just a raw
  // pointer to it.
  IoPool pool(2);
  DialOptions o;
  o.pool = &pool;
  auto shared = std::make_shared<const std::vector<uint8_t>>(pattern(300u << 10, 9));
  auto text = std::make_shared<const std::vector<uint8_t>>(3, uint8_t{'h'});
  // Shared with the completions: the last one may still be inside TrySend when the test ends.
  auto results = std::make_shared<core::Chan<std::string>>(64);
  auto report = [results](core::Status st) { results->TrySend(st.ok() ? "ok" : st.error().Message()); };
  std::vector<WsConnPtr> clients, servers;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(dial("/hold", o));
    ASSERT_TRUE(clients.back());
    servers.push_back(nextHeld());
    ASSERT_TRUE(servers.back());
  }
  const auto deadline = core::Clock::now() + 10s;
  for (int round = 0; round < 3; ++round) {
    // Both servers queue the same two buffers, alternating binary and text, without waiting for
    // earlier writes. The clients below must therefore see strictly alternating types.
    for (auto& s : servers) {
      s->WriteAsync(WsMessageType::kBinary, shared, deadline, report);
      s->WriteAsync(WsMessageType::kText, text, deadline, report);
    }
  }
  for (auto& c : clients) {
    for (int round = 0; round < 3; ++round) {
      auto bin = readWithin(c);
      ASSERT_TRUE(bin.ok()) << bin.error().Message();
      EXPECT_FALSE(bin->IsText());
      EXPECT_TRUE(bin->data == *shared) << "round " << round;
      auto t = readWithin(c);
      ASSERT_TRUE(t.ok()) << t.error().Message();
      EXPECT_TRUE(t->IsText());
      EXPECT_EQ(t->Text(), "hhh");
    }
  }
  // Two servers, three rounds and two writes per round make 12 completions.
  for (int i = 0; i < 12; ++i) {
    std::string r;
    ASSERT_EQ(results->Recv(r, 5s), core::ChanStatus::kOk) << "completion " << i << " missing";
    EXPECT_EQ(r, "ok");
  }
  std::string extra;
  // A short silence after the twelfth shows that no completion ran again.
  EXPECT_EQ(results->Recv(extra, 50ms), core::ChanStatus::kTimeout) << "a completion ran twice: " << extra;
  // A connection may let go of the buffer just after its completion has run, so the count is
  // polled. It ends at 1, the reference held by this test.
  const auto giveUp = core::Clock::now() + 5s;
  while (shared.use_count() > 1 && core::Clock::now() < giveUp) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(shared.use_count(), 1) << "a connection still holds the buffer";
  for (auto& c : clients) c->Close();
}

// Queued asynchronous writes to a peer that stops reading: the one in
// progress misses its deadline, the connection ends, and every queued write
// still reports back.
TEST_F(WsFixture, AsyncWriteDeadlineEndsTheConnection) {
  DialOptions o;
  o.ws.tcp.receive_buffer = 4096;
  auto c = dial("/hold", o);  // never reads
  ASSERT_TRUE(c);
  auto s = nextHeld();
  ASSERT_TRUE(s);
  auto chunk = std::make_shared<const std::vector<uint8_t>>(pattern(256u << 10, 3));
  // Shared with the completions: the last one may still be inside TrySend when the test ends.
  auto results = std::make_shared<core::Chan<std::string>>(64);
  auto report = [results](core::Status st) { results->TrySend(st.ok() ? "ok" : st.error().Message()); };
  constexpr int kWrites = 40;  // 10 MiB against socket buffers of a few KiB
  const auto start = core::Clock::now();
  // All writes share one deadline, 300 ms from the start, so those at the back of the queue cannot
  // each add their own wait.
  for (int i = 0; i < kWrites; ++i) s->WriteAsync(WsMessageType::kBinary, chunk, start + 300ms, report);
  int timedOut = 0;
  for (int i = 0; i < kWrites; ++i) {
    std::string r;
    ASSERT_EQ(results->Recv(r, 10s), core::ChanStatus::kOk) << "write " << i << " never reported";
    // Three results are possible: "ok" for writes the socket buffers took in, a timeout for the
    // one in progress, and ErrClosed for those that were still queued. At least one must be a
    // timeout, and none may stay silent.
    if (r == ErrWriteTimeout().Message()) ++timedOut;
    if (r != "ok" && r != ErrWriteTimeout().Message()) {
      EXPECT_EQ(r, ErrClosed().Message());
    }
  }
  EXPECT_GE(timedOut, 1);
  EXPECT_LT(core::Clock::now() - start, 10s);
  EXPECT_TRUE(s->Done().WaitFor(5s));
  // Even on a connection that has already ended, the completion must run, or a caller waiting for
  // it would wait forever.
  s->WriteAsync(WsMessageType::kText, chunk, core::Clock::now() + 1s, report);
  std::string after;
  ASSERT_EQ(results->Recv(after, 5s), core::ChanStatus::kOk);
  EXPECT_EQ(after, ErrClosed().Message());
}

TEST_F(WsFixture, CloseFromAnotherThreadEndsBlockedRead) {
  auto c = dial("/hold");
  ASSERT_TRUE(c);
  auto s = nextHeld();
  ASSERT_TRUE(s);
  auto reader = std::async(std::launch::async, [c] { return c->Read(); });
  ASSERT_EQ(reader.wait_for(50ms), std::future_status::timeout);  // really blocked
  c->Close();
  ASSERT_EQ(reader.wait_for(2s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.ok());
  // The reader gets ErrClosed because its own side closed; the peer below gets ErrPeerClosed for
  // the same event.
  EXPECT_TRUE(core::Is(r.error(), ErrClosed()));
  c->Close();  // second close is harmless

  // The server side sees a normal close frame.
  auto sr = s->Read();
  ASSERT_FALSE(sr.ok());
  EXPECT_TRUE(core::Is(sr.error(), ErrPeerClosed())) << sr.error().Message();
  ASSERT_TRUE(s->RemoteClose().has_value());
  // 1000 is the WebSocket code for a normal closure, sent by a plain Close().
  EXPECT_EQ(s->RemoteClose()->code, 1000);
  EXPECT_TRUE(core::Is(c->WriteBinary(pattern(4, 0), 1s).error(), ErrClosed()));
}

TEST_F(WsFixture, CloseCodeAndReasonReachThePeer) {
  auto c = dial("/hold");
  ASSERT_TRUE(c);
  auto s = nextHeld();
  ASSERT_TRUE(s);
  EXPECT_FALSE(c->RemoteClose().has_value());
  // Codes from 4000 to 4999 are left to applications by the WebSocket standard.
  s->CloseWithCode(4009, "code in use");
  // The close frame is noticed by reading, so RemoteClose() is checked after this call.
  auto r = c->Read();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), ErrPeerClosed())) << r.error().Message();
  auto info = c->RemoteClose();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, 4009);
  EXPECT_EQ(info->reason, "code in use");
  EXPECT_TRUE(c->Done().WaitFor(3s));
  EXPECT_TRUE(s->Done().WaitFor(3s));
}

TEST_F(WsFixture, ConcurrentWritersKeepEachSendersOrder) {
  auto c = dial("/echo");
  ASSERT_TRUE(c);
  constexpr int kWriters = 4, kEach = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Mixed sizes so frames of different writers would interleave if unserialised.
        std::string msg = std::to_string(w) + ":" + std::to_string(i) + ":" + std::string((i % 7) * 3000, 'a' + w);
        if (!c->WriteText(msg, 5s).ok()) failures++;
      }
    });
  }
  std::vector<int> next(kWriters, 0);
  int got = 0;
  // Reading goes on while the writers run. If it waited for them to finish, the echoes could fill
  // the socket buffers, stall the server and make writes miss their 5 s.
  for (; got < kWriters * kEach; ++got) {
    auto m = readWithin(c);
    ASSERT_TRUE(m.ok()) << m.error().Message();
    auto text = std::string(m->Text());
    auto a = text.find(':'), b = text.find(':', a + 1);
    ASSERT_NE(b, std::string::npos) << text.substr(0, 40);
    int w = std::stoi(text.substr(0, a)), i = std::stoi(text.substr(a + 1, b - a - 1));
    // Order is required within each writer, not between writers, so every writer has its own
    // expected number.
    ASSERT_EQ(i, next[w]) << "writer " << w;
    ASSERT_EQ(text.size() - b - 1, static_cast<std::size_t>((i % 7) * 3000));
    // When i is a multiple of 7 the body is empty and the search starts at the end, which also
    // gives npos.
    ASSERT_EQ(text.find_first_not_of(static_cast<char>('a' + w), b + 1), std::string::npos);
    next[w]++;
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(WsFixture, PingSeesPongOnlyFromAReadingPeer) {
  auto c = dial("/hold");
  ASSERT_TRUE(c);
  auto s = nextHeld();
  ASSERT_TRUE(s);
  // Nobody reads on the server side: no pong.
  auto reader = std::async(std::launch::async, [c] { return c->Read(); });
  auto st = c->Ping(300ms);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(core::Is(st.error(), ErrPongTimeout()));

  // With a pending read the peer answers, and the server can probe the client too.
  auto serverReader = std::async(std::launch::async, [s] { return s->Read(); });
  EXPECT_TRUE(c->Ping(3s).ok());
  // The client's pending read, started above, is what lets it answer this ping.
  EXPECT_TRUE(s->Ping(3s).ok());
  c->Close();
  EXPECT_EQ(reader.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(serverReader.wait_for(3s), std::future_status::ready);
}

TEST_F(WsFixture, IdleTimeoutEndsSilentConnection) {
  DialOptions o;
  o.ws.idle_timeout = 400ms;
  auto c = dial("/hold", o);
  ASSERT_TRUE(c);
  auto s = nextHeld();  // never reads, so never answers the keep-alive pings
  ASSERT_TRUE(s);
  auto start = core::Clock::now();
  // With no data and no pongs coming in, the 400 ms idle limit must end this read; 3 s leaves room
  // for a slow machine.
  auto r = c->Read();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(core::Clock::now() - start, 3s);
}

TEST_F(WsFixture, BlockingCallsRefuseOnTheConnectionsOwnThread) {
  auto c = dial("/inline");
  ASSERT_TRUE(c);
  // The first refusal is reported as soon as the connection opens. This message completes the
  // pending ReadAsync and so sets off the second.
  ASSERT_TRUE(c->WriteText("x", 2s).ok());
  std::string first, second;
  ASSERT_EQ(serverErrors_.Recv(first, 5s), core::ChanStatus::kOk);
  ASSERT_EQ(serverErrors_.Recv(second, 5s), core::ChanStatus::kOk);
  EXPECT_EQ(first, "blocking call on the connection's own io thread");
  EXPECT_EQ(second, "blocking call on the connection's own io thread");
}

TEST_F(WsFixture, HandshakeRefusalsAndPlainRoutes) {
  // The route answers with an ordinary response instead of an upgrade, and its status must reach
  // the caller in the error text.
  auto denied = DialWebSocket(url("/deny"), {}, core::Context::Background());
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().Message().find("403"), std::string::npos) << denied.error().Message();

  auto missing = DialWebSocket(url("/nope"), {}, core::Context::Background());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("404"), std::string::npos) << missing.error().Message();

  auto bad = DialWebSocket("http://127.0.0.1:1/", {}, core::Context::Background());
  EXPECT_FALSE(bad.ok());
}

TEST_F(WsFixture, ServerCloseEndsUpgradedConnectionsAndJoinsHandlers) {
  auto c = dial("/echo");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->WriteText("hi", 2s).ok());
  ASSERT_TRUE(c->Read().ok());
  server_->Close();  // joins the echo thread, which is blocked in Read
  auto r = c->Read();
  EXPECT_FALSE(r.ok());
  // The listening socket is gone as well, so nothing new can connect.
  auto again = DialWebSocket(url("/echo"), {}, core::Context::Background());
  EXPECT_FALSE(again.ok());
}

TEST(Dial, HandshakeTimeoutAndCancellation) {
  // The system completes the TCP connection but no HTTP answer comes, so the dial stays in its
  // handshake until a timeout or a cancel.
  SilentListener silent;
  ASSERT_GT(silent.Port(), 0);
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.Port()) + "/ws";
  DialOptions o;
  o.handshake_timeout = 300ms;
  auto start = core::Clock::now();
  auto r = DialWebSocket(url, o, core::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "handshake timeout");
  EXPECT_LT(core::Clock::now() - start, 3s);

  // Far longer than the 3 s bound below, so only the cancel can end this dial in time.
  o.handshake_timeout = 30s;
  auto ctx = core::Context::WithCancel(core::Context::Background());
  std::thread canceller([ctx] {
    ctx.Wait(100ms);
    ctx.Cancel();
  });
  start = core::Clock::now();
  r = DialWebSocket(url, o, ctx);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread still
  // joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled())) << r.error().Message();
  EXPECT_LT(core::Clock::now() - start, 3s);

  auto done = core::Context::WithCancel(core::Context::Background());
  // A context cancelled beforehand must make the dial fail with the same error as one cancelled
  // midway.
  done.Cancel();
  EXPECT_TRUE(core::Is(DialWebSocket(url, o, done).error(), core::ErrCanceled()));
}

TEST(Dial, RefusedPortFailsFast) {
  int port;
  {
    SilentListener l;  // take a free port, then release it
    port = l.Port();
  }
  auto start = core::Clock::now();
  auto r = DialWebSocket("ws://127.0.0.1:" + std::to_string(port) + "/", {}, core::Context::Background());
  ASSERT_FALSE(r.ok());
  // The text tells a refused connection from a handshake timeout, which would also be an error.
  EXPECT_NE(r.error().Message().find("connect failed"), std::string::npos) << r.error().Message();
  EXPECT_LT(core::Clock::now() - start, 3s);
}

}  // namespace
}  // namespace kavo::net
