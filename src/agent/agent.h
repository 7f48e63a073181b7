#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pacer.h"
#include "agent/rtc.h"
#include "agent/workers.h"
#include "agent/writer.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "net/ws.h"
#include "platform/platform.h"
#include "protocol/control.h"
#include "protocol/session.h"

namespace kavo::agent {

// Timings of the agent that tests shorten.
struct AgentTuning {
  core::Duration BackoffBase = std::chrono::seconds(1);  // reconnect waits: 1, 2, 4, 8, 8, ... x base
  core::Duration KeepAlive = std::chrono::seconds(25);
  core::Duration ClipboardPoll = std::chrono::milliseconds(1500);
  core::Duration UIPINoticeInterval = std::chrono::seconds(10);
  // Called with each reconnect wait before it starts.
  std::function<void(core::Duration)> OnBackoff;
};

// Start-up configuration of the host agent; fixed after New except Pin.
struct Config {
  std::string ServerWSURL;  // empty: "wss://" + the built-in relay host + "/ws/host"
  std::string ViewerURL;    // empty: derived from ServerWSURL
  std::string Code;         // fixed ID; empty: random (and switched on collision)
  std::string Pin;
  std::string Name;  // empty: the host name
  bool AutoAccept = false;
  bool ViewOnly = false;
  bool Headless = false;
  std::string Preset;
  std::string DropsDir;     // empty: the platform's drops folder
  bool DisableLAN = false;  // no LAN listener, no LAN offer

  AgentTuning Tuning;

  // WebRTC host peers; none: every viewer stays on relay or LAN.
  std::shared_ptr<HostPeerFactory> RTC;
};

struct PendingViewer {
  std::string ViewerID;
  std::string ViewerName;
  bool PinMatched = false;
  std::string Since;  // "HH:MM:SS", local time of arrival
};

struct ViewerSummary {
  std::string ViewerID;
  std::string ViewerName;
  std::string Mode;
  std::string Route;
  bool ControlRequested = false;
};

// A copy of the host state for the UI; built fresh on every call.
struct Snapshot {
  std::string Code;
  std::string FormattedCode;
  std::string Hostname;
  std::string OS;
  bool IsElevated = false;
  bool Connected = false;
  std::string Status;
  std::string Preset;
  bool HasPin = false;
  std::string Pin;
  std::string ViewerURL;
  std::string RelayWSBase;
  bool LANEnabled = false;
  std::string Route;
  std::vector<protocol::MonitorInfo> Monitors;
  int ActiveMonitor = 0;
  std::vector<ViewerSummary> ActiveViewers;  // in join order
  std::vector<PendingViewer> Pending;
  double FPS = 0;
  double KBps = 0;
  std::string LastDrop;
};

// Host statuses.
inline constexpr std::string_view kStatusConnecting = "Connecting";
inline constexpr std::string_view kStatusReady = "Ready";
inline constexpr std::string_view kStatusApproval = "Approval Needed";
inline constexpr std::string_view kStatusInSession = "In Session";
inline constexpr std::string_view kStatusReconnecting = "Reconnecting";
inline constexpr std::string_view kStatusStopping = "Stopping";

// What the streaming loop reads at the start of each pass.
struct CaptureState {
  bool Active = false;  // at least one admitted viewer and registered with the relay
  protocol::QualityPreset Preset;
  bool ForceKeyframe = false;
};

class HostAgent;
// The capture and streaming loop; runs on the agent's capture thread until
// ctx is cancelled.
using CaptureLoopFn = std::function<void(HostAgent&, const core::Context&)>;

// The host side of Kavo: identity, the relay session, the viewers, the
// pacer and the worker threads. One per process.
class HostAgent : public std::enable_shared_from_this<HostAgent> {
 public:
  static core::Result<std::shared_ptr<HostAgent>> New(platform::HostPlatform plat, Config cfg);
  ~HostAgent();
  HostAgent(const HostAgent&) = delete;
  HostAgent& operator=(const HostAgent&) = delete;

  // Runs the relay session with reconnects until ctx ends or the host is
  // stopped with KillSession(true). Returns no error.
  core::Status Run(const core::Context& ctx);

  std::string Code() const;
  const std::string& Hostname() const { return cfg_.Name; }
  const std::string& ViewerURL() const { return cfg_.ViewerURL; }
  const std::string& RelayWSBase() const { return relayWSBase_; }
  std::string OSName() const { return osName_; }

  void SetPin(std::string_view pin);
  void SetOnChange(std::function<void()> fn);
  void SetNativeUIActive(bool active);
  Snapshot GetSnapshot() const;

  // Admission and roster.
  void Decide(const std::string& viewerID, std::string_view decision);
  void PassControl(const std::string& viewerID);
  void SetViewerMode(const std::string& viewerID, std::string_view mode);
  void KickViewer(const std::string& viewerID);
  void KillSession(bool stopHost);
  bool SelectMonitor(int index);

  // The streaming loop installed on the capture thread (set before Run).
  void SetCaptureLoop(CaptureLoopFn fn);

  // ---- Used by the streaming loop ----
  CaptureState captureState() const;
  void clearForceKeyframe();
  void publishStats(double fps, double kbps);
  AckPacer& pacer() { return pacer_; }
  core::Chan<core::Unit>& wakeCapture() { return wakeCapture_; }
  // Delivers one video packet over each viewer's best route.
  core::Status sendBinaryVideo(std::span<const std::uint8_t> packet, std::uint32_t seq);
  std::string currentRoute() const;
  std::pair<std::vector<protocol::MonitorInfo>, int> monitorList() const;
  void syncMonitorBounds();
  void signalCapture() { wakeCapture_.TrySend(core::Unit{}); }
  void notifyChange();
  const platform::HostPlatform& platform() const { return plat_; }
  // Sends one control message to every admitted viewer.
  core::Status BroadcastJSON(const protocol::ControlMessage& m) { return sendJSONBroadcast(m); }

 private:
  friend class AgentTestPeer;

  struct ViewerSession {
    std::string ID;
    std::string Name;
    std::string Mode;
    std::uint64_t JoinedSeq = 0;
    bool ControlRequested = false;
    std::shared_ptr<LanViewerConn> directConn;
  };
  struct ModeUpdate {
    std::string ID;
    std::string Mode;
  };

  HostAgent(platform::HostPlatform plat, Config cfg);

  // Relay session.
  core::Status connectAndServe(const core::Context& root);
  core::Result<std::string> buildDialURL() const;
  void afterRelayDrop();
  void attachRelay(net::WsConnPtr conn, std::shared_ptr<LanViewerConn> writer);

  // Send paths.
  core::Status sendJSON(const protocol::ControlMessage& m);
  core::Status sendBinary(std::span<const std::uint8_t> data);
  core::Status sendJSONToViewer(const std::string& viewerID, const protocol::ControlMessage& m);
  core::Status sendJSONBroadcast(const protocol::ControlMessage& m);
  core::Status sendDirectJSONToViewer(const std::string& viewerID, const protocol::ControlMessage& m);
  // Every viewer with its open direct writer (or none), copied under mu_.
  std::vector<std::pair<std::string, std::shared_ptr<LanViewerConn>>> deliveryTargets() const;

  // Dispatch.
  void handleControlMessage(const protocol::ControlMessage& m);
  void handleBinaryMessageFrom(const std::string& viewerID, std::span<const std::uint8_t> data);
  void afterInjection(const std::string& viewerID, const core::Status& st);
  void maybeNotifyUIPI(const std::string& viewerID, const core::Error& err);
  void signalInputCapture();
  void handleHostRegistered();

  // Admission.
  bool canControl(const std::string& viewerID) const;
  bool canControlLocked(const std::string& viewerID) const;
  void handleJoinRequest(const protocol::ControlMessage& m);
  void acceptViewer(const std::string& id, const std::string& name, std::string_view mode);
  void handleRequestControl(const std::string& viewerID);
  void removeViewer(const std::string& viewerID, bool considerPending);
  void handleEndSession(const protocol::ControlMessage& m);
  void sendModeUpdates(const std::vector<ModeUpdate>& updates);
  void broadcastRoster();
  void setIdleStatusLocked(bool considerPending);
  // Forgets every viewer and pending request (mu_ held); returns their LAN
  // connections, to be closed after the lock is released.
  std::vector<std::shared_ptr<LanViewerConn>> forgetViewersLocked();

  // File drop and clipboard.
  void handleFileDrop(const protocol::ControlMessage& m);
  void clipboardLoop(const core::Context& ctx);

  // WebRTC.
  void startRTC(const std::string& viewerID);
  void handleRTCSignal(const protocol::ControlMessage& m);
  std::shared_ptr<HostPeer> rtcPeer(const std::string& viewerID) const;
  std::shared_ptr<HostPeer> readyRTCPeer(const std::string& viewerID) const;
  void closeRTC(const std::string& viewerID);
  void closeAllRTC();

  // LAN offer (no listener yet: empty).
  std::pair<std::vector<std::string>, std::string> currentLANInfo() const;

  Config cfg_;
  std::string relayWSBase_;
  platform::HostPlatform plat_;
  std::string osName_;
  std::string token_;
  std::string lanToken_;
  std::filesystem::path dropsDir_;
  AckPacer pacer_;
  core::Chan<core::Unit> wakeCapture_{4};
  CaptureLoopFn captureLoop_;

  mutable std::mutex mu_;
  std::string code_;
  bool connected_ = false;
  std::string status_;
  protocol::QualityPreset preset_;
  std::map<std::string, ViewerSession> viewers_;
  std::map<std::string, PendingViewer> pending_;
  bool forceKeyframe_ = false;
  std::string lastClipText_;
  std::string lastDropName_;
  double fps_ = 0;
  double kbps_ = 0;
  int lanPort_ = 0;
  std::vector<std::string> lanAddrs_;
  bool nativeUIActive_ = false;
  std::function<void()> onChange_;
  std::uint64_t nextJoinSeq_ = 0;

  mutable std::mutex connMu_;
  net::WsConnPtr conn_;
  std::shared_ptr<LanViewerConn> relayConn_;
  std::mutex writeMu_;

  std::mutex rootMu_;
  std::optional<core::Context> cancelRoot_;

  std::atomic<std::int64_t> lastInputWakeNs_{0};
  std::atomic<std::int64_t> lastUIPINoticeNs_{0};

  mutable std::mutex rtcMu_;
  std::map<std::string, std::shared_ptr<HostPeer>> rtcPeers_;

  std::mutex dropMu_;  // serialises file drops (name search + write)
  Workers workers_;    // consent dialogs, WebRTC offers and closes
};

// First free path for a file name in folder: "name", then "stem (1).ext" up
// to "stem (999).ext", else a name with the Unix time.
std::filesystem::path uniqueTargetPath(const std::filesystem::path& folder, const std::string& name);

// Trims white space and keeps at most the first 16 bytes.
std::string CleanPin(std::string_view pin);

// "%s://%s" of the web viewer for a relay URL: "http" for ws, else "https".
std::string DeriveViewerURL(std::string_view serverURL);
// "ws://host" or "wss://host" of a relay URL.
std::string DeriveWSBase(std::string_view serverURL);

}  // namespace kavo::agent
