#pragma once

// The Windows host platform: desktop-duplication capture with the GDI
// fallback, SendInput, the clipboard and the Windows system services.

#include <functional>

#include "core/error.h"
#include "platform/platform.h"

namespace kavo::platform::win {

core::Result<HostPlatform> MakeWindowsHostPlatform();

// Process preparation, before any window or capture: the self-update clean-up
// (when given), DPI awareness and the 1 ms timer. Failures are not reported.
// Returns the timer's undo operation, to run at exit.
std::function<void()> PrepareProcess(const std::function<void()>& cleanupOld);

// Makes Ctrl+C, Ctrl+Break, closing the console, log-off and shutdown call
// onInterrupt (which must only raise a flag). Once per process.
void InstallConsoleCtrlHandler(void (*onInterrupt)());

}  // namespace kavo::platform::win
