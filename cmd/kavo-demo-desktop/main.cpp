// A small desktop for an X display that has none: a wallpaper, a terminal-like
// window with text, a photo-like area, a click target that changes colour on
// every click, a line that echoes typed keys, and optionally an animated
// area. It reports what it receives on standard output, one line an event,
// so scripts and tests can see where input landed:
//   ready W H
//   target X Y W H
//   click X Y BUTTON
//   key KEYSYM-NAME
//   text "typed line so far"
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <poll.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  bool animate = false;
  int fps = 30;     // animation frames per second
  int seconds = 0;  // 0: run until killed
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--animate") {
      o.animate = true;
    } else if (a == "--animate-fps" && i + 1 < argc) {
      // Text that is not a number reads as 0 and becomes 1, so 1000 / fps in run() never divides
      // by zero; the upper limit keeps the wait at 4 ms or more. An option given last without its
      // value falls through to the unknown-option branch.
      o.fps = std::max(1, std::min(250, std::atoi(argv[++i])));
    } else if (a == "--seconds" && i + 1 < argc) {
      // Zero or a negative number means no deadline.
      o.seconds = std::atoi(argv[++i]);
    } else if (a == "-h" || a == "--help") {
      std::printf("usage: kavo-demo-desktop [--animate] [--animate-fps N] [--seconds N]\n");
      std::exit(0);
    } else {
      std::fprintf(stderr, "kavo-demo-desktop: unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Packs the parts as 0xRRGGBB and uses the result directly as a pixel value, without asking the
// server for a colour: rgb(220, 40, 40) is 0xDC2828. Each part must lie in 0 to 255, or it spills
// into its neighbour.
unsigned long rgb(int r, int g, int b) {
  return (static_cast<unsigned long>(r) << 16) | (static_cast<unsigned long>(g) << 8) | static_cast<unsigned long>(b);
}

class Desktop {
 public:
  Desktop(Display* dpy, const Options& opt) : dpy_(dpy), opt_(opt) {
    screen_ = DefaultScreen(dpy_);
    width_ = DisplayWidth(dpy_, screen_);
    height_ = DisplayHeight(dpy_, screen_);
    XSetWindowAttributes attrs{};
    // Override-redirect keeps a window manager from framing or moving the window, so window
    // coordinates equal screen coordinates.
    attrs.override_redirect = True;
    attrs.background_pixel = rgb(30, 40, 60);
    attrs.event_mask = ExposureMask | ButtonPressMask | KeyPressMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, RootWindow(dpy_, screen_), 0, 0, width_, height_, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask, &attrs);
    gc_ = XCreateGC(dpy_, win_, 0, nullptr);
    font_ = XLoadQueryFont(dpy_, "fixed");
    // Without the font, text is drawn in the graphics context's default one.
    if (font_ != nullptr) {
      XSetFont(dpy_, gc_, font_->fid);
    }
    // On a 1920 x 1080 screen the target is at 900, 580 and the animated area at 1260, 20 with a
    // size of 640 x 360.
    target_ = {width_ / 2 - 60, height_ / 2 + 40, 120, 80};
    animRect_ = {width_ - std::min(640, width_ / 3) - 20, 20, std::min(640, width_ / 3), std::min(360, height_ / 3)};
    buildPhoto();
    XMapRaised(dpy_, win_);
  }

  // Needs the display connection still open, so the object must be destroyed before XCloseDisplay.
  ~Desktop() {
    if (photo_ != nullptr) {
      XDestroyImage(photo_);  // frees the pixel buffer too
    }
    if (font_ != nullptr) {
      XFreeFont(dpy_, font_);
    }
    XFreeGC(dpy_, gc_);
    XDestroyWindow(dpy_, win_);
  }

  // Each pass drains the events, draws one animation frame if wanted, then sleeps in poll until
  // input arrives or the frame time is over. It returns only when a deadline was set.
  int run() {
    bool announced = false;
    const int fd = ConnectionNumber(dpy_);
    const long long deadlineMs = opt_.seconds > 0 ? static_cast<long long>(opt_.seconds) * 1000 : -1;
    long long elapsedMs = 0;
    for (;;) {
      // The queue must be empty before poll: events that Xlib has already read no longer make the
      // socket readable, and would wait for the timeout.
      while (XPending(dpy_) > 0) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        handle(ev, announced);
      }
      // Nothing is animated before the first Expose, since drawing to a window that is not yet
      // visible is lost.
      if (opt_.animate && announced) {
        ++frame_;
        drawAnimation();
        XFlush(dpy_);
      }
      pollfd p{fd, POLLIN, 0};
      // Milliseconds, rounded down: 30 frames per second gives 33.
      const int waitMs = opt_.animate ? 1000 / opt_.fps : 250;
      poll(&p, 1, waitMs);
      elapsedMs += waitMs;
      if (deadlineMs > 0 && elapsedMs >= deadlineMs) {
        return 0;
      }
    }
  }

 private:
  struct Rect {
    int x, y, w, h;
  };

  void handle(const XEvent& ev, bool& announced) {
    switch (ev.type) {
      case Expose:
        // Expose events come in series, and count is how many still follow; drawing on the last
        // one avoids repeated full redraws.
        if (ev.xexpose.count == 0) {
          drawAll();
          if (!announced) {
            announced = true;
            // Waits until the server has processed the drawing, so a script that reads "ready" can
            // count on the picture being there.
            XSync(dpy_, False);
            std::printf("ready %d %d\ntarget %d %d %d %d\n", width_, height_, target_.x, target_.y, target_.w,
                        target_.h);
            // Standard output is block-buffered on a pipe, so without the flush a waiting reader
            // would see nothing.
            std::fflush(stdout);
          }
        }
        break;
      case ButtonPress: {
        const auto& b = ev.xbutton;
        std::printf("click %d %d %u\n", b.x, b.y, b.button);
        // The right and bottom edges are exclusive: a target at x 900 with width 120 takes 900 to
        // 1019. Clicks elsewhere, or with other buttons, are reported but change nothing.
        if (b.button == Button1 && b.x >= target_.x && b.x < target_.x + target_.w && b.y >= target_.y &&
            b.y < target_.y + target_.h) {
          targetColour_ = (targetColour_ + 1) % 3;
          drawTarget();
        }
        // Syncing before the flush lets the new colour reach the server before the click line is
        // pushed out.
        XSync(dpy_, False);
        std::fflush(stdout);
        break;
      }
      case KeyPress: {
        XKeyEvent k = ev.xkey;
        char buf[32] = {};
        KeySym sym = NoSymbol;
        // One byte is held back so that the zeroed buffer stays terminated.
        int n = XLookupString(&k, buf, sizeof buf - 1, &sym, nullptr);
        const char* name = XKeysymToString(sym);
        std::printf("key %s\n", name != nullptr ? name : "NoSymbol");
        // Tested before the printable case because Backspace also yields a character, 0x08. The
        // check for empty matters: pop_back on an empty string is undefined.
        if (sym == XK_BackSpace) {
          if (!typed_.empty()) typed_.pop_back();
        } else if (n > 0 && static_cast<unsigned char>(buf[0]) >= 0x20) {
          // Control characters such as Return (0x0D) do not get here, yet their key and text lines
          // are still printed.
          typed_.append(buf, n);
        }
        std::printf("text \"%s\"\n", typed_.c_str());
        drawTyped();
        XSync(dpy_, False);
        std::fflush(stdout);
        break;
      }
      default:
        break;
    }
  }

  void fill(unsigned long colour, int x, int y, int w, int h) {
    XSetForeground(dpy_, gc_, colour);
    XFillRectangle(dpy_, win_, gc_, x, y, w, h);
  }

  void text(unsigned long colour, int x, int y, const std::string& s) {
    XSetForeground(dpy_, gc_, colour);
    XDrawString(dpy_, win_, gc_, x, y, s.c_str(), static_cast<int>(s.size()));
  }

  // Paints from back to front, so the order matters: the wallpaper covers the whole window and
  // would hide whatever was drawn before it.
  void drawAll() {
    // Wallpaper: a vertical gradient in bands.
    for (int y = 0; y < height_; y += 8) {
      // Runs from 0 at the top to just under 255. Halfway down a 1080-pixel screen it is 127,
      // which gives rgb(51, 65, 112).
      int t = y * 255 / std::max(1, height_);
      fill(rgb(20 + t / 4, 40 + t / 5, 70 + t / 3), 0, y, width_, 8);
    }
    // A terminal-like window with chrome and text.
    const int tx = 40, ty = 40, tw = std::min(760, width_ / 2), th = std::min(560, height_ / 2);
    fill(rgb(200, 200, 205), tx, ty, tw, 24);
    text(rgb(20, 20, 20), tx + 10, ty + 16, "Terminal - kavo demo");
    fill(rgb(46, 52, 54), tx, ty + 24, tw, th - 24);
    static const char* kLines[] = {"user@kavo:~$ ls -l",
                                   "drwxr-xr-x 2 user user 4096 Dec 18 12:00 Desktop",
                                   "-rw-r--r-- 1 user user  220 Dec 18 12:00 notes.txt",
                                   "user@kavo:~$ echo remote desktop",
                                   "remote desktop",
                                   "user@kavo:~$"};
    int line = 0;
    for (const char* l : kLines) {
      // y is the text baseline, not its top; lines are 18 pixels apart.
      text(rgb(211, 215, 207), tx + 10, ty + 48 + line * 18, l);
      ++line;
    }
    if (photo_ != nullptr) {
      XPutImage(dpy_, win_, gc_, photo_, 0, 0, photoX_, photoY_, photo_->width, photo_->height);
    }
    drawTarget();
    drawTyped();
    if (opt_.animate) {
      drawAnimation();
    }
  }

  void drawTarget() {
    static const unsigned long kColours[] = {rgb(220, 40, 40), rgb(40, 200, 60), rgb(40, 80, 230)};
    // targetColour_ indexes this table, so the modulo in the click handler must match its length.
    fill(kColours[targetColour_], target_.x, target_.y, target_.w, target_.h);
  }

  void drawTyped() {
    const int x = 60, y = std::min(height_ - 60, 640);
    // Clearing the box first is needed because XDrawString paints only the glyphs, and the old
    // text would show through.
    fill(rgb(250, 250, 250), x - 10, y - 20, std::min(900, width_ - x), 30);
    text(rgb(10, 10, 10), x, y, "typed: " + typed_);
  }

  void drawAnimation() {
    const Rect& r = animRect_;
    for (int band = 0; band < 8; ++band) {
      int phase = (frame_ * 7 + band * 40) % 256;
      // The extra pixel of height closes gaps left by integer division: in an area 100 high, bands
      // start at 0, 12 and 25, and a height of 12 would leave row 24 unpainted.
      fill(rgb(phase, 255 - phase, (phase * 3) % 256), r.x, r.y + band * r.h / 8, r.w, r.h / 8 + 1);
    }
    // Taking the remainder by the width less 40 keeps the 40-pixel block inside the area; it moves
    // 9 pixels a frame and then starts again at the left.
    const int bx = r.x + (frame_ * 9) % std::max(1, r.w - 40);
    fill(rgb(255, 255, 255), bx, r.y + r.h / 3, 40, r.h / 3);
  }

  // Smooth noise: a sum of low-frequency waves, photo-like for a codec.
  void buildPhoto() {
    const int w = std::min(480, width_ / 4), h = std::min(320, height_ / 4);
    photoX_ = width_ / 2 - w / 2;
    photoY_ = 60;
    Visual* visual = DefaultVisual(dpy_, screen_);
    int depth = DefaultDepth(dpy_, screen_);
    // The buffer below assumes 4 bytes a pixel. At other depths photo_ stays null and drawAll
    // leaves the picture out.
    if (depth != 24 && depth != 32) {
      return;
    }
    // This has to be malloc, because XDestroyImage releases the buffer with free. Once
    // XCreateImage succeeds, the image owns it.
    auto* data = static_cast<char*>(std::malloc(static_cast<std::size_t>(w) * h * 4));
    if (data == nullptr) {
      return;
    }
    photo_ = XCreateImage(dpy_, visual, depth, ZPixmap, 0, data, w, h, 32, 0);
    if (photo_ == nullptr) {
      std::free(data);
      return;
    }
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double v = std::sin(x * 0.031) * std::cos(y * 0.027) + 0.5 * std::sin((x + y) * 0.053) +
                   0.25 * std::cos(x * 0.11 - y * 0.07);
        // Coarse grain on top of the waves, like the texture of a photograph.
        const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u);
        // Gives -48 to 48. Each channel passes a different shift, so the grain differs between
        // red, green and blue.
        const auto grain = [h](int shift) { return static_cast<int>((h >> shift) % 97) - 48; };
        // The wave amplitudes add up to 1.75, so this stays within 5 to 250; adding grain can
        // leave the byte range, hence the clamps below.
        const int base = static_cast<int>(128 + 70 * v);
        const int r = std::clamp(base + grain(3), 0, 255);
        const int g = std::clamp(base / 2 + 60 + grain(11), 0, 255);
        const int b = std::clamp(200 - base / 2 + grain(19), 0, 255);
        XPutPixel(photo_, x, y, rgb(r, g, b));
      }
    }
  }

  Display* dpy_;
  Options opt_;
  int screen_ = 0;
  int width_ = 0;
  int height_ = 0;
  Window win_ = 0;
  GC gc_ = nullptr;
  XFontStruct* font_ = nullptr;
  XImage* photo_ = nullptr;
  int photoX_ = 0;
  int photoY_ = 0;
  Rect target_{};
  Rect animRect_{};
  int targetColour_ = 0;
  int frame_ = 0;
  std::string typed_;
};

}  // namespace

int main(int argc, char** argv) {
  Options opt = parseArgs(argc, argv);
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) {
    std::fprintf(stderr, "kavo-demo-desktop: cannot open display %s\n",
                 std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(unset)");
    return 1;
  }
  int rc = 0;
  {
    // The inner scope ends the window's life before the connection is closed.
    Desktop desktop(dpy, opt);
    rc = desktop.run();
  }
  XCloseDisplay(dpy);
  return rc;
}
