#pragma once

// `kavo --check-update` and `kavo --self-update`: the command-line face of
// the updater, shared by the program and its tests.

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/context.h"
#include "hostcfg/options.h"
#include "updater/updater.h"

namespace kavo::cmd {

enum class UpdateMode { kCheck, kInstall };

struct UpdateEnv {
  std::ostream* Out = nullptr;  // release, notes, progress
  std::ostream* Err = nullptr;  // failures
  bool Terminal = false;        // redraw one progress bar instead of printing lines
  core::Context Ctx = core::Context::Background();
  updater::Settings Settings;
};

// Checks origin (empty: the built-in origin); in kInstall mode downloads,
// verifies, swaps and relaunches a newer release. Returns the exit status:
// 0 (up to date, or installed and restarted), 1 on failure, a refused
// release (bad signature) included.
int RunUpdateCommand(UpdateMode mode, std::string_view origin, const UpdateEnv& env);

// --check-update / --self-update with this build's settings; the origin is
// the web origin of --server (empty: the built-in origin).
int RunUpdateOptions(const hostcfg::Options& opt, std::ostream& out, std::ostream& err, const core::Context& ctx);

// The update origin of a relay URL: "http://host:port" for ws/http, else
// "https://host:port"; empty for an empty or unusable URL.
std::string UpdateOriginOf(std::string_view serverURL);

// Draws download progress: on a terminal one bar redrawn in place (percent,
// bytes, rate), otherwise one line per 10 % (per 16 MiB when the total is
// unknown).
class ProgressPrinter {
 public:
  ProgressPrinter(std::ostream& out, bool terminal);
  void Update(std::int64_t done, std::int64_t total);
  // Ends the bar's line on a terminal.
  void Finish();

 private:
  std::ostream& out_;
  bool terminal_;
  core::Clock::time_point start_ = core::Clock::now();
  core::Clock::time_point lastDraw_{};
  std::int64_t nextStep_ = 0;  // next 10 % step or byte mark for plain lines
  bool drawn_ = false;
};

// "512 B", "12.3 KiB", "4.0 MiB", "1.2 GiB".
std::string FormatBytes(std::int64_t n);

}  // namespace kavo::cmd
