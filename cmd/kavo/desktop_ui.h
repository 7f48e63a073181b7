#pragma once

#include <functional>
#include <memory>

#include "agent/agent.h"
#include "core/context.h"
#include "core/error.h"
#include "platform/platform.h"

namespace kavo::cmd {

// The X11 desktop UI (a DesktopUI of desktop.h).
core::Status RunX11DesktopUI(const core::Context& root, std::shared_ptr<agent::HostAgent> host,
                             const platform::HostPlatform& plat, std::function<void()> cancel);

}  // namespace kavo::cmd
