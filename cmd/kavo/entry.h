#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>

#include "agent/agent.h"
#include "cmd/kavo/desktop.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/platform.h"

namespace kavo::cmd {

// What the entry point takes from its surroundings (the real program or a test).
struct EntryEnv {
  std::function<core::Result<platform::HostPlatform>()> MakePlatform;
  std::ostream* Out = nullptr;  // banner, version, help
  std::ostream* Err = nullptr;  // option errors and the option list
  // Cancelled by Ctrl+C or the termination signal.
  core::Context Interrupt = core::Context::Background();
  std::string BuildID = "dev";  // in --help and the start-up log
  // The OS name for --version, without building the platform.
  std::function<std::string()> OSName;
  std::string DefaultRelayHost;
  // Called once the agent exists, before it runs.
  std::function<void(const std::shared_ptr<agent::HostAgent>&)> OnAgent;
  // Timings handed to the agent.
  agent::AgentTuning Tuning;
  // The desktop UI; none: this build runs a console host instead.
  DesktopUI Desktop;
  // WebRTC host peers for the agent; none keeps every viewer on relay or LAN.
  std::shared_ptr<agent::HostPeerFactory> RTC;
};

// Start-up, run and shutdown of the host; returns the process exit status
// (0, 1 for a start-up error, 2 for bad options). args exclude the program name.
int RunEntry(std::span<const std::string> args, EntryEnv env);

}  // namespace kavo::cmd
