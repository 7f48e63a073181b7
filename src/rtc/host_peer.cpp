#include <string>
#include <utility>

#include "protocol/frame.h"
#include "protocol/packets.h"
#include "protocol/session.h"
#include "rtc/peer.h"
#include "rtc/route.h"
#include "rtc/rtc.h"
#include "rtc/trim.h"

namespace kavo::rtc {

struct HostPeer::Impl : detail::Peer {
  std::string viewerID;
  HostCallbacks cb;
  std::uint32_t lastMouseSeq = 0;  // guarded by mouseMu
  std::mutex mouseMu;
  std::vector<std::vector<std::uint8_t>> fragments;  // guarded by writeMu_

  Impl(std::string id, HostCallbacks callbacks) : viewerID(std::move(id)), cb(std::move(callbacks)) {}

  core::Status start(const std::vector<std::string>& iceServers) {
    if (auto st = build(iceServers); !st) {
      return st;
    }
    if (auto st = createChannel(detail::Channel::kVideo, true, -1); !st) {
      return st;
    }
    if (auto st = createChannel(detail::Channel::kMouse, false, 0); !st) {
      return st;
    }
    if (auto st = createChannel(detail::Channel::kControl, true, -1); !st) {
      return st;
    }
    auto offer = createLocal(true);
    if (!offer) {
      return offer.error();
    }
    if (cb.SendSignal) {
      protocol::ControlMessage m;
      m.Type = std::string(protocol::msg::kRtcOffer);
      m.ViewerID = viewerID;
      m.SDP = *offer;
      cb.SendSignal(m);
    }
    releaseLocalCandidates();
    watchSilence();
    return core::Ok();
  }

  core::Status handleAnswer(std::string_view sdp) {
    const auto answer = detail::trimSpace(sdp);
    if (Closed() || answer.empty()) {
      return ErrClosedOrEmptyAnswer();
    }
    // The trimmed copy serves only the emptiness test; the SDP is applied as received, line
    // endings included.
    return applyRemote(sdp, false);
  }

  core::Status sendVideo(std::span<const std::uint8_t> packet, std::uint32_t seq) {
    if (!Ready()) {
      return ErrVideoNotReady();
    }
    // Congestion turns away droppable packets only; others are queued however much is buffered. A
    // buffer of exactly kVideoCongestionBytes still accepts the packet.
    if (protocol::IsDroppableVideoPacket(packet) && bufferedAmount(detail::Channel::kVideo) > kVideoCongestionBytes) {
      return ErrVideoCongested();
    }
    // Held for the whole packet, so the fragments of two concurrent sends cannot interleave or
    // overwrite the shared buffer.
    std::lock_guard lock(writeMu_);
    protocol::FragmentVideoPacketInto(packet, seq, kVideoSliceBytes, fragments);
    for (const auto& f : fragments) {
      // The first failed fragment abandons the rest of the packet and ends the connection.
      if (auto st = sendBinary(detail::Channel::kVideo, f, ErrVideoNotReady()); !st) {
        // Closing runs OnClose, which must not run under writeMu_.
        detail::Dispatch([self = shared_from_this()] { self->Close(); });
        return st;
      }
    }
    return core::Ok();
  }

  core::Status sendControlJSON(const protocol::ControlMessage& m) {
    if (!Ready()) {
      return ErrControlNotReady();
    }
    return sendControlText(protocol::MarshalControlMessage(m));
  }

  core::Status sendControlText(std::string_view json) {
    if (!Ready()) {
      return ErrControlNotReady();
    }
    return sendText(detail::Channel::kControl, json, ErrControlNotReady());
  }

  void onText(detail::Channel c, const std::string& text) override {
    if (text.empty()) {
      return;
    }
    if (c == detail::Channel::kMouse) {
      onMouse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
      return;
    }
    if (c != detail::Channel::kControl) {
      return;
    }
    auto m = protocol::ParseControlMessage(text);
    if (!m) {
      return;
    }
    // Replaces whatever id the message carried, so the owner sees the viewer this connection
    // belongs to.
    m->ViewerID = viewerID;
    if (m->Type == protocol::msg::kPing) {
      protocol::ControlMessage pong;
      pong.Type = std::string(protocol::msg::kPong);
      // Echoes the ping's T unchanged, which lets the sender match the pong to its ping.
      pong.T = m->T;
      pong.ViewerID = viewerID;
      (void)sendControlJSON(pong);
      return;
    }
    if (cb.OnControlJSON) {
      cb.OnControlJSON(*m);
    }
  }

  void onBinary(detail::Channel c, std::span<const std::uint8_t> data) override {
    if (data.empty()) {
      return;
    }
    if (c == detail::Channel::kMouse) {
      onMouse(data);
      return;
    }
    if (c != detail::Channel::kControl) {
      return;
    }
    if (data[0] == protocol::kMsgFrameAck) {
      if (auto seq = protocol::ParseFrameAck(data); seq && cb.OnFrameAck) {
        cb.OnFrameAck(*seq);
      }
    } else if (data[0] == protocol::kMsgMouseMove) {
      onMouse(data);
    }
  }

  // Drops moves older than the last one passed on (the mouse channel is
  // unordered); the signed difference survives wrap-around.
  void onMouse(std::span<const std::uint8_t> data) {
    if (Closed() || data.empty()) {
      return;
    }
    auto mv = protocol::DecodeMouseMovePacket(data);
    if (!mv) {
      return;
    }
    // Moves without a sequence number skip the ordering test and are passed on as they come.
    if (mv->HasSeq) {
      std::lock_guard lock(mouseMu);
      // With last 0xFFFFFFFE, Seq 3 differs by 5 and passes; 0xFFFFFFFD differs by -1 and is
      // dropped, as is a duplicate with 0. Seq 0 is refused because 0 in lastMouseSeq means no
      // move yet.
      if (mv->Seq == 0 || (lastMouseSeq != 0 && static_cast<std::int32_t>(mv->Seq - lastMouseSeq) <= 0)) {
        return;
      }
      lastMouseSeq = mv->Seq;
    }
    if (cb.OnMouseMove) {
      cb.OnMouseMove(mv->X, mv->Y);
    }
  }

  void signalCandidate(const std::string& candidateJSON) override {
    if (!cb.SendSignal) {
      return;
    }
    protocol::ControlMessage m;
    m.Type = std::string(protocol::msg::kRtcCandidate);
    m.ViewerID = viewerID;
    m.Candidate = candidateJSON;
    cb.SendSignal(m);
  }

  void notifyReady(const std::string& route) override {
    if (cb.OnReady) {
      cb.OnReady(route);
    }
  }

  void notifyClose() override {
    if (cb.OnClose) {
      cb.OnClose();
    }
  }
};

HostPeer::HostPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Destroying the handle closes the connection without calling OnClose.
HostPeer::~HostPeer() { impl_->Close(false); }

const std::string& HostPeer::ViewerID() const { return impl_->viewerID; }
core::Status HostPeer::HandleAnswer(std::string_view sdp) { return impl_->handleAnswer(sdp); }
core::Status HostPeer::AddICECandidate(std::string_view candidateJSON) { return impl_->AddICECandidate(candidateJSON); }
core::Status HostPeer::SendVideo(std::span<const std::uint8_t> packet, std::uint32_t seq) {
  return impl_->sendVideo(packet, seq);
}
core::Status HostPeer::SendControlJSON(const protocol::ControlMessage& msg) { return impl_->sendControlJSON(msg); }
core::Status HostPeer::SendControlText(std::string_view json) { return impl_->sendControlText(json); }
std::string HostPeer::Route() const { return impl_->Route(); }
bool HostPeer::Ready() const { return impl_->Ready(); }
bool HostPeer::Closed() const { return impl_->Closed(); }
void HostPeer::Close() {
  auto keep = impl_;  // OnClose may drop the owner's last reference to this
  keep->Close();
}

core::Result<std::shared_ptr<HostPeer>> NewHostPeer(const std::string& viewerID,
                                                    const std::vector<std::string>& iceServers,
                                                    HostCallbacks callbacks) {
  auto impl = std::make_shared<HostPeer::Impl>(viewerID, std::move(callbacks));
  if (auto st = impl->start(iceServers); !st) {
    // The caller learns of the failure from the returned error, so OnClose stays silent.
    impl->Close(false);
    return st.error();
  }
  return std::make_shared<HostPeer>(std::move(impl));
}

void closeHostChannel(HostPeer& peer, std::string_view label) {
  // A label that names no channel is ignored.
  if (auto c = detail::ChannelByLabel(label)) {
    peer.impl()->closeChannel(*c);
  }
}

std::string RouteOf(const HostPeer* peer) {
  return peer == nullptr ? std::string(protocol::kRouteAFRRelay) : peer->Route();
}

}  // namespace kavo::rtc
