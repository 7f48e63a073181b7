#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "protocol/frame.h"
#include "protocol/route.h"
#include "viewer/frame_pipeline.h"
#include "viewer/framebuffer.h"
#include "viewer/input_sender.h"
#include "viewer/rtc_peer.h"
#include "viewer/transfers.h"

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

// One viewer session with a remote host, started once and used once.
// Destroying the client disconnects it and joins its threads.
//
// The client is the session (run loop, state, ending) and the control
// handling; it owns the frame pipeline (framebuffer, stale-frame rule), the
// mouse coalescer and its routes (relay, LAN, WebRTC: sends take the best
// open one). Public members may be called from any thread; callbacks run on
// the session's threads, never under a client lock.
class Client {
 public:
  static core::Result<std::unique_ptr<Client>> New(Config cfg, Callbacks cb);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void Start(const core::Context& parent);
  Stats GetStats() const;
  // fn(width, height, dirtyFull, firstDirtyRow, dirtyRows, refinement, bgra)
  // runs under the framebuffer lock; false when there is no picture yet.
  using FramebufferFn = FramePipeline::UpdateFn;
  bool WithFramebufferUpdate(const FramebufferFn& fn);
  core::Result<std::string> BuildDialURL() const;
  // Set when the session thread has ended.
  const core::Event& Done() const { return done_; }
  void Disconnect();

  // Input and transfers.
  void SendMouseMove(double x, double y);
  core::Status SendMouseButton(const std::string& button, bool down, double x, double y);
  core::Status SendMouseWheel(int amount);
  core::Status SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext);
  core::Status SendCombo(const std::vector<std::string>& keys);
  core::Status SendQuality(const std::string& name);
  core::Status SendRequestControl();
  core::Status SelectMonitor(int index);
  core::Status SendClipboard(const std::string& text);
  core::Status SendFile(const std::string& path);

  const Config& GetConfig() const { return cfg_; }

  // Entry points of the routes, exposed for the transports and tests.
  void handleBinaryFrame(std::span<const std::uint8_t> msg);
  // Returns true for a final message.
  bool handleControlMessage(const protocol::ControlMessage& m, bool direct);

  // Tuning of parallel tile decoding (tests and benchmarks).
  void setDecodeOptions(const DecodeOptions& o) { frames_.SetDecodeOptions(o); }

 private:
  Client(Config cfg, Callbacks cb);

  // Session: the run loop on its own thread, the periodic loops, the end.
  void run();
  void telemetryAndPingLoop(core::Context sess);
  // Reads one connection until it fails (false) or a final message (true).
  bool readLoop(net::WsConn& conn, bool direct);
  void endSession(bool sayGoodbye);
  void setState(State s, const std::string& status, const std::string& errText);
  void publish();
  bool canSendControl() const;

  // Control messages, dispatched by type through one table; each handler
  // returns true for a final message.
  using ControlHandler = bool (Client::*)(const protocol::ControlMessage&, bool direct);
  static const ControlHandler* controlHandler(std::string_view type);
  bool onPong(const protocol::ControlMessage& m, bool direct);
  bool onError(const protocol::ControlMessage& m, bool direct);
  bool onNotice(const protocol::ControlMessage& m, bool direct);
  bool onRtcOffer(const protocol::ControlMessage& m, bool direct);
  bool onRtcCandidate(const protocol::ControlMessage& m, bool direct);
  bool onQualityAck(const protocol::ControlMessage& m, bool direct);
  bool onWaiting(const protocol::ControlMessage& m, bool direct);
  bool onModeChanged(const protocol::ControlMessage& m, bool direct);
  bool onSessionEnded(const protocol::ControlMessage& m, bool direct);
  bool onSessionDenied(const protocol::ControlMessage& m, bool direct);
  bool onRoster(const protocol::ControlMessage& m, bool direct);
  bool onFileDropAck(const protocol::ControlMessage& m, bool direct);
  bool onClipboardSync(const protocol::ControlMessage& m, bool direct);
  bool onMonitorsUpdate(const protocol::ControlMessage& m, bool direct);
  bool onSessionAccepted(const protocol::ControlMessage& m, bool direct);

  // Frames.
  void countFrame(const protocol::FrameHeader& hdr, bool acked, std::size_t msgLen, core::Clock::time_point received,
                  int copyTiles);
  void requestKeyframe();
  // A keyframe asked for after a missed frame is still owed: ask again.
  bool repairDue();

  // Sends over the best open route.
  core::Status sendJSON(const protocol::ControlMessage& m);
  core::Status sendBinary(std::span<const std::uint8_t> data);
  void sendMouseMove(double x, double y);

  // The direct LAN race and, for the winner, its read loop and fallback
  // (lan_race.cpp); runs on a thread of its own.
  void raceDirectLANUpgrade(std::vector<std::string> addrs, std::string token, std::string viewerID, std::string mode);

  // WebRTC (client_rtc.cpp): the peer in rtcPeer_ from its answer on, and
  // its route in routes_ once it is ready.
  struct RTCLink;
  void startRTC(const std::string& sdp);
  void handleRTCCandidate(const protocol::ControlMessage& m);
  // Forgets and closes the peer on a worker; forever: no later offer is answered.
  void closeRTC(bool forever);
  void onRTCReady(RTCLink& link, const std::string& route);
  void onRTCClose(RTCLink& link);
  core::Status sendRelayJSON(const protocol::ControlMessage& m);

  void closeRoute(protocol::RouteKind kind);
  void spawn(std::function<void()> fn);
  void joinAll();

  Config cfg_;
  Callbacks cb_;

  core::Context ctx_;
  core::Context parent_ = core::Context::Background();
  core::Event::CallbackId parentHook_ = 0;
  bool started_ = false;
  core::Event done_;

  protocol::RouteSet routes_;
  FramePipeline frames_;
  MouseCoalescer mouse_;

  mutable std::mutex mu_;
  Stats stats_;
  std::int64_t winFrames_ = 0;
  std::int64_t winBytes_ = 0;
  core::Clock::time_point winStart_;
  bool closed_ = false;

  // Taken after mu_, never before; held while a peer is made and stored.
  std::mutex rtcMu_;
  std::shared_ptr<RTCPeer> rtcPeer_;  // ready or not; may be closed
  bool rtcStopped_ = false;

  // Threads owned by the client, joined by the destructor.
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  std::thread sessionThread_;
};

}  // namespace kavo::viewer
