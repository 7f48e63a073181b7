// The desktop UI of the Windows build: the Win32 back-end under the portable
// core, on the main thread.
#include <cstdlib>

#include "cmd/kavo/desktop_ui.h"
#include "nativeui/win32/win32_backend.h"

namespace kavo::cmd {

core::Status RunDesktopUI(const core::Context& root, std::shared_ptr<agent::HostAgent> host,
                          const platform::HostPlatform& plat, std::function<void()> cancel) {
  nativeui::win32::BackendOptions bo;
  // KAVO_PAINT_TRACE in the environment logs the time of every paint.
  bo.PaintTrace = std::getenv("KAVO_PAINT_TRACE") != nullptr;
  auto backend = nativeui::win32::NewWin32Backend(bo);
  if (!backend) {
    return backend.error();
  }
  return RunNativeUI(root, std::move(host), plat, std::move(cancel), **backend);
}

}  // namespace kavo::cmd
