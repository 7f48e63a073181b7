/*
 * Drives a host agent with messages as if viewers had sent them, then checks what reached the fake
 * injector, clipboard and capturer, what the relay got back and what the agent's own state says.
 * Text messages go in through dispatch and byte messages through AgentTestPeer::binary, which also
 * opens up internal state such as the keyframe flag and the pacer. Viewers have to join before
 * their input can count, and many checks first reset a recorder or flag so that only the message
 * under test can have set it. Replies from the relay are waited for before they are read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include "agent/agent.h"
#include "agent_fixture.h"

#include "core/crypto.h"
#include "protocol/packets.h"

namespace kavo::agent {
namespace {

using Kind = platform::fake::InjectorCall::Kind;

// The moves built here keep x and y between 0 and 1, and the injector is expected to receive them
// unscaled.
protocol::ControlMessage mouseMove(std::string id, double x, double y) {
  auto m = fromViewer("mouse_move", std::move(id));
  m.X = x;
  m.Y = y;
  return m;
}

// A joins first and holds control, so B starts as view-only. The same kinds of input are sent
// before and after control passes to B, which shows that the gate looks at the current mode and
// not at the mode given on joining.
TEST(Dispatch, ControlGateFollowsMode) {
  AgentHarness h(AutoAcceptHost());
  h.dispatch(joinRequest("A", "a"));
  h.dispatch(joinRequest("B", "b"));  // view-only
  // Empties the recorder so that the check for no calls covers only the input sent below.
  h.fake.Injector->ClearCalls();

  // Every input type is dropped for a view-only sender and for strangers.
  auto keyEv = fromViewer("key_event", "B");
  keyEv.Action = "down";
  keyEv.Code = "KeyA";
  auto down = fromViewer("mouse_down", "B");
  down.Button = "left";
  auto wheel = fromViewer("mouse_wheel", "B");
  wheel.DeltaY = 100;
  auto combo = fromViewer("combo", "B");
  combo.Keys = {"ctrl", "c"};
  auto clip = fromViewer("clipboard_set", "B");
  clip.Text = "from B";
  for (auto m : {mouseMove("B", 0.5, 0.5), mouseMove("stranger", 0.1, 0.1), keyEv, down, wheel, combo, clip}) {
    h.dispatch(m);
  }
  // The binary move takes another way in than the text messages, so the gate has to be proved
  // there separately.
  const auto viewOnlyMove = protocol::EncodeBinaryMouseMove(0.2, 0.2);
  AgentTestPeer::binary(*h.agent, "B", std::vector<std::uint8_t>(viewOnlyMove.begin(), viewOnlyMove.end()));
  EXPECT_TRUE(h.fake.Injector->Calls().empty());
  EXPECT_EQ(h.fake.Clipboard->SetCount(), 0);

  h.agent->PassControl("B");
  h.dispatch(mouseMove("B", 0.25, 0.75));
  keyEv.ViewerID = down.ViewerID = wheel.ViewerID = "B";
  h.dispatch(keyEv);
  h.dispatch(down);
  h.dispatch(wheel);
  auto bin = protocol::EncodeBinaryMouseMove(1.0, 0.0);
  AgentTestPeer::binary(*h.agent, "B", std::vector<std::uint8_t>(bin.begin(), bin.end()));
  AgentTestPeer::binary(*h.agent, "A", std::vector<std::uint8_t>(bin.begin(), bin.end()));  // A lost control
  auto calls = h.fake.Injector->Calls();
  // Six inputs were sent since control passed: four text messages and one binary move from B, and
  // one binary move from A. A's is dropped, which leaves five. The check must stop the test on
  // failure because the lines below index into the list.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].What, Kind::kMove);
  EXPECT_DOUBLE_EQ(calls[0].X, 0.25);
  EXPECT_DOUBLE_EQ(calls[0].Y, 0.75);
  EXPECT_EQ(calls[1].What, Kind::kKey);
  EXPECT_EQ(calls[1].Key.Code, "KeyA");
  EXPECT_EQ(calls[2].What, Kind::kButton);
  EXPECT_TRUE(calls[2].Down);
  EXPECT_EQ(calls[3].What, Kind::kWheel);
  EXPECT_DOUBLE_EQ(calls[3].Delta, 100);
  EXPECT_EQ(calls[4].What, Kind::kMove);
  EXPECT_DOUBLE_EQ(calls[4].X, 1.0);

  // Relay input without a sender counts when anyone is in control.
  h.dispatch(mouseMove("", 0.5, 0.5));
  // The sixth call is the move with an empty viewer ID, let through because B is in control at
  // this moment.
  EXPECT_EQ(h.fake.Injector->Calls().size(), 6u);
  // Clipboard text from a controller reaches the host clipboard.
  clip.ViewerID = "B";
  h.dispatch(clip);
  EXPECT_EQ(*h.fake.Clipboard->GetText(), "from B");
}

TEST(Dispatch, QualityKeyframeAndPing) {
  AgentHarness h(AutoAcceptHost());
  h.dispatch(joinRequest("A", "a"));
  // Drains wake-ups left over from the join. Without this, the TryRecv check below could pass on
  // an old signal instead of one raised by the quality message.
  while (AgentTestPeer::wakeCapture(*h.agent).TryRecv()) {
  }
  AgentTestPeer::clearForceKeyframe(*h.agent);

  auto q = fromViewer("quality", "A");
  q.Preset = "ultra";
  h.dispatch(q);
  // An unknown preset is not stored under its own name, yet the request is still answered: the
  // acknowledgement carries the preset really in force, and a keyframe is forced as well.
  EXPECT_EQ(h.agent->GetSnapshot().Preset, "balanced");
  auto acks = h.relay->waitType("quality_ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].Preset, "balanced");
  EXPECT_TRUE(acks[0].ViewerID.empty());  // to every viewer
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h.agent));
  EXPECT_TRUE(AgentTestPeer::wakeCapture(*h.agent).TryRecv().has_value());
  // The capital letter is deliberate: preset names match regardless of case and are stored in
  // lower case.
  q.Preset = "Saver";
  h.dispatch(q);
  EXPECT_EQ(h.agent->GetSnapshot().Preset, "saver");

  AgentTestPeer::clearForceKeyframe(*h.agent);
  while (AgentTestPeer::wakeCapture(*h.agent).TryRecv()) {
  }
  h.dispatch(fromViewer("request_keyframe", "A"));
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h.agent));
  EXPECT_TRUE(AgentTestPeer::wakeCapture(*h.agent).TryRecv().has_value());

  auto ping = fromViewer("ping", "A");
  ping.T = 1234567;
  h.dispatch(ping);
  h.dispatch(fromViewer("ping", "A"));
  auto pongs = h.relay->waitType("pong", 2);
  ASSERT_EQ(pongs.size(), 2u);
  EXPECT_EQ(pongs[0].ViewerID, "A");
  EXPECT_EQ(pongs[0].T, 1234567);
  // The second ping had no T, so its pong is compared as exact JSON: an unset time must leave no
  // key at all, not a zero.
  EXPECT_EQ(protocol::MarshalControlMessage(pongs[1]), R"({"type":"pong","viewer_id":"A"})");
}

// A viewer that waits for consent may ping and leave, nothing else; an
// admitted one gets keyframes spaced out, none lost.
TEST(Dispatch, WaitingViewerIsIgnoredAndKeyframesAreSpaced) {
  Config c;  // no auto-accept and nobody to answer: requests wait
  c.Headless = true;
  // The request has to stay pending through all the messages below, so the wait is far longer than
  // the test needs.
  c.Tuning.UnansweredWait = 60s;
  AgentHarness h(c);
  h.dispatch(joinRequest("W", "w"));
  ASSERT_EQ(h.agent->GetSnapshot().Pending.size(), 1u);
  // From here on, a set flag could only come from a message that the waiting viewer should not be
  // able to use.
  AgentTestPeer::clearForceKeyframe(*h.agent);
  auto q = fromViewer("quality", "W");
  q.Preset = "saver";
  auto clip = fromViewer("clipboard_set", "W");
  clip.Text = "from W";
  for (auto m : {q, fromViewer("request_keyframe", "W"), fromViewer("request_control", "W"), clip,
                 mouseMove("W", 0.5, 0.5), fromViewer("select_monitor", "W")}) {
    h.dispatch(m);
  }
  auto ping = fromViewer("ping", "W");
  ping.T = 77;
  h.dispatch(ping);
  // The ping was sent after the six ignored messages, so waiting for its pong gives a wrongly sent
  // quality_ack time to arrive before its absence is checked.
  auto pongs = h.relay->waitType("pong");
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(pongs[0].ViewerID, "W");
  auto s = h.agent->GetSnapshot();
  EXPECT_EQ(s.Preset, "balanced");
  EXPECT_FALSE(AgentTestPeer::forceKeyframe(*h.agent));
  EXPECT_TRUE(h.relay->ofType("quality_ack").empty());
  EXPECT_TRUE(h.fake.Injector->Calls().empty());
  EXPECT_EQ(h.fake.Clipboard->SetCount(), 0);
  // Leaving is allowed: the request goes.
  h.dispatch(fromViewer("end_session", "W"));
  EXPECT_TRUE(h.agent->GetSnapshot().Pending.empty());

  h.dispatch(joinRequest("A", "a"));
  h.agent->Decide("A", "control");
  ASSERT_EQ(h.agent->GetSnapshot().ActiveViewers.size(), 1u);
  // Clears whatever admission may have set, so the next check sees the effect of the first request
  // alone, which is served at once.
  AgentTestPeer::clearForceKeyframe(*h.agent);
  h.dispatch(fromViewer("request_keyframe", "A"));
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h.agent));
  AgentTestPeer::clearForceKeyframe(*h.agent);
  for (int i = 0; i < 20; ++i) h.dispatch(fromViewer("request_keyframe", "A"));
  // The burst becomes one more keyframe once the interval has passed.
  EXPECT_TRUE(PollUntil([&] { return AgentTestPeer::forceKeyframe(*h.agent); }, 3s));
}

// One frame goes to every viewer: copy tiles only while all of them
// announced them (on their first ping), with the planner of the config.
TEST(Dispatch, CopyTilesOnlyWhenEveryViewerAnnouncedThem) {
  Config c = AutoAcceptHost();
  // Set explicitly so that the planner seen in passState below can be traced to the config.
  c.Planner = codec::PlannerKind::kAdaptive;
  AgentHarness h(c);
  EXPECT_FALSE(AgentTestPeer::passState(*h.agent).CopyTiles) << "nobody in the session";
  h.dispatch(joinRequest("A", "a"));
  auto ping = fromViewer("ping", "A");
  h.dispatch(ping);
  EXPECT_FALSE(AgentTestPeer::passState(*h.agent).CopyTiles) << "a ping without caps";
  // The unknown entry comes first on purpose: it must be skipped without hiding the known one
  // behind it.
  ping.Caps = {"something_else", std::string(protocol::cap::kCopyTile)};
  h.dispatch(ping);
  EXPECT_TRUE(AgentTestPeer::passState(*h.agent).CopyTiles);
  EXPECT_EQ(AgentTestPeer::passState(*h.agent).Planner, codec::PlannerKind::kAdaptive);

  h.dispatch(joinRequest("B", "b"));  // a viewer that never announces them
  h.dispatch(fromViewer("ping", "B"));
  EXPECT_FALSE(AgentTestPeer::passState(*h.agent).CopyTiles) << "B gets plain frames, so A does too";
  h.dispatch(fromViewer("viewer_disconnected", "B"));
  // A sends no new ping after B leaves, so its earlier announcement must have been remembered and
  // the rule worked out again for the viewers that remain.
  EXPECT_TRUE(AgentTestPeer::passState(*h.agent).CopyTiles);
}

TEST(Dispatch, UIPINoticeIsRateLimited) {
  Config c = AutoAcceptHost();
  c.Tuning.UIPINoticeInterval = 400ms;
  AgentHarness h(c);
  h.dispatch(joinRequest("A", "a"));
  // From now on injection fails, and a failed move is what triggers the notice. The second move
  // falls inside the 400 ms interval and must add none.
  h.fake.Injector->SetBlocked(true);
  h.dispatch(mouseMove("A", 0.1, 0.1));
  h.dispatch(mouseMove("A", 0.2, 0.2));
  auto notices = h.relay->waitType("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Message,
            "Elevated window active (e.g. Task Manager). Click 'Run as Admin' on Host PC to control admin apps.");
  EXPECT_TRUE(notices[0].ViewerID.empty());
  // Failures keep coming; the next notice appears only once the interval has passed.
  auto first = core::Clock::now();
  ASSERT_TRUE(PollUntil([&] {
    // Each poll sends another failing move, because a notice is raised by a failure and not by a
    // timer.
    h.dispatch(mouseMove("A", 0.3, 0.3));
    return h.relay->ofType("notice").size() >= 2;
  }));
  // The clock was read after the first notice had arrived, so part of the 400 ms was already gone.
  // If that took 20 ms, the second notice could come after a measured 380 ms; the bound of 350 ms
  // leaves room for this.
  EXPECT_GE(core::Clock::now() - first, 350ms);
  EXPECT_EQ(h.relay->ofType("notice").size(), 2u);
}

TEST(Dispatch, ComboRefusalBecomesNotice) {
  AgentHarness h(AutoAcceptHost());
  h.dispatch(joinRequest("A", "a"));
  auto combo = fromViewer("combo", "A");
  combo.Keys = {"ctrl", "alt", "del"};
  h.dispatch(combo);
  auto notices = h.relay->waitType("notice");
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Message, platform::kCtrlAltDelRefusal);
  combo.Keys = {"ctrl", "c"};
  h.dispatch(combo);
  auto calls = h.fake.Injector->Calls();
  // Only ctrl+c was recorded, so the refused combination never counted as an injected call.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].What, Kind::kCombo);
  EXPECT_EQ(h.relay->ofType("notice").size(), 1u);
}

// A capturer without monitor enumeration.
class PlainCapturer : public platform::Capturer {
 public:
  // Capturing always fails here; the monitor fallback needs nothing but the size below.
  core::Result<platform::BGRAFrame> CaptureBGRA(std::int64_t, bool) override { return core::Error("no"); }
  platform::Size2 Size() override { return {800, 600}; }
  core::Status Close() override { return core::Ok(); }
};

TEST(Dispatch, MonitorListAndSelection) {
  // Fallback: one "Display 1" of the capture size; selection does nothing.
  {
    platform::fake::FakePlatform fake;
    auto plat = fake.Platform();
    // The capturer has to be swapped before the agent is created from this platform, which is why
    // this part does without the harness.
    plat.Capturer = std::make_shared<PlainCapturer>();
    Config c = AutoAcceptHost();
    c.ServerWSURL = "ws://127.0.0.1:9/ws/host";
    auto a = *HostAgent::New(plat, c);
    auto [mons, active] = AgentTestPeer::monitorList(*a);
    ASSERT_EQ(mons.size(), 1u);
    EXPECT_EQ(mons[0].Name, "Display 1");
    EXPECT_EQ(mons[0].Width, 800);
    EXPECT_EQ(mons[0].Height, 600);
    EXPECT_TRUE(mons[0].Primary);
    EXPECT_EQ(active, 0);
    EXPECT_FALSE(a->SelectMonitor(0));
  }
  AgentHarness h(AutoAcceptHost());
  h.fake.Capturer->SetMonitors(
      {platform::MonitorInfo{0, "", 0, 0, 1920, 1080, true}, platform::MonitorInfo{1, "", 1920, 0, 1280, 1024, false}});
  h.dispatch(joinRequest("A", "a"));
  AgentTestPeer::clearForceKeyframe(*h.agent);
  // Puts one frame in flight, so that the zero checked after the switch proves a flush and not a
  // pacer that was empty anyway.
  AgentTestPeer::pacer(*h.agent).NextSeq();
  auto sel = fromViewer("select_monitor", "A");
  sel.Monitor = 1;
  h.dispatch(sel);
  EXPECT_EQ(h.fake.Capturer->ActiveMonitor(), 1);
  EXPECT_EQ(AgentTestPeer::pacer(*h.agent).InFlight(), 0u);  // flushed
  EXPECT_TRUE(AgentTestPeer::forceKeyframe(*h.agent));
  ASSERT_TRUE(h.fake.Injector->Bounds().has_value());
  // Monitor 1 starts at x = 1920, right of the first one, so the injector must now aim at that
  // area of the desktop.
  EXPECT_EQ(h.fake.Injector->Bounds()->Left, 1920);
  auto ups = h.relay->waitType("monitors_update");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].Monitor, 1);
  EXPECT_EQ(ups[0].Width, 1280);
  EXPECT_EQ(ups[0].Height, 1024);
  ASSERT_EQ(ups[0].Monitors.size(), 2u);
  // An index the provider rejects changes nothing and sends nothing.
  sel.Monitor = 5;
  h.dispatch(sel);
  EXPECT_EQ(h.fake.Capturer->ActiveMonitor(), 1);
  EXPECT_EQ(h.relay->ofType("monitors_update").size(), 1u);
}

TEST(Dispatch, BinaryAcknowledgements) {
  AgentHarness h;
  auto& p = AgentTestPeer::pacer(*h.agent);
  p.NextSeq();
  p.NextSeq();
  AgentTestPeer::binary(*h.agent, "", {6, 1, 0, 0});  // 4 bytes: not an acknowledgement
  AgentTestPeer::binary(*h.agent, "", {6, 1, 0, 0, 0, 0});
  AgentTestPeer::binary(*h.agent, "", {});
  EXPECT_EQ(p.InFlight(), 2u);
  // The accepted form is exactly five bytes: 6, then the number 2 with its low byte first. The
  // four-, six- and zero-byte messages above left both frames in flight, while this single one
  // clears both, so an acknowledgement also covers the frames before it.
  AgentTestPeer::binary(*h.agent, "", {6, 2, 0, 0, 0});
  EXPECT_EQ(p.InFlight(), 0u);
}

TEST(Dispatch, RegistrationAndRouteOnlyMessages) {
  platform::fake::FakePlatform fake;
  Config c;
  c.ServerWSURL = "ws://127.0.0.1:9/ws/host";
  c.Code = "123456";
  auto a = *HostAgent::New(fake.Platform(), c);
  int changes = 0;
  a->SetOnChange([&] { ++changes; });
  // Must exist before setConnected, or the line with the code would be logged unseen. The six
  // digits 123456 are printed in two groups as 123-456.
  LogCapture logs;
  AgentTestPeer::setConnected(*a);
  auto s = a->GetSnapshot();
  EXPECT_TRUE(s.Connected);
  EXPECT_EQ(s.Status, "Ready");
  EXPECT_GE(changes, 1);
  EXPECT_TRUE(logs.contains("[kavo] online! 6-digit code: 123-456"));
  // Unknown types are ignored.
  AgentTestPeer::dispatch(*a, fromViewer("rtc_offer", "x"));
  AgentTestPeer::dispatch(*a, fromViewer("no_such_type", "x"));
  EXPECT_EQ(a->GetSnapshot().Status, "Ready");
}

}  // namespace
}  // namespace kavo::agent

namespace kavo::agent {
namespace {

namespace fs = std::filesystem;

TEST(FileDrop, SavesUnderSafeUniqueNamesAndRefusesBadPayloads) {
  // The nested folder does not exist yet, so the agent has to create the whole path on the first
  // drop. Removing the parent clears leftovers of an aborted run.
  const fs::path drops = fs::temp_directory_path() / "kavo-drops-test" / "nested";
  fs::remove_all(drops.parent_path());
  Config c = AutoAcceptHost();
  c.DropsDir = drops.string();
  AgentHarness h(c);
  h.dispatch(joinRequest("A", "a"));
  h.dispatch(joinRequest("B", "b"));  // view-only: its drops are ignored

  auto drop = [&](std::string id, std::string name, std::string b64) {
    auto m = fromViewer("file_drop", std::move(id));
    m.Name = std::move(name);
    m.DataBase64 = std::move(b64);
    h.dispatch(m);
  };
  // Only the last part of the backslash path may survive, so this is saved as a.txt inside the
  // drop folder. The next drop has the same name and becomes "a (1).txt".
  drop("A", "..\\..\\Windows\\system32\\a.txt", core::Base64Encode(std::string_view("one")));
  drop("A", "a.txt", core::Base64Encode(std::string_view("two")));
  drop("B", "b.txt", core::Base64Encode(std::string_view("nope")));
  drop("A", "bad.bin", "!!!notbase64");
  drop("A", "empty.bin", "");
  // One byte over 4 * 1024 * 1024 is refused, while exactly 4194304 bytes pass. The limit applies
  // to the decoded data: the base64 text of the accepted file is about 5.6 million characters
  // long.
  drop("A", "big.bin", core::Base64Encode(std::string(4194305, 'x')));
  drop("A", "exact.bin", core::Base64Encode(std::string(4194304, 'x')));

  // Seven drops give six acknowledgements, because B's is ignored without a reply. They are
  // checked in the order sent, and the empty payload gets the same error text as the oversized
  // one.
  auto acks = h.relay->waitType("file_drop_ack", 6);
  ASSERT_EQ(acks.size(), 6u);
  const std::string sep(1, fs::path::preferred_separator);
  EXPECT_TRUE(acks[0].OK);
  EXPECT_EQ(acks[0].Name, "a.txt");
  // The reported path is a fixed display form and does not reveal the configured folder, which is
  // a temporary one here.
  EXPECT_EQ(acks[0].Path, "Desktop" + sep + "Kavo-Drops" + sep + "a.txt");
  EXPECT_EQ(acks[0].ViewerID, "A");
  EXPECT_EQ(acks[1].Name, "a (1).txt");
  EXPECT_EQ(acks[2].Error, "Invalid base64 payload.");
  EXPECT_FALSE(acks[2].OK);
  EXPECT_EQ(acks[3].Error, "File exceeds 4 MB limit.");
  EXPECT_EQ(acks[4].Error, "File exceeds 4 MB limit.");
  EXPECT_TRUE(acks[5].OK);
  EXPECT_EQ(fs::file_size(drops / "exact.bin"), 4194304u);
  EXPECT_EQ(h.agent->GetSnapshot().LastDrop, "exact.bin");
  std::vector<std::string> files;
  for (auto& e : fs::directory_iterator(drops)) files.push_back(e.path().filename().string());
  // Directory iteration has no defined order. After sorting, "a (1).txt" comes before "a.txt"
  // because a space sorts below a dot. The exact list also proves that refused drops leave no file
  // behind.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a (1).txt", "a.txt", "exact.bin"}));
  fs::remove_all(drops.parent_path());
}

TEST(FileDrop, UniqueTargetPathNumbersBeforeTheExtension) {
  const fs::path dir = fs::temp_directory_path() / "kavo-unique-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "notes") << "x";
  std::ofstream(dir / "r.tar.gz") << "x";
  std::ofstream(dir / "r.tar (1).gz") << "x";
  EXPECT_EQ(uniqueTargetPath(dir, "notes").filename(), "notes (1)");
  // Only the last dot starts the extension, so the number goes between "r.tar" and ".gz". Both the
  // plain name and number 1 are taken, which makes 2 the first free one.
  EXPECT_EQ(uniqueTargetPath(dir, "r.tar.gz").filename(), "r.tar (2).gz");
  EXPECT_EQ(uniqueTargetPath(dir, "fresh.txt").filename(), "fresh.txt");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace kavo::agent
