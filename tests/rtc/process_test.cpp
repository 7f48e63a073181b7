#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "pair.h"
#include "process.h"
#include "protocol/frame.h"
#include "protocol/session.h"
#include "rtc/rtc.h"

namespace kavo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::next;

// The host here, the viewer in a child process, on 127.0.0.1.
TEST(ProcessTest, HostAndViewerInTwoProcesses) {
  testing::useTestSettings();
  core::Chan<protocol::ControlMessage> signals(64);
  testing::HostEvents ev;
  auto peer = NewHostPeer("viewer-x", {}, ev.callbacks(signals));
  ASSERT_TRUE(peer);
  auto& host = **peer;
  auto offer = next(signals);
  ASSERT_TRUE(offer);
  // The child gets the host's candidates up front and answers once; the host
  // learns the child's address from its connectivity checks.
  std::string candidates;
  while (auto c = next(signals, 1s)) {
    candidates += c->Candidate + "\n";
    if (c->Candidate.find(" 127.0.0.1 ") != std::string::npos) {
      break;
    }
  }
  ASSERT_FALSE(candidates.empty());
  testsupport::Subprocess::Options opts;
  opts.env = {{"KAVO_RTC_OFFER", offer->SDP}, {"KAVO_RTC_CANDIDATES", candidates}};
  opts.captureStderr = false;
  auto child = testsupport::Subprocess::Start({testsupport::BuildPath("tests/rtc/rtc_viewer_child")}, opts);
  ASSERT_TRUE(child) << child.error().Message();
  auto& proc = **child;

  auto answerLine = proc.WaitForLine("ANSWER ", 10s);
  ASSERT_TRUE(answerLine);
  auto answer = protocol::ParseControlMessage(answerLine->substr(answerLine->find("ANSWER ") + 7));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(host.HandleAnswer(answer->SDP));

  auto route = next(ev.ready);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, protocol::kRouteP2PLAN);
  auto childReady = proc.WaitForLine("READY ", 10s);
  ASSERT_TRUE(childReady);
  EXPECT_NE(childReady->find("READY P2P-LAN"), std::string::npos) << *childReady;

  std::vector<std::uint8_t> frame(200'000);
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
  EXPECT_EQ(*ack, 1u);

  auto pong = proc.WaitForLine("PONG ", 10s);
  ASSERT_TRUE(pong);
  EXPECT_NE(pong->find("PONG 77 viewer-x"), std::string::npos) << *pong;
  auto ctl = next(ev.control);
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->Type, protocol::msg::kRequestKeyframe);
  EXPECT_EQ(ctl->ViewerID, "viewer-x");
  auto mouse = next(ev.mouse);
  ASSERT_TRUE(mouse);
  EXPECT_NEAR(mouse->first, 0.5, 1e-4);

  host.Close();
  EXPECT_EQ(ev.closes.load(), 1);
  auto closed = proc.WaitForLine("CLOSED ", 10s);
  ASSERT_TRUE(closed);
  EXPECT_NE(closed->find("CLOSED 1"), std::string::npos) << *closed;
  EXPECT_EQ(proc.Wait(10s), 0);
}

}  // namespace
}  // namespace kavo::rtc
