#pragma once

// What a viewer session is given (Config, Callbacks) and what it reports
// (State, Stats).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/control.h"
#include "protocol/frame.h"
#include "viewer/rtc_peer.h"

namespace kavo::viewer {

struct Config {
  std::string RelayWSBase;
  std::string Code;
  std::string ViewerName;
  std::string Pin;
  std::string InitialPreset;
  bool DisableLAN = false;
  bool DisableRTC = false;
  // The largest remote picture accepted, in pixels; 0: a wall of 2 x 2 8K
  // monitors (kDefaultMaxPicturePixels). A larger one ends the session.
  std::uint64_t MaxPicturePixels = 0;
  // Answers the host's WebRTC offers; none: the session stays on relay or LAN.
  std::shared_ptr<RTCPeerFactory> RTC;
  bool CopyTiles = true;  // announce copy tiles (protocol::cap::kCopyTile)
};

struct Stats;

struct Callbacks {
  std::function<void(const protocol::FrameHeader&)> OnFrame;
  std::function<void(const Stats&)> OnStateChange;
  std::function<void(const std::string&)> OnClipboard;
  std::function<void(bool ok, const std::string& name, const std::string& path, const std::string& error)>
      OnFileDropAck;
  std::function<void(const std::string&)> OnNotice;
};

enum class State : int {
  kIdle = 0,
  kConnecting = 1,
  kWaiting = 2,
  kConnected = 3,
  kDenied = 4,
  kEnded = 5,
  kError = 6
};

// "Idle", "Connecting", ...; any other value is "Idle".
std::string StateString(State s);

struct Stats {
  std::string Code;
  std::string FormattedCode;
  viewer::State State = viewer::State::kIdle;
  std::string StatusText;
  std::string ErrorText;
  std::string Mode;
  std::string Preset;
  std::string Route;
  int RemoteWidth = 0;
  int RemoteHeight = 0;
  std::string RemoteHostname;
  std::string RemoteOS;
  double FPS = 0;
  double KBps = 0;
  std::int64_t RTTMs = -1;
  std::uint32_t FrameSeq = 0;
  std::uint64_t FramesTotal = 0;
  std::uint64_t KeyframesTotal = 0;
  std::uint64_t DeltasTotal = 0;
  std::uint64_t CrispsTotal = 0;
  std::uint64_t CopyTilesTotal = 0;  // copy tiles applied (moved content)
  std::uint64_t AcksSent = 0;
  double DecodeMs = 0;  // decoding, compositing and acknowledging the last frame
  std::string LastClipboard;
  int RoomCount = 0;
  std::vector<protocol::RosterViewer> RoomViewers;
  std::vector<protocol::MonitorInfo> Monitors;
  int ActiveMonitor = 0;
};

}  // namespace kavo::viewer
