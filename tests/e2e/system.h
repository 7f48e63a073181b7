#pragma once

#include <cstdlib>

// The whole system on one machine, for tests and benchmarks: a kavo-relay
// process on 127.0.0.1, the kavo program as a headless host on a private X
// server that shows the demo desktop, and viewer clients in this process.

#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "poll_until.h"
#include "protocol/frame.h"
#include "sanitizer_env.h"
#include "subprocess.h"
#include "viewer/client.h"
#include "xvfb.h"

namespace kavo::e2e {

using namespace std::chrono_literals;
using testsupport::Subprocess;
using testsupport::XvfbServer;

inline constexpr const char* kCode = "246810";
inline constexpr const char* kPin = "1357";

template <typename Pred>
inline bool waitUntil(Pred pred, core::Duration timeout) {
  return testsupport::PollUntil(pred, timeout, 10ms);
}

// A viewer client with the frame headers it received.
struct Viewer {
  std::mutex mu;
  std::vector<protocol::FrameHeader> frames;
  std::vector<core::Clock::time_point> frameTimes;  // when each of frames was composited
  // Last, so that it is destroyed (and its threads joined) first: its
  // callbacks write to the members above.
  std::unique_ptr<viewer::Client> client;

  std::vector<protocol::FrameHeader> Frames() {
    std::lock_guard lock(mu);
    return frames;
  }
  viewer::Stats Stats() const { return client->GetStats(); }
  bool WaitState(viewer::State s, core::Duration timeout) {
    return waitUntil([&] { return Stats().State == s; }, timeout);
  }
  // A copy of the framebuffer (empty before the first frame).
  std::vector<std::uint8_t> Picture(int& w, int& h) {
    std::vector<std::uint8_t> out;
    client->WithFramebufferUpdate([&](int fw, int fh, bool, int, int, bool, std::span<const std::uint8_t> px) {
      w = fw;
      h = fh;
      out.assign(px.begin(), px.end());
    });
    return out;
  }
  // BGR of one pixel, or nothing before the first frame.
  std::optional<std::array<int, 3>> Pixel(int x, int y) {
    int w = 0, h = 0;
    auto pic = Picture(w, h);
    if (pic.empty() || x >= w || y >= h) {
      return std::nullopt;
    }
    const std::uint8_t* p = &pic[(static_cast<std::size_t>(y) * w + x) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  }
};

class System {
 public:
  // Everything up and the host registered; a reason when something failed.
  // demoArgs are passed to the demo desktop (e.g. "--animate").
  // beforeHost runs with the display name once the X server is up.
  std::optional<std::string> Start(int width, int height, std::vector<std::string> demoArgs = {},
                                   std::function<void(const std::string&)> beforeHost = {}) {
    auto x = XvfbServer::Start(width, height);
    if (!x) {
      return x.error().Message();
    }
    xvfb_ = std::move(*x);
    home_ = std::filesystem::temp_directory_path() / ("kavo-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    if (auto err = StartDemo(demoArgs)) {
      return err;
    }
    if (beforeHost) {
      beforeHost(xvfb_->Display());
    }
    if (auto err = StartRelay(0)) {
      return err;
    }
    const int hostPort = hostRelayPort_ ? hostRelayPort_(port_) : port_;
    auto host =
        Subprocess::Start({testsupport::BuildPath("cmd/kavo/kavo"), "--headless", "--server",
                           "ws://127.0.0.1:" + std::to_string(hostPort) + "/ws/host", "--code", kCode, "--pin", kPin},
                          Subprocess::Options{hostEnv(), true, false});
    if (!host) {
      return host.error().Message();
    }
    host_ = std::move(*host);
    if (!host_->WaitForLine("online!", 20s)) {
      return "host did not register";
    }
    return std::nullopt;
  }

  // The demo desktop on the X server (again, after RestartX).
  std::optional<std::string> StartDemo(const std::vector<std::string>& demoArgs = {}) {
    std::vector<std::string> demoCmd = {testsupport::BuildPath("cmd/kavo-demo-desktop/kavo-demo-desktop")};
    demoCmd.insert(demoCmd.end(), demoArgs.begin(), demoArgs.end());
    auto demo = Subprocess::Start(demoCmd, Subprocess::Options{{{"DISPLAY", xvfb_->Display()}}, false, false});
    if (!demo) {
      return demo.error().Message();
    }
    demo_ = std::move(*demo);
    if (!demo_->WaitForLine("ready", 15s)) {
      return "demo desktop did not start";
    }
    return std::nullopt;
  }

  // A kavo-relay process on 127.0.0.1 (port 0: a free one).
  std::optional<std::string> StartRelay(int port) {
    auto relay = Subprocess::Start(
        {testsupport::BuildPath("cmd/kavo-relay/kavo-relay"), "--listen", relayHost_ + ":" + std::to_string(port)},
        Subprocess::Options{{}, true, false});
    if (!relay) {
      return relay.error().Message();
    }
    relay_ = std::move(*relay);
    auto line = relay_->WaitForLine("listening on " + relayHost_ + ":", 10s);
    if (!line) {
      return "relay did not start";
    }
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
    return std::nullopt;
  }
  // Ends the X server (and with it the demo desktop) and starts a new one of
  // the given size on the same display, as a restarted X session would.
  std::optional<std::string> RestartX(int width, int height) {
    const std::string display = xvfb_->Display();
    xvfb_.reset();
    demo_.reset();
    auto x = XvfbServer::Start(width, height, display);
    if (!x) {
      return x.error().Message();
    }
    xvfb_ = std::move(*x);
    return std::nullopt;
  }

  // Ends the relay abruptly, as a crash or a lost machine would.
  void KillRelay() { relay_->Stop(SIGKILL, 5s); }
  // Live viewers as the relay sees them: joins minus departures in its log.
  int RelayViewerCount() { return relay_->CountLines("asks for") - relay_->CountLines(" left"); }

  ~System() {
    viewers_.clear();
    host_.reset();
    relay_.reset();
    demo_.reset();
    xvfb_.reset();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  // A started viewer client, or null when it could not be made. With a
  // port: the relay is reached there (a proxy in front of it); tweak may
  // change its configuration first.
  Viewer* Connect(const std::string& name, const std::string& pin = kPin, int port = 0,
                  const std::function<void(viewer::Config&)>& tweak = {}) {
    auto v = std::make_unique<Viewer>();
    viewer::Config cfg;
    cfg.RelayWSBase = "ws://127.0.0.1:" + std::to_string(port != 0 ? port : port_);
    cfg.Code = kCode;
    cfg.ViewerName = name;
    cfg.Pin = pin;
    if (tweak) {
      tweak(cfg);
    }
    viewer::Callbacks cb;
    Viewer* raw = v.get();
    cb.OnFrame = [raw](const protocol::FrameHeader& h) {
      std::lock_guard lock(raw->mu);
      raw->frames.push_back(h);
      raw->frameTimes.push_back(core::Clock::now());
    };
    auto c = viewer::Client::New(cfg, cb);
    if (!c) {
      return nullptr;
    }
    v->client = std::move(*c);
    v->client->Start(ctx_);
    viewers_.push_back(std::move(v));
    return viewers_.back().get();
  }

  // Given the relay's port, the port the host dials (a proxy in front of
  // the relay); set before Start.
  void SetHostRelayPort(std::function<int(int)> fn) { hostRelayPort_ = std::move(fn); }

  // The address the relay listens on (127.0.0.1 unless set before Start).
  void SetRelayHost(std::string host) { relayHost_ = std::move(host); }

  // Added to the host's environment when it starts.
  void SetHostEnv(const std::string& name, const std::string& value) { extraHostEnv_[name] = value; }

  const std::string& Display() const { return xvfb_->Display(); }
  Subprocess& Demo() { return *demo_; }
  Subprocess& Host() { return *host_; }
  int Port() const { return port_; }

 private:
  core::Context ctx_ = core::Context::Background();
  std::unique_ptr<XvfbServer> xvfb_;
  std::filesystem::path home_;
  std::unique_ptr<Subprocess> demo_;
  std::unique_ptr<Subprocess> relay_;
  std::unique_ptr<Subprocess> host_;
  int port_ = 0;
  std::string relayHost_ = "127.0.0.1";
  std::map<std::string, std::string> extraHostEnv_;
  std::function<int(int)> hostRelayPort_;
  std::vector<std::unique_ptr<Viewer>> viewers_;

  std::map<std::string, std::string> hostEnv() const {
    std::map<std::string, std::string> env = testsupport::ChildSanitizerEnv(home_ / "sanitizer");
    // WebRTC stays on this machine: no STUN server, loopback candidates only.
    env["KAVO_RTC_ICE_SERVERS"] = "";
    env["KAVO_RTC_GATHER_ADDRESSES"] = "127.0.0.1";
    for (const auto& [k, v] : extraHostEnv_) {
      env[k] = v;
    }
    env["DISPLAY"] = xvfb_->Display();
    env["HOME"] = home_.string();
    // The host's planner and frame trace can be chosen for a whole run.
    for (const char* name : {"KAVO_PLANNER", "KAVO_FRAME_TRACE"}) {
      if (const char* v = std::getenv(name); v != nullptr && env.count(name) == 0) {
        env[name] = v;
      }
    }
    return env;
  }
};

}  // namespace kavo::e2e
