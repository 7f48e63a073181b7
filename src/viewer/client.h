#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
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
#include "viewer/framebuffer.h"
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
  std::uint64_t AcksSent = 0;
  double DecodeMs = 0;  // decoding, compositing and acknowledging the last frame
  std::string LastClipboard;
  int RoomCount = 0;
  std::vector<protocol::RosterViewer> RoomViewers;
  std::vector<protocol::MonitorInfo> Monitors;
  int ActiveMonitor = 0;
};

// Limits of the transfers.
inline constexpr std::size_t kMaxClipboardBytes = 262144;
inline constexpr std::int64_t kMaxFileBytes = 4194304;

// One viewer session with a remote host, started once and used once.
// Destroying the client disconnects it and joins its threads.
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
  using FramebufferFn = std::function<void(int, int, bool, int, int, bool, std::span<const std::uint8_t>)>;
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
  void setDecodeOptions(const DecodeOptions& o) { decodeOpts_ = o; }

 private:
  Client(Config cfg, Callbacks cb);

  void run();
  void mouseMoveLoop(core::Context sess);
  void telemetryAndPingLoop(core::Context sess);

  void handleBinaryFrameV3(std::span<const std::uint8_t> msg, core::Clock::time_point received);
  void handleSessionAccepted(const protocol::ControlMessage& m);
  void handleMonitorsUpdate(const protocol::ControlMessage& m);
  void countFrame(const protocol::FrameHeader& hdr, bool acked, std::size_t msgLen, core::Clock::time_point received);
  core::Status sendAck(std::uint32_t seq);
  void requestKeyframe();

  void setState(State s, const std::string& status, const std::string& errText);
  void publish();
  bool canSendControl() const;

  core::Status sendJSON(const protocol::ControlMessage& m);
  core::Status sendBinary(std::span<const std::uint8_t> data);
  core::Status sendRelayJSON(const protocol::ControlMessage& m);
  core::Status sendRelayText(const std::string& text);
  core::Status writeLAN(bool binary, std::span<const std::uint8_t> data);

  void closeLANConn();
  void stopFromRemote();
  void endSession(bool sayGoodbye);
  std::shared_ptr<RTCPeer> readyRTC() const;
  void closeRTC();
  void startRTC(const std::string& sdp);
  void raceDirectLANUpgrade(std::vector<std::string> addrs, std::string token, std::string viewerID, std::string mode);
  void spawn(std::function<void()> fn);
  void joinAll();

  Config cfg_;
  Callbacks cb_;
  DecodeOptions decodeOpts_;

  core::Context ctx_;
  core::Context parent_ = core::Context::Background();
  core::Event::CallbackId parentHook_ = 0;
  bool started_ = false;
  core::Event done_;

  mutable std::mutex connMu_;
  net::WsConnPtr conn_;
  std::mutex writeMu_;
  mutable std::mutex lanMu_;
  net::WsConnPtr lanConn_;
  std::mutex lanWriteMu_;

  mutable std::shared_mutex fbMu_;
  Framebuffer fb_;
  std::uint32_t lastAppliedSeq_ = 0;

  mutable std::mutex mu_;
  Stats stats_;
  std::int64_t winFrames_ = 0;
  std::int64_t winBytes_ = 0;
  core::Clock::time_point winStart_;
  bool closed_ = false;

  std::mutex moveMu_;
  bool moveDirty_ = false;
  double moveX_ = 0;
  double moveY_ = 0;
  core::Chan<core::Unit> moveWake_{1};

  mutable std::mutex rtcMu_;
  std::shared_ptr<RTCPeer> rtcPeer_;

  // Threads owned by the client, joined by the destructor.
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  std::thread sessionThread_;
};

}  // namespace kavo::viewer
