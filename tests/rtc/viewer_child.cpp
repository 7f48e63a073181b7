// The viewer end of the cross-process test: answers the offer in
// KAVO_RTC_OFFER (host candidates in KAVO_RTC_CANDIDATES, one per line) and
// reports on standard output, one line per event:
//   ANSWER <json>   READY <route>   FRAME <size> <sum>   PONG <t> <viewer_id>   CLOSED <count>
// It acknowledges each frame, pings, sends a control message with a foreign
// viewer_id and a mouse move once ready, and exits when the host closes.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>

#include "core/chan.h"
#include "core/sync.h"
#include "protocol/control.h"
#include "protocol/packets.h"
#include "rtc/rtc.h"

using namespace kavo;
using namespace std::chrono_literals;

namespace {

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  const char* offer = std::getenv("KAVO_RTC_OFFER");
  const char* cands = std::getenv("KAVO_RTC_CANDIDATES");
  if (offer == nullptr) {
    say("ERROR no offer");
    return 2;
  }
  rtc::Settings settings;
  settings.DefaultICEServers.clear();
  settings.GatherAddresses = {"127.0.0.1"};
  rtc::SetSettings(settings);

  core::Event ready;
  core::Event closed;
  std::atomic<int> closes{0};
  core::Chan<std::uint32_t> acks(64);
  rtc::ViewerCallbacks cb;
  cb.SendSignal = [](const protocol::ControlMessage& m) {
    if (m.Type == protocol::msg::kRtcAnswer) {
      say("ANSWER " + protocol::MarshalControlMessage(m));
    }
  };
  cb.OnReady = [&](const std::string& route) {
    say("READY " + route);
    ready.Set();
  };
  cb.OnClose = [&] {
    closes.fetch_add(1);
    closed.Set();
  };
  std::uint32_t frames = 0;
  cb.OnVideoFrame = [&](std::vector<std::uint8_t> p) {
    const unsigned sum = std::accumulate(p.begin(), p.end(), 0u);
    say("FRAME " + std::to_string(p.size()) + " " + std::to_string(sum));
    acks.TrySend(++frames);
  };
  cb.OnControlJSON = [](const protocol::ControlMessage& m) {
    if (m.Type == protocol::msg::kPong) {
      say("PONG " + std::to_string(m.T) + " " + m.ViewerID);
    }
  };
  auto peer = rtc::NewViewerPeer(offer, {}, cb);
  if (!peer) {
    say("ERROR " + peer.error().Message());
    return 1;
  }
  std::istringstream lines(cands != nullptr ? cands : "");
  for (std::string line; std::getline(lines, line);) {
    (void)(*peer)->AddICECandidate(line);
  }
  if (!ready.WaitFor(10s)) {
    say("ERROR not ready");
    return 1;
  }
  auto& v = **peer;
  protocol::ControlMessage ping;
  ping.Type = std::string(protocol::msg::kPing);
  ping.T = 77;
  (void)v.SendControlJSON(ping);
  protocol::ControlMessage spoof;
  spoof.Type = std::string(protocol::msg::kRequestKeyframe);
  spoof.ViewerID = "mallory";
  (void)v.SendControlJSON(spoof);
  (void)v.SendMouseMove(0.5, 0.25);

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!closed.IsSet() && std::chrono::steady_clock::now() < deadline) {
    std::uint32_t n = 0;
    if (acks.Recv(n, 100ms) == core::ChanStatus::kOk) {
      (void)v.SendControlBinary(protocol::EncodeFrameAck(n));
    }
  }
  if (!closed.IsSet()) {
    say("ERROR never closed");
    return 1;
  }
  v.Close();
  say("CLOSED " + std::to_string(closes.load()));
  return 0;
}
