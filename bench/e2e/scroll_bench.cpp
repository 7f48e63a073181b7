// Bytes per frame of a real terminal scroll: xterm on the host's private X
// display prints lines that this program feeds it through a pipe, a few at
// a time, so every step is one scroll of the terminal (the X server moves
// the text, xterm draws the new lines). Each figure with a viewer that
// announces copy tiles and one that does not, on a 1280 x 720 screen (sent
// at native size) and a 1920 x 1080 one (sent 1280 wide over the relay),
// for one and for three lines a step, for each planner (KAVO_PLANNER); and
// the same terminal dragged diagonally (moved 8 right and 5 down a step by
// xdotool: the X server moves its pixels, the desktop below repaints what
// it uncovers). With each: the PSNR of the viewer's picture against the
// screen at the same size (its smooth downscale) after each of the last
// steps (their mean), before the refinement, and once settled; and the
// host's CPU while the steps run.
//   scroll_bench --animate SECONDS: host CPU while the demo desktop animates
//   scroll_bench [RUNS]      (KAVO_SCROLL_TRACE=1: the host's frames too;
//                             KAVO_SCROLL_ONLY=W,PLANNER,LINES: one setup,
//                             LINES 0 for the drag)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "figures.h"
#include "platform/platform.h"
#include "system.h"
#include "xclient.h"

namespace kavo::e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kColumns = 100;
constexpr int kLines = 48;
constexpr int kSteps = 30;
// The scrolled picture's PSNR: the mean over the last steps (three: every
// sampling phase of a one-line step at 1920 -> 1280).
constexpr int kPSNRSteps = 3;

// A line of words that differs from line to line, shorter than the terminal.
std::string textLine(int n) {
  static const char* kWords[] = {"the",    "stream",  "host",   "tile",  "copy",   "frame", "viewer", "relay",
                                 "scroll", "pointer", "cursor", "delta", "window", "drag",  "pixel",  "cell"};
  std::uint64_t s = std::uint64_t(n) * 0x9E3779B97F4A7C15ull + 7;
  std::string line = std::to_string(n) + ":";
  while (true) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const std::string w = kWords[s % 16];
    if (line.size() + w.size() + 1 > std::size_t(kColumns - 8 - (s >> 20) % 30)) {
      break;
    }
    line += " " + w;
  }
  return line + "\n";
}

// The write end of a pipe that xterm reads, once xterm has opened it.
int openWriter(const std::string& path, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  while (Clock::now() < deadline) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) {
      return fd;
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  const auto deadline = Clock::now() + 2s;
  while (off < s.size() && Clock::now() < deadline) {
    const ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n > 0) {
      off += std::size_t(n);
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  return off == s.size();
}

// Runs xdotool on the display to its end; its output lines, or nothing.
std::optional<std::vector<std::string>> xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  auto p = Subprocess::Start(args, Subprocess::Options{{{"DISPLAY", display}}, false, false});
  if (!p) {
    return std::nullopt;
  }
  const std::optional<int> st = (*p)->Wait(5s);
  if (!st || *st != 0) {
    return std::nullopt;
  }
  return (*p)->Lines();
}

struct Result {
  double deltaBytesPerStep = -1;
  double refinementBytes = 0;
  unsigned long long copyTiles = 0;
  int pictureWidth = 0;
  double scrolledPSNR = -1;  // before the refinement (-1: it came first)
  double settledPSNR = -1;
  double hostCPU = -1;  // percent of a core while the steps ran
};

// PSNR over blue, green and red of the viewer's picture against the screen
// scaled smoothly to its size; -1 when the sizes differ.
double psnrAgainstScreen(System& sys, Viewer& v) {
  int w = 0, h = 0;
  const std::vector<std::uint8_t> pic = v.Picture(w, h);
  XClient x(sys.Display());
  int sw = 0, sh = 0;
  const std::vector<std::uint8_t> screen = x.Grab(sw, sh);
  if (w <= 0 || h <= 0 || sw <= 0 || pic.size() != std::size_t(w) * h * 4) {
    return -1;
  }
  std::vector<std::uint8_t> want(std::size_t(w) * h * 4);
  platform::ScaleInto(screen.data(), sw, sh, sw * 4, want.data(), w, h, true);
  return psnrBGR(pic, want, w, h);
}

std::optional<Result> scroll(int width, int height, bool copyTiles, int linesPerStep) {
  System sys;
  sys.SetHostEnv("KAVO_FRAME_TRACE", "1");
  if (auto err = sys.Start(width, height)) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return std::nullopt;
  }
  const std::filesystem::path fifo =
      std::filesystem::temp_directory_path() / ("kavo-scroll-" + std::to_string(::getpid()));
  std::filesystem::remove(fifo);
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    std::fprintf(stderr, "mkfifo failed\n");
    return std::nullopt;
  }
  auto term = Subprocess::Start(
      {"/usr/bin/xterm", "-geometry", std::to_string(kColumns) + "x" + std::to_string(kLines) + "+32+32", "-fn",
       "fixed", "+sb", "-e", "cat", fifo.string()},
      Subprocess::Options{{{"DISPLAY", sys.Display()}}, true, false});
  const int fd = term ? openWriter(fifo.string(), 10s) : -1;
  std::filesystem::remove(fifo);
  if (fd < 0) {
    std::fprintf(stderr, "xterm did not start (is it installed?)\n");
    return std::nullopt;
  }
  Result r;
  Viewer* v = sys.Connect("bench", kPin, 0, [&](viewer::Config& c) { c.CopyTiles = copyTiles; });
  int next = 0;
  std::string fill;
  for (; next < kLines + 4; ++next) {
    fill += textLine(next);
  }
  if (v == nullptr || !v->WaitState(viewer::State::kConnected, 15s) || !writeAll(fd, fill) ||
      !waitUntil([&] { return v->Stats().CrispsTotal >= 1; }, 20s)) {
    std::fprintf(stderr, "the viewer did not get a settled picture\n");
    ::close(fd);
    return std::nullopt;
  }
  std::this_thread::sleep_for(1500ms);  // the filled terminal's delta and refinement
  const std::size_t deltasBefore = tracedBytes(sys, "delta").size();
  const std::size_t refinementsBefore = tracedBytes(sys, "refinement").size();
  const auto copiesBefore = v->Stats().CopyTilesTotal;
  const auto crispsBefore = v->Stats().CrispsTotal;
  double scrolled = 0;
  std::string window;
  if (linesPerStep == 0) {  // the drag: the terminal's window
    const auto found = xdotool(sys.Display(), {"search", "--class", "xterm"});
    if (!found || found->empty()) {
      std::fprintf(stderr, "xdotool found no xterm window\n");
      ::close(fd);
      return std::nullopt;
    }
    window = found->front();
  }
  const double cpu0 = cpuSeconds(sys.Host().Pid());
  const auto steps0 = Clock::now();
  for (int i = 0; i < kSteps; ++i) {
    if (linesPerStep == 0) {
      (void)xdotool(sys.Display(),
                    {"windowmove", window, std::to_string(32 + 8 * (i + 1)), std::to_string(32 + 5 * (i + 1))});
    } else {
      std::string step;
      for (int k = 0; k < linesPerStep; ++k) {
        step += textLine(next++);
      }
      (void)writeAll(fd, step);
    }
    std::this_thread::sleep_for(100ms);
    if (i >= kSteps - kPSNRSteps) {  // the step's delta has arrived, no refinement yet
      scrolled += psnrAgainstScreen(sys, *v) / kPSNRSteps;
    }
  }
  const double cpu1 = cpuSeconds(sys.Host().Pid());
  if (cpu0 >= 0 && cpu1 >= 0) {
    r.hostCPU = 100.0 * (cpu1 - cpu0) / std::chrono::duration<double>(Clock::now() - steps0).count();
  }
  if (v->Stats().CrispsTotal == crispsBefore) {
    r.scrolledPSNR = scrolled;
  }
  std::this_thread::sleep_for(1500ms);  // the refinement after the scroll
  r.settledPSNR = psnrAgainstScreen(sys, *v);
  ::close(fd);
  if (std::getenv("KAVO_SCROLL_TRACE") != nullptr) {  // every frame of the host's trace
    for (const std::string& line : sys.Host().Lines()) {
      if (line.find("] frame ") != std::string::npos) {
        std::fprintf(stderr, "%s\n", line.c_str());
      }
    }
  }
  const auto deltas = tracedBytes(sys, "delta");
  const auto refinements = tracedBytes(sys, "refinement");
  long long sum = 0;
  for (std::size_t i = deltasBefore; i < deltas.size(); ++i) {
    sum += deltas[i];
  }
  for (std::size_t i = refinementsBefore; i < refinements.size(); ++i) {
    r.refinementBytes += double(refinements[i]);
  }
  r.deltaBytesPerStep = double(sum) / kSteps;
  r.copyTiles = v->Stats().CopyTilesTotal - copiesBefore;
  r.pictureWidth = v->Stats().RemoteWidth;
  return r;
}

bool selected(int width, const std::string& planner, int lines) {
  const char* only = std::getenv("KAVO_SCROLL_ONLY");
  return only == nullptr || std::string(only) == std::to_string(width) + "," + planner + "," + std::to_string(lines);
}

// The demo desktop animating a 640 x 360 area at 60 frames/s on a 1920 x
// 1080 screen, one viewer over the relay: prints the host's process id (for
// a profiler) and its CPU share over `seconds`.
int animate(int seconds) {
  System sys;
  if (auto err = sys.Start(1920, 1080, {"--animate", "--animate-fps", "60"})) {
    std::fprintf(stderr, "start: %s\n", err->c_str());
    return 1;
  }
  Viewer* v = sys.Connect("bench", kPin, 0, [](viewer::Config&) {});
  if (v == nullptr || !waitUntil([&] { return v->Stats().FramesTotal >= 10; }, 20s)) {
    std::fprintf(stderr, "the viewer did not get frames\n");
    return 1;
  }
  std::printf("host pid %d\n", sys.Host().Pid());
  std::fflush(stdout);
  const auto f0 = v->Stats().FramesTotal;
  const double cpu = hostCpuPercent(sys, std::chrono::seconds(seconds));
  std::printf("animating: %.1f frames/s, %.0f KiB/s, host CPU %.1f %% of a core\n",
              double(v->Stats().FramesTotal - f0) / seconds, v->Stats().KBps, cpu);
  return 0;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

}  // namespace
}  // namespace kavo::e2e

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--animate") {
    ::setenv("KAVO_RTC_ICE_SERVERS", "", 1);
    return kavo::e2e::animate(std::max(1, std::atoi(argv[2])));
  }
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  if (!kavo::testsupport::HaveXvfb()) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  ::setenv("KAVO_RTC_ICE_SERVERS", "", 1);
  int rc = 0;
  for (const char* planner : {"specified", "adaptive"}) {
    ::setenv("KAVO_PLANNER", planner, 1);  // passed on to the host
    for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
      for (int lines : {1, 3, 0}) {
        if (!kavo::e2e::selected(w, planner, lines)) {
          continue;
        }
        double plain = -1;
        for (bool copies : {false, true}) {
          std::vector<double> bytes, refine, tiles, scrolledPSNR, settledPSNR, cpu;
          int picture = 0;
          for (int i = 0; i < runs; ++i) {
            const auto r = kavo::e2e::scroll(w, h, copies, lines);
            if (!r) {
              rc = 1;
              continue;
            }
            bytes.push_back(r->deltaBytesPerStep);
            refine.push_back(r->refinementBytes);
            tiles.push_back(double(r->copyTiles));
            if (r->scrolledPSNR > 0) {
              scrolledPSNR.push_back(r->scrolledPSNR);
            }
            settledPSNR.push_back(r->settledPSNR);
            cpu.push_back(r->hostCPU);
            picture = r->pictureWidth;
          }
          const double b = kavo::e2e::median(bytes);
          if (!copies) {
            plain = b;
          }
          std::printf(
              "planner %s, %d x %d screen sent %d px wide, %s (%d steps), copy tiles %s: "
              "%.0f delta bytes per step (median of %zu), %.0f refinement bytes after, %.0f copy tiles%s; "
              "PSNR scrolled %.2f dB (median of %zu), settled %.2f dB; host CPU %.1f %% of a core\n",
              planner, w, h, picture,
              lines == 0 ? "window dragged 8 right, 5 down a step"
                         : (std::to_string(lines) + " line(s) a step").c_str(),
              kavo::e2e::kSteps, copies ? "announced" : "not announced", b, bytes.size(), kavo::e2e::median(refine),
              kavo::e2e::median(tiles),
              copies && plain > 0 ? (" = " + std::to_string(b / plain).substr(0, 5) + "x without").c_str() : "",
              scrolledPSNR.empty() ? -1.0 : kavo::e2e::median(scrolledPSNR), scrolledPSNR.size(),
              kavo::e2e::median(settledPSNR), kavo::e2e::median(cpu));
          std::fflush(stdout);
        }
      }
    }
  }
  return rc;
}
