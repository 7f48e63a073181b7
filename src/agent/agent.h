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
#include <thread>
#include <vector>

#include "agent/admission.h"
#include "agent/capture_v3.h"
#include "agent/pacer.h"
#include "agent/queued_writer.h"
#include "agent/relay_session.h"
#include "agent/roster.h"
#include "agent/rtc.h"
#include "agent/workers.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "net/http.h"
#include "net/ws.h"
#include "platform/platform.h"
#include "protocol/control.h"
#include "protocol/session.h"

namespace kavo::agent {

// Timings of the agent that tests shorten.
struct AgentTuning {
  // Reconnect waits: 1, 2, 4, 8, 8, ... x base; 0 first after losing a registration.
  core::Duration BackoffBase = std::chrono::seconds(1);
  core::Duration KeepAlive = std::chrono::seconds(25);
  core::Duration ClipboardPoll = std::chrono::milliseconds(1500);
  core::Duration UIPINoticeInterval = std::chrono::seconds(10);
  // How long a join request waits on a headless host that nobody can answer
  // (no auto-accept, no matching PIN, no UI) before it is declined: long
  // enough to read "waiting", short against the relay's waiting slots.
  core::Duration UnansweredWait = std::chrono::seconds(10);
  // A WebRTC peer not ready this long after its offer is abandoned.
  core::Duration RTCReadyWait = std::chrono::seconds(9);
  // Called with each reconnect wait before it starts.
  std::function<void(core::Duration)> OnBackoff;
  // IPv4 texts offered for the direct LAN path ahead of the private
  // addresses, unchecked: lets tests on machines without a private address
  // reach the listener over 127.0.0.1.
  std::vector<std::string> ExtraLANIPs;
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
  // How cells are classified (the program reads KAVO_PLANNER).
  codec::PlannerKind Planner = codec::PlannerKind::kAdaptive;

  AgentTuning Tuning;

  // WebRTC host peers; none: every viewer stays on relay or LAN.
  std::shared_ptr<HostPeerFactory> RTC;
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

class HostAgent;
// The capture and streaming loop; runs on the agent's capture thread until
// ctx is cancelled.
using CaptureLoopFn = std::function<void(HostAgent&, const core::Context&)>;

// The host side of Kavo: identity, the snapshot and the wiring between the
// relay session, the roster of viewers (each a ViewerSession owning its
// routes), the pacer and the worker threads. One per process. The agent is
// the streaming loop's host itself.
//
// Threads: Run's caller (relay reads and dispatch), the capture and
// clipboard threads, one writer thread per queued writer, WebRTC callbacks,
// workers, and the UI calling the public operations. Locks: mu_ guards the
// host state and the roster; a RouteSet's lock and the relay session's lock
// are taken inside it, never the reverse; no send is made with mu_ held and
// notifyChange calls out after releasing it.
class HostAgent : public std::enable_shared_from_this<HostAgent>, private StreamHost {
 public:
  static core::Result<std::shared_ptr<HostAgent>> New(platform::HostPlatform plat, Config cfg);
  ~HostAgent() override;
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

 private:
  friend class AgentTestPeer;
  friend CaptureLoopFn StreamingCaptureLoop();

  HostAgent(platform::HostPlatform plat, Config cfg);

  // StreamHost: what the streaming loop reads and calls.
  PassState ReadPassState() override;
  void ClearForceKeyframe() override;
  void PublishStats(double fps, double kbps) override;
  AckPacer& Pacer() override { return pacer_; }
  core::Chan<core::Unit>& WakeCapture() override { return wakeCapture_; }
  // Delivers one video packet over each viewer's best route.
  core::Status SendBinaryVideo(const protocol::SharedBytes& packet, std::uint32_t seq) override;
  std::string CurrentRoute() override;
  std::pair<std::vector<protocol::MonitorInfo>, int> MonitorList() override { return monitorList(); }
  void SyncMonitorBounds() override { syncMonitorBounds(); }
  void Broadcast(const protocol::ControlMessage& msg) override { (void)sendJSONBroadcast(msg); }
  void NotifyChange() override { notifyChange(); }
  platform::Capturer& Capturer() override { return *plat_.Capturer; }

  // Relay session.
  core::Result<std::string> buildDialURL() const;
  void afterRelayDrop();
  void afterRelayClosed(const std::optional<net::CloseInfo>& close);

  // Send paths: the relay alone, one viewer's best route, every viewer.
  core::Status sendJSON(const protocol::ControlMessage& m) { return relay_->SendControl(m); }
  core::Status sendJSONToViewer(const std::string& viewerID, const protocol::ControlMessage& m);
  core::Status sendJSONBroadcast(const protocol::ControlMessage& m);
  // Only over the viewer's direct routes; nothing sent and no error without one.
  core::Status sendDirectJSONToViewer(const std::string& viewerID, const protocol::ControlMessage& m);
  // Sends over every viewer's direct route, then once over the relay when a
  // viewer was left (or, with relayWhenNone, when there is no viewer). True
  // when anything was delivered; lastErr the last failure.
  bool deliverToAll(const std::function<core::Status(protocol::Route&)>& send, bool relayWhenNone,
                    std::optional<core::Error>& lastErr);
  ViewerSessionPtr session(const std::string& viewerID) const;
  std::vector<ViewerSessionPtr> sessions() const;

  // Dispatch: one handler per message type, found through one table with
  // who may send it.
  using ControlHandler = void (HostAgent::*)(const protocol::ControlMessage&);
  enum class Sender {
    kRelay,      // the relay itself
    kAnyViewer,  // any viewer, waiting ones too
    kAdmitted,   // an admitted viewer only
  };
  struct Dispatch {
    ControlHandler Handler;
    Sender From;
  };
  static const Dispatch* controlHandler(std::string_view type);
  // With an ID: that viewer is admitted. Without (the relay): anyone is.
  bool isAdmitted(const std::string& viewerID) const;
  void handleControlMessage(const protocol::ControlMessage& m);
  void onPing(const protocol::ControlMessage& m);
  void onQuality(const protocol::ControlMessage& m);
  void onRequestKeyframe(const protocol::ControlMessage& m);
  void onInput(const protocol::ControlMessage& m);  // mouse and key events
  void onCombo(const protocol::ControlMessage& m);
  void onSelectMonitor(const protocol::ControlMessage& m);
  void onClipboardSet(const protocol::ControlMessage& m);
  void onHostRegistered(const protocol::ControlMessage& m);
  void onRequestControl(const protocol::ControlMessage& m);
  void onViewerDisconnected(const protocol::ControlMessage& m);
  void handleBinaryMessageFrom(const std::string& viewerID, std::span<const std::uint8_t> data);
  void afterInjection(const std::string& viewerID, const core::Status& st);
  void maybeNotifyUIPI(const std::string& viewerID, const core::Error& err);
  void signalInputCapture();
  // Wakes the streaming loop, also from a wait for damage.
  void signalCapture();
  void notifyChange();
  void forceKeyframe();
  bool canControl(const std::string& viewerID) const;

  // Admission (the rules in admission_, their effects in viewers.cpp).
  void onJoinRequest(const protocol::ControlMessage& m);
  void acceptViewer(const std::string& id, const std::string& name, std::string_view mode);
  void sendDenied(const std::string& viewerID, std::string_view reason);
  void handleRequestControl(const std::string& viewerID);
  void removeViewer(const std::string& viewerID, bool considerPending);
  void onEndSession(const protocol::ControlMessage& m);
  void sendModeUpdates(const std::vector<ModeUpdate>& updates);
  void broadcastRoster();
  void setIdleStatusLocked(bool considerPending);
  // Closes a departed viewer's direct routes (WebRTC peers on a worker).
  void closeSession(const ViewerSessionPtr& s);

  // Monitors.
  std::pair<std::vector<protocol::MonitorInfo>, int> monitorList() const;
  void syncMonitorBounds();

  // File drop and clipboard.
  void onFileDrop(const protocol::ControlMessage& m);
  void clipboardLoop(const core::Context& ctx);

  // WebRTC.
  void startRTC(const std::string& viewerID);
  void onRTCSignal(const protocol::ControlMessage& m);
  void closeRTCRoute(protocol::RoutePtr r);
  void closeAllRTC();

  // Direct LAN path (lan_server.cpp): the listener lives from Run's start
  // until its context ends; each direct connection is served on a thread of
  // the listener.
  void startLANServer(const core::Context& ctx);
  void stopLANServer();
  // The addresses and token for a "session_accepted"; none without a listener.
  std::pair<std::vector<std::string>, std::string> currentLANInfo();
  std::vector<std::string> enumeratePrivateLANAddrs(int port) const;
  net::RouteReply handleDirectLANWS(const net::HttpRequest& req);
  std::shared_ptr<QueuedWriter> newLANViewerConn(net::WsConnPtr conn);
  void serveDirectLAN(net::WsConnPtr conn, const std::string& viewerID);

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
  std::shared_ptr<RelaySession> relay_;

  // Held from a viewer's admission until its "session_accepted" is sent, and
  // around each clipboard broadcast, so no broadcast reaches a viewer before
  // it is told it is admitted (its client would drop it). Taken before mu_.
  std::mutex announceMu_;
  mutable std::mutex mu_;
  std::string code_;
  bool connected_ = false;
  std::string status_;
  protocol::QualityPreset preset_;
  Roster roster_;
  const Admission admission_;
  // WebRTC routes of viewers forgotten on a relay drop: left open, closed
  // with the session.
  std::vector<protocol::RoutePtr> detachedRTC_;
  bool forceKeyframe_ = false;
  std::string lastClipText_;
  std::string lastDropName_;
  double fps_ = 0;
  double kbps_ = 0;
  int lanPort_ = 0;
  std::vector<std::string> lanAddrs_;
  // Each viewer's current direct LAN writer, also when its route set has
  // already dropped it after a failed send.
  std::map<std::string, protocol::RoutePtr> directLAN_;
  bool nativeUIActive_ = false;
  std::function<void()> onChange_;

  std::mutex rootMu_;
  std::optional<core::Context> cancelRoot_;

  std::atomic<std::int64_t> lastInputWakeNs_{0};
  std::atomic<std::int64_t> lastUIPINoticeNs_{0};

  std::unique_ptr<net::HttpServer> lanServer_;  // Run's thread only
  std::thread lanStop_;
  // Held while a viewer's WebRTC peer is made and stored, so that its answer
  // and candidates (relay read thread) find it; taken after mu_, never before.
  std::mutex rtcMu_;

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
