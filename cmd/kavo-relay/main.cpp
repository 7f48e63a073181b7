// kavo-relay: pairs hosts and viewers by Kavo ID and forwards their messages;
// also serves the web root and the updater's endpoints.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log.h"
#include "relay/relay.h"

namespace {

constexpr std::string_view kUsage = R"(usage: kavo-relay [options]

  --listen ADDR          address and port to serve on (default 127.0.0.1:8080;
                         use 0.0.0.0:PORT to serve every interface)
  --web-root DIR         serve the static files below DIR (folders serve index.html);
                         default: the web viewer installed beside the program
                         (web/ next to it, or ../share/kavo/web)
  --releases DIR         serve /api/version and /downloads/ from DIR, laid out as
                           DIR/<os>-<arch>/release.json  {"version", "build", "file", "notes"}
                           DIR/<os>-<arch>/<file>        the executable named by "file"
                         ("sha256" and "size" are computed from the file unless given)
  --tls-cert FILE        PEM certificate chain; with --tls-key serves https and wss
  --tls-key FILE         PEM private key
  --max-viewers N        admitted viewers per host (default 8)
  --max-waiting N        viewers waiting for admission per host (default 16)
  --max-waiting-per-ip N   of them from one address (default 4)
  --max-conns-per-ip N   concurrent WebSocket connections per address (default 256)
  --join-burst N         viewer joins and host registrations per address at once
                         (default 100) ...
  --join-rate N          ... then N per second (default 10)
  --id-grace SECS        an ID whose host dropped stays reserved for that host's
                         token this long (default 300)
  --idle-timeout SECS    drop a connection silent this long; pinged at half (default 60)
  --repair-interval MS   a viewer that lost a frame on a slow link is repaired with
                         a keyframe at most this often, and only once the last one
                         has gone out to it (default 250)
  --late-frames MODE     a frame that would wait behind more than a slow viewer's
                         link carries in 100 ms: "trim" (default) takes out of the
                         frames waiting for it the tiles newer ones paint over, and
                         only when that is still more than a keyframe replaces a
                         waiting delta; "replace" always replaces the waiting
                         delta (then the viewer is repaired with a keyframe)
  --help                 show this text

Endpoints: /ws/host, /ws/viewer, /api/version, /downloads/..., and static files.
Stops cleanly on Ctrl+C or SIGTERM.
)";

// The handler may interrupt main at any instruction, so the flag is a type the language lets a
// handler write, and volatile makes the wait loop read it afresh on each pass.
volatile std::sig_atomic_t gStop = 0;

extern "C" void onSignal(int) { gStop = 1; }

// Accepts a whole string of decimal digits above zero. from_chars stops at the first character it
// can't use, so the end pointer is compared as well: "8x" yields 8 but stops before the x and is
// refused. Overflow, an empty string, "0" and "-3" also return false, and out is then left
// untouched.
bool parseInt(std::string_view s, int& out) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) {
    return false;
  }
  out = v;
  return true;
}

// The web viewer installed with the relay: web/ beside the executable, or
// share/kavo/web in the prefix it was installed to. Empty when neither exists.
std::string webRootBesideProgram(const char* argv0) {
  namespace fs = std::filesystem;
  // The error_code overloads report failure through ec or an empty path, so a lookup that fails
  // does not throw out of main.
  std::error_code ec;
  // On Linux this link names the running executable itself, even when it was started through PATH
  // or a symlink. Where it can't be read, argv[0] is resolved against the current directory
  // instead.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    exe = fs::absolute(argv0, ec);
  }
  if (exe.empty()) {
    return {};
  }
  const fs::path dir = exe.parent_path();
  // The first folder holding an index.html wins. For a program in /opt/kavo/bin these are
  // /opt/kavo/bin/web, then /opt/kavo/share/kavo/web.
  for (const fs::path& root : {dir / "web", dir.parent_path() / "share" / "kavo" / "web"}) {
    if (fs::is_regular_file(root / "index.html", ec)) {
      return root.string();
    }
  }
  return {};
}

// Returns the exit status 2 for bad options, so main can log and leave in one statement; a server
// that fails to start gives 1.
int fail(std::string_view msg) {
  kavo::core::Logf("[relay] {}", msg);
  std::fputs("run kavo-relay --help for the options\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kavo;
  relay::RelayOptions opt;
  opt.listen = "127.0.0.1:8080";
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--help" || a == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    std::string_view value;
    bool inlineValue = false;
    if (auto eq = a.find('='); a.starts_with("--") && eq != std::string_view::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
      inlineValue = true;
    }
    auto takeValue = [&]() -> bool {
      if (inlineValue) {
        return true;
      }
      if (i + 1 >= args.size()) {
        return false;
      }
      value = args[++i];
      return true;
    };
    static constexpr std::string_view kOptions[] = {
        "--listen",      "--web-root",    "--releases",           "--tls-cert",         "--tls-key",
        "--max-viewers", "--max-waiting", "--max-waiting-per-ip", "--max-conns-per-ip", "--join-burst",
        "--join-rate",   "--id-grace",    "--idle-timeout",       "--repair-interval",  "--late-frames"};
    if (std::find(std::begin(kOptions), std::end(kOptions), a) == std::end(kOptions)) {
      return fail(fmt::format("unknown option {:?}", a));
    }
    if (!takeValue()) {
      return fail(fmt::format("{} needs a value", a));
    }
    int n = 0;
    if (a == "--listen") {
      opt.listen = value;
    } else if (a == "--web-root") {
      opt.web_root = value;
    } else if (a == "--releases") {
      opt.releases_dir = value;
    } else if (a == "--tls-cert") {
      opt.tls_cert = value;
    } else if (a == "--tls-key") {
      opt.tls_key = value;
    } else if (a == "--late-frames") {
      if (value == "trim") {
        opt.late_video = relay::LateVideo::kTrim;
      } else if (value == "replace") {
        opt.late_video = relay::LateVideo::kReplace;
      } else {
        return fail(fmt::format("--late-frames takes \"trim\" or \"replace\", not {:?}", value));
      }
    } else if (!parseInt(value, n)) {
      return fail(fmt::format("{} needs a positive number", a));
    } else if (a == "--max-viewers") {
      opt.max_viewers = n;
    } else if (a == "--max-waiting") {
      opt.max_waiting = n;
    } else if (a == "--max-waiting-per-ip") {
      opt.max_waiting_per_ip = n;
    } else if (a == "--max-conns-per-ip") {
      opt.max_conns_per_ip = n;
    } else if (a == "--join-burst") {
      opt.join_burst = n;
    } else if (a == "--join-rate") {
      opt.join_per_second = n;
    } else if (a == "--id-grace") {
      opt.id_grace = std::chrono::seconds(n);
    } else if (a == "--repair-interval") {
      opt.repair_interval = std::chrono::milliseconds(n);
    } else {
      opt.idle_timeout = std::chrono::seconds(n);
    }
  }
  if (opt.web_root.empty()) {
    opt.web_root = webRootBesideProgram(argv[0]);
  }
  if (opt.tls_cert.empty() != opt.tls_key.empty()) {
    return fail("--tls-cert and --tls-key go together");
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  relay::RelayServer server(opt);
  auto port = server.Start();
  if (!port) {
    core::Logf("[relay] {}", port.error());
    return 1;
  }
  while (gStop == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  core::Logf("[relay] stopping");
  server.Close();
  return 0;
}
