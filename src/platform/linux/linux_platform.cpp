/*
 * Builds the host platform from the display that DISPLAY names, opening capture, input and
 * clipboard in turn and adding the system services last. The first failure ends the build with an
 * error naming the step, and whatever was already open is released by its owner.
 */
#include "platform/linux/linux_platform.h"

#include <cstdlib>

#include "platform/linux/linux_services.h"
#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_input.h"

namespace kavo::platform::x11 {

core::Result<HostPlatform> MakeLinuxHostPlatform() {
  const char* disp = std::getenv("DISPLAY");
  if (disp == nullptr || *disp == '\0') return core::Error("DISPLAY is not set: no X server to share");
  // Copied because a later change to the environment may invalidate the pointer from getenv.
  const std::string name = disp;
  auto cap = X11Capturer::Open({name, true, true});
  if (!cap) return core::Error::Wrap("screen capture", cap.error());
  auto inj = X11Injector::Open(name);
  if (!inj) return core::Error::Wrap("input injection", inj.error());
  X11Clipboard::Options copts;
  copts.DisplayName = name;
  auto clip = X11Clipboard::Open(copts);
  if (!clip) return core::Error::Wrap("clipboard", clip.error());
  HostPlatform p;
  p.Capturer = std::shared_ptr<X11Capturer>(std::move(*cap));
  p.Injector = std::shared_ptr<X11Injector>(std::move(*inj));
  p.Clipboard = std::shared_ptr<X11Clipboard>(std::move(*clip));
  p.Services = std::make_shared<LinuxServices>(LinuxServices::Options{{}, name});
  return p;
}

}  // namespace kavo::platform::x11
