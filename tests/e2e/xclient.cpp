#include "xclient.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

namespace kavo::e2e {

struct XClient::Impl {
  Display* dpy = nullptr;
  // Windows made by Paint, kept so that the destructor can destroy them while the connection is
  // still open.
  std::vector<Window> windows;
};

XClient::XClient(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->dpy = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
  if (impl_->dpy != nullptr) {
    for (Window w : impl_->windows) XDestroyWindow(impl_->dpy, w);
    XCloseDisplay(impl_->dpy);
  }
}

bool XClient::ok() const { return impl_->dpy != nullptr; }

std::vector<std::uint8_t> XClient::Grab(int& w, int& h) {
  Display* dpy = impl_->dpy;
  Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs;
  XGetWindowAttributes(dpy, root, &attrs);
  w = attrs.width;
  h = attrs.height;
  XImage* img = XGetImage(dpy, root, 0, 0, w, h, AllPlanes, ZPixmap);
  // Sized and zero-filled before the null check, so a failed capture still returns w * h * 4
  // bytes, all zero.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  if (img == nullptr) {
    return out;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      std::uint8_t* o = &out[(static_cast<std::size_t>(y) * w + x) * 4];
      // Stored as blue, green, red, opaque alpha: pixel 0x1E3CC8 becomes C8 3C 1E FF.
      o[0] = p & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = (p >> 16) & 0xFF;
      o[3] = 255;
    }
  }
  XDestroyImage(img);
  return out;
}

XClient::WindowId XClient::Paint(int x, int y, int w, int h, unsigned long rgb) {
  Display* dpy = impl_->dpy;
  XSetWindowAttributes a{};
  // Keeps a window manager from redirecting the map request, so position and size stay as given.
  a.override_redirect = True;
  a.background_pixel = rgb;
  Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(dpy, win);
  XSync(dpy, False);
  impl_->windows.push_back(win);
  return win;
}

void XClient::Recolour(WindowId win, unsigned long rgb) {
  XSetWindowBackground(impl_->dpy, win, rgb);
  // Setting the background does not repaint what is already shown; the clear does.
  XClearWindow(impl_->dpy, win);
  XSync(impl_->dpy, False);
}

void XClient::Show(WindowId win, bool shown) {
  if (shown) {
    XMapRaised(impl_->dpy, win);
  } else {
    XUnmapWindow(impl_->dpy, win);
  }
  XSync(impl_->dpy, False);
}

namespace {

// 0xRRGGBB pixels, w a row, at window rows [y, y + rows).
void putPixels(Display* dpy, Window win, std::vector<unsigned>& pix, int w, int y, int rows) {
  XImage img{};
  img.width = w;
  img.height = rows;
  img.format = ZPixmap;
  img.data = reinterpret_cast<char*>(pix.data());
  img.byte_order = LSBFirst;
  img.bitmap_unit = 32;
  img.bitmap_bit_order = LSBFirst;
  img.bitmap_pad = 32;
  img.depth = 24;
  img.bytes_per_line = w * 4;
  img.bits_per_pixel = 32;
  img.red_mask = 0xFF0000;
  img.green_mask = 0xFF00;
  img.blue_mask = 0xFF;
  XInitImage(&img);
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XPutImage(dpy, win, gc, &img, 0, 0, 0, y, static_cast<unsigned>(w), static_cast<unsigned>(rows));
  XFreeGC(dpy, gc);
}

// Page rows [top, top + rows) at window rows [y, y + rows).
void putPageRows(Display* dpy, Window win, int w, int y, int rows, int top) {
  static constexpr unsigned kPalette[4] = {0xFFFFFF, 0x141414, 0x1E3CC8, 0x5AA028};
  std::vector<unsigned> pix(static_cast<std::size_t>(w) * rows);
  for (int r = 0; r < rows; ++r) {
    const unsigned row = static_cast<unsigned>(top + r) * 2654435761u;
    for (int x = 0; x < w; ++x) {
      pix[static_cast<std::size_t>(r) * w + x] =
          kPalette[((row >> ((x / 16) % 24)) ^ static_cast<unsigned>(x / 5)) & 3];
    }
  }
  putPixels(dpy, win, pix, w, y, rows);
}

}  // namespace

void XClient::DrawNoise(WindowId win, int w, int h, unsigned seed) {
  std::vector<unsigned> pix(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned v =
          (static_cast<unsigned>(x / 2) * 73856093u) ^ (static_cast<unsigned>(y / 2) * 19349663u) ^ (seed * 83492791u);
      v ^= v >> 13;
      v *= 0x5bd1e995u;
      v ^= v >> 15;
      pix[static_cast<std::size_t>(y) * w + x] = v & 0xFFFFFF;
    }
  }
  putPixels(impl_->dpy, win, pix, w, 0, h);
  XSync(impl_->dpy, False);
}

void XClient::DrawPage(WindowId win, int w, int h, int top) {
  putPageRows(impl_->dpy, win, w, 0, h, top);
  XSync(impl_->dpy, False);
}

// Here top is the page row shown before the scroll. With h 600, dy 40 and top 100, window rows 40
// to 599 move up to 0, then page rows 700 to 739 fill rows 560 to 599, matching DrawPage at top
// 140.
void XClient::ScrollPage(WindowId win, int w, int h, int top, int dy) {
  Display* dpy = impl_->dpy;
  GC gc = XCreateGC(dpy, win, 0, nullptr);
  XCopyArea(dpy, win, win, gc, 0, dy, static_cast<unsigned>(w), static_cast<unsigned>(h - dy), 0, 0);
  XFreeGC(dpy, gc);
  putPageRows(dpy, win, w, h - dy, dy, top + h);
  XSync(dpy, False);
}

bool XClient::SplitIntoTwoMonitors() {
  Display* dpy = impl_->dpy;
  Window root = DefaultRootWindow(dpy);
  XRRScreenResources* res = XRRGetScreenResources(dpy, root);
  if (res == nullptr || res->noutput < 1) {
    if (res != nullptr) XRRFreeScreenResources(res);
    return false;
  }
  const char* names[2] = {"KAVO-E2E-LEFT", "KAVO-E2E-RIGHT"};
  for (int i = 0; i < 2; ++i) {
    // Only the left monitor gets an output; the right one is defined with none.
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, i == 0 ? 1 : 0);
    m->name = XInternAtom(dpy, names[i], False);
    m->x = i * 1280;
    m->y = 0;
    m->width = 1280;
    m->height = 720;
    m->mwidth = 300;
    m->mheight = 170;
    m->primary = i == 0 ? True : False;
    if (i == 0) {
      m->outputs[0] = res->outputs[0];
    }
    XRRSetMonitor(dpy, root, m);
    XFree(m);
  }
  XSync(dpy, False);
  XRRFreeScreenResources(res);
  return true;
}

}  // namespace kavo::e2e
