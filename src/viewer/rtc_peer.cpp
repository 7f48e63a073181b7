/*
 * Fits the WebRTC stack's viewer peer to the RTCPeer interface when KAVO_HAVE_RTC is defined.
 * Without it the factory function returns null, so a caller has to allow for a missing factory.
 */
#include "viewer/rtc_peer.h"

#ifdef KAVO_HAVE_RTC
#include "rtc/rtc.h"
#endif

namespace kavo::viewer {

#ifdef KAVO_HAVE_RTC
namespace {

// One rtc::ViewerPeer behind the client's plug-in point.
class StackRTCPeer : public RTCPeer {
 public:
  explicit StackRTCPeer(std::shared_ptr<rtc::ViewerPeer> peer) : peer_(std::move(peer)) {}
  bool Ready() const override { return peer_->Ready(); }
  bool Closed() const override { return peer_->Closed(); }
  // Only success or failure passes through; the stack's own error text ends here.
  bool SendControl(std::string_view text) override { return peer_->SendControlText(text).ok(); }
  bool SendControlBinary(std::span<const std::uint8_t> data) override { return peer_->SendControlBinary(data).ok(); }
  bool SendMouseMove(double x, double y) override { return peer_->SendMouseMove(x, y).ok(); }
  // The interface returns nothing here, so a candidate that fails is dropped without a word to the
  // caller.
  void AddICECandidate(std::string_view candidateJSON) override { (void)peer_->AddICECandidate(candidateJSON); }
  void Close() override { peer_->Close(); }

 private:
  std::shared_ptr<rtc::ViewerPeer> peer_;
};

class StackRTCPeerFactory : public RTCPeerFactory {
 public:
  core::Result<std::shared_ptr<RTCPeer>> NewRTCPeer(std::string_view offerSDP, RTCPeerCallbacks callbacks) override {
    rtc::ViewerCallbacks cb;
    // The callbacks arrived by value, so each function can be moved on to the stack's struct
    // instead of copied.
    cb.SendSignal = std::move(callbacks.SendSignal);
    cb.OnReady = std::move(callbacks.OnReady);
    cb.OnClose = std::move(callbacks.OnClose);
    cb.OnVideoFrame = std::move(callbacks.OnVideoFrame);
    cb.OnControlJSON = std::move(callbacks.OnControlJSON);
    auto peer = rtc::NewViewerPeer(offerSDP, {}, std::move(cb));
    if (!peer) {
      return peer.error();
    }
    // The wrapper shares ownership, which keeps the stack's peer alive for as long as the wrapper
    // is.
    return std::shared_ptr<RTCPeer>(std::make_shared<StackRTCPeer>(std::move(*peer)));
  }
};

}  // namespace

std::shared_ptr<RTCPeerFactory> NewRTCPeerFactory() { return std::make_shared<StackRTCPeerFactory>(); }
#else
std::shared_ptr<RTCPeerFactory> NewRTCPeerFactory() { return nullptr; }
#endif

}  // namespace kavo::viewer
