/*
 * Puts the Windows parts together into one host platform and prepares the process for them.
 * Console events reach the caller's callback through an atomic pointer, because the system
 * delivers them on another thread.
 */
#include "platform/windows/windows_platform.h"

#include <atomic>

#include "platform/windows/win_api.h"
#include "platform/windows/win_capture.h"
#include "platform/windows/win_clipboard.h"
#include "platform/windows/win_input.h"
#include "platform/windows/win_services.h"

namespace kavo::platform::win {
namespace {

// Set once, before the handler is registered.
std::atomic<void (*)()> gOnInterrupt{nullptr};

// TRUE keeps the default handler from ending the process on Ctrl+C. After close, log-off or
// shutdown Windows ends the process anyway once this returns, so little time is left for clean-up.
BOOL WINAPI onConsoleCtrl(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      if (auto f = gOnInterrupt.load()) f();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

core::Result<HostPlatform> MakeWindowsHostPlatform() {
  HostPlatform p;
  p.Capturer = std::make_shared<DXGICapturer>();
  p.Injector = std::make_shared<WindowsInjector>();
  p.Clipboard = std::make_shared<WindowsClipboard>();
  p.Services = std::make_shared<WindowsServices>();
  return p;
}

std::function<void()> PrepareProcess(const std::function<void()>& cleanupOld) {
  if (cleanupOld) cleanupOld();
  WindowsServices svc;
  svc.InitDPIAwareness();
  // The returned undo captures nothing, so it may outlive svc.
  return svc.EnableLowLatencyTimer();
}

void InstallConsoleCtrlHandler(void (*onInterrupt)()) {
  gOnInterrupt.store(onInterrupt);
  SetConsoleCtrlHandler(onConsoleCtrl, TRUE);
}

}  // namespace kavo::platform::win
