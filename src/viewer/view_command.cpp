/*
 * Runs one command-line viewing session, from its arguments to an exit status. The parsed options
 * either end the run early, with the usage, the recent list or an error, or fill the client's
 * Config. The main thread then polls the client while callbacks print state changes, and one mutex
 * keeps their output apart. The loop ends with the session, on a signal, at the time limit or at
 * the first keyframe of a snapshot. Status 2 means bad arguments or no client, 1 a failed session
 * or snapshot, 0 success.
 */
#include "viewer/view_command.h"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>

#include <png.h>

#include "core/context.h"
#include "core/log.h"
#include "protocol/session.h"
#include "recents/recents.h"
#include "viewer/client.h"

namespace kavo::viewer {

namespace {

using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: kavo view CODE [--server URL] [--pin PIN] [--name NAME] [--preset NAME] [--seconds N] "
    "[--snapshot FILE.png] [--no-lan] [--no-webrtc]\n       kavo view --recent";

// Set by SIGINT/SIGTERM while a view command runs.
std::atomic<bool> gInterrupted{false};

// A signal handler may do very little, so this one just sets the flag; the main loop sees it at
// its next 50 ms tick.
extern "C" void onInterrupt(int) { gInterrupted.store(true); }

// Installs the interrupt handlers for the command's lifetime.
class InterruptGuard {
 public:
  InterruptGuard() {
    // Cleared before the handlers go in, so that a signal from an earlier run in the same process
    // does not end this one.
    gInterrupted.store(false);
    prevInt_ = std::signal(SIGINT, onInterrupt);
    prevTerm_ = std::signal(SIGTERM, onInterrupt);
  }
  ~InterruptGuard() {
    std::signal(SIGINT, prevInt_);
    std::signal(SIGTERM, prevTerm_);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

 private:
  void (*prevInt_)(int) = SIG_DFL;
  void (*prevTerm_)(int) = SIG_DFL;
};

// `kavo view --recent`: name, spaced code and time of each remembered machine.
int listRecent() {
  const auto list = recents::Load(recents::DefaultPath());
  if (list.empty()) {
    std::printf("Recent connections appear here\n");
    return 0;
  }
  for (const auto& e : list) {
    std::printf("%-32s %s  %s\n", e.Hostname.c_str(), protocol::FormatCodeSpaced(e.Code).c_str(), e.LastUsed.c_str());
  }
  return 0;
}

// Records an admitted session once per host name it reports.
class ConnectionRecorder {
 public:
  ConnectionRecorder(std::string code, std::string pin) : code_(std::move(code)), pin_(std::move(pin)) {}
  void Observe(const Stats& s) {
    // The name alone cannot tell whether anything was recorded, because a host may report an empty
    // name, equal to the initial name_. Hence the separate flag: a host seen first as "" and then
    // as "PC" is recorded twice, and later polls with "PC" do nothing.
    if (s.State != State::kConnected || (recorded_ && s.RemoteHostname == name_)) return;
    recorded_ = true;
    name_ = s.RemoteHostname;
    // The code the session reports wins over the one typed on the command line, which serves only
    // when the report has none.
    auto r = recents::RecordWithPin(recents::DefaultPath(), s.Code.empty() ? code_ : s.Code, name_, pin_);
    // A failure is only a warning. As recorded_ is already set, the loop does not try again every
    // 50 ms for the same name.
    if (!r.Status) {
      std::fprintf(stderr, "kavo view: could not remember the connection: %s\n", r.Status.error().Message().c_str());
    }
  }

 private:
  std::string code_, pin_, name_;
  bool recorded_ = false;
};

}  // namespace

// Walks the arguments once. Flags without a value are matched first, then options with one, and
// what is left is the session code, which may appear once. A repeated option overwrites the
// earlier value.
core::Result<ViewOptions> ParseViewArgs(const std::vector<std::string>& args) {
  ViewOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    bool hasValue = false;
    if (a == "--recent" || a == "-recent") {
      o.Recent = true;
      continue;
    }
    if (a == "--help" || a == "-help" || a == "-h") {
      o.Help = true;
      // Returns at once, so help works without a CODE and even with faulty arguments after it.
      return o;
    }
    if (a == "--no-lan" || a == "--no-webrtc") {
      (a == "--no-lan" ? o.NoLAN : o.NoWebRTC) = true;
      continue;
    }
    // One or two dashes are accepted alike, so "-pin 42", "--pin 42" and "--pin=42" mean the same.
    // A lone "-" is no option and falls through to the code.
    if (a.rfind("--", 0) == 0 || (a.size() > 1 && a[0] == '-' && a[1] != '-')) {
      a.erase(0, a[1] == '-' ? 2 : 1);
      // Split at the first "=" only: "--pin=a=b" gives the value "a=b", and "--pin=" gives an
      // empty value that still counts as given.
      if (auto eq = a.find('='); eq != std::string::npos) {
        value = a.substr(eq + 1);
        a.resize(eq);
        hasValue = true;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like: "--name --no-lan" sets the name to
        // "--no-lan". The extra increment keeps the loop from reading it again.
        value = args[++i];
        hasValue = true;
      }
      if (!hasValue) {
        return core::Errorf("option --{} needs a value", a);
      }
      if (a == "server") {
        o.Server = value;
      } else if (a == "pin") {
        o.Pin = value;
      } else if (a == "name") {
        o.Name = value;
      } else if (a == "preset") {
        o.Preset = value;
      } else if (a == "snapshot") {
        o.Snapshot = value;
      } else if (a == "seconds") {
        double v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        // The whole value must be a number, so "10s" fails because parsing stops at the "s".
        // Writing !(v > 0) instead of v <= 0 also turns away NaN, and the upper bound of 31536000
        // seconds, one year, turns away infinity.
        if (ec != std::errc() || p != value.data() + value.size() || !(v > 0) || v > 86400 * 365) {
          return core::Errorf("invalid --seconds {:?}", value);
        }
        o.Seconds = v;
      } else {
        return core::Errorf("unknown option --{}", a);
      }
      continue;
    }
    if (!o.Code.empty()) {
      return core::Errorf("unexpected argument {:?}", args[i]);
    }
    o.Code = args[i];
  }
  if (o.Code.empty() && !o.Recent) {
    return core::Error("missing CODE");
  }
  return o;
}

core::Status WritePNG(const std::string& path, int width, int height, const std::vector<unsigned char>& bgra) {
  // The cast comes first so that the product is computed in size_t and not in int. A larger buffer
  // is accepted and its tail ignored.
  if (width <= 0 || height <= 0 || bgra.size() < static_cast<std::size_t>(width) * height * 4) {
    return core::Error("no picture to write");
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(width) * height * 3);
  // Swaps blue and red and drops alpha: the bytes 10 20 30 255 become 30 20 10. The index i moves
  // by four source bytes while j moves by three.
  for (std::size_t i = 0, j = 0; j < rgb.size(); i += 4, j += 3) {
    rgb[j] = bgra[i + 2];
    rgb[j + 1] = bgra[i + 1];
    rgb[j + 2] = bgra[i];
  }
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(width);
  img.height = static_cast<png_uint_32>(height);
  img.format = PNG_FORMAT_RGB;
  // The stride is width * 3 because the rows in rgb follow each other without padding.
  if (png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), width * 3, nullptr) == 0) {
    std::string why = img.message;
    png_image_free(&img);
    return core::Errorf("write {}: {}", path, why);
  }
  return core::Ok();
}

int RunViewCommand(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    args.emplace_back(argv[i]);
  }
  auto opts = ParseViewArgs(args);
  if (!opts) {
    std::fprintf(stderr, "kavo view: %s\n%s\n", opts.error().Message().c_str(), kUsage);
    return 2;
  }
  if (opts->Help) {
    std::printf("%s\n", kUsage);
    return 0;
  }
  if (opts->Recent) {
    return listRecent();
  }

  // Guards the three last-seen values below and keeps lines printed by the callbacks from mixing
  // with the loop's report.
  std::mutex printMu;
  State lastState = State::kIdle;
  std::string lastStatus;
  std::string lastRoute;
  std::atomic<bool> everConnected{false};
  Callbacks cb;
  // The callbacks hold references to the locals above, which therefore have to outlive the client.
  cb.OnStateChange = [&](const Stats& s) {
    if (s.State == State::kConnected) {
      everConnected.store(true);
    }
    std::lock_guard lock(printMu);
    // The same state with a new status text is printed too; an exact repeat is not.
    if (s.State != lastState || s.StatusText != lastStatus) {
      lastState = s.State;
      lastStatus = s.StatusText;
      std::printf("state %s: %s\n", StateString(s.State).c_str(), s.StatusText.c_str());
    }
    // The route as it changes: "route RELAY", then "route RELAY -> P2P-LAN".
    if (s.State == State::kConnected && s.Route != lastRoute) {
      if (lastRoute.empty()) {
        std::printf("route %s\n", s.Route.c_str());
      } else {
        std::printf("route %s -> %s\n", lastRoute.c_str(), s.Route.c_str());
      }
      lastRoute = s.Route;
    }
    std::fflush(stdout);
  };
  cb.OnNotice = [&](const std::string& text) {
    std::lock_guard lock(printMu);
    std::printf("notice: %s\n", text.c_str());
    std::fflush(stdout);
  };

  Config cfg;
  cfg.RelayWSBase = opts->Server;
  cfg.Code = opts->Code;
  cfg.Pin = opts->Pin;
  cfg.ViewerName = opts->Name;
  cfg.InitialPreset = opts->Preset;
  cfg.DisableLAN = opts->NoLAN;
  cfg.DisableRTC = opts->NoWebRTC;
  // This is null in a build without the WebRTC stack.
  cfg.RTC = NewRTCPeerFactory();
  auto created = Client::New(cfg, std::move(cb));
  if (!created) {
    std::fprintf(stderr, "kavo view: %s\n", created.error().Message().c_str());
    return 2;
  }
  std::unique_ptr<Client> client = std::move(*created);

  InterruptGuard interrupts;
  core::Context root = core::Context::WithCancel(core::Context::Background());
  client->Start(root);
  const auto start = core::Clock::now();
  const bool timed = opts->Seconds > 0;
  // With no --seconds this equals start, which is why the loop looks at it only when timed is set.
  const auto until = start + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(opts->Seconds));
  bool userStopped = false;
  ConnectionRecorder recorder(opts->Code, opts->Pin);

  auto nextReport = start + 1s;
  for (;;) {
    // This wait is also the loop's tick. It is checked before the signal and the time limit, so a
    // session that has already ended is not counted as stopped by the user.
    if (client->Done().WaitFor(50ms)) {
      break;
    }
    const auto now = core::Clock::now();
    if (gInterrupted.load() || (timed && now >= until)) {
      userStopped = true;
      break;
    }
    const Stats s = client->GetStats();
    recorder.Observe(s);
    // Without --seconds a snapshot run stops at the first keyframe. With it, the run lasts the
    // full time and saves the picture present at the end.
    if (!opts->Snapshot.empty() && !timed && s.KeyframesTotal > 0) {
      userStopped = true;
      break;
    }
    if (now >= nextReport) {
      // Adding to the planned time rather than to now keeps the reports from drifting by the
      // length of each tick.
      nextReport += 1s;
      if (s.State == State::kConnected) {
        std::lock_guard lock(printMu);
        std::printf("fps %.1f  KiB/s %.1f  rtt %s  route %s\n", s.FPS, s.KBps,
                    s.RTTMs < 0 ? "-" : (std::to_string(s.RTTMs) + " ms").c_str(), s.Route.c_str());
        std::fflush(stdout);
      }
    }
  }

  int status = 0;
  if (!opts->Snapshot.empty()) {
    int w = 0, h = 0;
    std::vector<unsigned char> pixels;
    // The span does not own its pixels, so they are copied inside the callback. This happens
    // before Disconnect, while the client still runs.
    client->WithFramebufferUpdate([&](int fw, int fh, bool, int, int, bool, std::span<const std::uint8_t> px) {
      w = fw;
      h = fh;
      pixels.assign(px.begin(), px.end());
    });
    if (pixels.empty()) {
      std::fprintf(stderr, "kavo view: no picture received; snapshot not written\n");
      status = 1;
    } else if (auto st = WritePNG(opts->Snapshot, w, h, pixels); !st) {
      std::fprintf(stderr, "kavo view: %s\n", st.error().Message().c_str());
      status = 1;
    } else {
      std::lock_guard lock(printMu);
      std::printf("snapshot %dx%d written to %s\n", w, h, opts->Snapshot.c_str());
    }
  }

  client->Disconnect();
  // The wait is bounded and its result ignored, so a client that is slow to end delays the exit by
  // ten seconds at most here.
  client->Done().WaitFor(10s);
  const Stats s = client->GetStats();
  // A session that ended by itself fails the command on an error, a denial, or the exact text
  // "Connection closed."; other endings keep the status from the snapshot step.
  if (!userStopped) {
    // The session ended on its own: the far side or the network decided.
    if (s.State == State::kError || s.State == State::kDenied ||
        (s.State == State::kEnded && s.StatusText == "Connection closed.")) {
      std::fprintf(stderr, "kavo view: %s\n", (s.ErrorText.empty() ? s.StatusText : s.ErrorText).c_str());
      status = 1;
    }
  } else if (!everConnected.load()) {
    std::fprintf(stderr, "kavo view: stopped before the session was admitted\n");
    status = 1;
  }
  // Destroyed here, while the mutex and the strings its callbacks refer to still exist.
  client.reset();
  std::fflush(stdout);
  return status;
}

}  // namespace kavo::viewer
