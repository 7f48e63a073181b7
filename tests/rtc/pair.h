#pragma once

// A host and a viewer peer in one process, signalling through two queues.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/sync.h"
#include "protocol/control.h"
#include "rtc/rtc.h"

namespace kavo::rtc::testing {

using namespace std::chrono_literals;

inline constexpr auto kWait = 10s;

// Waits for the next item of a queue; nothing on time-out.
template <typename T>
std::optional<T> next(core::Chan<T>& ch, core::Duration timeout = kWait) {
  T out{};
  if (ch.Recv(out, timeout) != core::ChanStatus::kOk) {
    return std::nullopt;
  }
  return out;
}

// Settings for tests: no STUN server, loopback only, and the given silence
// time-out.
inline void useTestSettings(std::chrono::milliseconds silence = 8s) {
  Settings s;
  s.DefaultICEServers.clear();
  s.GatherAddresses = {"127.0.0.1"};
  s.SilenceTimeout = silence;
  SetSettings(s);
}

struct HostEvents {
  core::Chan<std::string> ready{4};
  std::atomic<int> closes{0};
  core::Event closed;
  core::Chan<std::uint32_t> acks{64};
  core::Chan<std::pair<double, double>> mouse{256};
  core::Chan<protocol::ControlMessage> control{64};
  // Runs in OnControlJSON when set, before the message is queued.
  std::function<void(const protocol::ControlMessage&)> onControl;

  HostCallbacks callbacks(core::Chan<protocol::ControlMessage>& signals) {
    HostCallbacks cb;
    cb.SendSignal = [&signals](const protocol::ControlMessage& m) { signals.TrySend(m); };
    cb.OnReady = [this](const std::string& r) { ready.TrySend(r); };
    cb.OnClose = [this] {
      closes.fetch_add(1);
      closed.Set();
    };
    cb.OnFrameAck = [this](std::uint32_t s) { acks.TrySend(s); };
    cb.OnMouseMove = [this](double x, double y) { mouse.TrySend({x, y}); };
    cb.OnControlJSON = [this](const protocol::ControlMessage& m) {
      if (onControl) {
        onControl(m);
      }
      control.TrySend(m);
    };
    return cb;
  }
};

struct ViewerEvents {
  core::Chan<std::string> ready{4};
  std::atomic<int> closes{0};
  core::Event closed;
  core::Chan<std::vector<std::uint8_t>> frames{256};
  core::Chan<protocol::ControlMessage> control{64};

  ViewerCallbacks callbacks(core::Chan<protocol::ControlMessage>& signals) {
    ViewerCallbacks cb;
    cb.SendSignal = [&signals](const protocol::ControlMessage& m) { signals.TrySend(m); };
    cb.OnReady = [this](const std::string& r) { ready.TrySend(r); };
    cb.OnClose = [this] {
      closes.fetch_add(1);
      closed.Set();
    };
    cb.OnVideoFrame = [this](std::vector<std::uint8_t> p) { frames.TrySend(std::move(p)); };
    cb.OnControlJSON = [this](const protocol::ControlMessage& m) { control.TrySend(m); };
    return cb;
  }
};

// Signalling order of the pair.
enum class Signalling {
  kTrickleBoth,           // answer first, candidates both ways
  kViewerCandidatesOnly,  // the viewer's candidates before its answer; none to the viewer
};

class Pair {
 public:
  // Signals go through queues filled by the callbacks: a callback may run
  // before NewHostPeer has returned.
  core::Chan<protocol::ControlMessage> toViewer{256};
  core::Chan<protocol::ControlMessage> toHost{256};
  HostEvents hostEv;
  ViewerEvents viewerEv;
  std::shared_ptr<HostPeer> host;
  std::shared_ptr<ViewerPeer> viewer;
  std::string hostRouteBeforeAnswer;

  // Creates both peers and starts delivering signals; empty on success.
  std::string start(Signalling mode = Signalling::kTrickleBoth) {
    auto h = NewHostPeer("viewer-1", {}, hostEv.callbacks(toViewer));
    if (!h) {
      return "host: " + h.error().Message();
    }
    host = *h;
    hostRouteBeforeAnswer = host->Route();
    auto offer = next(toViewer);
    if (!offer || offer->Type != protocol::msg::kRtcOffer || offer->ViewerID != "viewer-1") {
      return "no rtc_offer first";
    }
    auto v = NewViewerPeer(offer->SDP, {}, viewerEv.callbacks(toHost));
    if (!v) {
      return "viewer: " + v.error().Message();
    }
    viewer = *v;
    hostPump_ = std::thread([this, mode] { pumpHost(mode); });
    viewerPump_ = std::thread([this, mode] { pumpViewer(mode); });
    return {};
  }

  // Both sides ready; their labels.
  std::optional<std::pair<std::string, std::string>> waitReady() {
    auto h = next(hostEv.ready);
    auto v = next(viewerEv.ready);
    if (!h || !v) {
      return std::nullopt;
    }
    return std::make_pair(*h, *v);
  }

  ~Pair() {
    toViewer.Close();
    toHost.Close();
    if (hostPump_.joinable()) {
      hostPump_.join();
    }
    if (viewerPump_.joinable()) {
      viewerPump_.join();
    }
    if (host) {
      host->Close();
    }
    if (viewer) {
      viewer->Close();
    }
  }

 private:
  void pumpHost(Signalling mode) {
    std::optional<protocol::ControlMessage> answer;
    while (auto m = toHost.Recv()) {
      if (m->Type == protocol::msg::kRtcAnswer) {
        if (mode == Signalling::kViewerCandidatesOnly) {
          answer = *m;  // applied once a candidate went ahead of it
          continue;
        }
        (void)host->HandleAnswer(m->SDP);
      } else if (m->Type == protocol::msg::kRtcCandidate) {
        (void)host->AddICECandidate(m->Candidate);
        if (answer) {
          (void)host->HandleAnswer(answer->SDP);
          answer.reset();
        }
      }
    }
  }
  void pumpViewer(Signalling mode) {
    while (auto m = toViewer.Recv()) {
      if (m->Type == protocol::msg::kRtcCandidate && mode == Signalling::kTrickleBoth) {
        (void)viewer->AddICECandidate(m->Candidate);
      }
    }
  }

  std::thread hostPump_;
  std::thread viewerPump_;
};

}  // namespace kavo::rtc::testing
