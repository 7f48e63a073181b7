// End-to-end figures on loopback at 1920 x 1080 with the real relay, the real
// headless host on a private X server and a viewer, for the presets
// "balanced" and "crisp" over the relay route, the direct LAN route and the
// WebRTC route in the same run:
//   - input-to-picture latency: the viewer clicks the demo desktop's target,
//     which changes colour on its next 16 ms frame tick (as a real window
//     repaints after handling the click); the time until the viewer's
//     framebuffer shows it, and where that time goes (from the host's frame
//     trace and the viewer's frame times);
//   - sustained frames per second, KiB/s and host CPU while a 640 x 360 area
//     animates at 60 frames/s;
//   - bytes per second and host CPU while nothing changes;
//   - bytes of the first picture and its refinement;
//   - bytes per frame of a terminal-like scroll (the X server moves a
//     window's content, the client draws the exposed rows).
// Every figure for each planner (KAVO_PLANNER), in one run.
// The LAN route needs a private address: run as root, the benchmark moves
// into a network namespace of its own with 10.99.0.1 on a veth pair (gone
// with the process); otherwise it measures the relay and WebRTC routes only.
//   e2e_bench [TRIALS]
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "figures.h"
#include "system.h"
#include "viewer/rtc_peer.h"
#include "xclient.h"

namespace kavo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// One frame of the host's trace (KAVO_FRAME_TRACE).
struct HostFrame {
  double startMs = 0;  // monotonic clock
  double capture = 0, plan = 0, encode = 0, send = 0;
};

std::optional<HostFrame> hostFrame(System& sys, std::uint32_t seq) {
  const std::string needle = "] frame " + std::to_string(seq) + " ";
  for (const std::string& line : sys.Host().Lines()) {
    const auto at = line.find(needle);
    if (at == std::string::npos) {
      continue;
    }
    const char* rest = std::strstr(line.c_str() + at, " at ");
    long long us = 0;
    HostFrame f;
    if (rest != nullptr && std::sscanf(rest, " at %lld us: capture %lf ms, plan %lf ms, encode %lf ms, send %lf ms",
                                       &us, &f.capture, &f.plan, &f.encode, &f.send) == 5) {
      f.startMs = static_cast<double>(us) / 1e3;
      return f;
    }
  }
  return std::nullopt;
}

// Bytes of every traced frame of the given kind ("keyframe", "delta", "refinement"), in order.
std::vector<long long> tracedBytes(System& sys, const std::string& kind) {
  std::vector<long long> out;
  const std::string needle = " " + kind + " at ";
  for (const std::string& line : sys.Host().Lines()) {
    if (line.find(needle) == std::string::npos) {
      continue;
    }
    const auto at = line.rfind(" tiles, ");
    long long bytes = 0;
    if (at != std::string::npos && std::sscanf(line.c_str() + at, " tiles, %lld bytes", &bytes) == 1) {
      out.push_back(bytes);
    }
  }
  return out;
}

// User + system CPU seconds of a process so far; -1 when unreadable.
double cpuSeconds(int pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) {
    return -1;
  }
  char buf[1024] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  const char* p = std::strrchr(buf, ')');
  unsigned long long ut = 0, st = 0;
  if (n == 0 || p == nullptr ||
      std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2) {
    return -1;
  }
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The host's share of one core (percent) over `span`.
double hostCpuPercent(System& sys, std::chrono::milliseconds span) {
  const double c0 = cpuSeconds(sys.Host().Pid());
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  const double c1 = cpuSeconds(sys.Host().Pid());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return c0 < 0 || c1 < 0 ? -1 : 100.0 * (c1 - c0) / secs;
}

double monotonicMs(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

// Where the time of one trial went, in milliseconds.
struct Breakdown {
  std::vector<double> input, capture, plan, encode, send, relay, decode, detect;
};

// Splits a trial. The frame that carried the change is the newest one a
// moment after it was seen (the picture shows a frame just before the
// viewer reports it); a trial in which two frames arrived is left out, as
// its decode time may be the other frame's.
bool explainTrial(System& sys, Viewer& v, Clock::time_point clicked, Clock::time_point seen, Breakdown& out) {
  std::this_thread::sleep_for(20ms);
  const viewer::Stats st = v.Stats();
  Clock::time_point composited{};
  int framesSinceClick = 0;
  {
    std::lock_guard lock(v.mu);
    for (std::size_t i = 0; i < v.frames.size(); ++i) {
      if (v.frameTimes[i] >= clicked) {
        ++framesSinceClick;
      }
    }
    if (v.frames.empty() || v.frames.back().Seq != st.FrameSeq) {
      return false;
    }
    composited = std::min(v.frameTimes.back(), seen);
  }
  if (framesSinceClick != 1) {
    return false;
  }
  const std::uint32_t seq = st.FrameSeq;
  const double decodeMs = st.DecodeMs;
  const std::optional<HostFrame> f = hostFrame(sys, seq);
  if (!f) {
    return false;
  }
  const double sentMs = f->startMs + f->capture + f->plan + f->encode + f->send;
  out.input.push_back(f->startMs - monotonicMs(clicked));
  out.capture.push_back(f->capture);
  out.plan.push_back(f->plan);
  out.encode.push_back(f->encode);
  out.send.push_back(f->send);
  out.relay.push_back(monotonicMs(composited) - decodeMs - sentMs);
  out.decode.push_back(decodeMs);
  out.detect.push_back(std::chrono::duration<double, std::milli>(seen - composited).count());
  return true;
}

void printBreakdown(const Breakdown& b) {
  if (b.input.empty()) {
    std::printf("breakdown: no trial could be attributed to one frame\n");
    return;
  }
  std::printf(
      "breakdown over %zu trials (medians): input and wait for the next capture %.1f ms (p95 %.1f ms), capture %.2f "
      "ms, "
      "plan %.2f ms, encode %.2f ms, send %.2f ms, relay and receive %.2f ms, decode and composite %.2f ms, "
      "seen %.2f ms\n",
      b.input.size(), percentile(b.input, 0.5), percentile(b.input, 0.95), percentile(b.capture, 0.5),
      percentile(b.plan, 0.5), percentile(b.encode, 0.5), percentile(b.send, 0.5), percentile(b.relay, 0.5),
      percentile(b.decode, 0.5), percentile(b.detect, 0.5));
}

enum class BenchRoute { kRelay, kLAN, kRTC };

// A route and a preset to measure.
struct Setup {
  BenchRoute route = BenchRoute::kRelay;
  std::string preset;
  std::string routeName() const {
    switch (route) {
      case BenchRoute::kLAN:
        return "LAN";
      case BenchRoute::kRTC:
        return "P2P";
      case BenchRoute::kRelay:
        break;
    }
    return "RELAY";
  }
  std::string name() const { return routeName() + "/" + preset; }
};

// A viewer on the setup's route and preset, once it is there. Over WebRTC the
// upgrade repaints with a keyframe at the route's own size; the picture counts
// once it has settled after that one.
Viewer* connect(System& sys, const Setup& s) {
  Viewer* v = sys.Connect("bench", kPin, 0, [&](viewer::Config& c) {
    c.DisableLAN = s.route != BenchRoute::kLAN;
    c.DisableRTC = s.route != BenchRoute::kRTC;
    c.RTC = viewer::NewRTCPeerFactory();
    c.InitialPreset = s.preset;
  });
  const auto onRoute = [&] {
    const std::string r = v->Stats().Route;
    return s.route == BenchRoute::kRTC ? r.starts_with("P2P-") : r == s.routeName();
  };
  if (v == nullptr || !v->WaitState(viewer::State::kConnected, 15s) ||
      !waitUntil(
          [&] {
            return onRoute() && v->Stats().Preset == s.preset &&
                   (s.route != BenchRoute::kRTC || v->Stats().KeyframesTotal >= 2);
          },
          15s)) {
    std::fprintf(stderr, "%s: the viewer did not get onto its route and preset\n", s.name().c_str());
    return nullptr;
  }
  if (s.route == BenchRoute::kRTC) {
    const auto crisps = v->Stats().CrispsTotal;
    (void)waitUntil([&] { return v->Stats().CrispsTotal > crisps; }, 5s);
  }
  return v;
}

int latency(int trials, const Setup& setup) {
  System sys;
  sys.SetHostEnv("KAVO_FRAME_TRACE", "1");
  if (auto err = sys.Start(1920, 1080, {"--deferred-paint"})) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return 1;
  }
  Viewer* v = connect(sys, setup);
  if (v == nullptr || !waitUntil([&] { return v->Stats().CrispsTotal >= 1; }, 20s)) {
    std::fprintf(stderr, "the viewer did not get a settled picture\n");
    return 1;
  }
  auto target = sys.Demo().WaitForLine("target", 1s);
  int tx = 0, ty = 0, tw = 0, th = 0;
  if (!target || std::sscanf(target->c_str(), "target %d %d %d %d", &tx, &ty, &tw, &th) != 4) {
    std::fprintf(stderr, "no target on the demo desktop\n");
    return 1;
  }
  // The picture may be scaled down on its way (the relay caps "balanced" at 1280 pixels).
  const int fbW = v->Stats().RemoteWidth > 0 ? v->Stats().RemoteWidth : 1920;
  const double scale = fbW / 1920.0;
  // A corner of the target, away from the pointer drawn at its centre.
  const int px = static_cast<int>((tx + 6) * scale), py = static_cast<int>((ty + 6) * scale);
  const double nx = (tx + tw / 2.0) / 1920.0, ny = (ty + th / 2.0) / 1080.0;
  std::vector<double> ms;
  Breakdown breakdown;
  for (int i = 0; i < trials; ++i) {
    auto before = pixelAt(*v, px, py);
    const auto t0 = Clock::now();
    (void)v->client->SendMouseButton("left", true, nx, ny);
    (void)v->client->SendMouseButton("left", false, nx, ny);
    bool seen = false;
    while (Clock::now() - t0 < 2s) {
      if (pixelAt(*v, px, py) != before) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(200us);
    }
    if (!seen) {
      std::fprintf(stderr, "trial %d: no change within 2 s\n", i);
      continue;
    }
    const auto seenAt = Clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(seenAt - t0).count());
    (void)explainTrial(sys, *v, t0, seenAt, breakdown);
    std::this_thread::sleep_for(130ms);
  }
  if (ms.empty()) {
    return 1;
  }
  std::printf(
      "%s (route %s): input-to-picture latency over %zu trials: p50 %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms\n",
      setup.name().c_str(), v->Stats().Route.c_str(), ms.size(), percentile(ms, 0.5), percentile(ms, 0.95),
      *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()));
  printBreakdown(breakdown);

  // Idle: the picture has settled; count what still flows.
  std::this_thread::sleep_for(1500ms);
  const auto idleStart = v->Stats().FramesTotal;
  std::this_thread::sleep_for(5s);
  const auto st = v->Stats();
  const double idleCpu = hostCpuPercent(sys, 10s);
  std::printf("idle: %llu frames in 5 s, %.2f KiB/s; host CPU over the next 10 s %.2f %% of a core\n",
              static_cast<unsigned long long>(st.FramesTotal - idleStart), st.KBps, idleCpu);
  const auto keys = tracedBytes(sys, "keyframe");
  const auto refinements = tracedBytes(sys, "refinement");
  std::printf("first picture (demo desktop at %d px): keyframe %lld bytes, first refinement %lld bytes\n", fbW,
              keys.empty() ? -1LL : keys.front(), refinements.empty() ? -1LL : refinements.front());
  return 0;
}

// A terminal-like scroll of a 640 x 640 page window on a W x H screen, to a
// viewer that announces copy tiles or not.
int scroll(int width, int height, bool copyTiles) {
  System sys;
  sys.SetHostEnv("KAVO_FRAME_TRACE", "1");
  if (auto err = sys.Start(width, height)) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return 1;
  }
  XClient x(sys.Display());
  Viewer* v = sys.Connect("bench", kPin, 0, [&](viewer::Config& c) { c.CopyTiles = copyTiles; });
  if (!x.ok() || v == nullptr || !v->WaitState(viewer::State::kConnected, 15s) ||
      !waitUntil([&] { return v->Stats().CrispsTotal >= 1; }, 20s)) {
    std::fprintf(stderr, "the viewer did not get a settled picture\n");
    return 1;
  }
  constexpr int kW = 640, kH = 640, kStep = 40, kSteps = 30;
  auto win = x.Paint(64, 64, kW, kH, 0xFFFFFF);
  int top = 0;
  x.DrawPage(win, kW, kH, top);
  std::this_thread::sleep_for(1500ms);  // delta and refinement of the page
  const std::size_t deltasBefore = tracedBytes(sys, "delta").size();
  const auto copiesBefore = v->Stats().CopyTilesTotal;
  for (int i = 0; i < kSteps; ++i) {
    x.ScrollPage(win, kW, kH, top, kStep);
    top += kStep;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(300ms);
  const auto deltas = tracedBytes(sys, "delta");
  long long sum = 0;
  for (std::size_t i = deltasBefore; i < deltas.size(); ++i) {
    sum += deltas[i];
  }
  const std::size_t n = deltas.size() - std::min(deltas.size(), deltasBefore);
  std::printf(
      "scroll (%d x %d screen, picture %d px wide, copy tiles %s, %d steps of %d px): %zu deltas, %.0f bytes per "
      "delta, "
      "%.0f bytes per step, %llu copy tiles\n",
      width, height, v->Stats().RemoteWidth, copyTiles ? "announced" : "not announced", kSteps, kStep, n,
      n ? static_cast<double>(sum) / n : 0.0, static_cast<double>(sum) / kSteps,
      static_cast<unsigned long long>(v->Stats().CopyTilesTotal - copiesBefore));
  return 0;
}

int sustained(const Setup& setup) {
  System sys;
  if (auto err = sys.Start(1920, 1080, {"--animate", "--animate-fps", "60"})) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return 1;
  }
  Viewer* v = connect(sys, setup);
  if (v == nullptr || !waitUntil([&] { return v->Stats().FramesTotal >= 10; }, 20s)) {
    std::fprintf(stderr, "the viewer did not get frames\n");
    return 1;
  }
  const auto f0 = v->Stats().FramesTotal;
  const auto t0 = Clock::now();
  double kbpsSum = 0;
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(1s);
    kbpsSum += v->Stats().KBps;
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const auto st = v->Stats();
  const double cpu = hostCpuPercent(sys, 5s);
  std::printf(
      "%s: sustained (640x360 area animated at 60 frames/s, preset %s, route %s): %.1f frames/s, %.0f KiB/s, "
      "rtt %lld ms, host CPU %.1f %% of a core\n",
      setup.name().c_str(), st.Preset.c_str(), st.Route.c_str(), static_cast<double>(st.FramesTotal - f0) / secs,
      kbpsSum / 5, static_cast<long long>(st.RTTMs), cpu);
  return 0;
}

// Runs a command to its end; true on success.
bool run(const std::vector<std::string>& argv) {
  auto p = Subprocess::Start(argv, Subprocess::Options{{}, true, false});
  auto st = p ? (*p)->Wait(10s) : std::nullopt;
  return st && *st == 0;
}

// Moves this process (before it starts any thread) into a new network
// namespace with loopback up and 10.99.0.1 on one end of a veth pair, so the
// host has a private address to offer. The namespace ends with the process.
bool enterPrivateNetwork() {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "LAN route skipped: run as root for a private address in a network namespace\n");
    return false;
  }
  std::string ip;
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip"}) {
    if (::access(p, X_OK) == 0) {
      ip = p;
      break;
    }
  }
  if (ip.empty() || ::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "LAN route skipped: no network namespace (ip tool or unshare failed)\n");
    return false;
  }
  const bool ok = run({ip, "link", "set", "lo", "up"}) &&
                  run({ip, "link", "add", "kvb0", "type", "veth", "peer", "name", "kvb1"}) &&
                  run({ip, "addr", "add", "10.99.0.1/24", "dev", "kvb0"}) && run({ip, "link", "set", "kvb0", "up"}) &&
                  run({ip, "link", "set", "kvb1", "up"});
  if (!ok) {
    std::fprintf(stderr, "LAN route skipped: could not set up the private address\n");
  }
  return ok;
}

}  // namespace
}  // namespace kavo::e2e

int main(int argc, char** argv) {
  const int trials = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  if (!kavo::testsupport::HaveXvfb()) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  // No STUN server: the WebRTC route forms on loopback candidates only.
  ::setenv("KAVO_RTC_ICE_SERVERS", "", 1);
  ::setenv("KAVO_RTC_GATHER_ADDRESSES", "127.0.0.1", 1);
  const bool lan = kavo::e2e::enterPrivateNetwork();
  using kavo::e2e::BenchRoute;
  std::vector<kavo::e2e::Setup> setups;
  for (const char* preset : {"balanced", "crisp"}) {
    setups.push_back({BenchRoute::kRelay, preset});
    if (lan) {
      setups.push_back({BenchRoute::kLAN, preset});
    }
    setups.push_back({BenchRoute::kRTC, preset});
  }
  int rc = 0;
  for (const char* planner : {"specified", "adaptive"}) {
    setenv("KAVO_PLANNER", planner, 1);  // passed on to the host
    std::printf("== planner %s\n", planner);
    std::fflush(stdout);
    for (const auto& s : setups) {
      rc |= kavo::e2e::latency(trials, s);
    }
    rc |= kavo::e2e::scroll(1920, 1080, true);
    rc |= kavo::e2e::scroll(1280, 720, false);
    rc |= kavo::e2e::scroll(1280, 720, true);
    for (const auto& s : setups) {
      rc |= kavo::e2e::sustained(s);
    }
    std::fflush(stdout);
  }
  return rc;
}
