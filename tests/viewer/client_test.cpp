// The client's state machine, frame rules and input checks, driven through
// its message entry points without a network.

#include "viewer/client.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/time.h"
#include "platform/process.h"
#include "test_frames.h"

namespace kavo::viewer {
namespace {

namespace fs = std::filesystem;

// Collects what the client reports, so a test can compare whole sequences afterwards. The mutex
// guards the four vectors, since a callback need not run on the thread that reads them.
struct Recorder {
  std::mutex mu;
  std::vector<Stats> states;
  std::vector<std::string> notices;
  std::vector<std::string> clips;
  std::vector<protocol::FrameHeader> frames;

  // The lambdas capture this, so the Recorder must stay in place and outlive the client that holds
  // them. The tests declare it before the client, which makes it the later of the two to be
  // destroyed.
  Callbacks callbacks() {
    Callbacks cb;
    cb.OnStateChange = [this](const Stats& s) {
      std::lock_guard l(mu);
      states.push_back(s);
    };
    cb.OnNotice = [this](const std::string& n) {
      std::lock_guard l(mu);
      notices.push_back(n);
    };
    cb.OnClipboard = [this](const std::string& t) {
      std::lock_guard l(mu);
      clips.push_back(t);
    };
    cb.OnFrame = [this](const protocol::FrameHeader& h) {
      std::lock_guard l(mu);
      frames.push_back(h);
    };
    return cb;
  }
};

// Fills in a valid code when the test gives none, because Client::New refuses a config without six
// digits. On failure it records the error text and returns null. It uses EXPECT because a fatal
// assertion cannot stand in a function that returns a value.
std::unique_ptr<Client> newClient(Callbacks cb = {}, Config cfg = {}) {
  if (cfg.Code.empty()) {
    cfg.Code = "123 456";
  }
  auto c = Client::New(cfg, std::move(cb));
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : nullptr;
}

protocol::ControlMessage msg(std::string type) {
  protocol::ControlMessage m;
  m.Type = std::move(type);
  return m;
}

// Puts the client in the connected state by message alone. No route exists behind it, so a send
// that passes its checks ends in "viewer not connected"; the input tests rely on that.
void accept(Client& c, const std::string& mode = "control") {
  auto m = msg("session_accepted");
  m.Mode = mode;
  m.Width = 640;
  m.Height = 480;
  c.handleControlMessage(m, false);
}

TEST(ClientNew, NormalisesConfigAndStartsIdle) {
  Config cfg;
  cfg.Code = "123 456";
  // The preset is trimmed and lowercased, so this reads back as "crisp".
  cfg.InitialPreset = "  CRISP ";
  auto c = newClient({}, cfg);
  const Stats s = c->GetStats();
  EXPECT_EQ(s.Code, "123456");
  EXPECT_EQ(s.FormattedCode, "123-456");
  EXPECT_EQ(s.State, State::kIdle);
  EXPECT_EQ(StateString(s.State), "Idle");
  EXPECT_EQ(s.StatusText, "Ready");
  EXPECT_EQ(s.Route, "RELAY");
  // -1 stands for no round trip measured yet, which keeps it apart from a real 0.
  EXPECT_EQ(s.RTTMs, -1);
  EXPECT_EQ(s.Preset, "crisp");
  EXPECT_EQ(c->GetConfig().ViewerName.empty(), false);

  // A blank viewer name becomes the computer's name, then "Kavo Native".
  const std::string host = platform::HostName();
  for (const std::string& name : {std::string(), std::string(" \t "), std::string("Ada")}) {
    Config named;
    named.Code = "123456";
    named.ViewerName = name;
    const std::string want = name == "Ada" ? "Ada" : (host.empty() ? "Kavo Native" : host);
    EXPECT_EQ(newClient({}, named)->GetConfig().ViewerName, want) << "[" << name << "]";
  }

  Config badCfg;
  badCfg.Code = "12345";
  auto bad = Client::New(badCfg, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(testframes::ErrText(bad), "session code must contain exactly 6 digits");
  // A value outside the enum falls back to the idle text.
  EXPECT_EQ(StateString(static_cast<State>(42)), "Idle");
}

TEST(ClientNew, BuildDialURL) {
  struct Case {
    std::string base, pin, want;
  };
  // The first base already ends in the endpoint path, so it is not added twice. The second loses
  // its spaces and trailing slashes and gains a pin, which is left out when empty. The third keeps
  // its own query: the parameters are merged and sorted by key, giving a, code, viewer, z. A space
  // in the name becomes a plus sign.
  const Case cases[] = {
      {"ws://127.0.0.1:9/ws/viewer/", "", "ws://127.0.0.1:9/ws/viewer?code=123456&viewer=Ann+B"},
      {" ws://127.0.0.1:9// ", "4321", "ws://127.0.0.1:9/ws/viewer?code=123456&pin=4321&viewer=Ann+B"},
      {"ws://127.0.0.1:9/r?z=1&a=2", "", "ws://127.0.0.1:9/r/ws/viewer?a=2&code=123456&viewer=Ann+B&z=1"},
  };
  for (const Case& k : cases) {
    Config cfg;
    cfg.RelayWSBase = k.base;
    cfg.Code = "123456";
    cfg.ViewerName = "Ann B";
    cfg.Pin = k.pin;
    auto c = newClient({}, cfg);
    auto u = c->BuildDialURL();
    ASSERT_TRUE(u) << k.base;
    EXPECT_EQ(*u, k.want) << k.base;
  }
}

TEST(ClientMessages, FinalMessagesSetTheirTexts) {
  struct Case {
    std::string type, code, text;
    State state;
    std::string status, errText;
  };
  // A known error code decides the text and the message is ignored, as with "whatever". With
  // another code the trimmed message is used, and a blank one gives a default. An ended session
  // leaves ErrorText empty because it is no failure.
  const Case cases[] = {
      {"error", "host_offline", "whatever", State::kError, "Kavo ID offline", "Kavo ID offline"},
      {"error", "session_full", "too many", State::kError, "Kavo already has maximum viewers connected",
       "Kavo already has maximum viewers connected"},
      {"error", "other", "  boom  ", State::kError, "boom", "boom"},
      {"error", "", "", State::kError, "Connection error", "Connection error"},
      {"session_denied", "", "", State::kDenied, "Connection declined by host.", "Connection declined by host."},
      {"session_denied", "", " Wrong PIN. ", State::kDenied, "Wrong PIN.", "Wrong PIN."},
      {"session_ended", "", "", State::kEnded, "Remote session ended.", ""},
      {"session_ended", "", "Host ended the session.", State::kEnded, "Host ended the session.", ""},
  };
  for (const Case& k : cases) {
    // A new client per row, so no case starts from the final state the previous one left.
    auto c = newClient();
    auto m = msg(k.type);
    m.Code = k.code;
    m.Message = k.text;
    // Both text fields get the same value, so the table need not say which one a message type
    // reads.
    m.Reason = k.text;
    // True is the result for a message that finishes the session; the admission messages in the
    // next test return false.
    EXPECT_TRUE(c->handleControlMessage(m, false)) << k.type;
    const Stats s = c->GetStats();
    EXPECT_EQ(s.State, k.state) << k.type << " " << k.text;
    EXPECT_EQ(s.StatusText, k.status);
    EXPECT_EQ(s.ErrorText, k.errText);
  }
}

TEST(ClientMessages, AdmissionAndSessionValues) {
  Recorder rec;
  auto c = newClient(rec.callbacks());
  EXPECT_FALSE(c->handleControlMessage(msg("waiting_approval"), false));
  EXPECT_EQ(c->GetStats().State, State::kWaiting);
  EXPECT_EQ(c->GetStats().StatusText, "Waiting for remote PC to accept...");

  auto m = msg("session_accepted");
  m.Mode = "admin";  // anything but "control" is view-only
  m.Width = 1280;
  m.Height = 720;
  m.OS = "Windows";
  EXPECT_FALSE(c->handleControlMessage(m, false));
  Stats s = c->GetStats();
  EXPECT_EQ(s.State, State::kConnected);
  EXPECT_EQ(s.StatusText, "Connected to Remote PC");
  EXPECT_EQ(s.Mode, "view_only");
  EXPECT_EQ(s.Preset, "balanced");
  EXPECT_EQ(s.RemoteOS, "Windows");
  // The acceptance carried no monitor list, so the client makes up one primary display from the
  // width and height it was given.
  ASSERT_EQ(s.Monitors.size(), 1u);
  EXPECT_EQ(s.Monitors[0].Name, "Display 1");
  EXPECT_EQ(s.Monitors[0].Width, 1280);
  EXPECT_EQ(s.Monitors[0].Height, 720);
  EXPECT_TRUE(s.Monitors[0].Primary);

  // Mode changes: a repeat raises no notice.
  auto mc = msg("mode_changed");
  mc.Mode = "control";
  c->handleControlMessage(mc, false);
  // The same mode again, with the other value of the second argument. Three messages therefore
  // give two notices.
  c->handleControlMessage(mc, true);
  mc.Mode = "view_only";
  c->handleControlMessage(mc, false);
  {
    // The lock is held for this block alone. The callbacks take the same non-recursive mutex, so
    // handling a message while holding it would deadlock.
    std::lock_guard l(rec.mu);
    EXPECT_EQ(rec.notices,
              (std::vector<std::string>{"Host granted you Full Control", "Host switched you to View Only"}));
    rec.notices.clear();
  }

  auto mu = msg("monitors_update");
  // The second monitor has no name, so its notice uses the index plus one: monitor 1 is announced
  // as "Display 2", while monitor 0 is announced by its name, "Left".
  mu.Monitors = {{0, "Left", 800, 600, true}, {1, "", 1024, 768, false}};
  mu.Monitor = 1;
  mu.Width = 1024;
  mu.Height = 768;
  c->handleControlMessage(mu, false);
  // An update with an empty list and width 0 keeps the two known monitors and the width of 1024,
  // but the switch to monitor 0 still takes effect.
  mu.Monitors.clear();
  mu.Monitor = 0;
  mu.Width = 0;
  c->handleControlMessage(mu, false);
  s = c->GetStats();
  EXPECT_EQ(s.Monitors.size(), 2u);
  EXPECT_EQ(s.ActiveMonitor, 0);
  EXPECT_EQ(s.RemoteWidth, 1024);

  auto roster = msg("viewer_roster");
  roster.Viewers = {{"v1", "Ann", "control", "AFR-RELAY", false}, {"v2", "Bob", "view_only", "", true}};
  c->handleControlMessage(roster, false);
  auto clip = msg("clipboard_sync");
  clip.Text = "copied";
  c->handleControlMessage(clip, false);
  auto qa = msg("quality_ack");
  qa.Preset = "SAVER";
  c->handleControlMessage(qa, false);
  auto note = msg("notice");
  note.Message = "hello";
  c->handleControlMessage(note, false);
  // A notice without text reaches no callback, which is why the list below ends with "hello".
  c->handleControlMessage(msg("notice"), false);
  s = c->GetStats();
  EXPECT_EQ(s.RoomCount, 2);
  EXPECT_EQ(s.RoomViewers[1].ViewerName, "Bob");
  EXPECT_EQ(s.LastClipboard, "copied");
  EXPECT_EQ(s.Preset, "saver");
  std::lock_guard l(rec.mu);
  EXPECT_EQ(rec.notices, (std::vector<std::string>{"Viewing Display 2", "Viewing Left", "hello"}));
  EXPECT_EQ(rec.clips, (std::vector<std::string>{"copied"}));
}

TEST(ClientMessages, PongSetsRoundTrip) {
  auto c = newClient();
  auto p = msg("pong");
  c->handleControlMessage(p, false);  // no t: ignored
  EXPECT_EQ(c->GetStats().RTTMs, -1);
  // The round trip is the current time minus T. T lies 40 ms back, so the result is at least 40;
  // the upper bound is loose to allow for a slow machine.
  p.T = core::UnixMillis() - 40;
  c->handleControlMessage(p, false);
  EXPECT_GE(c->GetStats().RTTMs, 40);
  EXPECT_LT(c->GetStats().RTTMs, 5000);
  p.T = core::UnixMillis() + 100000;  // clock skew: never negative
  c->handleControlMessage(p, true);
  EXPECT_EQ(c->GetStats().RTTMs, 0);
}

// The total tells whether a frame was taken: it stays the same for a dropped or undecodable one.
std::size_t frames(Client& c) { return c.GetStats().FramesTotal; }

TEST(ClientFrames, StaleRulesCountersAndFailedAcks) {
  Recorder rec;
  auto c = newClient(rec.callbacks());
  const auto pic = testframes::Picture::Gradient(128, 64);
  // The single tile covers just the left half of the 128x64 picture, so picture size and region
  // size can be told apart in the checks.
  auto frame = [&](std::uint32_t seq, std::uint8_t flags = 0) {
    return testframes::Frame(pic, seq, flags, {{0, 0, 64, 64, protocol::kCodecLossless}});
  };
  // Before the first frame there is no picture, so the call returns false and must not run the
  // function it was given.
  EXPECT_FALSE(c->WithFramebufferUpdate([](auto...) { FAIL(); }));

  c->handleBinaryFrame(frame(100, protocol::kFlagKeyframe));
  EXPECT_EQ(frames(*c), 1u);
  c->handleBinaryFrame(frame(95));  // stale: dropped
  EXPECT_EQ(frames(*c), 1u);
  c->handleBinaryFrame(frame(0));  // 0 is never stale
  EXPECT_EQ(frames(*c), 2u);
  // After this frame the newest number is 20000. The next one, 5, lies 19995 below it, which is
  // past the 10000 mark and is taken as a new count.
  c->handleBinaryFrame(frame(20000, protocol::kFlagRefinement));
  c->handleBinaryFrame(frame(5));  // 10000 or more below: a restarted counter
  EXPECT_EQ(frames(*c), 4u);
  // 4 is just one below the 5 accepted last, so it is stale and the total stays at 5 - 1 = 4.
  c->handleBinaryFrame(frame(4));
  EXPECT_EQ(frames(*c), 4u);
  // Without this reset the frame numbered 3 would be dropped as older than 5.
  c->handleControlMessage(msg("monitors_update"), false);  // starts the check afresh
  c->handleBinaryFrame(frame(3));
  EXPECT_EQ(frames(*c), 5u);

  const Stats s = c->GetStats();
  EXPECT_EQ(s.FrameSeq, 3u);
  EXPECT_EQ(s.KeyframesTotal, 1u);
  EXPECT_EQ(s.CrispsTotal, 1u);
  // The five accepted frames split into keyframe 100, refinement 20000, and the deltas 0, 5 and 3.
  EXPECT_EQ(s.DeltasTotal, 3u);
  EXPECT_EQ(s.AcksSent, 0u);  // no route: counted, not acknowledged
  EXPECT_EQ(s.RemoteWidth, 128);
  {
    std::lock_guard l(rec.mu);
    ASSERT_EQ(rec.frames.size(), 5u);
    EXPECT_EQ(rec.frames[0].Type, 1);
    // The header handed to the callback gives the width of the tile's region, not the 128 of the
    // picture.
    EXPECT_EQ(rec.frames[0].RectW, 64);
  }

  // Invalid and undecodable frames change nothing.
  c->handleBinaryFrame(std::vector<std::uint8_t>{3, 0, 1});
  // Both messages open with a known version byte but end long before a full header.
  c->handleBinaryFrame(std::vector<std::uint8_t>{2, 1});
  // A JPEG tile with its last 30 bytes cut off, so that the failure comes from the image data and
  // not from the framing.
  auto bad = testframes::Frame(pic, 50, 0, {{0, 0, 64, 64, protocol::kCodecJPEG}});
  bad.resize(bad.size() - 30);
  auto hdr = bad;  // fix the payload length to the shortened size
  // The payload length sits in the last four bytes of the 13-byte tile header, which follows the
  // 12-byte frame header. If it kept the old value, the frame could be refused for its length
  // before the JPEG was looked at.
  const std::uint32_t n = static_cast<std::uint32_t>(bad.size() - 12 - 13);
  std::memcpy(&hdr[12 + 9], &n, 4);
  c->handleBinaryFrame(hdr);
  EXPECT_EQ(frames(*c), 5u);

  // The dirty state is read and cleared once.
  int calls = 0;
  // No one has read the picture since it was created, so the update covers all 64 rows. It is not
  // crisp because the last painted frame, number 3, was a delta.
  EXPECT_TRUE(c->WithFramebufferUpdate([&](int w, int h, bool full, int first, int rows, bool crisp, auto px) {
    ++calls;
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 64);
    EXPECT_TRUE(full);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(rows, 64);
    EXPECT_FALSE(crisp);
    EXPECT_EQ(px.size(), 128u * 64 * 4);
  }));
  // Nothing was painted in between. The function still runs and the result is true, but with zero
  // rows to upload.
  EXPECT_TRUE(c->WithFramebufferUpdate([&](int, int, bool full, int first, int rows, bool, auto) {
    ++calls;
    EXPECT_FALSE(full);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(rows, 0);
  }));
  EXPECT_EQ(calls, 2);
}

// A host declaring a picture over the viewer's limit ends the session with
// a clear error instead of an allocation of gigabytes.
TEST(ClientFrames, PictureOverTheLimitEndsTheSession) {
  Config cfg;
  // The limit is 4096 pixels, while the picture sent below declares 128 x 64 = 8192.
  cfg.MaxPicturePixels = 64 * 64;
  auto c = newClient({}, cfg);
  accept(*c);
  const auto pic = testframes::Picture::Gradient(128, 64);
  // The tile itself has 4096 pixels and would fit. The declared size of the whole picture is what
  // gets refused.
  c->handleBinaryFrame(testframes::Frame(pic, 1, protocol::kFlagKeyframe, {{0, 0, 64, 64, protocol::kCodecLossless}}));
  const Stats s = c->GetStats();
  EXPECT_EQ(s.State, State::kError);
  EXPECT_EQ(s.StatusText, "Remote picture cannot be shown");
  EXPECT_EQ(s.ErrorText, "remote picture 128x64 is over the limit of 4096 pixels: picture too large");
  EXPECT_EQ(s.FramesTotal, 0u);
}

TEST(ClientFrames, Version2Frames) {
  auto c = newClient();
  const auto pic = testframes::Picture::Gradient(64, 64);
  // Builds the 18-byte version 2 header: version, type, a four-byte sequence number, then six
  // 16-bit values for full width and height, region x and y, and region width and height. The JPEG
  // follows directly.
  auto v2 = [&](std::uint32_t seq, std::uint8_t type, std::vector<std::uint8_t> jpeg) {
    std::vector<std::uint8_t> m(18 + jpeg.size());
    m[0] = 2;
    m[1] = type;
    std::memcpy(&m[2], &seq, 4);
    const std::uint16_t dims[6] = {64, 64, 0, 0, 64, 64};
    std::memcpy(&m[6], dims, 12);
    std::copy(jpeg.begin(), jpeg.end(), m.begin() + 18);
    return m;
  };
  c->handleBinaryFrame(v2(9, 1, testframes::JPEG(pic, 0, 0, 64, 64)));
  c->handleBinaryFrame(v2(10, 3, testframes::JPEG(pic, 0, 0, 64, 64)));
  c->handleBinaryFrame(v2(11, 2, {1, 2, 3}));                           // undecodable: acknowledged only
  c->handleBinaryFrame(v2(8, 2, testframes::JPEG(pic, 0, 0, 64, 64)));  // stale
  const Stats s = c->GetStats();
  EXPECT_EQ(s.FramesTotal, 2u);
  EXPECT_EQ(s.KeyframesTotal, 1u);
  EXPECT_EQ(s.CrispsTotal, 1u);
  // The undecodable frame 11 did not move the shown number past 10.
  EXPECT_EQ(s.FrameSeq, 10u);
  bool crisp = false;
  // Type 3 marks a refinement, and it was the last frame painted, so the update is reported as
  // crisp.
  EXPECT_TRUE(c->WithFramebufferUpdate([&](int, int, bool, int, int, bool r, auto) { crisp = r; }));
  EXPECT_TRUE(crisp);
}

TEST(ClientInput, ViewOnlyAndConnectionChecks) {
  auto c = newClient();
  // Not connected: input is silently dropped, gated operations refuse.
  EXPECT_TRUE(c->SendMouseButton("left", true, 0.5, 0.5));
  EXPECT_TRUE(c->SendRequestControl());
  // An unknown preset gives no error and leaves "balanced" in place. A known one is stored even
  // without a connection.
  EXPECT_TRUE(c->SendQuality("nonsense"));
  EXPECT_EQ(c->GetStats().Preset, "balanced");
  EXPECT_TRUE(c->SendQuality("saver"));
  EXPECT_EQ(c->GetStats().Preset, "saver");

  accept(*c, "view_only");
  // Success here shows that nothing was sent: with no route, an attempt would return "viewer not
  // connected". Input is dropped quietly in view-only mode, while the explicit operations further
  // down return an error.
  EXPECT_TRUE(c->SendRawKey(true, 65, 30, false));
  EXPECT_TRUE(c->SendMouseWheel(120));
  EXPECT_TRUE(c->SendCombo({"ctrl", "alt", "delete"}));
  EXPECT_TRUE(c->SendMouseButton("left", true, 0.5, 0.5));
  EXPECT_EQ(testframes::ErrText(c->SelectMonitor(1)), "view-only session: monitor switch disabled");
  EXPECT_EQ(testframes::ErrText(c->SendClipboard("x")), "view-only session: clipboard push disabled");
  // The mode is checked before the file is opened, so a missing path still gives the view-only
  // text.
  EXPECT_EQ(testframes::ErrText(c->SendFile("/nonexistent")), "view-only session: file transfer disabled");
  // Request control is sent in any mode: with no route it reports that.
  EXPECT_EQ(testframes::ErrText(c->SendRequestControl()), "viewer not connected");

  accept(*c, "control");
  // The same call as in view-only mode now reaches the send step, and the missing route is what it
  // reports.
  EXPECT_EQ(testframes::ErrText(c->SendRawKey(true, 65, 30, false)), "viewer not connected");
  EXPECT_TRUE(c->SendRawKey(true, 0, 30, false));  // virtual key 0: nothing to send
  EXPECT_TRUE(c->SendMouseWheel(0));
  EXPECT_TRUE(c->SendCombo({}));
  // The empty text is caught before the route is needed, or the error would be the one about the
  // connection.
  EXPECT_EQ(testframes::ErrText(c->SendClipboard("")), "clipboard is empty");
}

TEST(ClientInput, FileChecks) {
  const fs::path dir = fs::temp_directory_path() / ("kavo-viewer-files-" + core::RandomHex(6));
  fs::create_directories(dir);
  // Makes a file of n bytes and returns its path. The stream is a temporary, so it is flushed and
  // closed before the path is used.
  auto write = [&](const std::string& name, std::size_t n) {
    std::ofstream(dir / name, std::ios::binary) << std::string(n, 'a');
    return (dir / name).string();
  };
  auto c = newClient();
  accept(*c, "control");
  struct Case {
    std::string path, want;
  };
  // The size limit is inclusive: a file of exactly kMaxFileBytes gets as far as the missing route,
  // and one byte more is refused.
  const Case cases[] = {
      {write("exact.bin", kMaxFileBytes), "viewer not connected"},  // passes every check
      {write("over.bin", kMaxFileBytes + 1), "file exceeds 4 MB limit"},
      {write("empty.bin", 0), "selected file is empty"},
      {dir.string(), "cannot send a folder; select a single file"},
  };
  for (const Case& k : cases) {
    auto st = c->SendFile(k.path);
    ASSERT_FALSE(st) << k.path;
    EXPECT_EQ(testframes::ErrText(st), k.want) << k.path;
  }
  auto missing = c->SendFile((dir / "missing.bin").string());
  ASSERT_FALSE(missing);
  // The rest of this message may differ between systems, so just the file name is looked for.
  EXPECT_NE(missing.error().Message().find("missing.bin"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavo::viewer
