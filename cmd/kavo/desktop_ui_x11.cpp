// The desktop UI of the Linux build: the X11 back-end under the portable core.
#include <cstdlib>

#include "cmd/kavo/desktop_ui.h"
#include "nativeui/x11/x11_backend.h"

namespace kavo::cmd {

core::Status RunDesktopUI(const core::Context& root, std::shared_ptr<agent::HostAgent> host,
                          const platform::HostPlatform& plat, std::function<void()> cancel) {
  nativeui::x11::BackendOptions bo;
  bo.Clipboard = plat.Clipboard;
  // KAVO_PAINT_TRACE in the environment logs the time of every paint (bench/ui_bench reads it).
  bo.PaintTrace = std::getenv("KAVO_PAINT_TRACE") != nullptr;
  auto backend = nativeui::x11::NewX11Backend(bo);
  if (!backend) {
    return backend.error();
  }
  return RunNativeUI(root, std::move(host), plat, std::move(cancel), **backend);
}

}  // namespace kavo::cmd
