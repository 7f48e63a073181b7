#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/sync.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "protocol/frame.h"
#include "protocol/route.h"
#include "viewer/rtc_peer.h"
#include "viewer/session_types.h"

namespace kavo::viewer {

// One viewer session with a remote host: the run loop on its own thread
// (dial, hello, read the relay until the end), the periodic pings and
// rates, the session's state, its routes (relay, direct LAN, WebRTC: sends
// take the best open one, protocol::RouteSet) and its ending. Owned by the
// Client; what arrives goes to its Handler.
//
// Threads: Start and Join from the owner's thread; every other member from
// any thread. The handler and the callbacks run on the session's threads,
// never under a session lock; the state lock (Update) is taken before the
// WebRTC lock, never after.
class Session {
 public:
  // Where the session hands on what arrives; called on the session's threads.
  class Handler {
   public:
    virtual ~Handler() = default;
    virtual void OnBinary(std::span<const std::uint8_t> msg) = 0;
    // true: a final message (the session ends after it).
    virtual bool OnControl(const protocol::ControlMessage& m, bool direct) = 0;
    // Once a second while the session runs.
    virtual void OnTick() = 0;
    // The input thread: runs until sess ends.
    virtual void RunInput(const core::Context& sess) = 0;
  };

  // cfg and cb outlive the session.
  Session(const Config& cfg, const Callbacks& cb);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Runs the session on its own thread, handing what arrives to h (which
  // outlives it) until parent ends, the host ends it or End is called.
  void Start(const core::Context& parent, Handler& h);
  // Set when the session thread has ended.
  const core::Event& Done() const { return done_; }
  // Ends the session once (a good-bye first when sayGoodbye); later calls
  // do nothing. Does not wait for the threads.
  void End(bool sayGoodbye);
  // Ends the session and joins every thread it started.
  void Join();
  core::Result<std::string> DialURL() const;

  // State.
  Stats GetStats() const;
  void SetState(State s, const std::string& status, const std::string& errText);
  // fn(stats) under the state lock; its result.
  template <typename F>
  auto Update(F&& fn) {
    std::lock_guard lock(mu_);
    return fn(stats_);
  }
  // Hands the current state to OnStateChange.
  void Publish();
  bool Connected() const;
  bool CanSendControl() const;
  // A frame applied: counters, rates, decode time.
  void CountFrame(const protocol::FrameHeader& hdr, bool acked, std::size_t bytes, double decodeMs, int copyTiles);
  // Starts the rate window afresh (a new session accepted).
  void ResetRates();
  // Keeps the preset; asks the host for it when connected.
  core::Status SendQuality(const std::string& name);

  // Sends over the best open route.
  core::Status SendJSON(const protocol::ControlMessage& m);
  core::Status SendBinary(std::span<const std::uint8_t> data);
  // A mouse move: on a ready WebRTC peer's own channel, else as a binary
  // message on the best route.
  void SendMouseMove(double x, double y);
  void RequestKeyframe();

  // Route upgrades, each on a worker thread: answering the host's WebRTC
  // offer, its candidates, and the direct LAN race.
  void AnswerOffer(const std::string& sdp);
  void AddCandidate(const protocol::ControlMessage& m);
  void UpgradeToLAN(std::vector<std::string> addrs, std::string token, std::string viewerID, std::string mode);

 private:
  void run();
  void telemetryAndPingLoop(core::Context sess);
  // Reads one connection until it fails (false) or a final message (true).
  bool readLoop(net::WsConn& conn, bool direct);
  void closeRoute(protocol::RouteKind kind);
  void spawn(std::function<void()> fn);
  void joinWorkers();

  // The direct LAN race and, for the winner, its read loop and fallback
  // (lan_race.cpp).
  void raceDirectLAN(std::vector<std::string> addrs, std::string token, std::string viewerID, std::string mode);

  // WebRTC (session_rtc.cpp): the peer in rtcPeer_ from its answer on, and
  // its route in routes_ once it is ready.
  struct RTCLink;
  void startRTC(const std::string& sdp);
  // Forgets and closes the peer on a worker; forever: no later offer is answered.
  void closeRTC(bool forever);
  void onRTCReady(RTCLink& link, const std::string& route);
  void onRTCClose(RTCLink& link);
  core::Status sendRelayJSON(const protocol::ControlMessage& m);

  const Config& cfg_;
  const Callbacks& cb_;
  Handler* handler_ = nullptr;  // set by Start, before any thread runs

  core::Context ctx_;
  core::Context parent_ = core::Context::Background();
  core::Event::CallbackId parentHook_ = 0;
  bool started_ = false;
  core::Event done_;

  protocol::RouteSet routes_;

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

  // Threads owned by the session, joined by Join.
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
  std::thread sessionThread_;
};

}  // namespace kavo::viewer
