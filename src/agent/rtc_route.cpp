/*
 * Connects the agent's peer interface to the process's WebRTC stack, chosen at compile time. With
 * the stack built in, the factory hands the agent's callbacks to a new stack peer and wraps that
 * peer in an adapter which forwards each call. Without it the factory is null, so users must test
 * for that before asking for a peer.
 */
#include "agent/rtc_route.h"

#ifdef KAVO_HAVE_RTC
#include "rtc/rtc.h"
#endif

namespace kavo::agent {

#ifdef KAVO_HAVE_RTC
namespace {

// One rtc::HostPeer behind the agent's plug-in point.
class StackHostPeer : public HostPeer {
 public:
  explicit StackHostPeer(std::shared_ptr<rtc::HostPeer> peer) : peer_(std::move(peer)) {}
  bool Ready() const override { return peer_->Ready(); }
  bool Closed() const override { return peer_->Closed(); }
  std::string RouteLabel() const override { return peer_->Route(); }
  core::Status SendControlJSON(const protocol::ControlMessage& m) override { return peer_->SendControlJSON(m); }
  core::Status SendVideo(std::span<const std::uint8_t> packet, std::uint32_t seq) override {
    return peer_->SendVideo(packet, seq);
  }
  core::Status HandleAnswer(const std::string& sdp) override { return peer_->HandleAnswer(sdp); }
  core::Status AddICECandidate(const std::string& candidateJSON) override {
    return peer_->AddICECandidate(candidateJSON);
  }
  void Close() override { peer_->Close(); }

 private:
  std::shared_ptr<rtc::HostPeer> peer_;
};

class StackHostPeerFactory : public HostPeerFactory {
 public:
  core::Result<std::shared_ptr<HostPeer>> NewHostPeer(const std::string& viewerID,
                                                      HostPeerCallbacks callbacks) override {
    rtc::HostCallbacks cb;
    // The two callback structs are separate types, so each member is moved by hand; one added
    // later stays unset unless it is moved here too. All must be in place before the peer is made,
    // because the offer goes out through SendSignal during that call.
    cb.SendSignal = std::move(callbacks.SendSignal);
    cb.OnReady = std::move(callbacks.OnReady);
    cb.OnClose = std::move(callbacks.OnClose);
    cb.OnFrameAck = std::move(callbacks.OnFrameAck);
    cb.OnMouseMove = std::move(callbacks.OnMouseMove);
    cb.OnControlJSON = std::move(callbacks.OnControlJSON);
    auto peer = rtc::NewHostPeer(viewerID, {}, std::move(cb));
    if (!peer) {
      // The stack's error goes back unchanged and no adapter is made.
      return peer.error();
    }
    return std::shared_ptr<HostPeer>(std::make_shared<StackHostPeer>(std::move(*peer)));
  }
};

}  // namespace

std::shared_ptr<HostPeerFactory> NewRTCHostPeerFactory() { return std::make_shared<StackHostPeerFactory>(); }
#else
// Same signature as the variant above, so callers need no conditional of their own.
std::shared_ptr<HostPeerFactory> NewRTCHostPeerFactory() { return nullptr; }
#endif

}  // namespace kavo::agent
