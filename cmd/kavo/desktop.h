#pragma once

#include <functional>
#include <memory>

#include "agent/agent.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/platform.h"

namespace kavo::cmd {

// Runs the desktop UI on the calling (main) thread until its main window
// closes; cancel ends the root context.
using DesktopUI = std::function<core::Status(const core::Context& root, std::shared_ptr<agent::HostAgent> host,
                                             const platform::HostPlatform& plat, std::function<void()> cancel)>;

// Desktop mode: the agent's Run on a worker thread, the UI on this one. When
// the UI returns the root context is cancelled and the agent gets at most
// agentGrace to finish. Returns the process status: 0, or 1 when the UI failed.
int RunDesktop(const core::Context& root, const std::shared_ptr<agent::HostAgent>& host,
               const platform::HostPlatform& plat, const DesktopUI& ui,
               core::Duration agentGrace = std::chrono::milliseconds(1500));

}  // namespace kavo::cmd
