#include "cmd/kavo/entry.h"

#include <cstdlib>
#include <ostream>
#include <string_view>

#include "agent/stream_host.h"
#include "cmd/kavo/update_command.h"
#include "core/log.h"
#include "hostcfg/hostcfg.h"
#include "hostcfg/options.h"
#include "protocol/session.h"

namespace kavo::cmd {
namespace {

constexpr std::string_view kViewerHint =
    "\nkavo view CODE connects to another host as a viewer (kavo view --help lists its options).\n";

// KAVO_PLANNER=specified|adaptive chooses how the host classifies cells
// (the command line is fixed); unset or unknown: adaptive.
codec::PlannerKind plannerFromEnv() {
  const char* v = std::getenv("KAVO_PLANNER");
  if (v == nullptr || *v == '\0' || std::string_view(v) == "adaptive") {
    return codec::PlannerKind::kAdaptive;
  }
  if (std::string_view(v) == "specified") {
    return codec::PlannerKind::kSpecified;
  }
  core::Logf("[kavo] KAVO_PLANNER={:?} is not specified or adaptive; using adaptive", v);
  return codec::PlannerKind::kAdaptive;
}

}  // namespace

int RunEntry(std::span<const std::string> args, EntryEnv env) {
  // Both streams must be set by the caller; they are dereferenced before any option is looked at.
  std::ostream& out = *env.Out;
  std::ostream& err = *env.Err;
  const std::string defaultServer = hostcfg::DefaultServerURL(env.DefaultRelayHost);

  auto parsed = hostcfg::ParseOptions(args, defaultServer);
  if (parsed.kind == hostcfg::ParseOutcome::Kind::kHelp) {
    out << hostcfg::Usage("kavo", defaultServer) << kViewerHint
        << fmt::format("Kavo v{} build {}\n", hostcfg::kVersion, env.BuildID);
    return 0;
  }
  if (parsed.kind == hostcfg::ParseOutcome::Kind::kError) {
    err << parsed.message << "\n" << hostcfg::Usage("kavo", defaultServer);
    return 2;
  }
  const hostcfg::Options& opt = parsed.options;
  if (opt.Version) {
    const std::string os = env.OSName ? env.OSName() : std::string();
    out << fmt::format("Kavo v{} ({})\n", hostcfg::kVersion, os.empty() ? std::string("unknown OS") : os);
    return 0;
  }
  if (opt.CheckUpdate || opt.SelfUpdate) {
    return RunUpdateOptions(opt, out, err, env.Interrupt);
  }

  // The stored configuration is used only by a host with a window or console that was given no
  // code. A headless run, or one with a code on the command line, neither reads nor writes the
  // file.
  const bool persist = opt.Code.empty() && !opt.Headless;
  const std::string path = hostcfg::DefaultPath();
  std::string code = opt.Code;
  std::string pin = opt.Pin;
  if (persist) {
    hostcfg::HostConfig stored = hostcfg::Load(path);
    // persist implies that no code was given, so this overwrites nothing from the command line.
    if (!stored.Code.empty()) {
      code = stored.Code;
    }
    // A PIN on the command line beats the stored one and is saved in its place below.
    if (pin.empty()) {
      pin = stored.Pin;
    }
  }

  auto plat = env.MakePlatform ? env.MakePlatform() : core::Result<platform::HostPlatform>(core::Error("no platform"));
  if (!plat) {
    core::Logf("Kavo startup error: {}", plat.error());
    return 1;
  }
  // Used by every return after this point, so the capturer is closed also when the agent can't be
  // made or fails.
  auto closeCapturer = [&] {
    if (plat->Capturer) {
      (void)plat->Capturer->Close();
    }
  };

  agent::Config cfg;
  cfg.ServerWSURL = opt.Server;
  cfg.Code = code;
  cfg.Pin = pin;
  cfg.Name = opt.Name;
  cfg.AutoAccept = opt.AutoAccept;
  cfg.ViewOnly = opt.ViewOnly;
  cfg.Headless = opt.Headless;
  cfg.Preset = opt.Preset;
  cfg.Tuning = env.Tuning;
  cfg.RTC = env.RTC;
  cfg.Planner = plannerFromEnv();
  auto made = agent::HostAgent::New(*plat, std::move(cfg));
  if (!made) {
    core::Logf("Kavo startup error: {}", made.error());
    closeCapturer();
    return 1;
  }
  std::shared_ptr<agent::HostAgent> host = *made;
  host->SetCaptureLoop(agent::StreamingCaptureLoop());
  // Saves the code the agent reports, because the local one is still empty when nothing was
  // stored.
  if (persist) {
    (void)hostcfg::Save(path, host->Code(), pin);
  }
  core::Logf("[kavo] Kavo v{} build {}", hostcfg::kVersion, env.BuildID);
  if (env.OnAgent) {
    env.OnAgent(host);
  }

  core::Context root = core::Context::WithCancel(env.Interrupt);
  core::Status result;
  if (opt.Headless) {
    out << hostcfg::HeadlessBanner(hostcfg::kVersion, host->Code(), host->ViewerURL());
    // Run blocks until the host ends, so the banner has to be pushed out first.
    out.flush();
    result = host->Run(root);
  } else if (env.Desktop) {
    // RunDesktop has already logged a UI error and chosen the status, so this branch returns
    // without using result.
    const int status = RunDesktop(root, host, *plat, env.Desktop);
    root.Cancel();
    closeCapturer();
    return status;
  } else {
    // This build has no desktop window: the host runs on the console and asks
    // for consent with the platform's native dialog.
    core::LogLine("[kavo] desktop UI not available in this build; running as a console host");
    result = host->Run(root);
  }
  root.Cancel();
  closeCapturer();
  if (!result) {
    core::Logf("Kavo exited with error: {}", result.error());
    return 1;
  }
  return 0;
}

}  // namespace kavo::cmd
