#pragma once

#include <functional>
#include <memory>

#include "agent/agent.h"
#include "core/context.h"
#include "core/error.h"
#include "nativeui/kit.h"
#include "platform/platform.h"

namespace kavo::cmd {

// The desktop UI of this build (a DesktopUI of desktop.h): the X11 back-end
// on Linux, the Win32 one on Windows.
core::Status RunDesktopUI(const core::Context& root, std::shared_ptr<agent::HostAgent> host,
                          const platform::HostPlatform& plat, std::function<void()> cancel);

// The application over a back-end, with the options both builds share.
core::Status RunNativeUI(const core::Context& root, std::shared_ptr<agent::HostAgent> host,
                         const platform::HostPlatform& plat, std::function<void()> cancel, nativeui::Backend& backend);

}  // namespace kavo::cmd
