#include <atomic>
#include <string>
#include <utility>

#include "protocol/packets.h"
#include "protocol/reassembler.h"
#include "rtc/peer.h"
#include "rtc/rtc.h"
#include "rtc/trim.h"

namespace kavo::rtc {

struct ViewerPeer::Impl : detail::Peer {
  ViewerCallbacks cb;
  // Used only from onBinary, which the strand runs one call at a time, so it needs no lock.
  protocol::VideoReassembler reassembler;
  // Atomic because moves may be sent from several threads at once. The first packet carries 1, and
  // the count wraps to 0 after 2^32 - 1.
  std::atomic<std::uint32_t> mouseSeq{0};

  explicit Impl(ViewerCallbacks callbacks) : cb(std::move(callbacks)) {}

  core::Status start(std::string_view offer, const std::vector<std::string>& iceServers) {
    if (auto st = build(iceServers); !st) {
      return st;
    }
    if (auto st = applyRemote(offer, true); !st) {
      return st;
    }
    auto answer = createLocal(false);
    if (!answer) {
      return answer.error();
    }
    if (cb.SendSignal) {
      protocol::ControlMessage m;
      m.Type = std::string(protocol::msg::kRtcAnswer);
      m.SDP = *answer;
      cb.SendSignal(m);
    }
    releaseLocalCandidates();
    watchSilence();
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
    return sendText(detail::Channel::kControl, json, ErrNilControlChannel());
  }

  core::Status sendMouseMove(double x, double y) {
    if (!Ready()) {
      return ErrPeerNotReady();
    }
    const auto packet = protocol::EncodeMouseMoveSeq(mouseSeq.fetch_add(1) + 1, x, y);
    // If the send on "mouse" fails after the open check, the same packet, with the same sequence
    // number, is tried on "control", so a channel closing in between need not lose the move.
    if (isOpen(detail::Channel::kMouse) && sendBinary(detail::Channel::kMouse, packet, ErrNoMouseChannel())) {
      return core::Ok();
    }
    if (!hasChannel(detail::Channel::kControl)) {
      return ErrNoMouseChannel();
    }
    return sendBinary(detail::Channel::kControl, packet, ErrNoMouseChannel());
  }

  core::Status sendControlBinary(std::span<const std::uint8_t> data) {
    if (!Ready()) {
      return ErrControlNotReady();
    }
    return sendBinary(detail::Channel::kControl, data, ErrNilControlChannel());
  }

  void onText(detail::Channel c, const std::string& text) override {
    if (c != detail::Channel::kControl) {
      return;
    }
    // Text that does not parse is dropped silently; the connection stays up.
    auto m = protocol::ParseControlMessage(text);
    if (m && cb.OnControlJSON) {
      cb.OnControlJSON(*m);
    }
  }

  void onBinary(detail::Channel c, std::span<const std::uint8_t> data) override {
    if (c != detail::Channel::kVideo) {
      return;
    }
    if (auto packet = reassembler.Push(data); packet && cb.OnVideoFrame) {
      cb.OnVideoFrame(std::move(*packet));
    }
  }

  void signalCandidate(const std::string& candidateJSON) override {
    if (!cb.SendSignal) {
      return;
    }
    protocol::ControlMessage m;
    m.Type = std::string(protocol::msg::kRtcCandidate);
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

ViewerPeer::ViewerPeer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closes explicitly, since dropping impl_ alone would not end the connection while another
// reference keeps the Impl alive.
ViewerPeer::~ViewerPeer() { impl_->Close(false); }

core::Status ViewerPeer::AddICECandidate(std::string_view candidateJSON) {
  return impl_->AddICECandidate(candidateJSON);
}
core::Status ViewerPeer::SendControlJSON(const protocol::ControlMessage& msg) { return impl_->sendControlJSON(msg); }
core::Status ViewerPeer::SendControlText(std::string_view json) { return impl_->sendControlText(json); }
core::Status ViewerPeer::SendMouseMove(double x, double y) { return impl_->sendMouseMove(x, y); }
core::Status ViewerPeer::SendControlBinary(std::span<const std::uint8_t> data) {
  return impl_->sendControlBinary(data);
}
std::string ViewerPeer::Route() const { return impl_->Route(); }
bool ViewerPeer::Ready() const { return impl_->Ready(); }
bool ViewerPeer::Closed() const { return impl_->Closed(); }
void ViewerPeer::Close() {
  auto keep = impl_;  // OnClose may drop the owner's last reference to this
  keep->Close();
}

core::Result<std::shared_ptr<ViewerPeer>> NewViewerPeer(std::string_view offerSDP,
                                                        const std::vector<std::string>& iceServers,
                                                        ViewerCallbacks callbacks) {
  if (detail::trimSpace(offerSDP).empty()) {
    return ErrEmptyOffer();
  }
  auto impl = std::make_shared<ViewerPeer::Impl>(std::move(callbacks));
  if (auto st = impl->start(offerSDP, iceServers); !st) {
    // start may fail with the connection partly built, so it is closed here; the caller learns of
    // the failure from the returned error, not from OnClose.
    impl->Close(false);
    return st.error();
  }
  return std::make_shared<ViewerPeer>(std::move(impl));
}

}  // namespace kavo::rtc
