// WM_DELETE_WINDOW for a test, kept apart: Xlib's macros clash with GoogleTest.
#include <X11/Xlib.h>

#include <string>

namespace kavo::nativeui {

// Asks the window to close through its WM_PROTOCOLS handler instead of destroying it. The id is
// the window number in decimal. Closing the display also flushes the queued event to the server;
// false means no connection or an unsent event.
bool RequestClose(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    return false;
  }
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(id);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool ok = XSendEvent(d, e.xclient.window, False, NoEventMask, &e) != 0;
  XCloseDisplay(d);
  return ok;
}

}  // namespace kavo::nativeui
