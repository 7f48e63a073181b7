#pragma once

// What the host and viewer peers share (internal): one webrtcbin in its own
// pipeline, the three channels by role, held remote candidates, readiness and
// the once-only close. GStreamer's threads only queue events onto the peer's
// strand; the role's handlers run there.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/sync.h"
#include "rtc/rtc.h"
#include "rtc/stack.h"

struct _GstElement;
struct _GstWebRTCDataChannel;

namespace kavo::rtc::detail {

enum class Channel { kVideo = 0, kMouse = 1, kControl = 2 };
inline constexpr std::size_t kChannels = 3;
std::string_view ChannelLabel(Channel c);
std::optional<Channel> ChannelByLabel(std::string_view label);

// State that GStreamer's threads touch; it outlives the peer for as long as
// a signal handler may still run.
struct Link;

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  virtual ~Peer();

  bool Ready() const { return ready_.load() && !closed_.load(); }
  bool Closed() const { return closed_.load(); }
  std::string Route() const;
  core::Status AddICECandidate(std::string_view candidateJSON);
  // Once only; notifyClose runs if the peer had been ready and notify is set.
  void Close(bool notify = true);
  // Closes one channel (tests use it to lose "mouse").
  void closeChannel(Channel c);

 protected:
  Peer();

  // Builds the connection, gathering on IPv4 host addresses and loopback.
  core::Status build(const std::vector<std::string>& iceServers);
  // Host: creates a channel before the offer.
  core::Status createChannel(Channel c, bool ordered, int maxRetransmits);
  // Creates the offer or answer, sets it as local description, returns its SDP.
  core::Result<std::string> createLocal(bool offer);
  // Applies the remote description, then the candidates held before it.
  core::Status applyRemote(std::string_view sdp, bool offer);
  // Local candidates are held until the offer or answer has been signalled.
  void releaseLocalCandidates();
  // Starts the silence clock once the offer or answer is out: the time this
  // side spent building it (long on a loaded machine) is not the far side's
  // silence.
  void watchSilence();

  // Sends on a channel; a missing channel is nilErr.
  core::Status sendText(Channel c, std::string_view text, const core::Error& nilErr);
  core::Status sendBinary(Channel c, std::span<const std::uint8_t> data, const core::Error& nilErr);
  bool hasChannel(Channel c) const;
  bool isOpen(Channel c) const;
  std::uint64_t bufferedAmount(Channel c) const;

  // Role hooks, on the strand.
  virtual void onText(Channel c, const std::string& text) = 0;
  virtual void onBinary(Channel c, std::span<const std::uint8_t> data) = 0;
  // A candidate JSON object to signal.
  virtual void signalCandidate(const std::string& candidateJSON) = 0;
  virtual void notifyReady(const std::string& route) = 0;
  virtual void notifyClose() = 0;

  // Serialises SendVideo so fragments of two packets never interleave.
  std::mutex writeMu_;

 private:
  friend struct Link;
  friend struct Signals;

  void adoptChannel(_GstWebRTCDataChannel* dc, Channel c);
  void handleOpen(Channel c);
  void handleChannelClosed(Channel c);
  void handleLocalCandidate(unsigned mline, const std::string& candidate);
  void handleConnectionState(int state);
  void readyCheck();
  void refreshRoute();
  void checkSilence();
  void teardown(bool waitForChannels);
  std::string candidateJSON(unsigned mline, const std::string& candidate);

  std::shared_ptr<Link> link_;
  _GstElement* pipeline_ = nullptr;
  _GstElement* webrtc_ = nullptr;
  Settings settings_;

  mutable std::mutex mu_;
  // Guarded by mu_.
  std::shared_ptr<void> ticker_;  // the silence clock's ticks
  bool remoteDescSet_ = false;
  std::vector<std::pair<unsigned, std::string>> pendingCands_;
  std::array<_GstWebRTCDataChannel*, kChannels> channels_{};
  std::array<bool, kChannels> open_{};
  std::string route_;
  bool localSignalled_ = false;
  std::vector<std::string> heldLocalCands_;
  std::string localMid_;
  std::string localUfrag_;

  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> tornDown_{false};
  std::once_flag closeNotif_;
  std::atomic<std::thread::id> closer_{};
  core::Event closeDone_;
};

}  // namespace kavo::rtc::detail
