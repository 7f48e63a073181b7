/*
 * Checks the core building blocks one at a time: errors and results, cancellation, channels,
 * one-shot events, wait groups, the log sink, base64, hashing and random numbers. Tests of
 * blocking calls start threads that cancel, send, receive or wait, and they give the blocking side
 * a limit far longer than the expected delay, so a slow machine still passes while a lost wake-up
 * fails. Apart from the log sink, which is process-wide and has to be put back, the tests share no
 * state and can run in any order.
 */
#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/chan.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/log.h"
#include "core/sync.h"

namespace kavo::core {
namespace {

using namespace std::chrono_literals;

TEST(Error, WrapPrintsPrefixAndKeepsSentinelIdentity) {
  static const Error kBlocked("input blocked");
  // Two layers, so Is has to follow the chain beyond the first cause to reach kBlocked, and the
  // prefixes must join outermost first.
  Error wrapped = Error::Wrap("send key", Error::Wrap("inject", kBlocked));
  EXPECT_EQ(wrapped.Message(), "send key: inject: input blocked");
  EXPECT_TRUE(Is(wrapped, kBlocked));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error("input blocked"), kBlocked));
  ASSERT_TRUE(wrapped.Cause().has_value());
  EXPECT_EQ(wrapped.Cause()->Message(), "inject: input blocked");
  EXPECT_EQ(fmt::format("{}", wrapped), "send key: inject: input blocked");
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("nope");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "nope");
  Status st = Ok();
  EXPECT_TRUE(st.ok());
  Status failed = Error("x");
  EXPECT_FALSE(failed.ok());
}

TEST(Context, CancelPropagatesToChildrenNotParents) {
  Context root = Context::Background();
  Context child = Context::WithCancel(root);
  Context grandchild = Context::WithCancel(child);
  child.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Done().WaitFor(1s));
  EXPECT_FALSE(root.Cancelled());
  ASSERT_TRUE(grandchild.Err().has_value());
  EXPECT_TRUE(Is(*grandchild.Err(), ErrCanceled()));
  // A child of a done context is done at once.
  EXPECT_TRUE(Context::WithCancel(child).Cancelled());
}

TEST(Context, DeadlineFiresAndInherits) {
  Context root = Context::Background();
  Context timed = Context::WithTimeout(root, 30ms);
  Context longer = Context::WithTimeout(timed, 1h);  // the parent's deadline wins
  ASSERT_TRUE(longer.Deadline().has_value());
  // One hour from now lies far beyond the parent's 30 ms, so the child has to take over the
  // earlier deadline instead of keeping its own.
  EXPECT_LE(*longer.Deadline(), *timed.Deadline());
  EXPECT_TRUE(longer.Done().WaitFor(5s));
  EXPECT_TRUE(Is(*timed.Err(), ErrDeadlineExceeded()));
  EXPECT_TRUE(Is(*longer.Err(), ErrDeadlineExceeded()));
  EXPECT_FALSE(root.Cancelled());
  // A negative timeout puts the deadline in the past, so the context is done as soon as it is
  // made.
  EXPECT_TRUE(Context::WithTimeout(root, -1s).Cancelled());
}

TEST(Context, WaitReturnsEarlyOnCancel) {
  Context ctx = Context::Background();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  auto start = Clock::now();
  // Wait returns true because the context ended, about 20 ms in; sleeping out the 30 s would break
  // the 10 s bound below.
  EXPECT_TRUE(ctx.Wait(30s));
  EXPECT_LT(Clock::now() - start, 10s);
  t.join();
  EXPECT_TRUE(ctx.Wait(1h));
}

TEST(Chan, BoundedTrySendRecvAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  // Taking 1 shows first-in, first-out order and leaves 2 in the buffer for the check after Close.
  EXPECT_EQ(ch.TryRecv(), 1);
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_FALSE(ch.TrySend(4));  // closed
  EXPECT_EQ(ch.Recv(), 2);      // drained after close
  EXPECT_EQ(ch.Recv(), std::nullopt);
  int v = 0;
  EXPECT_EQ(ch.Recv(v, 1s), ChanStatus::kClosed);
}

TEST(Chan, TimedSendAndRecvHonourTimeoutAndContext) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  Context ctx = Context::Background();
  // The single slot is taken and nobody receives, so only the timeout can end this call.
  EXPECT_EQ(ch.Send(2, ctx, 10ms), ChanStatus::kTimeout);
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  EXPECT_EQ(ch.Send(2, ctx, 30s), ChanStatus::kCancelled);
  canceller.join();
  Chan<int> empty(1);
  int v = 0;
  EXPECT_EQ(empty.Recv(v, 10ms), ChanStatus::kTimeout);
  EXPECT_EQ(empty.Recv(v, ctx, 30s), ChanStatus::kCancelled);
}

TEST(Chan, ManyProducersManyConsumersLoseNothing) {
  Chan<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> received{0};
  WaitGroup consumers;
  std::vector<std::thread> threads;
  for (int c = 0; c < 3; ++c) {
    consumers.Add();
    threads.emplace_back([&] {
      // Recv blocks until a value comes and gives nullopt once the channel is closed and drained.
      // The value 0 is sent too, but it arrives in a filled optional and does not end the loop.
      while (auto v = ch.Recv()) {
        sum += *v;
        ++received;
      }
      consumers.Done();
    });
  }
  Context ctx = Context::Background();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Every value is distinct: producer 1 sends 2000 to 3999, and the four together send 0 to
        // 7999.
        ASSERT_EQ(ch.Send(p * kPerProducer + i, ctx, 10s), ChanStatus::kOk);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Closing has to wait for the producers, or their remaining sends would fail; it is also what
  // lets the consumers leave their loops.
  ch.Close();
  EXPECT_TRUE(consumers.WaitFor(10s));
  for (auto& t : threads) t.join();
  const long n = kProducers * kPerProducer;
  EXPECT_EQ(received.load(), n);
  // With n = 8000 the sum is 31996000. The count alone would miss one value lost and another
  // delivered twice.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(Event, SetOnceWakesWaitersAndRunsCallbacksOnce) {
  Event ev;
  std::atomic<int> calls{0};
  auto id = ev.OnSet([&] { ++calls; });
  // Adds 100 so that a callback surviving its removal would show as 101 instead of 1.
  auto removed = ev.OnSet([&] { calls += 100; });
  ev.RemoveCallback(removed);
  std::thread waiter([&] { ev.Wait(); });
  EXPECT_TRUE(ev.Set());
  EXPECT_FALSE(ev.Set());
  waiter.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(ev.OnSet([&] { ++calls; }), 0u);  // already set: runs at once
  EXPECT_EQ(calls.load(), 2);
  ev.RemoveCallback(id);
  EXPECT_TRUE(ev.WaitFor(0ms));
}

TEST(WaitGroup, WaitsForAllWorkers) {
  WaitGroup wg;
  std::atomic<int> done{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    // Add runs before the thread starts; counted inside the worker, the wait could see zero before
    // any worker had begun.
    wg.Add();
    ts.emplace_back([&] {
      ++done;
      wg.Done();
    });
  }
  EXPECT_TRUE(wg.WaitFor(10s));
  EXPECT_EQ(done.load(), 8);
  for (auto& t : ts) t.join();
}

TEST(Log, PrefixFormatAndSink) {
  std::vector<std::string> lines;
  auto prev = SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("[kavo] hello {}", 42);
  // The sink writes to the local vector by reference, so it must be replaced before that vector
  // goes away.
  SetLogSink(prev);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \[kavo\] hello 42)")))
      << lines[0];
}

TEST(Base64, RoundTripsAndRejectsOutsideAlphabet) {
  struct Case {
    std::string plain, encoded;
  };
  // One, two and three bytes cover both paddings and none. The last case needs an explicit length
  // because a plain C string would end at its leading zero byte.
  for (const Case& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {"foobar", "Zm9vYmFy"}, {std::string("\0\xff", 2), "AP8="}}) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto d = Base64Decode(c.encoded);
    ASSERT_TRUE(d) << c.encoded;
    EXPECT_EQ(std::string(d->begin(), d->end()), c.plain);
  }
  auto wrapped = Base64Decode("Zm9v\r\nYmFy\n");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(std::string(wrapped->begin(), wrapped->end()), "foobar");
  // In turn: a space, a character of the URL-safe alphabet, short or excess padding, data after
  // padding, a length that is no multiple of four, and a letter after "=".
  for (const char* bad : {"Zm9v YmFy", "Zm9-", "Zg=", "Z===", "Zg==Zg==", "Zm9", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Crypto, Sha256AndRandom) {
  EXPECT_EQ(Sha256Hex(std::string_view("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string_view("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256Hasher h;
  // Splitting "abc" across two updates must give the same digest as hashing it in one call.
  h.Update(std::span(reinterpret_cast<const std::uint8_t*>("ab"), 2));
  h.Update(std::span(reinterpret_cast<const std::uint8_t*>("c"), 1));
  EXPECT_EQ(h.FinalHex(), Sha256Hex(std::string_view("abc")));
  EXPECT_NE(RandomHex(16), RandomHex(16));
  EXPECT_EQ(RandomHex(16).size(), 32u);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_LT(RandomUniform(7), 7u);
  }
  EXPECT_TRUE(ConstantTimeEqual("1234", "1234"));
  EXPECT_FALSE(ConstantTimeEqual("1234", "1235"));
  EXPECT_FALSE(ConstantTimeEqual("1234", "12345"));
}

}  // namespace
}  // namespace kavo::core
