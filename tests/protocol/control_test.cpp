/*
 * Exercises the JSON form of control messages in both directions: a filled or nearly empty
 * ControlMessage is written, compared with the exact expected text, and read back. The exact
 * strings pin member order, the omission of empty members and the way numbers are printed, so a
 * change in any of these shows up here. The reader is then given input it must tolerate and input
 * it must refuse. The last tests check the copy into a KeyEvent and which message types count as
 * direct channel commands or need control.
 */
#include "protocol/control.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kavo::protocol {
namespace {

// A message with every member set to a non-zero value.
ControlMessage fullMessage() {
  // The two consumers in the next test rely on these values being non-empty, because an empty
  // member is not written and its key would be missing from the expected list.
  ControlMessage m;
  m.Type = "session_accepted";
  m.Code = "123456";
  m.FormattedCode = "123-456";
  m.HostID = "h";
  m.HostType = "native";
  m.ViewerID = "v1";
  m.ViewerName = "Ann";
  m.Pin = "9999";
  m.PinMatched = true;
  m.Mode = "control";
  m.ControlRequest = true;
  // The second viewer has an empty name, an empty fourth field and a false flag, so the round trip
  // also covers list entries that are only partly filled.
  m.Viewers = {{"v1", "Ann", "control", "LAN", true}, {"v2", "", "view_only", "", false}};
  m.Monitors = {{0, "DISPLAY1", 1920, 1080, true}, {1, "DISPLAY2", 1280, 1024, false}};
  m.Monitor = 1;
  m.Width = 1920;
  m.Height = 1080;
  m.Hostname = "desk";
  m.OS = "linux";
  m.Preset = "crisp";
  m.Reason = "r";
  m.Message = "m";
  m.Count = 3;
  m.RemainingAuthed = 4;
  // Neither 0.1 nor 1/3 has an exact binary form, so the round trip holds only if enough digits
  // are written to recover the same double.
  m.X = 0.1;
  m.Y = 1.0 / 3.0;
  m.Button = "left";
  m.DeltaY = -120.5;
  m.Action = "down";
  m.Key = "a";
  m.Ctrl = m.Alt = m.Shift = m.Meta = true;
  // The largest value the reader takes for vk; 65536 is in the list of refused inputs below.
  m.VK = 65535;
  m.Scan = 30;
  m.Ext = true;
  m.Keys = {"ctrl", "alt", "delete"};
  m.Text = "clip";
  m.Name = "a.txt";
  m.DataBase64 = "AAAA";
  m.OK = true;
  m.Path = "Desktop/Kavo-Drops/a.txt";
  m.Error = "e";
  // Too large for 32 bits, so a narrower type anywhere on the way would change it.
  m.T = 1700000000123;
  m.KeepHost = true;
  m.LanAddrs = {"192.168.1.2:5000"};
  m.LanToken = "tok";
  m.SDP = "v=0\r\n";
  // The member holds JSON text, not a plain string. Its keys are not in alphabetical order: a
  // parser that sorts them would put sdpMLineIndex before sdpMid, because 'L' sorts before 'i'.
  m.Candidate = R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0})";
  m.ReqID = "q";
  m.Paused = true;
  // The null sits inside the raw value and must survive, unlike a null given for a whole member,
  // which reads as absent.
  m.Payload = R"([1,{"a":null}])";
  return m;
}

// Returns the top-level keys in the order they stand in the text. This needs ordered_json, since
// plain nlohmann::json sorts its keys and would hide a wrong order. Text that does not parse
// throws, which fails the calling test.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

TEST(ControlMessage, EveryMemberInTableOrderAndRoundTrips) {
  const ControlMessage m = fullMessage();
  const std::string text = MarshalControlMessage(m);
  // The order is part of the expectation, not just the set of names. A member that moves in the
  // writer's table has to move here too.
  const std::vector<std::string> want = {"type",
                                         "code",
                                         "formatted_code",
                                         "host_id",
                                         "host_type",
                                         "viewer_id",
                                         "viewer_name",
                                         "pin",
                                         "pin_matched",
                                         "mode",
                                         "control_request",
                                         "viewers",
                                         "monitors",
                                         "monitor",
                                         "width",
                                         "height",
                                         "hostname",
                                         "os",
                                         "preset",
                                         "reason",
                                         "message",
                                         "count",
                                         "remaining_authed",
                                         "x",
                                         "y",
                                         "button",
                                         "deltaY",
                                         "action",
                                         "key",
                                         "ctrl",
                                         "alt",
                                         "shift",
                                         "meta",
                                         "vk",
                                         "scan",
                                         "ext",
                                         "keys",
                                         "text",
                                         "name",
                                         "data_base64",
                                         "ok",
                                         "path",
                                         "error",
                                         "t",
                                         "keep_host",
                                         "lan_addrs",
                                         "lan_token",
                                         "sdp",
                                         "candidate",
                                         "req_id",
                                         "paused",
                                         "payload"};
  EXPECT_EQ(keysOf(text), want);
  // The ASSERT must come before the dereferences below, since a failed parse leaves no message to
  // look at.
  auto back = ParseControlMessage(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Writing the parsed message again finds members that the writer knows but the reader drops.
  EXPECT_EQ(MarshalControlMessage(*back), text);
  // Comparing the text alone would miss a loss in the first write: if 1/3 were written as 0.333,
  // both texts would agree while the values differ.
  EXPECT_EQ(*back, m);
  // Raw members are embedded as JSON, not as strings.
  const auto doc = nlohmann::json::parse(text);
  EXPECT_TRUE(doc["candidate"].is_object());
  EXPECT_TRUE(doc["payload"].is_array());
}

// Pins what counts as empty. A zero, an empty string, a false flag or an empty list produces no
// key, while "type" is written even when it is empty.
TEST(ControlMessage, EmptyMembersLeftOutExceptTypeAndSubRecordKeys) {
  struct Case {
    ControlMessage msg;
    std::string want;
  };
  ControlMessage roster;
  roster.Type = "viewer_roster";
  // The list has one entry, so it is not empty and is written. Inside the entry three keys appear
  // with empty values, while the remaining two fields are left out when empty.
  roster.Viewers = {RosterViewer{}};
  ControlMessage monitors;
  monitors.Type = "monitors_update";
  // Index, name and sizes are written even as zero or empty; only the false flag is left out.
  monitors.Monitors = {MonitorInfo{}};
  ControlMessage ping;
  ping.Type = "ping";
  ControlMessage negZero;
  negZero.Type = "mouse_move";
  // Negative zero compares equal to zero, so it counts as empty. A test on the bits or the sign
  // would write it out instead.
  negZero.X = -0.0;
  const std::vector<Case> cases = {
      {ControlMessage{}, R"({"type":""})"},
      {ControlMessage{.Type = "select_monitor"}, R"({"type":"select_monitor"})"},
      {ping, R"({"type":"ping"})"},
      {negZero, R"({"type":"mouse_move"})"},
      {roster, R"({"type":"viewer_roster","viewers":[{"viewer_id":"","viewer_name":"","mode":""}]})"},
      {monitors, R"({"type":"monitors_update","monitors":[{"index":0,"name":"","width":0,"height":0}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalControlMessage(c.msg), c.want);

  // Selecting monitor 0 writes no "monitor" key at all, so the reader has to give 0 for a missing
  // one. Otherwise the first monitor could not be selected.
  auto back = ParseControlMessage(R"({"type":"select_monitor"})");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Monitor, 0);
}

// Doubles use the shortest text that reads back to the same value: 1.0 becomes 1 without a
// fraction. Integers are written plainly, with their sign.
TEST(ControlMessage, NumbersWrittenExactly) {
  ControlMessage m;
  m.Type = "mouse_down";
  m.Width = 1920;
  m.T = -5;
  m.X = 1.0;
  // The smallest positive double. One digit is enough to identify it, so the longer 4.94e-324 is
  // not expected.
  m.Y = 5e-324;
  m.DeltaY = 1e300;
  EXPECT_EQ(MarshalControlMessage(m), R"({"type":"mouse_down","width":1920,"x":1,"y":5e-324,"deltaY":1e+300,"t":-5})");

  // Doubles read back bit for bit.
  for (double v : {0.1, 1.0 / 3.0, 0.999999999999, 123456.789, -2.5e-10, std::numeric_limits<double>::max(),
                   std::numeric_limits<double>::denorm_min()}) {
    // A fresh message for each value keeps the cases independent.
    ControlMessage d;
    d.Type = "mouse_move";
    d.X = v;
    auto back = ParseControlMessage(MarshalControlMessage(d));
    ASSERT_TRUE(back.ok());
    // Exact equality is intended here; a tolerance would hide the loss of the last digits.
    EXPECT_EQ(back->X, v);
  }

  // Non-finite floats cannot be written as JSON and are left out.
  ControlMessage nan;
  // NaN and infinity both differ from zero, so the test for emptiness does not catch them and the
  // writer needs a separate check. Only the two members disappear; the message itself is still
  // written.
  nan.Type = "mouse_move";
  nan.X = std::nan("");
  nan.Y = std::numeric_limits<double>::infinity();
  EXPECT_EQ(MarshalControlMessage(nan), R"({"type":"mouse_move"})");
}

TEST(ControlMessage, TextEscapedAndAlwaysValidJson) {
  ControlMessage m;
  m.Type = "clipboard_set";
  // Mixes characters that need escaping, a control character, valid two-byte and four-byte UTF-8,
  // and two invalid bytes: 0xFF, and 0xC3 without its continuation byte. The spaces after the hex
  // escapes matter, because a hex escape takes in each hex digit that follows: without the space,
  // the 'e' of "end" would join \xC3.
  m.Text = "q\"b\\n\n\t\x01 \xC3\xA9 \xF0\x9F\x98\x80 bad:\xFF\xC3 end";
  const std::string text = MarshalControlMessage(m);
  // Valid UTF-8 passes through unescaped. Each of the two invalid bytes becomes its own U+FFFD,
  // the bytes EF BF BD, so the output is still valid JSON.
  EXPECT_EQ(text,
            "{\"type\":\"clipboard_set\",\"text\":\"q\\\"b\\\\n\\n\\t\\u0001 \xC3\xA9 \xF0\x9F\x98\x80 bad:"
            "\xEF\xBF\xBD\xEF\xBF\xBD end\"}");
  auto back = ParseControlMessage(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  // Compared with the repaired text and not with m.Text, as the replaced bytes cannot be
  // recovered.
  EXPECT_EQ(back->Text, "q\"b\\n\n\t\x01 \xC3\xA9 \xF0\x9F\x98\x80 bad:\xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(ControlMessage, RawMembersPassThroughOrAreLeftOutWhenInvalid) {
  ControlMessage m;
  m.Type = "rtc_candidate";
  m.Candidate = R"({"candidate":"a","sdpMLineIndex":0})";
  // The object appears without quotes or added escapes, directly as the value of the key.
  EXPECT_EQ(MarshalControlMessage(m), R"({"type":"rtc_candidate","candidate":{"candidate":"a","sdpMLineIndex":0}})");
  // Text that is not JSON must not be spliced into the output.
  m.Candidate = R"(1},"type":"kick_viewer)";
  // Only the faulty member is dropped; the message keeps its type and is still produced.
  EXPECT_EQ(MarshalControlMessage(m), R"({"type":"rtc_candidate"})");

  auto back = ParseControlMessage(R"({"type":"rtc_candidate","candidate":{"candidate":"x","sdpMid":"0"}})");
  ASSERT_TRUE(back.ok());
  // Compares parsed values, so the test does not depend on spacing or key order in the stored
  // text.
  EXPECT_EQ(nlohmann::json::parse(back->Candidate), nlohmann::json::parse(R"({"candidate":"x","sdpMid":"0"})"));
  auto absent = ParseControlMessage(R"({"type":"rtc_candidate","candidate":null})");
  ASSERT_TRUE(absent.ok());
  // A null raw member ends up as empty text, not as the four characters "null".
  EXPECT_TRUE(absent->Candidate.empty());
}

TEST(ControlMessage, ReaderIgnoresUnknownAndNullMembers) {
  // The input also has spaces around the object, an unknown member with nested content, and a key
  // "Type" that differs from "type" only in case.
  auto m = ParseControlMessage(
      R"( {"type":"ping","t":1700000000000,"zzz":{"deep":[1,2,{"x":true}]},"width":null,"Type":"other"} )");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // Keys match by exact case, so "Type" is just another unknown member and does not overwrite this
  // value.
  EXPECT_EQ(m->Type, "ping");
  EXPECT_EQ(m->T, 1700000000000);
  EXPECT_EQ(m->Width, 0);
  // An object without a type is a message of unknown type: the receiver drops it by type.
  auto untyped = ParseControlMessage("{}");
  ASSERT_TRUE(untyped.ok());
  EXPECT_EQ(*untyped, ControlMessage{});
  // Integers read into float members.
  auto f = ParseControlMessage(R"({"type":"mouse_wheel","deltaY":-120,"x":0,"vk":65535,"t":-9223372036854775808})");
  ASSERT_TRUE(f.ok()) << f.error().Message();
  EXPECT_EQ(f->DeltaY, -120.0);
  EXPECT_EQ(f->VK, 65535);
  // The lower end of the 64-bit range is accepted. Its upper neighbour case, 9223372036854775808,
  // is one too large and is refused below.
  EXPECT_EQ(f->T, std::numeric_limits<std::int64_t>::min());
}

TEST(ControlMessage, ReaderRejectsWhatIsNotAControlMessage) {
  // The groups run from text that is not JSON, through JSON that is not an object, to members of
  // the wrong kind or range. 3000000000 is above the 32-bit limit 2147483647, 1e3 is refused
  // although its value is whole, and 1e400 exceeds the range of a double. The final entry is valid
  // JSON with 40 nested arrays under an unknown key, so the depth limit also holds for members
  // that are otherwise ignored.
  const std::vector<std::string> bad = {
      "",
      "not json",
      R"({"type":"ping")",
      "[]",
      "null",
      "42",
      R"("ping")",
      R"({"type":1})",
      R"({"width":1.5})",
      R"({"width":"1920"})",
      R"({"width":3000000000})",
      R"({"t":1e3})",
      R"({"t":9223372036854775808})",
      R"({"vk":65536})",
      R"({"scan":-1})",
      R"({"ok":"true"})",
      R"({"ok":1})",
      R"({"x":"0.5"})",
      R"({"x":1e400})",
      R"({"keys":"a"})",
      R"({"keys":[1]})",
      R"({"viewers":{}})",
      R"({"viewers":[1]})",
      R"({"monitors":[{"index":"0"}]})",
      std::string("{\"text\":\"\xFF\"}"),
      std::string(100, '[') + std::string(100, ']'),
      R"({"type":"ping","zzz":)" + std::string(40, '[') + std::string(40, ']') + "}",
  };
  for (const auto& text : bad) {
    auto r = ParseControlMessage(text);
    // The text is printed on failure to tell which entry was accepted; the loop goes on to the
    // rest.
    EXPECT_FALSE(r.ok()) << text;
  }
}

TEST(ControlMessage, KeyEventCopiesFlatMembers) {
  auto m = ParseControlMessage(
      R"({"type":"key_event","code":"KeyA","action":"down","key":"a","ctrl":true,"shift":true,"vk":65,"scan":30,"ext":true})");
  ASSERT_TRUE(m.ok());
  const KeyEvent k = KeyEventFromMessage(*m);
  // KeyEvent takes key before code, and both are strings, so swapping them would compile; the
  // different values reveal it. The flags alternate between true and false to catch neighbours
  // that trade places.
  EXPECT_EQ(k, (KeyEvent{"down", "a", "KeyA", true, false, true, false, 65, 30, true}));
}

// Runs the known message types through both predicates and counts the hits, so a type added to or
// removed from either set changes a total.
TEST(ControlMessage, DirectChannelCommandSet) {
  int direct = 0, control = 0;
  for (auto t : {msg::kHello,
                 msg::kJoinPending,
                 msg::kWaitingApproval,
                 msg::kError,
                 msg::kHostRegistered,
                 msg::kJoinRequest,
                 msg::kViewerDisconnected,
                 msg::kUpdatePin,
                 msg::kSetViewerMode,
                 msg::kKickViewer,
                 msg::kSessionAccepted,
                 msg::kSessionDenied,
                 msg::kSessionEnded,
                 msg::kEndSession,
                 msg::kViewerRoster,
                 msg::kModeChanged,
                 msg::kMonitorsUpdate,
                 msg::kNotice,
                 msg::kQuality,
                 msg::kQualityAck,
                 msg::kRequestKeyframe,
                 msg::kRequestControl,
                 msg::kSelectMonitor,
                 msg::kMouseMove,
                 msg::kMouseDown,
                 msg::kMouseUp,
                 msg::kMouseWheel,
                 msg::kKeyEvent,
                 msg::kCombo,
                 msg::kClipboardSet,
                 msg::kClipboardSync,
                 msg::kFileDrop,
                 msg::kFileDropAck,
                 msg::kPing,
                 msg::kPong,
                 msg::kRtcOffer,
                 msg::kRtcAnswer,
                 msg::kRtcCandidate}) {
    // Each bool adds 0 or 1. A new message type has to be added to the list above, or these totals
    // do not cover it.
    direct += IsDirectChannelCommand(t);
    control += RequiresControl(t);
  }
  EXPECT_EQ(direct, 12);
  EXPECT_EQ(control, 9);
  // Totals alone would not notice one type replacing another, so a few members and non-members are
  // checked by name.
  EXPECT_FALSE(RequiresControl("quality"));
  EXPECT_TRUE(RequiresControl("file_drop"));
  EXPECT_FALSE(IsDirectChannelCommand("end_session"));
  EXPECT_FALSE(IsDirectChannelCommand("ping"));
}

}  // namespace
}  // namespace kavo::protocol
