#pragma once

// The Linux host platform: X11 capture, XTest input, the CLIPBOARD selection
// and the Linux system services.

#include "core/error.h"
#include "platform/platform.h"

namespace kavo::platform::x11 {

// Builds every service on the X display named by $DISPLAY; an error when
// DISPLAY is unset or the server cannot be used.
core::Result<HostPlatform> MakeLinuxHostPlatform();

}  // namespace kavo::platform::x11
