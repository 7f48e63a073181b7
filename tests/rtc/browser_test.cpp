// A real browser answers the host peer: headless Chromium loads a page from
// a server on 127.0.0.1, takes the offer and candidates from it, posts its
// answer back, opens the three channels, acknowledges a frame and pings.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "chromium.h"
#include "core/chan.h"
#include "net/http.h"
#include "pair.h"
#include "subprocess.h"
#include "protocol/frame.h"
#include "protocol/session.h"
#include "rtc/rtc.h"

namespace kavo::rtc {
namespace {

using namespace std::chrono_literals;
using testing::next;

// The page calls check from both ondatachannel and onopen, since a channel may already be open
// when it is handed over; `reported` keeps the log line and the ping to one. Filtering a fixed
// list makes the line read "video,mouse,control" whatever the opening order. A frame's sequence is
// read little-endian from bytes 2 to 5 and returned as a 5-byte acknowledgement: 6, then the same
// four bytes. The answer is posted only after gathering completes or 3 s pass, because its
// candidates travel inside the SDP and are not sent separately.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const log = (t) => fetch('/log', {method: 'POST', body: t});
(async () => {
  try {
    const o = await (await fetch('/offer')).json();
    const pc = new RTCPeerConnection({iceServers: []});
    const chans = {};
    let reported = false;
    const check = () => {
      const open = ['video', 'mouse', 'control'].filter((l) => chans[l] && chans[l].readyState === 'open');
      if (open.length === 3 && !reported) {
        reported = true;
        log('open ' + open.join(','));
        chans.control.send(JSON.stringify({type: 'ping', t: 99}));
      }
    };
    pc.ondatachannel = (e) => {
      const ch = e.channel;
      ch.binaryType = 'arraybuffer';
      chans[ch.label] = ch;
      ch.onopen = check;
      if (ch.label === 'video') {
        ch.onmessage = (m) => {
          const seq = new DataView(m.data).getUint32(2, true);
          log('frame ' + seq + ' ' + m.data.byteLength);
          chans.control.send(new Uint8Array([6, seq & 255, (seq >> 8) & 255, (seq >> 16) & 255, seq >>> 24]));
        };
      }
      if (ch.label === 'control') {
        ch.onmessage = (m) => {
          if (typeof m.data === 'string') {
            const msg = JSON.parse(m.data);
            if (msg.type === 'pong') log('pong ' + msg.t + ' ' + msg.viewer_id);
          }
        };
      }
      check();
    };
    await pc.setRemoteDescription({type: 'offer', sdp: o.sdp});
    for (const c of o.candidates) await pc.addIceCandidate(c);
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((done) => {
      if (pc.iceGatheringState === 'complete') done();
      pc.onicegatheringstatechange = () => pc.iceGatheringState === 'complete' && done();
      setTimeout(done, 3000);
    });
    await fetch('/answer', {method: 'POST', body: pc.localDescription.sdp});
  } catch (e) {
    log('error ' + e);
  }
})();
</script></body></html>)";

TEST(BrowserTest, ChromiumAnswersTheHostPeer) {
  const std::string chromium = testsupport::ChromiumPath();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed";
  }
  testing::useTestSettings();
  core::Chan<protocol::ControlMessage> signals(64);
  testing::HostEvents ev;
  auto peer = NewHostPeer("browser", {}, ev.callbacks(signals));
  ASSERT_TRUE(peer);
  auto& host = **peer;
  auto offer = next(signals);
  ASSERT_TRUE(offer);
  nlohmann::json offerJSON = {{"sdp", offer->SDP}, {"candidates", nlohmann::json::array()}};
  // Gathers candidates until the first loopback one, which is enough for a browser on the same
  // machine, or until 1 s passes without another. Each is JSON text and is parsed here so that the
  // page receives objects it can hand to addIceCandidate.
  while (auto c = next(signals, 1s)) {
    offerJSON["candidates"].push_back(nlohmann::json::parse(c->Candidate));
    if (c->Candidate.find(" 127.0.0.1 ") != std::string::npos) {
      break;
    }
  }

  const std::string offerBody = offerJSON.dump();
  // Declared before the page, and so destroyed after it, because the /answer handler keeps a
  // reference to this queue.
  core::Chan<std::string> answers(4);
  std::vector<net::Route> routes = {
      {"/offer", false,
       [offerBody](const net::HttpRequest&) -> net::RouteReply {
         net::HttpResponse r = net::HttpResponse::Text(200, offerBody);
         r.content_type = "application/json";
         return r;
       }},
      {"/answer", false,
       [&answers](const net::HttpRequest& req) -> net::RouteReply {
         answers.TrySend(req.body);
         return net::HttpResponse::Text(200, "ok");
       }},
  };
  auto page = testsupport::BrowserPage::Serve(kPage, std::move(routes));
  ASSERT_TRUE(page) << page.error().Message();
  core::Chan<std::string>& logs = (*page)->Logs;
  const std::string url = (*page)->URL();

  // The process ID keeps the profiles of parallel runs apart; anything left under the same name is
  // removed first, so the browser starts with a fresh profile.
  const auto profile = std::filesystem::temp_directory_path() / ("kavo-rtc-chromium-" + std::to_string(getpid()));
  std::filesystem::remove_all(profile);
  const std::vector<std::string> argv = testsupport::ChromiumCommand(chromium, url, profile);
  testsupport::Subprocess::Options opts;
  opts.captureStderr = true;  // keeps its console noise out of the test output
  auto browser = testsupport::Subprocess::Start(argv, opts);
  ASSERT_TRUE(browser) << browser.error().Message();

  // Longer than the usual 10 s, as it covers the browser's start, the page load and up to 3 s of
  // gathering. On a time-out the failure text includes the page's next log line, which holds any
  // script error.
  auto answer = next(answers, 30s);
  ASSERT_TRUE(answer) << "no answer from the page; log: " << next(logs, 1s).value_or("");
  ASSERT_TRUE(host.HandleAnswer(*answer));
  auto route = next(ev.ready);
  ASSERT_TRUE(route);
  EXPECT_EQ(*route, protocol::kRouteP2PLAN);

  auto open = next(logs);
  ASSERT_TRUE(open);
  EXPECT_EQ(*open, "open video,mouse,control");
  std::vector<std::uint8_t> frame(30'000, 0x5A);
  frame[0] = protocol::kMsgFrameV3;
  frame[1] = protocol::kFlagKeyframe;
  // The sequence is stored low byte first: 4242 is 0x1092, so byte 2 is 0x92 and byte 3 is 0x10,
  // with zeros above.
  frame[2] = 4242 & 0xFF;
  frame[3] = 4242 >> 8;
  frame[4] = 0;
  frame[5] = 0;
  ASSERT_TRUE(host.SendVideo(frame, 4242));
  std::vector<std::string> seen;
  // The frame and pong lines come from separate fetches and may arrive in either order. Sorting
  // puts "frame" before "pong", so the checks can use fixed positions.
  for (int i = 0; i < 2; ++i) {
    auto line = next(logs);
    ASSERT_TRUE(line);
    seen.push_back(*line);
  }
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen[0], "frame 4242 30000");
  // The ping carried no viewer ID; the host put in the one given to NewHostPeer.
  EXPECT_EQ(seen[1], "pong 99 browser");
  auto ack = next(ev.acks);
  ASSERT_TRUE(ack);
  EXPECT_EQ(*ack, 4242u);

  host.Close();
  // The peer had been ready, so OnClose is due, and it has run by the time Close returns.
  EXPECT_EQ(ev.closes.load(), 1);
  (*browser)->Stop(SIGTERM, 5s);
  std::filesystem::remove_all(profile);
}

}  // namespace
}  // namespace kavo::rtc
