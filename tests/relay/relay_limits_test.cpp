// Protection and flow: message size, per-address limits, PIN delays, slow and
// silent peers, peers that vanish in the middle of a message.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <optional>

#include "../net/test_util.h"
#include "core/crypto.h"
#include "testkit.h"

namespace kavo::relay {
namespace {

using namespace testkit;

using net::RawWs;

std::vector<std::uint8_t> SeqFrame(std::uint8_t flags, std::uint32_t seq, std::size_t size) {
  std::vector<std::uint8_t> f(size, 0x5A);
  f[0] = 3;
  f[1] = flags;
  std::memcpy(&f[2], &seq, 4);
  return f;
}

std::uint32_t SeqOf(const net::WsMessage& m) {
  std::uint32_t s = 0;
  if (m.data.size() >= 6) {
    std::memcpy(&s, &m.data[2], 4);
  }
  return s;
}

// The next binary message, skipping (a bounded number of) text ones.
std::optional<net::WsMessage> NextBinary(RelayClient& c) {
  auto m = c.Next();
  for (int i = 0; i < 1000 && m && m->IsText(); ++i) {
    m = c.Next();
  }
  return m;
}

class RelayLimits : public RelayFixture {};

TEST_F(RelayLimits, MessageSizeLimitEndsTheConnectionButAFileDropFits) {
  StartRelay();  // the default 8 MiB limit
  auto host = Host("100200");
  std::string id;
  auto v = Admitted(*host, "100200", "v", &id);
  std::vector<std::uint8_t> file(4u << 20);
  for (std::size_t i = 0; i < file.size(); ++i) {
    file[i] = static_cast<std::uint8_t>(i * 7);
  }
  ControlMessage drop = Msg("file_drop");
  drop.Name = "big.bin";
  drop.DataBase64 = core::Base64Encode(file);
  v->Send(drop);
  ControlMessage got = host->NextJSON(10s);
  EXPECT_EQ(got.Type, "file_drop");
  EXPECT_EQ(got.ViewerID, id);
  EXPECT_EQ(got.DataBase64, drop.DataBase64);

  relay_->Close();
  RelayOptions o = FastOptions();
  o.max_message_bytes = 64u << 10;
  StartRelay(o);
  host = Host("100200");
  v = Admitted(*host, "100200", "v", &id);
  // An admitted viewer's limit leaves room for the viewer_id the relay adds.
  constexpr std::size_t kViewerLimit = (64u << 10) - 64;
  ASSERT_TRUE(v->SendBinary(std::vector<std::uint8_t>(kViewerLimit, 6)).ok());  // at the limit: forwarded
  auto fits = host->Next();
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->data.size(), kViewerLimit);
  (void)v->SendBinary(std::vector<std::uint8_t>(kViewerLimit + 1, 6));
  EXPECT_TRUE(v->WaitClosed());
  EXPECT_EQ(host->NextJSON().Type, "viewer_disconnected");
}

TEST_F(RelayLimits, ConnectionsAndJoinsPerAddress) {
  RelayOptions o = FastOptions();
  o.max_conns_per_ip = 3;
  StartRelay(o);
  auto host = Host("300400");
  auto a = Viewer(*host, "300400", "a");
  auto b = Viewer(*host, "300400", "b");
  EXPECT_FALSE(RelayClient::Dial(ViewerURL("300400")));  // a fourth connection from 127.0.0.1
  b->Close();
  host->WaitFor("viewer_disconnected");
  std::unique_ptr<RelayClient> c;
  EXPECT_TRUE(PollUntil([&] { return (c = RelayClient::Dial(ViewerURL("300400"))) != nullptr; }));

  relay_->Close();
  o = FastOptions();
  o.join_burst = 3;  // the host's registration and two joins
  o.join_per_second = 0.001;
  StartRelay(o);
  host = Host("300400");
  a = Viewer(*host, "300400", "a");
  b = Viewer(*host, "300400", "b");
  c = RelayClient::Dial(ViewerURL("300400"));
  ASSERT_TRUE(c);
  c->Send(Hello("300400"));
  ControlMessage err = c->NextJSON();
  EXPECT_EQ(err.Type, "error");
  EXPECT_EQ(err.Code, "rate_limited");
  EXPECT_TRUE(c->WaitClosed());
}

TEST_F(RelayLimits, WrongPinsMakeLaterAttemptsWait) {
  RelayOptions o = FastOptions();
  o.pin_free_failures = 2;
  o.pin_base_delay = 400ms;
  StartRelay(o);
  auto host = Host("500600", "t", {{"pin", "1111"}});
  for (int i = 0; i < 3; ++i) {  // the third wrong PIN starts the delay
    ControlMessage req;
    auto v = Viewer(*host, "500600", "guess", &req, "000" + std::to_string(i));
    EXPECT_FALSE(req.PinMatched);
  }
  auto attempt = [&](const std::string& pin) {
    auto v = RelayClient::Dial(ViewerURL("500600", pin));
    EXPECT_TRUE(v);
    v->Send(Hello("500600"));
    return v->NextJSON();
  };
  // Even the right PIN waits now; a viewer without a PIN does not.
  ControlMessage refused = attempt("1111");
  EXPECT_EQ(refused.Type, "error");
  EXPECT_EQ(refused.Code, "too_many_attempts");
  auto noPin = Viewer(*host, "500600", "asks");
  EXPECT_TRUE(noPin);
  // Once the delay has passed the right PIN matches, and that clears the count.
  ControlMessage ok;
  EXPECT_TRUE(PollUntil([&] { return (ok = attempt("1111")).Type == "join_pending"; }, 3s));
  EXPECT_TRUE(host->WaitFor("join_request").PinMatched);
  ControlMessage req;
  auto after = Viewer(*host, "500600", "again", &req, "2222");
  EXPECT_FALSE(req.PinMatched);
}

class RelayFlow : public RelayFixture {};

// Frames are paced the way a host paces them: a burst, then wait until the
// reading viewer has them.
TEST_F(RelayFlow, SlowViewerLosesDeltasThenIsDroppedWithoutStallingOthers) {
  RelayOptions o = FastOptions();
  o.viewer_queue_messages = 32;
  o.write_timeout = 60s;  // the queue, not a stuck write, is what ends the slow viewer
  StartRelay(o);
  auto host = Host("900100");
  std::string fastId, slowId;
  auto fast = Admitted(*host, "900100", "fast", &fastId);
  auto slow = SilentViewer(*host, "900100", &slowId);
  ASSERT_TRUE(slow);
  host->Send(Msg("session_accepted", slowId));
  ASSERT_TRUE(PollUntil([&] { return relay_->Counts().admitted == 2; }));

  constexpr std::size_t kSize = 100 * 1024;
  std::uint32_t seq = 0;
  auto burst = [&](std::uint8_t flags, int n, bool requireAll) {
    const std::uint32_t first = seq + 1;
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(host->SendBinary(SeqFrame(flags, ++seq, kSize)).ok());
    }
    std::uint32_t expect = first;
    int resent = 0;
    for (;;) {
      auto m = fast->Next(requireAll ? RelayClient::kWait : core::Duration(1500ms));
      if (!m && !requireAll && resent++ < 3) {
        // A delta replaced in the fast viewer's own queue (its writer was
        // behind for a moment) has the relay ask for a keyframe on its
        // behalf and skip its deltas until one comes or 500 ms pass; this
        // host sends none, so the burst's last delta may have been skipped.
        ASSERT_TRUE(host->SendBinary(SeqFrame(flags, ++seq, kSize)).ok());
        continue;
      }
      ASSERT_TRUE(m) << "fast viewer stalled at frame " << expect;
      if (m->IsText()) {
        continue;
      }
      if (requireAll) {
        ASSERT_EQ(SeqOf(*m), expect);
      } else {
        ASSERT_GE(SeqOf(*m), expect) << "frames out of order";
      }
      if (SeqOf(*m) == seq) {
        return;
      }
      expect = SeqOf(*m) + 1;
    }
  };
  for (int i = 0; i < 40; ++i) {  // 32 MB of deltas
    burst(0, 8, false);
  }
  EXPECT_EQ(relay_->Counts().admitted, 2);  // deltas never overflow a queue
  EXPECT_GT(relay_->Counts().dropped_frames, 0u);

  for (int i = 0; i < 10; ++i) {  // a keyframe takes the place of what waits: the slow queue stays short
    burst(1, 8, false);
  }
  EXPECT_EQ(relay_->Counts().admitted, 2);

  bool slowGone = false;
  for (int i = 0; i < 60 && !slowGone; ++i) {  // refinements must all arrive, in order
    burst(2, 8, true);
    slowGone = relay_->Counts().admitted == 1;
  }
  EXPECT_TRUE(slowGone);
  EXPECT_EQ(host->WaitFor("viewer_disconnected").ViewerID, slowId);
  burst(1, 8, true);
}

// One buffer backs every viewer's copy of a frame: each must get the host's
// bytes exactly, in order, and each frame is reported forwarded once.
TEST_F(RelayFlow, EveryViewerGetsEachFrameByteForByte) {
  struct Forwarded {
    std::mutex mu;
    std::vector<core::Duration> times;
  };
  auto forwarded = std::make_shared<Forwarded>();
  RelayOptions o = FastOptions();
  o.forward_observer = [forwarded](core::Duration d) {
    std::lock_guard lock(forwarded->mu);
    forwarded->times.push_back(d);
  };
  StartRelay(o);
  auto host = Host("900200");
  std::vector<std::unique_ptr<RelayClient>> viewers;
  for (int i = 0; i < 4; ++i) {
    std::string id;
    viewers.push_back(Admitted(*host, "900200", "v" + std::to_string(i), &id));
    ASSERT_TRUE(viewers.back());
  }
  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint32_t seq = 1; seq <= 12; ++seq) {            // sizes across frame-header and buffer boundaries
    auto f = SeqFrame(2, seq, std::size_t{1} << (seq + 6));  // refinements: essential, none takes the place of another
    for (std::size_t i = 6; i < f.size(); ++i) {
      f[i] = static_cast<std::uint8_t>(i * 7 + seq);
    }
    frames.push_back(std::move(f));
  }
  for (const auto& f : frames) {
    ASSERT_TRUE(host->SendBinary(f).ok());
  }
  for (auto& v : viewers) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto m = NextBinary(*v);
      ASSERT_TRUE(m) << "frame " << i + 1 << " missing";
      EXPECT_TRUE(m->data == frames[i]) << "frame " << i + 1 << " differs (got " << SeqOf(*m) << ")";
    }
  }
  EXPECT_TRUE(PollUntil([&] {
    std::lock_guard lock(forwarded->mu);
    return forwarded->times.size() == frames.size();
  }));
  std::lock_guard lock(forwarded->mu);
  EXPECT_EQ(forwarded->times.size(), frames.size());
  for (auto d : forwarded->times) {
    EXPECT_GT(d, core::Duration::zero());
  }
}

// A viewer that stops reading: its write misses the write deadline and ends
// it, long before its queue could overflow, while the reading viewer keeps
// getting frames in order up to the last (a keyframe may take the place of
// one still waiting for it).
TEST_F(RelayFlow, StuckViewerEndsAtTheWriteDeadlineWithoutStallingOthers) {
  RelayOptions o = FastOptions();
  o.write_timeout = 300ms;
  StartRelay(o);
  auto host = Host("900300");
  std::string fastId;
  auto fast = Admitted(*host, "900300", "fast", &fastId);
  std::string stuckId;
  auto stuck = SilentViewer(*host, "900300", &stuckId);
  ASSERT_TRUE(stuck);
  host->Send(Msg("session_accepted", stuckId));
  ASSERT_TRUE(PollUntil([&] { return relay_->Counts().admitted == 2; }));

  constexpr int kFrames = 60;  // 6 MB: far more than the socket buffers, far less than the queue limits
  for (std::uint32_t seq = 1; seq <= kFrames; ++seq) {
    ASSERT_TRUE(host->SendBinary(SeqFrame(1, seq, 100 * 1024)).ok());
  }
  for (std::uint32_t last = 0; last < kFrames;) {
    auto m = NextBinary(*fast);
    ASSERT_TRUE(m) << "fast viewer stalled after frame " << last;
    ASSERT_GT(SeqOf(*m), last) << "frames out of order";
    last = SeqOf(*m);
  }
  EXPECT_EQ(host->WaitFor("viewer_disconnected").ViewerID, stuckId);
  EXPECT_EQ(relay_->Counts().admitted, 1);
}

TEST_F(RelayFlow, PeersVanishingMidMessage) {
  StartRelay();
  const int port = relay_->Port();
  auto host = Host("246810");
  auto raw = RawWs::Open(port, "/ws/viewer?code=246810&viewer=raw");
  ASSERT_TRUE(raw);
  const std::string hello = R"({"type":"hello","code":"246810"})";
  ASSERT_TRUE(raw->Frame(1, hello, hello.size()));
  ControlMessage req = host->WaitFor("join_request");
  host->Send(Msg("session_accepted", req.ViewerID));
  ASSERT_TRUE(raw->Frame(2, std::string(1000, 'x'), 1u << 20));
  raw.reset();
  EXPECT_EQ(host->WaitFor("viewer_disconnected").ViewerID, req.ViewerID);

  auto rawHost = RawWs::Open(port, "/ws/host?code=135791&token=raw-token&type=native");
  ASSERT_TRUE(rawHost);
  ASSERT_TRUE(PollUntil([&] { return relay_->Counts().hosts == 2; }));
  auto v = RelayClient::Dial(ViewerURL("135791"));
  ASSERT_TRUE(v);
  v->Send(Hello("135791"));
  EXPECT_EQ(v->NextJSON().Type, "join_pending");
  ASSERT_TRUE(rawHost->Frame(2, std::string(5000, 'y'), 200000));
  rawHost.reset();
  EXPECT_EQ(v->NextJSON().Type, "session_ended");
  EXPECT_TRUE(v->WaitClosed());
  EXPECT_TRUE(PollUntil([&] { return relay_->Counts().hosts == 1; }));
}

TEST_F(RelayFlow, SilentConnectionsAreDropped) {
  RelayOptions o = FastOptions();
  o.idle_timeout = 600ms;
  o.hello_timeout = 300ms;
  StartRelay(o);
  auto host = Host("112358");
  std::string liveId;
  auto live = Admitted(*host, "112358", "live", &liveId);
  std::string silentId;
  auto silent = SilentViewer(*host, "112358", &silentId);
  ASSERT_TRUE(silent);
  // No pong from the silent viewer: it goes; the one that reads stays.
  EXPECT_EQ(host->WaitFor("viewer_disconnected", 5s).ViewerID, silentId);
  host->Send(Msg("notice", liveId));
  EXPECT_EQ(live->NextJSON().Type, "notice");

  // A separate relay: a close that meets a keep-alive ping in flight may lose its close frame.
  relay_->Close();
  o.idle_timeout = 60s;
  StartRelay(o);
  auto mute = RelayClient::Dial(ViewerURL("112358"));  // never says hello
  ASSERT_TRUE(mute);
  EXPECT_TRUE(mute->WaitClosed());
  EXPECT_EQ(mute->CloseCode(), 1008);
}

}  // namespace
}  // namespace kavo::relay
