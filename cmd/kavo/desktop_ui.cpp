// The desktop UI of the Linux build: the X11 back-end under the portable core.
#include "cmd/kavo/desktop_ui.h"

#include <cstdlib>

#include "hostcfg/hostcfg.h"
#include "nativeui/app.h"
#include "nativeui/x11/x11_backend.h"

namespace kavo::cmd {

core::Status RunX11DesktopUI(const core::Context& root, std::shared_ptr<agent::HostAgent> host,
                             const platform::HostPlatform& plat, std::function<void()> cancel) {
  nativeui::x11::BackendOptions bo;
  bo.Clipboard = plat.Clipboard;
  // KAVO_PAINT_TRACE in the environment logs the time of every paint (bench/ui_bench reads it).
  bo.PaintTrace = std::getenv("KAVO_PAINT_TRACE") != nullptr;
  auto backend = nativeui::x11::NewX11Backend(bo);
  if (!backend) {
    return backend.error();
  }
  nativeui::AppOptions opts;
  opts.Version = std::string(hostcfg::kVersion);
  opts.Clipboard = plat.Clipboard;
  opts.Services = plat.Services;
  opts.SaveHostConfig = [](const std::string& code, const std::string& pin) {
    return hostcfg::Save(hostcfg::DefaultPath(), code, pin);
  };
  return nativeui::Run(root, std::move(host), std::move(cancel), **backend, std::move(opts));
}

}  // namespace kavo::cmd
