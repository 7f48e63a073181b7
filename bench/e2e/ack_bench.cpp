// Host CPU against the number of acknowledging viewers: the real headless
// host on a private X server with an animated area, the relay in this
// process, and N raw viewers that acknowledge every frame at once. For each
// N the host process's CPU time (user + system, from /proc) per second of
// wall time is measured, with the frames per second the first viewer got.
//   ack_bench [SECONDS] [N...]      (default: 10 s; 1 10 100)
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "net/ws.h"
#include "subprocess.h"
#include "protocol/control.h"
#include "protocol/packets.h"
#include "relay/relay.h"
#include "xvfb.h"

namespace kavo::bench {
namespace {

using namespace std::chrono_literals;
using testsupport::Subprocess;

// The host is started with this code and the viewers put it in both their URL and their hello, so
// the three uses have to agree.
constexpr const char* kCode = "424242";

// utime + stime of a process, in seconds.
double cpuSeconds(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name sits in parentheses and may itself hold spaces or a ')', so fields are
  // counted from the last ')'. Two characters further on is field 3, the process state.
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  // The index follows the field numbering of /proc stat, where 14 is utime and 15 is stime, both
  // in clock ticks. With 100 ticks per second, 150 + 50 ticks give 2.0 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A viewer that acknowledges every frame as it arrives.
class AckingViewer {
 public:
  // Returns null when the dial fails. The reader already runs when the hello goes out, so replies
  // are read from the start.
  static std::unique_ptr<AckingViewer> Join(int port, int i) {
    auto c = net::DialWebSocket(
        fmt::format("ws://127.0.0.1:{}/ws/viewer?code={}&viewer=v{}", port, kCode, i), {}, core::Context::Background());
    if (!c) {
      std::fprintf(stderr, "viewer %d: %s\n", i, c.error().Message().c_str());
      return nullptr;
    }
    auto v = std::unique_ptr<AckingViewer>(new AckingViewer(*c));
    protocol::ControlMessage hello;
    hello.Type = "hello";
    hello.Code = kCode;
    (void)(*c)->WriteText(protocol::MarshalControlMessage(hello), 5s);
    return v;
  }
  ~AckingViewer() {
    // Closing comes first so that the reader's blocking Read fails and its loop ends; the join
    // would otherwise wait on it. The thread uses this object's members, so it must be finished
    // before they are destroyed.
    conn_->Close();
    reader_.join();
  }
  std::uint64_t Frames() const { return frames_.load(); }

 private:
  explicit AckingViewer(net::WsConnPtr c) : conn_(std::move(c)) {
    // Started in the constructor body, when the connection and the counter the thread uses are
    // already initialised.
    reader_ = std::thread([this] {
      for (;;) {
        auto msg = conn_->Read();
        if (!msg) return;
        // Six bytes are the least that hold the sequence number at offsets 2 to 5; shorter
        // messages and text are neither counted nor acknowledged.
        if (msg->IsText() || msg->data.size() < 6) continue;
        std::uint32_t seq = 0;
        std::memcpy(&seq, msg->data.data() + 2, 4);  // v3 and v2 frames: bytes 2..5, little-endian
        // Counts frames received, whether or not the acknowledgement below gets through.
        ++frames_;
        const auto ack = protocol::EncodeFrameAck(seq);
        (void)conn_->WriteBinary(ack, 2s);
      }
    });
  }
  net::WsConnPtr conn_;
  // Atomic because the reader thread increments it while run() samples it.
  std::atomic<std::uint64_t> frames_{0};
  std::thread reader_;
};

int run(int seconds, const std::vector<int>& counts) {
  auto x = testsupport::XvfbServer::Start(1280, 720);
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().Message().c_str());
    return 1;
  }
  const std::string display = (*x)->Display();
  auto demo = Subprocess::Start({testsupport::BuildPath("cmd/kavo-demo-desktop/kavo-demo-desktop"), "--animate"},
                                Subprocess::Options{{{"DISPLAY", display}}, false, false});
  if (!demo || !(*demo)->WaitForLine("ready", 15s)) {
    std::fprintf(stderr, "demo desktop did not start\n");
    return 1;
  }
  relay::RelayOptions ro;
  // Raised limits, since the loop below joins its viewers back to back from one address.
  ro.max_viewers = 256;
  ro.join_burst = 1000;
  ro.join_per_second = 1000;
  relay::RelayServer relay(ro);
  auto port = relay.Start();
  if (!port) {
    std::fprintf(stderr, "%s\n", port.error().Message().c_str());
    return 1;
  }
  const std::string home = "/tmp/kavo-ack-bench-" + std::to_string(getpid());
  auto host = Subprocess::Start({testsupport::BuildPath("cmd/kavo/kavo"), "--headless", "--auto-accept", "--server",
                                 fmt::format("ws://127.0.0.1:{}/ws/host", *port), "--code", kCode},
                                Subprocess::Options{{{"DISPLAY", display}, {"HOME", home}}, true, false});
  if (!host || !(*host)->WaitForLine("online!", 20s)) {
    std::fprintf(stderr, "host did not register\n");
    return 1;
  }
  std::printf("viewers  host CPU (%% of a core)  frames/s (first viewer)\n");
  for (int n : counts) {
    std::vector<std::unique_ptr<AckingViewer>> viewers;
    for (int i = 0; i < n; ++i) {
      // A failed join is dropped, and the table prints the number that did join rather than the
      // number asked for.
      if (auto v = AckingViewer::Join(*port, i)) viewers.push_back(std::move(v));
    }
    std::this_thread::sleep_for(3s);  // admissions, keyframes, settled pace
    const double cpu0 = cpuSeconds((*host)->Pid());
    const auto f0 = viewers.empty() ? 0 : viewers[0]->Frames();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Divided by the measured time, as a sleep may overshoot. 2.5 CPU seconds over 10 s print as
    // 25.0; several busy threads can exceed 100.
    const double cpu = (cpuSeconds((*host)->Pid()) - cpu0) / wall * 100.0;
    const double fps = viewers.empty() ? 0 : static_cast<double>(viewers[0]->Frames() - f0) / wall;
    std::printf("%7zu  %21.1f  %23.1f\n", viewers.size(), cpu, fps);
    std::fflush(stdout);
    // Viewers disconnect here, and the pause keeps their departure out of the next count's
    // figures.
    viewers.clear();
    std::this_thread::sleep_for(1s);
  }
  return 0;
}

}  // namespace
}  // namespace kavo::bench

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 and is raised to 1, so the measured span is never empty.
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::vector<int> counts;
  // Zero is a valid count and measures the host with no viewers; negative values become zero too.
  for (int i = 2; i < argc; ++i) counts.push_back(std::max(0, std::atoi(argv[i])));
  if (counts.empty()) counts = {1, 10, 100};
  return kavo::bench::run(seconds, counts);
}
