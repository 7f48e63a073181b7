#pragma once

// The UI seam on X11: Xlib windows with EWMH titles and full screen, a
// MIT-SHM back buffer per window drawn with Cairo and Pango, edit boxes drawn
// with the kit (caret, selection, paste, UTF-8 through the input method), a
// keyboard grab while the viewer window captures, and zenity as the file
// chooser when it is installed.
//
// Threads: one UI thread creates the backend and runs everything on it; only
// the mailboxes it hands out may be used from other threads.

#include <memory>
#include <string>

#include "core/error.h"
#include "nativeui/kit.h"
#include "platform/platform.h"

namespace kavo::nativeui::x11 {

struct BackendOptions {
  std::string Display;  // empty: $DISPLAY
  // Text for Ctrl+V in edit boxes and Ctrl+C out of them; none: no clipboard.
  std::shared_ptr<platform::Clipboard> Clipboard;
  // Logs the time of every paint (drawing, and sending the buffer to the server).
  bool PaintTrace = false;
};

core::Result<std::unique_ptr<Backend>> NewX11Backend(const BackendOptions& opts);

// Windows virtual key, set-1 scan code and extended flag of an X key.
struct VKInfo {
  std::uint16_t VK = 0;
  std::uint16_t Scan = 0;
  bool Extended = false;
};
// keysym: the key's unshifted keysym; keycode: the X key code (evdev + 8).
VKInfo VKForKey(unsigned long keysym, unsigned keycode);

}  // namespace kavo::nativeui::x11
