/*
 * Connects a host peer in the test process to a viewer in a child process and checks what each
 * side sees of the other. ChildSession::start runs the handshake: offer and candidates go to the
 * child through its environment, and the answer and later reports come back as lines of its
 * output. Both tests need start to return an empty string before they use host or child. One test
 * then exchanges messages and closes in order, the other kills the child.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "pair.h"
#include "subprocess.h"
#include "protocol/frame.h"
#include "protocol/session.h"
#include "rtc/rtc.h"

namespace kavo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::next;

// The host here, the viewer in a child process, on 127.0.0.1, both ready.
struct ChildSession {
  core::Chan<protocol::ControlMessage> signals{64};
  testing::HostEvents ev;
  std::shared_ptr<HostPeer> host;
  std::unique_ptr<testsupport::Subprocess> child;

  // Empty on success.
  std::string start() {
    auto peer = NewHostPeer("viewer-x", {}, ev.callbacks(signals));
    if (!peer) {
      return peer.error().Message();
    }
    host = *peer;
    auto offer = next(signals);
    if (!offer) {
      return "no offer";
    }
    // The child gets the host's candidates up front and answers once; the
    // host learns the child's address from its connectivity checks.
    std::string candidates;
    while (auto c = next(signals, 1s)) {
      candidates += c->Candidate + "\n";
      if (c->Candidate.find(" 127.0.0.1 ") != std::string::npos) {
        break;
      }
    }
    testsupport::Subprocess::Options opts;
    opts.env = {{"KAVO_RTC_OFFER", offer->SDP}, {"KAVO_RTC_CANDIDATES", candidates}};
    auto started = testsupport::Subprocess::Start({testsupport::BuildPath("tests/rtc/rtc_viewer_child")}, opts);
    if (!started) {
      return started.error().Message();
    }
    child = std::move(*started);
    auto answerLine = child->WaitForLine("ANSWER ", 10s);
    if (!answerLine) {
      return "no answer";
    }
    // The 7 is the length of "ANSWER ", so parsing starts at the JSON.
    auto answer = protocol::ParseControlMessage(answerLine->substr(answerLine->find("ANSWER ") + 7));
    if (!answer) {
      return "bad answer";
    }
    if (auto st = host->HandleAnswer(answer->SDP); !st) {
      return st.error().Message();
    }
    auto route = next(ev.ready);
    auto childReady = child->WaitForLine("READY ", 10s);
    if (!route || !childReady) {
      return "not ready";
    }
    if (*route != protocol::kRouteP2PLAN || childReady->find("READY P2P-LAN") == std::string::npos) {
      return "routes " + *route + " / " + *childReady;
    }
    return {};
  }
};

TEST(ProcessTest, HostAndViewerInTwoProcesses) {
  testing::useTestSettings();
  ChildSession s;
  ASSERT_EQ(s.start(), "");
  auto& host = *s.host;
  auto& ev = s.ev;
  auto& proc = *s.child;

  std::vector<std::uint8_t> frame(200'000);
  // Bytes wrap at 256: 0 to 255, then 0 again. The two header bytes are overwritten before the sum
  // is taken, so the sum covers what is really sent.
  std::iota(frame.begin(), frame.end(), 0);
  frame[0] = protocol::kMsgFrameV3;
  frame[1] = protocol::kFlagKeyframe;
  ASSERT_TRUE(host.SendVideo(frame, 9));
  const unsigned sum = std::accumulate(frame.begin(), frame.end(), 0u);
  auto frameLine = proc.WaitForLine("FRAME ", 10s);
  ASSERT_TRUE(frameLine);
  EXPECT_NE(frameLine->find("FRAME 200000 " + std::to_string(sum)), std::string::npos) << *frameLine;
  auto ack = next(ev.acks);
  ASSERT_TRUE(ack);
  // The child acknowledges its own frame count, which starts at 1, not the 9 given to SendVideo.
  EXPECT_EQ(*ack, 1u);

  auto pong = proc.WaitForLine("PONG ", 10s);
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("PONG 77 viewer-x"), std::string::npos) << *pong;
  auto ctl = next(ev.control);
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->Type, protocol::msg::kRequestKeyframe);
  // The child sent "mallory" here; the host must report the ID the peer was created with.
  EXPECT_EQ(ctl->ViewerID, "viewer-x");
  auto mouse = next(ev.mouse);
  ASSERT_TRUE(mouse);
  EXPECT_NEAR(mouse->first, 0.5, 1e-4);

  host.Close();
  EXPECT_EQ(ev.closes.load(), 1);
  auto closed = proc.WaitForLine("CLOSED ", 10s);
  ASSERT_TRUE(closed);
  // The child calls Close itself after the host's close arrived, so a count of 1 shows that
  // OnClose did not run twice.
  EXPECT_NE(closed->find("CLOSED 1"), std::string::npos) << *closed;
  EXPECT_EQ(proc.Wait(10s), 0);
}

// A viewer that vanishes (killed, nothing closed) is noticed by its silence.
TEST(ProcessTest, VanishedViewerClosesTheHostPeerBySilence) {
  // Long enough for a child under a sanitizer to start and connect.
  testing::useTestSettings(5s);
  ChildSession s;
  ASSERT_EQ(s.start(), "");
  s.child->Stop(SIGKILL, 5s);
  EXPECT_FALSE(s.child->Running());
  ASSERT_TRUE(s.ev.closed.WaitFor(10s));
  EXPECT_TRUE(s.host->Closed());
  EXPECT_EQ(s.ev.closes.load(), 1);
}

}  // namespace
}  // namespace kavo::rtc
