// A real browser as the viewer of the real host: headless Chromium joins
// through the relay's viewer endpoint, answers the host's offer with its
// signalling on that WebSocket, opens the three channels, receives frames
// over "video" and acknowledges them over "control".
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "chromium.h"
#include "system.h"

namespace kavo::e2e {
namespace {

// The viewer page. It posts milestones to /log, which the test reads back. Candidates that arrive
// before the offer wait in early and are added after the answer is sent. A message starting with
// 0x54 is one piece of a packet: id in bytes 1 to 4, index in 5 and 6, count in 7 and 8, low byte
// first, data from byte 9. Pieces may come in any order and are joined once count of them are
// there. Packets starting with 3 are acknowledged by sequence number, so 258 is sent as 6, 2, 1,
// 0, 0.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
const q = new URLSearchParams(location.search);
const log = (t) => fetch('/log', {method: 'POST', body: t});
const le32 = (b, at) => b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (b[at + 3] << 24) >>> 0;
const ack = (seq) => new Uint8Array([6, seq & 255, (seq >> 8) & 255, (seq >> 16) & 255, seq >>> 24]);
const ws = new WebSocket(q.get('relay'));
ws.binaryType = 'arraybuffer';
let pc = null;
const early = [];
const chans = {};
const parts = new Map();
let rtcFrames = 0;
const onPacket = (p) => {
  if (p[0] !== 3) return;
  const seq = le32(p, 2);
  rtcFrames++;
  if ((p[1] & 1) && !chans.keyframe) { chans.keyframe = true; log('keyframe'); }
  if (rtcFrames === 10) log('frames 10');
  chans.control.send(ack(seq));
};
const onVideo = (m) => {
  const b = new Uint8Array(m.data);
  if (b[0] !== 0x54) return onPacket(b);
  const id = le32(b, 1), idx = b[5] | (b[6] << 8), count = b[7] | (b[8] << 8);
  if (!parts.has(id)) parts.set(id, []);
  const list = parts.get(id);
  list[idx] = b.subarray(9);
  if (list.filter((x) => x).length < count) return;
  parts.delete(id);
  const whole = new Uint8Array(list.reduce((n, x) => n + x.length, 0));
  let at = 0;
  for (const x of list) { whole.set(x, at); at += x.length; }
  onPacket(whole);
};
const check = () => {
  const open = ['video', 'mouse', 'control'].filter((l) => chans[l] && chans[l].readyState === 'open');
  if (open.length === 3 && !chans.reported) {
    chans.reported = true;
    log('open ' + open.join(','));
  }
};
const answer = async (sdp) => {
  pc = new RTCPeerConnection({iceServers: []});
  pc.onicecandidate = (e) => e.candidate && ws.send(JSON.stringify({type: 'rtc_candidate', candidate: e.candidate.toJSON()}));
  pc.ondatachannel = (e) => {
    const ch = e.channel;
    ch.binaryType = 'arraybuffer';
    chans[ch.label] = ch;
    ch.onopen = check;
    if (ch.label === 'video') ch.onmessage = onVideo;
    check();
  };
  await pc.setRemoteDescription({type: 'offer', sdp});
  await pc.setLocalDescription(await pc.createAnswer());
  ws.send(JSON.stringify({type: 'rtc_answer', sdp: pc.localDescription.sdp}));
  for (const c of early.splice(0)) await pc.addIceCandidate(c);
};
ws.onopen = () => ws.send(JSON.stringify({type: 'hello', code: q.get('code'), viewer_name: 'Chromium', preset: 'balanced'}));
ws.onmessage = async (e) => {
  try {
    if (typeof e.data !== 'string') {
      const b = new Uint8Array(e.data);
      if (b[0] === 3) ws.send(ack(le32(b, 2)));  // frames over the relay until the upgrade
      return;
    }
    const m = JSON.parse(e.data);
    if (m.type === 'session_accepted') log('accepted');
    if (m.type === 'rtc_offer') await answer(m.sdp);
    if (m.type === 'rtc_candidate') pc ? await pc.addIceCandidate(m.candidate) : early.push(m.candidate);
  } catch (err) {
    log('error ' + err);
  }
};
</script></body></html>)";

// Follows the session through the page's log lines, so the expected texts must match the page's
// strings and be read in this order. An exception while the page handles a signalling message
// arrives as a line starting with "error" and fails the next comparison with its cause in the
// output.
TEST(BrowserEndToEnd, ChromiumAnswersTheHostThroughTheRelayAndGetsFramesOverDataChannels) {
  const std::string chromium = testsupport::ChromiumPath();
  if (chromium.empty()) {
    GTEST_SKIP() << "chromium is not installed";
  }
  if (!testsupport::HaveXvfb()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  System sys;
  // The page reports only its tenth data-channel frame, so the screen has to keep changing; a
  // desktop at rest stops producing frames.
  auto err = sys.Start(800, 600, {"--animate"});
  ASSERT_FALSE(err.has_value()) << *err;

  auto page = testsupport::BrowserPage::Serve(kPage);
  ASSERT_TRUE(page) << page.error().Message();
  // This address is itself a query value of the page's address, so its inner separators are
  // escaped: %26pin%3D turns into &pin= when the page reads the parameter. A bare & would cut the
  // relay address off after the code.
  const std::string relay = "ws://127.0.0.1:" + std::to_string(sys.Port()) + "/ws/viewer?code=" + kCode + "%26pin%3D" +
                            kPin + "%26viewer%3DChromium";
  const std::string url = (*page)->URL(std::string("?code=") + kCode + "&relay=" + relay);
  // The process id keeps runs at the same time apart. Ids are reused, so a directory left by an
  // earlier run is removed before the browser starts.
  const auto profile = std::filesystem::temp_directory_path() / ("kavo-e2e-chromium-" + std::to_string(::getpid()));
  std::filesystem::remove_all(profile);
  testsupport::Subprocess::Options opts;
  opts.captureStderr = true;  // keeps its console noise out of the test output
  auto browser = testsupport::Subprocess::Start(testsupport::ChromiumCommand(chromium, url, profile), opts);
  ASSERT_TRUE(browser) << browser.error().Message();

  auto next = [&](core::Duration timeout) { return (*page)->NextLog(timeout); };
  // The first wait also covers the browser's own start, hence the longest limit.
  EXPECT_EQ(next(30s), "accepted");
  EXPECT_EQ(next(15s), "open video,mouse,control");
  // The open channels show only the browser's side; this line shows that the host moved its stream
  // to them.
  EXPECT_TRUE(sys.Host().WaitForLine("upgraded to P2P-LAN (WebRTC)", 10s));
  // The host repaints over the new route (a delta of a pass already under
  // way may come first), and keeps streaming as the browser acknowledges.
  std::vector<std::string> seen = {next(10s), next(10s)};
  // The tenth frame may come before or after the first keyframe, and each line is posted by its
  // own request, so the order is not fixed. Sorted, "frames 10" comes before "keyframe".
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"frames 10", "keyframe"}));

  (*browser)->Stop(SIGTERM, 5s);
  // Comes after Stop, since a running browser keeps writing to its profile.
  std::filesystem::remove_all(profile);
}

}  // namespace
}  // namespace kavo::e2e
