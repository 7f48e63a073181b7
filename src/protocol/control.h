#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavo::protocol {

// One admitted viewer in a "viewer_roster".
struct RosterViewer {
  std::string ViewerID{};       // viewer_id, always written
  std::string ViewerName{};     // viewer_name, always written
  std::string Mode{};           // mode, always written
  std::string Route{};          // route, left out when empty
  bool ControlRequest = false;  // control_request, left out when false

  bool operator==(const RosterViewer&) const = default;
};

// One host monitor as the viewer sees it.
struct MonitorInfo {
  int Index = 0;         // index, always written
  std::string Name{};    // name, always written
  int Width = 0;         // width, always written
  int Height = 0;        // height, always written
  bool Primary = false;  // primary, left out when false

  bool operator==(const MonitorInfo&) const = default;
};

// A key event as the injector takes it; copied one for one from the flat
// members of a "key_event" message (Code is the key-code name).
struct KeyEvent {
  std::string Action{};
  std::string Key{};
  std::string Code{};
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Meta = false;
  std::uint16_t VK = 0;
  std::uint16_t Scan = 0;
  bool Ext = false;

  bool operator==(const KeyEvent&) const = default;
};

// The one record of every JSON text message. Members are written in this
// order; every member but Type is left out when it holds its zero value.
// Candidate and Payload hold raw JSON text (empty = absent).
struct ControlMessage {
  std::string Type{};                   // type (always written)
  std::string Code{};                   // code
  std::string FormattedCode{};          // formatted_code (unused)
  std::string HostID{};                 // host_id (unused)
  std::string HostType{};               // host_type
  std::string ViewerID{};               // viewer_id
  std::string ViewerName{};             // viewer_name
  std::string Pin{};                    // pin
  bool PinMatched = false;              // pin_matched
  std::string Mode{};                   // mode
  bool ControlRequest = false;          // control_request (unused)
  std::vector<RosterViewer> Viewers{};  // viewers
  std::vector<MonitorInfo> Monitors{};  // monitors
  int Monitor = 0;                      // monitor
  int Width = 0;                        // width
  int Height = 0;                       // height
  std::string Hostname{};               // hostname
  std::string OS{};                     // os
  std::string Preset{};                 // preset
  std::string Reason{};                 // reason
  std::string Message{};                // message
  int Count = 0;                        // count (unused)
  int RemainingAuthed = 0;              // remaining_authed (unused)
  double X = 0;                         // x
  double Y = 0;                         // y
  std::string Button{};                 // button
  double DeltaY = 0;                    // deltaY
  std::string Action{};                 // action
  std::string Key{};                    // key
  bool Ctrl = false;                    // ctrl
  bool Alt = false;                     // alt
  bool Shift = false;                   // shift
  bool Meta = false;                    // meta
  std::uint16_t VK = 0;                 // vk
  std::uint16_t Scan = 0;               // scan
  bool Ext = false;                     // ext
  std::vector<std::string> Keys{};      // keys
  std::string Text{};                   // text
  std::string Name{};                   // name
  std::string DataBase64{};             // data_base64
  bool OK = false;                      // ok
  std::string Path{};                   // path
  std::string Error{};                  // error
  std::int64_t T = 0;                   // t
  bool KeepHost = false;                // keep_host
  std::vector<std::string> LanAddrs{};  // lan_addrs
  std::string LanToken{};               // lan_token
  std::string SDP{};                    // sdp
  std::string Candidate{};              // candidate (raw JSON)
  std::string ReqID{};                  // req_id (unused)
  bool Paused = false;                  // paused (unused)
  std::string Payload{};                // payload (raw JSON, unused)
  std::vector<std::string> Caps{};      // caps: optional viewer capabilities in "hello" (cap::)

  bool operator==(const ControlMessage&) const = default;
};

// Reads one JSON text message. Unknown members are ignored; text that is not
// a JSON object, or a member of the wrong type or out of range, is an error
// (the caller drops the message). Never throws.
core::Result<ControlMessage> ParseControlMessage(std::string_view text);

// Bounds on an untrusted JSON text, checked before any tree is built.
struct JsonLimits {
  std::size_t max_bytes = 64u << 10;
  int max_depth = 8;                // nested objects and lists, the outer object included
  std::size_t max_elements = 1024;  // values and members, all levels together
};

// One member of a top-level JSON object as it stands in the text.
struct JsonMember {
  std::string key;         // decoded
  std::string_view text;   // the member as written: key, colon and value
  std::string_view value;  // the value as written
};

// Checks in one pass, building nothing, that text is a single JSON object
// (strict JSON, valid UTF-8, no key twice at the top level) within the
// limits, and lists its top-level members in order. The views point into text.
core::Result<std::vector<JsonMember>> ScanJsonObject(std::string_view text, const JsonLimits& limits);

// The decoded contents of a JSON string value as ScanJsonObject returns it;
// empty when the value is not a string.
std::string JsonStringValue(std::string_view value);

// ParseControlMessage for untrusted text: a text outside the limits is
// refused before anything is parsed.
core::Result<ControlMessage> ParseControlMessage(std::string_view text, const JsonLimits& limits);

// Compact JSON with members in table order and empty members left out.
// A raw member (Candidate, Payload) that is not valid JSON is left out;
// a non-finite float is written as absent.
std::string MarshalControlMessage(const ControlMessage& msg);

// The flat key members of a "key_event" as the injector's record.
KeyEvent KeyEventFromMessage(const ControlMessage& msg);

// Capabilities a viewer may announce in the "caps" of its "hello"; a host
// uses an extension only with viewers that announced it.
namespace cap {
// Copy tiles (codec 3) in version-3 frames: docs/copy-tiles.md.
inline constexpr std::string_view kCopyTile = "copy_tile";
}  // namespace cap

// True when the message lists the capability in its "caps".
bool HasCapability(const ControlMessage& msg, std::string_view capability);

// Message types.
namespace msg {
inline constexpr std::string_view kHello = "hello";
inline constexpr std::string_view kJoinPending = "join_pending";
inline constexpr std::string_view kWaitingApproval = "waiting_approval";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kHostRegistered = "host_registered";
inline constexpr std::string_view kJoinRequest = "join_request";
inline constexpr std::string_view kViewerDisconnected = "viewer_disconnected";
inline constexpr std::string_view kUpdatePin = "update_pin";
inline constexpr std::string_view kSetViewerMode = "set_viewer_mode";
inline constexpr std::string_view kKickViewer = "kick_viewer";
inline constexpr std::string_view kSessionAccepted = "session_accepted";
inline constexpr std::string_view kSessionDenied = "session_denied";
inline constexpr std::string_view kSessionEnded = "session_ended";
inline constexpr std::string_view kEndSession = "end_session";
inline constexpr std::string_view kViewerRoster = "viewer_roster";
inline constexpr std::string_view kModeChanged = "mode_changed";
inline constexpr std::string_view kMonitorsUpdate = "monitors_update";
inline constexpr std::string_view kNotice = "notice";
inline constexpr std::string_view kQuality = "quality";
inline constexpr std::string_view kQualityAck = "quality_ack";
inline constexpr std::string_view kRequestKeyframe = "request_keyframe";
inline constexpr std::string_view kRequestControl = "request_control";
inline constexpr std::string_view kSelectMonitor = "select_monitor";
inline constexpr std::string_view kMouseMove = "mouse_move";
inline constexpr std::string_view kMouseDown = "mouse_down";
inline constexpr std::string_view kMouseUp = "mouse_up";
inline constexpr std::string_view kMouseWheel = "mouse_wheel";
inline constexpr std::string_view kKeyEvent = "key_event";
inline constexpr std::string_view kCombo = "combo";
inline constexpr std::string_view kClipboardSet = "clipboard_set";
inline constexpr std::string_view kClipboardSync = "clipboard_sync";
inline constexpr std::string_view kFileDrop = "file_drop";
inline constexpr std::string_view kFileDropAck = "file_drop_ack";
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kPong = "pong";
inline constexpr std::string_view kRtcOffer = "rtc_offer";
inline constexpr std::string_view kRtcAnswer = "rtc_answer";
inline constexpr std::string_view kRtcCandidate = "rtc_candidate";
}  // namespace msg

// The twelve types a host acts on when they arrive on a viewer's direct
// route (LAN connection or WebRTC control channel).
bool IsDirectChannelCommand(std::string_view type);

// Of the direct-channel commands, the ones that take effect only for a
// viewer that may control (all but quality, request_keyframe, request_control).
bool RequiresControl(std::string_view type);

}  // namespace kavo::protocol
