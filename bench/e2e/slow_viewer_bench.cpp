// Two viewers of one busy host through the real relay: a fast one on
// loopback and a slow one behind a 2 Mbit/s link, next to the fast one alone
// in the same run. A 1280 x 720 demo desktop animates (60 frames/s) while the
// fast viewer clicks its target, which changes colour on its next frame tick.
// Each run:
//   1. the fast viewer alone: change-to-picture (click to the new colour in
//      its picture, each click 150-650 ms after the last change was seen)
//      p50/p95 and frames/s;
//   2. the slow viewer joins: change-to-picture of both, frames/s of both;
//   3. the screen goes still (the demo desktop ends): the time until each
//      picture equals the screen (exact: the bare root window is lossless).
// And from the host's frame trace: the keyframes that repaired the slow
// viewer against the bytes of the frames it missed.
// Figures per run, then the medians over the runs.
//
// The slow link: as root, the benchmark moves into a network namespace of
// its own, where the relay's connection to the slow viewer runs over a veth
// pair into a second namespace ("kavo-slowlink-PID") through a tbf qdisc at
// 2 Mbit/s; a forwarder on the far side passes it on to the viewer.
// The second namespace is removed at the end, and at the start when a killed
// run left one behind. Otherwise: the in-process throttling proxy of the
// tests.
// --proxy takes the proxy as root too.
//   slow_viewer_bench [--proxy] [RUNS] [TRIALS]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "figures.h"
#include "system.h"
#include "throttle_proxy.h"
#include "xclient.h"

namespace kavo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kSlowRate = 2'000'000 / 8;  // 2 Mbit/s
constexpr int kW = 1280, kH = 720;                // below the relay's 1280 px cap: pictures compare 1:1
constexpr const char* kNetnsPrefix = "kavo-slowlink-";
// The noise area, clear of the demo's target and animation.
constexpr int kNoiseX = 40, kNoiseY = 440, kNoiseW = 320, kNoiseH = 200;

std::string findTool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/"}) {
    if (::access((dir + name).c_str(), X_OK) == 0) {
      return dir + name;
    }
  }
  return "";
}
// Runs a command to its end; true on success.
bool runTool(const std::vector<std::string>& argv) {
  auto p = testsupport::Subprocess::Start(argv, testsupport::Subprocess::Options{{}, true, false});
  auto st = p ? (*p)->Wait(10s) : std::nullopt;
  return st && *st == 0;
}

std::string ipTool() { return findTool("ip"); }
std::string tcTool() { return findTool("tc"); }

// The slow viewer's way to the relay.
class SlowLink {
 public:
  virtual ~SlowLink() = default;
  // The relay base URL the slow viewer dials.
  virtual std::string Base() const = 0;
  virtual std::string Describe() const = 0;
};

class ProxyLink : public SlowLink {
 public:
  explicit ProxyLink(std::unique_ptr<testsupport::ThrottleProxy> p) : proxy_(std::move(p)) {}
  std::string Base() const override { return "ws://127.0.0.1:" + std::to_string(proxy_->Port()); }
  std::string Describe() const override { return "in-process throttling proxy at 2 Mbit/s"; }

 private:
  std::unique_ptr<testsupport::ThrottleProxy> proxy_;
};

// A veth pair from this namespace (10.98.0.1, where the relay listens) into
// a named one (10.98.0.2); this side sends through tbf. The slow viewer dials
// a forwarder on loopback whose sockets toward the relay are made in the
// named namespace, so the relay's own connection runs over the shaped link
// (and sees its rate), and the forwarder only ever holds what already
// crossed it.
class NetnsLink : public SlowLink {
 public:
  // The pair and the qdisc, before the relay starts; null when not possible.
  static std::unique_ptr<NetnsLink> Create() {
    const std::string ip = ipTool();
    std::unique_ptr<NetnsLink> link(new NetnsLink());
    link->ns_ = kNetnsPrefix + std::to_string(::getpid());
    const std::string& ns = link->ns_;
    if (ip.empty() ||
        !(runTool({ip, "netns", "add", ns}) &&
          runTool({ip, "link", "add", "kvs0", "type", "veth", "peer", "name", "kvs1"}) &&
          runTool({ip, "link", "set", "kvs1", "netns", ns}) &&
          runTool({ip, "addr", "add", "10.98.0.1/24", "dev", "kvs0"}) && runTool({ip, "link", "set", "kvs0", "up"}) &&
          runTool({ip, "-n", ns, "link", "set", "lo", "up"}) &&
          runTool({ip, "-n", ns, "addr", "add", "10.98.0.2/24", "dev", "kvs1"}) &&
          runTool({ip, "-n", ns, "link", "set", "kvs1", "up"}) &&
          runTool({tcTool(), "qdisc", "add", "dev", "kvs0", "root", "tbf", "rate", "2mbit", "burst", "16kb", "latency",
                   "100ms"}))) {
      std::fprintf(stderr, "network namespace link could not be set up\n");
      return nullptr;
    }
    return link;
  }
  bool StartForwarder(int relayPort) {
    testsupport::ThrottleProxy::Options opts;
    opts.TargetHost = "10.98.0.1";
    const std::string path = "/run/netns/" + ns_;
    opts.OnAcceptThread = [path] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        if (::setns(fd, CLONE_NEWNET) != 0) {
          std::fprintf(stderr, "setns %s failed\n", path.c_str());
        }
        ::close(fd);
      }
    };
    auto fwd = testsupport::ThrottleProxy::Start(relayPort, opts);
    if (!fwd) {
      return false;
    }
    forwarder_ = std::move(*fwd);
    return true;
  }
  ~NetnsLink() override {
    forwarder_.reset();
    // The namespace takes its end of the pair with it, and the pair the other end.
    (void)runTool({ipTool(), "netns", "del", ns_});
  }
  std::string Base() const override { return "ws://127.0.0.1:" + std::to_string(forwarder_->Port()); }
  std::string Describe() const override {
    return "veth pair into network namespace " + ns_ + ", tbf 2 Mbit/s toward the viewer";
  }

  // Namespaces of runs that were killed: their process is gone.
  static void RemoveLeftovers() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/run/netns", ec)) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(kNetnsPrefix)) {
        continue;
      }
      const int pid = std::atoi(name.c_str() + std::strlen(kNetnsPrefix));
      if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
        std::fprintf(stderr, "removing %s, left by a killed run\n", name.c_str());
        (void)runTool({ipTool(), "netns", "del", name});
      }
    }
  }

 private:
  NetnsLink() = default;

  std::string ns_;
  std::unique_ptr<testsupport::ThrottleProxy> forwarder_;
};

// Moves this process (before any thread) into a network namespace of its
// own with loopback up; false when not root or it cannot.
bool enterOwnNetwork() {
  if (::geteuid() != 0) {
    return false;
  }
  const std::string ip = ipTool();
  return !ip.empty() && ::unshare(CLONE_NEWNET) == 0 && runTool({ip, "link", "set", "lo", "up"});
}

struct Latencies {
  std::vector<double> ms;
  int missed = 0;
  double p50() const { return percentile(ms, 0.5); }
  double p95() const { return percentile(ms, 0.95); }
};

// Trials in which the clicker changes the target's colour; per watcher, the
// time until its picture shows it (at most 5 s).
std::vector<Latencies> changeToPicture(Viewer& clicker, const std::vector<Viewer*>& watchers, int trials, int tx,
                                       int ty, double nx, double ny) {
  std::vector<Latencies> out(watchers.size());
  // Each click at a random moment: a click a fixed time after the last change
  // arrived would fall at one phase of the slow viewer's keyframe cycle, and
  // each run would measure only that phase.
  std::mt19937 rng(12);
  std::uniform_int_distribution<int> pauseMs(150, 650);
  for (int i = 0; i < trials; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs(rng)));
    std::vector<std::optional<std::array<int, 3>>> before;
    for (Viewer* w : watchers) {
      before.push_back(pixelAt(*w, tx, ty));
    }
    const auto t0 = Clock::now();
    (void)clicker.client->SendMouseButton("left", true, nx, ny);
    (void)clicker.client->SendMouseButton("left", false, nx, ny);
    std::vector<bool> seen(watchers.size(), false);
    std::size_t left = watchers.size();
    while (left > 0 && Clock::now() - t0 < 5s) {
      for (std::size_t k = 0; k < watchers.size(); ++k) {
        if (!seen[k] && pixelAt(*watchers[k], tx, ty) != before[k]) {
          seen[k] = true;
          --left;
          out[k].ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
      }
      std::this_thread::sleep_for(200us);
    }
    for (std::size_t k = 0; k < watchers.size(); ++k) {
      out[k].missed += seen[k] ? 0 : 1;
    }
  }
  return out;
}

struct Rates {
  double fps = 0, kibps = 0;
};

// Frames per second and KiB/s of each viewer over a few seconds.
std::vector<Rates> rates(const std::vector<Viewer*>& vs, std::chrono::seconds span) {
  std::vector<std::uint64_t> f0;
  for (Viewer* v : vs) {
    f0.push_back(v->Stats().FramesTotal);
  }
  std::vector<double> kib(vs.size(), 0);
  const auto t0 = Clock::now();
  for (int s = 0; s < span.count(); ++s) {
    std::this_thread::sleep_for(1s);
    for (std::size_t k = 0; k < vs.size(); ++k) {
      kib[k] += vs[k]->Stats().KBps;
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<Rates> out;
  for (std::size_t k = 0; k < vs.size(); ++k) {
    out.push_back({static_cast<double>(vs[k]->Stats().FramesTotal - f0[k]) / secs, kib[k] / span.count()});
  }
  return out;
}

// True when the picture equals the screen outside a box around the pointer
// (the host draws it, the grab does not).
bool equalsScreen(XClient& x, Viewer& v, int px, int py) {
  int sw = 0, sh = 0, fw = 0, fh = 0;
  auto screen = x.Grab(sw, sh);
  auto fb = v.Picture(fw, fh);
  if (fw != sw || fh != sh || fb.size() != screen.size()) {
    return false;
  }
  for (int y = 0; y < sh; ++y) {
    for (int x0 = 0; x0 < sw; ++x0) {
      if (std::abs(x0 - px) < 40 && std::abs(y - py) < 40) {
        continue;
      }
      const std::size_t i = (static_cast<std::size_t>(y) * sw + x0) * 4;
      if (fb[i] != screen[i] || fb[i + 1] != screen[i + 1] || fb[i + 2] != screen[i + 2]) {
        return false;
      }
    }
  }
  return true;
}

// Kind and bytes of every frame the host sent, by sequence number (its
// frame trace).
struct SentFrame {
  std::string kind;  // "keyframe", "delta" or "refinement"
  long long bytes = 0;
};
std::map<std::uint32_t, SentFrame> sentFrames(System& sys) {
  std::map<std::uint32_t, SentFrame> out;
  for (const std::string& line : sys.Host().Lines()) {
    const auto at = line.find("] frame ");
    const auto tiles = line.rfind(" tiles, ");
    unsigned seq = 0;
    char kind[16] = {};
    long long bytes = 0;
    if (at != std::string::npos && tiles != std::string::npos &&
        std::sscanf(line.c_str() + at, "] frame %u %15s at", &seq, kind) == 2 &&
        std::sscanf(line.c_str() + tiles, " tiles, %lld bytes", &bytes) == 1) {
      out[seq] = {kind, bytes};
    }
  }
  return out;
}

// What the slow viewer's repairs cost against what it missed, over frames
// [from, end) of its list: each keyframe it got repaired everything missed
// since the one before; sending only the missed cells instead would cost at
// least the largest missed delta (the same areas change frame after frame)
// and at most the sum of the missed deltas.
struct Repairs {
  int keyframes = 0;
  std::vector<double> keyframeBytes;
  std::vector<double> missedSum, missedMax;  // per repair
  int missed = 0;
};
Repairs repairs(System& sys, const std::vector<protocol::FrameHeader>& got, std::size_t from) {
  Repairs r;
  const auto sent = sentFrames(sys);
  if (from >= got.size()) {
    return r;
  }
  std::set<std::uint32_t> received;
  for (std::size_t i = from; i < got.size(); ++i) {
    received.insert(got[i].Seq);
  }
  double sum = 0, max = 0;
  for (auto it = sent.lower_bound(got[from].Seq); it != sent.end() && it->first <= got.back().Seq; ++it) {
    const bool have = received.count(it->first) != 0;
    if (!have) {
      ++r.missed;
      sum += static_cast<double>(it->second.bytes);
      max = std::max(max, static_cast<double>(it->second.bytes));
    } else if (it->second.kind == "keyframe") {
      ++r.keyframes;
      r.keyframeBytes.push_back(static_cast<double>(it->second.bytes));
      r.missedSum.push_back(sum);
      r.missedMax.push_back(max);
      sum = max = 0;
    }
  }
  return r;
}

struct RunFigures {
  Latencies alone, fastWith, slowWith;
  Rates aloneRate, fastRate, slowRate;
  double fastStill = -1, slowStill = -1;  // seconds until equal; -1: not within 20 s
  Repairs slowRepairs;
  double secondsWith = 0;
};

std::optional<RunFigures> oneRun(int trials, bool netns) {
  System sys;
  sys.SetHostEnv("KAVO_FRAME_TRACE", "1");
  std::unique_ptr<NetnsLink> shaped = netns ? NetnsLink::Create() : nullptr;
  if (shaped) {
    sys.SetRelayHost("0.0.0.0");  // this namespace holds only loopback and the pair
  }
  if (auto err = sys.Start(kW, kH, {"--animate", "--animate-fps", "60", "--deferred-paint"})) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return std::nullopt;
  }
  std::unique_ptr<SlowLink> link;
  if (shaped && shaped->StartForwarder(sys.Port())) {
    link = std::move(shaped);
  }
  if (!link) {
    auto p = testsupport::ThrottleProxy::Start(sys.Port(), kSlowRate);
    if (!p) {
      std::fprintf(stderr, "proxy: %s\n", p.error().Message().c_str());
      return std::nullopt;
    }
    link = std::make_unique<ProxyLink>(std::move(*p));
  }
  std::printf("slow link: %s\n", link->Describe().c_str());
  auto target = sys.Demo().WaitForLine("target", 1s);
  int tx = 0, ty = 0, tw = 0, th = 0;
  if (!target || std::sscanf(target->c_str(), "target %d %d %d %d", &tx, &ty, &tw, &th) != 4) {
    std::fprintf(stderr, "no target on the demo desktop\n");
    return std::nullopt;
  }
  const double nx = (tx + tw / 2.0) / kW, ny = (ty + th / 2.0) / kH;
  const int px = tx + 6, py = ty + 6;  // a corner of the target, away from the pointer at its centre

  // More than the slow link carries: coloured noise redrawn 30 times a second.
  std::atomic<bool> busy{true};
  std::thread painter([&] {
    XClient px(sys.Display());
    if (!px.ok()) {
      return;
    }
    auto win = px.Paint(kNoiseX, kNoiseY, kNoiseW, kNoiseH, 0);
    for (unsigned i = 0; busy; ++i) {
      px.DrawNoise(win, kNoiseW, kNoiseH, i);
      std::this_thread::sleep_for(33ms);
    }
  });  // its window goes with its connection
  struct Join {
    std::atomic<bool>& busy;
    std::thread& t;
    ~Join() {
      busy = false;
      if (t.joinable()) t.join();
    }
  } joinPainter{busy, painter};
  const auto relayOnly = [](viewer::Config& c) {
    c.DisableLAN = true;
    c.DisableRTC = true;
  };
  Viewer* fast = sys.Connect("fast", kPin, 0, relayOnly);
  if (fast == nullptr || !fast->WaitState(viewer::State::kConnected, 15s) ||
      !waitUntil([&] { return fast->Stats().FramesTotal >= 10; }, 20s)) {
    std::fprintf(stderr, "the fast viewer got no frames\n");
    return std::nullopt;
  }
  RunFigures f;
  f.aloneRate = rates({fast}, 5s)[0];
  f.alone = changeToPicture(*fast, {fast}, trials, px, py, nx, ny)[0];

  Viewer* slow = sys.Connect("slow", kPin, 0, [&](viewer::Config& c) {
    relayOnly(c);
    c.RelayWSBase = link->Base();
  });
  if (slow == nullptr || !slow->WaitState(viewer::State::kConnected, 20s) ||
      !waitUntil([&] { return slow->Stats().FramesTotal >= 5; }, 30s)) {
    std::fprintf(stderr, "the slow viewer got no frames\n");
    return std::nullopt;
  }
  std::this_thread::sleep_for(2s);  // past its first picture
  const std::size_t slowFrom = slow->Frames().size();
  const auto withStart = Clock::now();
  auto both = rates({fast, slow}, 5s);
  f.fastRate = both[0];
  f.slowRate = both[1];
  auto lat = changeToPicture(*fast, {fast, slow}, trials, px, py, nx, ny);
  f.fastWith = lat[0];
  f.slowWith = lat[1];
  f.slowRepairs = repairs(sys, slow->Frames(), slowFrom);
  f.secondsWith = std::chrono::duration<double>(Clock::now() - withStart).count();

  XClient x(sys.Display());
  if (!x.ok()) {
    return std::nullopt;
  }
  busy = false;
  painter.join();
  sys.Demo().Stop(SIGTERM, 5s);
  const auto still = Clock::now();
  const int cx = tx + tw / 2, cy = ty + th / 2;
  std::vector<Viewer*> pending = {fast, slow};
  std::vector<double*> slot = {&f.fastStill, &f.slowStill};
  while (Clock::now() - still < 20s && (*slot[0] < 0 || *slot[1] < 0)) {
    for (std::size_t k = 0; k < pending.size(); ++k) {
      if (*slot[k] < 0 && equalsScreen(x, *pending[k], cx, cy)) {
        *slot[k] = std::chrono::duration<double>(Clock::now() - still).count();
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return f;
}

void printLatency(const char* who, const Latencies& l) {
  std::printf("  %s change-to-picture: p50 %.1f ms, p95 %.1f ms over %zu trials (%d not seen within 5 s)\n", who,
              l.p50(), l.p95(), l.ms.size(), l.missed);
}

}  // namespace
}  // namespace kavo::e2e

int main(int argc, char** argv) {
  using namespace kavo::e2e;
  const bool proxy = argc > 1 && std::strcmp(argv[1], "--proxy") == 0;
  if (proxy) {
    --argc;
    ++argv;
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int trials = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  if (!kavo::testsupport::HaveXvfb()) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  ::setenv("KAVO_RTC_ICE_SERVERS", "", 1);  // no STUN server for anything started here
  const bool netns = !proxy && enterOwnNetwork();
  if (netns) {
    NetnsLink::RemoveLeftovers();
  } else {
    std::fprintf(stderr, "not root or no network namespace: the slow link is the in-process proxy\n");
  }
  std::vector<RunFigures> all;
  for (int r = 0; r < runs; ++r) {
    auto f = oneRun(trials, netns);
    if (!f) {
      return 1;
    }
    std::printf("run %d:\n", r + 1);
    printLatency("fast viewer alone:", f->alone);
    std::printf("  fast viewer alone: %.1f frames/s, %.0f KiB/s\n", f->aloneRate.fps, f->aloneRate.kibps);
    printLatency("with both, fast viewer:", f->fastWith);
    printLatency("with both, slow viewer:", f->slowWith);
    std::printf("  with both: fast %.1f frames/s (%.0f KiB/s), slow %.1f frames/s (%.0f KiB/s)\n", f->fastRate.fps,
                f->fastRate.kibps, f->slowRate.fps, f->slowRate.kibps);
    std::printf("  screen still: fast picture equal after %.2f s, slow after %.2f s (-1: not within 20 s)\n",
                f->fastStill, f->slowStill);
    const Repairs& rp = f->slowRepairs;
    std::printf(
        "  slow viewer's repairs over %.0f s: %d keyframes (%.1f a second), median %.0f bytes each; %d frames missed; "
        "missed per repair: median sum %.0f bytes, median largest %.0f bytes\n",
        f->secondsWith, rp.keyframes, rp.keyframes / std::max(1.0, f->secondsWith), percentile(rp.keyframeBytes, 0.5),
        rp.missed, percentile(rp.missedSum, 0.5), percentile(rp.missedMax, 0.5));
    std::fflush(stdout);
    all.push_back(*f);
  }
  auto median = [&](auto get) {
    std::vector<double> v;
    for (const auto& f : all) {
      v.push_back(get(f));
    }
    return percentile(v, 0.5);
  };
  std::printf(
      "medians of %d runs: fast alone p50 %.1f / p95 %.1f ms, %.1f frames/s; with both: slow p50 %.1f / p95 %.1f ms, "
      "fast p50 %.1f / p95 %.1f ms, fast %.1f frames/s, slow %.1f frames/s; equal after still: fast %.2f s, slow "
      "%.2f s\n",
      runs, median([](const RunFigures& f) { return f.alone.p50(); }),
      median([](const RunFigures& f) { return f.alone.p95(); }),
      median([](const RunFigures& f) { return f.aloneRate.fps; }),
      median([](const RunFigures& f) { return f.slowWith.p50(); }),
      median([](const RunFigures& f) { return f.slowWith.p95(); }),
      median([](const RunFigures& f) { return f.fastWith.p50(); }),
      median([](const RunFigures& f) { return f.fastWith.p95(); }),
      median([](const RunFigures& f) { return f.fastRate.fps; }),
      median([](const RunFigures& f) { return f.slowRate.fps; }),
      median([](const RunFigures& f) { return f.fastStill; }), median([](const RunFigures& f) { return f.slowStill; }));
  std::printf(
      "medians of %d runs, slow viewer's repairs: %.1f keyframes a second of %.0f bytes; missed per repair: sum %.0f "
      "bytes, largest %.0f bytes\n",
      runs, median([](const RunFigures& f) { return f.slowRepairs.keyframes / std::max(1.0, f.secondsWith); }),
      median([](const RunFigures& f) { return percentile(f.slowRepairs.keyframeBytes, 0.5); }),
      median([](const RunFigures& f) { return percentile(f.slowRepairs.missedSum, 0.5); }),
      median([](const RunFigures& f) { return percentile(f.slowRepairs.missedMax, 0.5); }));
  return 0;
}
