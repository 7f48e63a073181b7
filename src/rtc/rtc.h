#pragma once

// WebRTC peers over data channels: the host end (HostPeer, which offers) and
// the viewer end (ViewerPeer, which answers) of one viewer's connection.
//
// Threads: every operation may be called from any thread. Callbacks arrive on
// the stack's dispatch threads, one at a time and in order for a given peer,
// never while the peer holds a lock; a callback may call the peer back (send,
// Close). OnClose runs on the thread that closes the peer. The peers never
// call back from GStreamer's own threads. Close waits for a callback that is
// running (so do not call it holding a lock a callback takes); once every
// Close has returned, no callback of the peer runs any more.
//
// Liveness: the stack cannot tune its ICE time-outs, so a peer that has
// received nothing on any channel for Settings::SilenceTimeout closes as
// failed. The owner keeps traffic flowing (the viewer's "ping" every 2 s and
// the host's "pong").

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "protocol/control.h"

namespace kavo::rtc {

// Process-wide settings of the shared stack. Peers take a snapshot when they
// are created, so a change applies to later peers only.
struct Settings {
  // ICE servers used when a peer is created without a list. Only the first
  // "stun:" entry is used: the stack takes one STUN server per peer.
  std::vector<std::string> DefaultICEServers = {
      "stun:stun.l.google.com:19302",
      "stun:stun1.l.google.com:19302",
      "stun:stun.cloudflare.com:3478",
      "stun:stun.nextcloud.com:443",
  };
  // Local addresses ICE gathers on; empty means every IPv4 interface that is
  // up, plus 127.0.0.1.
  std::vector<std::string> GatherAddresses;
  // Nothing received on any channel for this long closes the peer (the
  // stack's ICE failed time-out is not settable; 8 s matches it).
  std::chrono::milliseconds SilenceTimeout{8000};
  // How long Close waits for the far side to see the channels close before
  // the connection is torn down.
  std::chrono::milliseconds ChannelCloseWait{500};
};

// KAVO_RTC_ICE_SERVERS, when set, replaces DefaultICEServers at the first use
// (comma-separated; empty means none), so whole-system tests keep off the
// network; KAVO_RTC_GATHER_ADDRESSES likewise replaces GatherAddresses (tests
// gather on 127.0.0.1 only).
Settings CurrentSettings();
void SetSettings(Settings settings);

// Initialises the stack once per process (later calls return the first
// result): GStreamer, its logging off, the required elements present.
core::Status InitStack();

// Errors with fixed texts.
const core::Error& ErrVideoNotReady();        // "webrtc video channel not ready"
const core::Error& ErrVideoCongested();       // "webrtc video channel congested"
const core::Error& ErrControlNotReady();      // "webrtc control channel not ready"
const core::Error& ErrClosedOrEmptyAnswer();  // "peer closed or empty answer"
const core::Error& ErrEmptyOffer();           // "empty rtc_offer SDP"
const core::Error& ErrPeerNotReady();         // "webrtc peer not ready"
const core::Error& ErrNoMouseChannel();       // "no open mouse/control channel"
const core::Error& ErrNilControlChannel();    // "nil control channel"

// Droppable video is refused above this many buffered bytes on "video":
// the frame then takes the viewer's other route (96 KiB, about two 1080p
// JPEG deltas in flight).
inline constexpr std::uint64_t kVideoCongestionBytes = 0x18000;
// Largest video slice per message; with the 9-byte fragment header it stays
// under the stack's 64 KiB message limit.
inline constexpr int kVideoSliceBytes = 0xC000;

// Each callback may be empty (skipped).
struct HostCallbacks {
  std::function<void(const protocol::ControlMessage&)> SendSignal;  // "rtc_offer", "rtc_candidate"
  std::function<void(const std::string& route)> OnReady;
  std::function<void()> OnClose;
  std::function<void(std::uint32_t seq)> OnFrameAck;
  std::function<void(double x, double y)> OnMouseMove;
  std::function<void(const protocol::ControlMessage&)> OnControlJSON;
};

struct ViewerCallbacks {
  std::function<void(const protocol::ControlMessage&)> SendSignal;  // "rtc_answer", "rtc_candidate"
  std::function<void(const std::string& route)> OnReady;
  std::function<void()> OnClose;
  std::function<void(std::vector<std::uint8_t> packet)> OnVideoFrame;  // one whole packet
  std::function<void(const protocol::ControlMessage&)> OnControlJSON;
};

// The host end: creates "video", "mouse" and "control", offers, and serves
// one viewer. Destroying it closes it without OnClose: call Close first when
// the owner wants the notification.
class HostPeer {
 public:
  ~HostPeer();
  HostPeer(const HostPeer&) = delete;
  HostPeer& operator=(const HostPeer&) = delete;

  const std::string& ViewerID() const;
  // Applies the viewer's answer, then the candidates held before it.
  core::Status HandleAnswer(std::string_view sdp);
  // A candidate JSON object; held until the answer is applied.
  core::Status AddICECandidate(std::string_view candidateJSON);
  // Fragments and sends one video packet; seq identifies its fragments.
  core::Status SendVideo(std::span<const std::uint8_t> packet, std::uint32_t seq);
  core::Status SendControlJSON(const protocol::ControlMessage& msg);
  // The same for a message already encoded as JSON text.
  core::Status SendControlText(std::string_view json);
  // "P2P-LAN" or "P2P-UDP".
  std::string Route() const;
  bool Ready() const;
  bool Closed() const;
  // Once only; OnClose runs if the peer had been ready.
  void Close();

  // Made by NewHostPeer; impl() serves the module's test hooks.
  struct Impl;
  explicit HostPeer(std::shared_ptr<Impl> impl);
  Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends "rtc_offer" through SendSignal before it returns; candidates follow.
core::Result<std::shared_ptr<HostPeer>> NewHostPeer(const std::string& viewerID,
                                                    const std::vector<std::string>& iceServers,
                                                    HostCallbacks callbacks);

// "AFR-RELAY" without a peer, else the peer's label.
std::string RouteOf(const HostPeer* peer);

// The viewer end: answers the host's offer and takes the channels by label.
// Destroying it closes it without OnClose.
class ViewerPeer {
 public:
  ~ViewerPeer();
  ViewerPeer(const ViewerPeer&) = delete;
  ViewerPeer& operator=(const ViewerPeer&) = delete;

  core::Status AddICECandidate(std::string_view candidateJSON);
  core::Status SendControlJSON(const protocol::ControlMessage& msg);
  // The same for a message already encoded as JSON text.
  core::Status SendControlText(std::string_view json);
  // On "mouse" when open, else on "control".
  core::Status SendMouseMove(double x, double y);
  core::Status SendControlBinary(std::span<const std::uint8_t> data);
  std::string Route() const;
  bool Ready() const;
  bool Closed() const;
  void Close();

  // Made by NewViewerPeer.
  struct Impl;
  explicit ViewerPeer(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Sends "rtc_answer" through SendSignal before it returns.
core::Result<std::shared_ptr<ViewerPeer>> NewViewerPeer(std::string_view offerSDP,
                                                        const std::vector<std::string>& iceServers,
                                                        ViewerCallbacks callbacks);

}  // namespace kavo::rtc
