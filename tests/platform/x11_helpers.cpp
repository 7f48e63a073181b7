/*
 * Gives the X11 tests their drawing, monitor setup and timed event wait. FillRoot and a successful
 * DefineTwoMonitors end with XSync, so the server has carried out their requests before another
 * connection looks at the result. NextEvent also serves as a bounded pause when given no types.
 */
#include "x11_helpers.h"

#include <poll.h>

#include <algorithm>
#include <chrono>

namespace kavo::platform::testing {

void FillRoot(Display* d, int x, int y, int w, int h, unsigned long rgb) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d, gc);
  XSync(d, False);
}

}  // namespace kavo::platform::testing

namespace kavo::platform::testing {

bool DefineTwoMonitors(Display* d) {
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (res == nullptr || res->noutput < 1) return false;
  XRRMonitorInfo* left = XRRAllocateMonitor(d, 0);
  left->name = XInternAtom(d, "KAVO-LEFT", False);
  left->x = 0;
  left->y = 0;
  left->width = 1280;
  left->height = 720;
  left->mwidth = 300;
  left->mheight = 200;
  left->primary = False;
  XRRSetMonitor(d, root, left);
  XRRMonitorInfo* right = XRRAllocateMonitor(d, 1);
  right->name = XInternAtom(d, "KAVO-RIGHT", False);
  right->x = 1280;
  right->y = 0;
  right->width = 1920;
  right->height = 1080;
  right->mwidth = 500;
  right->mheight = 300;
  right->primary = True;
  // The output goes to the right monitor and the left one has none. An output left unclaimed would
  // keep its server-generated monitor beside these two.
  right->outputs[0] = res->outputs[0];
  XRRSetMonitor(d, root, right);
  XSync(d, False);
  XFree(left);
  XFree(right);
  XRRFreeScreenResources(res);
  return true;
}

bool NextEvent(Display* d, std::initializer_list<int> types, XEvent* out, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // XPending comes before the poll for two reasons: it flushes requests still buffered, and it
    // finds events Xlib has already read, which the socket would no longer signal. Dropped events
    // also overwrite *out, so its content means nothing after false.
    while (XPending(d) > 0) {
      XNextEvent(d, out);
      for (int t : types)
        if (out->type == t) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
}

}  // namespace kavo::platform::testing

// libX11 unlocks its display mutex twice while it recovers from a broken
// connection (the lost-server test); that report belongs to the library.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so\n"; }

// A display whose connection broke is deliberately not freed (see DisplayCloser).
extern "C" const char* __lsan_default_suppressions() { return "leak:XOpenDisplay\nleak:XInitExtension\n"; }
