/*
 * Implements the check and self-update options on the console. RunUpdateOptions turns the parsed
 * options into an UpdateEnv and the relay's web origin, and RunUpdateCommand asks the updater for
 * a release, prints it and, in install mode, has it installed. During the download the updater's
 * callback feeds a ProgressPrinter, which redraws a bar on a terminal and prints occasional lines
 * elsewhere. Failures go to the error stream with status 1.
 */
#include "cmd/kavo/update_command.h"

#include <algorithm>
#include <iostream>
#include <ostream>

#include <fmt/format.h>

#include "net/url.h"
#include "platform/process.h"

namespace kavo::cmd {
namespace {

using namespace std::chrono_literals;

// Redraw the terminal bar at most this often: 10 redraws a second read as
// smooth and keep a fast local download from spending its time on output.
constexpr auto kRedrawEvery = 100ms;
constexpr int kBarWidth = 30;
// 16 MiB, or 16777216 bytes; the operand is 64 bits wide before the shift.
constexpr std::int64_t kUnknownTotalStep = std::int64_t{16} << 20;

void printRelease(std::ostream& out, const updater::ReleaseInfo& r) {
  out << fmt::format("Update available: Kavo v{}", r.Version);
  if (r.Build > 0) out << fmt::format(" (build {})", r.Build);
  if (r.Size > 0) out << fmt::format(", {}", FormatBytes(r.Size));
  out << "\n";
  if (!r.Notes.empty()) {
    out << "Release notes:\n";
    std::string_view notes = r.Notes;
    while (!notes.empty()) {
      const auto nl = notes.find('\n');
      // Prints the notes line by line with an indent. On the last line nl is npos, so substr takes
      // the rest and the loop ends; a final newline adds no blank line.
      out << "  " << notes.substr(0, nl) << "\n";
      if (nl == std::string_view::npos) break;
      notes.remove_prefix(nl + 1);
    }
  }
}

}  // namespace

std::string FormatBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  // Stops at TiB, the last unit, however large the value. 5242880 bytes start as 5120 KiB, are
  // divided once and print as "5.0 MiB".
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string UpdateOriginOf(std::string_view serverURL) {
  if (serverURL.empty()) return "";
  auto u = net::ParseUrl(serverURL);
  if (!u || u->host.empty()) return "";
  // ws and http map to http, every other scheme to https. Only host and port are kept, so a path
  // in the server URL is dropped.
  const bool plain = u->scheme == "ws" || u->scheme == "http";
  return fmt::format("{}://{}", plain ? "http" : "https", u->HostPort());
}

ProgressPrinter::ProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

void ProgressPrinter::Update(std::int64_t done, std::int64_t total) {
  const auto now = core::Clock::now();
  // Stays false while the total is unknown. When true it bypasses the redraw limit, so the bar
  // does not stop short of 100%.
  const bool complete = total > 0 && done >= total;
  if (!terminal_) {
    // Plain lines: every 10 % step passed, or every 16 MiB without a total.
    if (nextStep_ == 0) nextStep_ = total > 0 ? 10 : kUnknownTotalStep;
    if (total > 0) {
      const std::int64_t pct = std::min<std::int64_t>(100, done * 100 / total);
      if (pct < nextStep_) return;
      out_ << fmt::format("downloaded {}% ({} of {})\n", pct, FormatBytes(done), FormatBytes(total));
      // Rounds down to a multiple of ten and adds ten: 37 gives 40, so a jump from 8% to 37%
      // prints one line, not three. At 100 the next step is 110, which the capped percentage can't
      // reach, so the last line isn't repeated.
      nextStep_ = pct / 10 * 10 + 10;
    } else {
      if (done < nextStep_) return;
      out_ << fmt::format("downloaded {}\n", FormatBytes(done));
      // The same rounding in bytes: 20 MiB gives 32 MiB as the next step.
      nextStep_ = done / kUnknownTotalStep * kUnknownTotalStep + kUnknownTotalStep;
    }
    out_.flush();
    return;
  }
  // The first call and the completing one are drawn at once; others wait until 100 ms have passed
  // since the last redraw.
  if (drawn_ && !complete && now - lastDraw_ < kRedrawEvery) return;
  lastDraw_ = now;
  drawn_ = true;
  const double secs = std::chrono::duration<double>(now - start_).count();
  // Average rate since start_, not the current speed. The test avoids a division by zero when no
  // time has passed.
  const std::string rate = secs > 0 ? FormatBytes(static_cast<std::int64_t>(done / secs)) + "/s" : "-";
  std::string line;
  if (total > 0) {
    const std::int64_t pct = std::min<std::int64_t>(100, done * 100 / total);
    // Integer division rounds down: 45% of 30 cells gives 13 filled and 17 dots. The cap on pct
    // keeps the dot count from going negative.
    const int filled = static_cast<int>(pct * kBarWidth / 100);
    line = fmt::format("\r[{}{}] {:3}%  {} / {}  {}", std::string(filled, '#'), std::string(kBarWidth - filled, '.'),
                       pct, FormatBytes(done), FormatBytes(total), rate);
  } else {
    line = fmt::format("\r{}  {}", FormatBytes(done), rate);
  }
  // Pad so that a shorter line covers the previous one.
  out_ << fmt::format("{:<72}", line);
  out_.flush();
}

void ProgressPrinter::Finish() {
  // The bar is redrawn in place after a carriage return and has no newline, so one is added before
  // other output. If nothing was drawn, nothing is printed.
  if (terminal_ && drawn_) {
    out_ << "\n";
    out_.flush();
  }
}

int RunUpdateCommand(UpdateMode mode, std::string_view origin, const UpdateEnv& env) {
  std::ostream& out = *env.Out;
  std::ostream& err = *env.Err;
  const updater::Settings& s = env.Settings;
  auto checked = updater::Check(env.Ctx, origin, s);
  if (!checked) {
    err << fmt::format("update check failed: {}\n", checked.error());
    return 1;
  }
  const updater::ReleaseInfo& rel = checked->Release;
  if (!checked->Newer) {
    // A release that would be newer but may not be installed is reported as a failure.
    if (updater::IsNewer(s.CurrentVersion, s.CurrentBuild, rel)) {
      // Asks again for the reason, as Newer alone doesn't tell an old release from a refused one.
      if (auto admitted = updater::AdmitRelease(s, rel); !admitted) {
        err << fmt::format("release v{} refused: {}\n", rel.Version, admitted.error());
        return 1;
      }
    }
    out << fmt::format("Kavo v{} (build {}) is up to date\n", s.CurrentVersion, s.CurrentBuild);
    return 0;
  }
  printRelease(out, rel);
  if (mode == UpdateMode::kCheck) {
    out << "Run kavo --self-update to install it.\n";
    return 0;
  }
  out << fmt::format("Downloading {}\n", rel.DownloadURL);
  out.flush();
  ProgressPrinter bar(out, env.Terminal);
  auto st = updater::PerformSelfUpdate(
      env.Ctx, [&](std::int64_t done, std::int64_t total) { bar.Update(done, total); }, rel, s);
  // Comes before the status check so that an error message starts on its own line and not behind
  // the bar.
  bar.Finish();
  if (!st) {
    err << fmt::format("update failed: {}\n", st.error());
    return 1;
  }
  out << fmt::format("Verified and installed Kavo v{}; the new version has been started\n", rel.Version);
  return 0;
}

int RunUpdateOptions(const hostcfg::Options& opt, std::ostream& out, std::ostream& err, const core::Context& ctx) {
  UpdateEnv env;
  env.Out = &out;
  env.Err = &err;
  // Both tests are needed: a caller may pass another stream while stdout is a terminal, and
  // carriage returns would then end up in that stream.
  env.Terminal = &out == &std::cout && platform::StdoutIsTerminal();
  env.Ctx = ctx;
  env.Settings = updater::BuildSettings();
  // When both options are given, installing wins over checking.
  return RunUpdateCommand(opt.SelfUpdate ? UpdateMode::kInstall : UpdateMode::kCheck, UpdateOriginOf(opt.Server), env);
}

}  // namespace kavo::cmd
