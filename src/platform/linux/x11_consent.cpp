/*
 * Draws a small consent window with plain Xlib calls and waits for the person at the screen to
 * answer it. RunConsentDialog opens its own display connection, prepares the window, font and text
 * lines once, then alternates between draining queued events and a short poll of the socket. That
 * way a cancelled context or a lost connection also ends the dialog. On Expose, paint redraws
 * everything from the prepared lines, and clicks are tested against the same ConsentButtons
 * rectangles it drew. Unless a button with a mode, Y or N is chosen, the result is a
 * default-constructed ConsentAnswer.
 */
#include <poll.h>
#include "platform/linux/x11_inc.h"

#include <memory>
#include <sstream>

#include "core/log.h"
#include "platform/keymap.h"
#include "platform/linux/linux_services.h"
#include "platform/linux/x11_common.h"

namespace kavo::platform::x11 {
namespace {

// Carries the display because XFreeFont needs it, so a font must be released before its display is
// closed. RunConsentDialog declares the font after dpy and therefore destroys it first.
struct FontCloser {
  Display* d;
  void operator()(XFontStruct* f) const {
    if (f != nullptr) XFreeFont(d, f);
  }
};

// Core fonts draw bytes: non-ASCII characters become '?'.
std::string asciiOnly(std::string_view s) {
  std::string out;
  const auto cps = Utf8Decode(s);
  if (cps.empty() && !s.empty()) return std::string(s.size(), '?');
  // Control characters are replaced too, newline included, so a name cannot add lines to the text
  // that is later split with getline.
  for (char32_t cp : cps) out.push_back(cp >= 0x20 && cp < 0x7F ? static_cast<char>(cp) : '?');
  return out;
}

void paint(Display* d, Window w, GC gc, XFontStruct* font, const std::vector<std::string>& lines) {
  XClearWindow(d, w);
  const int lineH = font != nullptr ? font->ascent + font->descent + 4 : 16;
  // XDrawString takes the baseline, not the top of the text, so the first line's letters rise
  // above y = 28.
  int y = 28;
  for (const auto& l : lines) {
    XDrawString(d, w, gc, 20, y, l.data(), static_cast<int>(l.size()));
    y += lineH;
  }
  for (const auto& b : ConsentButtons()) {
    XDrawRectangle(d, w, gc, b.X, b.Y, static_cast<unsigned>(b.W), static_cast<unsigned>(b.H));
    // Without a font the width is estimated at 6 pixels per character. A label 40 wide in a button
    // 100 wide then starts (100 - 40) / 2 = 30 pixels from the left edge.
    const int tw = font != nullptr ? XTextWidth(font, b.Label.data(), static_cast<int>(b.Label.size()))
                                   : static_cast<int>(b.Label.size()) * 6;
    XDrawString(d, w, gc, b.X + (b.W - tw) / 2, b.Y + b.H / 2 + 4, b.Label.data(), static_cast<int>(b.Label.size()));
  }
  XFlush(d);
}

}  // namespace

ConsentAnswer RunConsentDialog(const std::string& displayName, std::string_view viewerName, const core::Context& ctx) {
  auto opened = OpenDisplay(displayName);
  if (!opened) {
    core::Logf("[kavo] consent dialog: {}", opened.error());
    return {};
  }
  DisplayPtr dpy = std::move(*opened);
  Display* d = dpy.get();
  const int scr = DefaultScreen(d);
  const DesktopBounds root = VirtualDesktopBounds(d);
  const auto mons = EnumerateMonitors(d);
  // front() is valid because OrderMonitors replaces an empty list with one default display, and it
  // sorts a primary monitor first.
  const MonitorInfo& m = mons.front();  // centred on the primary monitor
  const int x = static_cast<int>(m.Left + (m.Width - kConsentWidth) / 2);
  const int y = static_cast<int>(m.Top + (m.Height - kConsentHeight) / 2);
  (void)root;

  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(d, scr);
  attrs.border_pixel = BlackPixel(d, scr);
  attrs.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask;
  Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, kConsentWidth, kConsentHeight, 1, CopyFromParent, InputOutput,
                           CopyFromParent, CWBackPixel | CWBorderPixel | CWEventMask, &attrs);
  const std::string caption(kConsentCaption);
  XStoreName(d, w, caption.c_str());
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(caption.data()), static_cast<int>(caption.size()));
  Atom wmDelete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  // Asks the window manager to send a ClientMessage when the window is closed; without this it may
  // cut the whole X connection instead.
  XSetWMProtocols(d, w, &wmDelete, 1);
  // Fixed size, kept above other windows, placed where asked.
  XSizeHints hints{};
  hints.flags = PPosition | PMinSize | PMaxSize;
  hints.x = x;
  hints.y = y;
  hints.min_width = hints.max_width = kConsentWidth;
  hints.min_height = hints.max_height = kConsentHeight;
  XSetWMNormalHints(d, w, &hints);
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  // Set before the window is mapped, because window managers read the initial state from this
  // property at that moment. Xlib expects format 32 data as an array of longs, which an Atom
  // matches.
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&above), 1);

  std::unique_ptr<XFontStruct, FontCloser> font(XLoadQueryFont(d, "fixed"), FontCloser{d});
  XGCValues gcv{};
  gcv.foreground = BlackPixel(d, scr);
  gcv.background = WhitePixel(d, scr);
  unsigned long mask = GCForeground | GCBackground;
  if (font) {
    gcv.font = font->fid;
    mask |= GCFont;
  }
  GC gc = XCreateGC(d, w, mask, &gcv);
  std::vector<std::string> lines;
  {
    std::istringstream in(ConsentText(asciiOnly(viewerName)));
    std::string l;
    for (int i = 0; i < 5 && std::getline(in, l); ++i) lines.push_back(l);
  }
  XMapRaised(d, w);
  XFlush(d);

  ConsentAnswer answer;
  bool done = false;
  while (!done && !ctx.Cancelled() && !DisplayLost(d)) {
    // Xlib may already hold events it read from the socket, and poll would not report those, so
    // the queue is emptied before each wait.
    while (!done && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      switch (ev.type) {
        case Expose:
          // Expose events come in series; count is the number still to follow, so only the last
          // one repaints.
          if (ev.xexpose.count == 0) paint(d, w, gc, font.get(), lines);
          break;
        case ButtonPress:
          if (ev.xbutton.button != Button1) break;
          for (const auto& b : ConsentButtons()) {
            if (ev.xbutton.x >= b.X && ev.xbutton.x < b.X + b.W && ev.xbutton.y >= b.Y && ev.xbutton.y < b.Y + b.H) {
              answer = b.Mode.empty() ? ConsentAnswer{} : ConsentAnswer{std::string(b.Mode), true};
              done = true;
            }
          }
          break;
        case KeyPress: {
          // Index 0 is the unshifted symbol, so Shift or Caps Lock does not stop Y and N from
          // matching.
          const KeySym ks = XLookupKeysym(&ev.xkey, 0);
          if (ks == XK_Escape) done = true;
          if (ks == XK_y) answer = {"control", true}, done = true;
          if (ks == XK_n) answer = {"view_only", true}, done = true;
          break;
        }
        case ClientMessage:
          if (static_cast<Atom>(ev.xclient.data.l[0]) == wmDelete) done = true;
          break;
        case DestroyNotify:
          done = true;
          break;
        default:
          break;
      }
    }
    if (done) break;
    pollfd pfd{ConnectionNumber(d), POLLIN, 0};
    // The 100 ms limit bounds how long a cancelled context goes unnoticed while no event arrives.
    poll(&pfd, 1, 100);
  }
  if (!DisplayLost(d)) {
    XFreeGC(d, gc);
    XDestroyWindow(d, w);
    XSync(d, False);
  }
  return answer;
}

}  // namespace kavo::platform::x11
