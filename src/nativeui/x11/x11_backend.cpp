/*
 * Implements the kit's windows, message loop, drawing surfaces and file dialog on Xlib and cairo.
 * One thread runs pump, which dispatches X events to the window they name, delivers messages
 * posted from other threads, fires timers, paints dirty windows and then sleeps in poll. A window
 * draws into a BackBuffer that the X server may read directly, so it waits for the server to
 * finish before it draws again. Posts go through PostQueue, whose mutex also guards the mailbox
 * flags, and a pipe ends the sleep. Windows refer to the backend and must be destroyed before it.
 */
#include "nativeui/x11/x11_backend.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XShm.h>
#include <X11/keysym.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

// Xlib names a macro Status; the core has a type of that name.
#undef Status

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "core/log.h"
#include "nativeui/x11/x11_canvas.h"
#include "nativeui/x11/x11_edit.h"

namespace kavo::nativeui::x11 {

namespace {

using Clock = std::chrono::steady_clock;

// Messages posted from any thread, delivered on the UI thread.
struct PostQueue {
  // Guards the items, closed, and the two flags of each X11Mailbox.
  std::mutex mu;
  struct Item {
    unsigned long win;
    UIMessage msg;
    std::int64_t param;
  };
  std::deque<Item> items;
  int wakeFd = -1;  // write end of the self-pipe
  bool closed = false;
};

// The posting end of one window, held by shared pointer so that other threads can keep it after
// the window is gone. Post then returns false and queues nothing.
class X11Mailbox : public Mailbox {
 public:
  X11Mailbox(std::shared_ptr<PostQueue> q, unsigned long win) : q_(std::move(q)), win_(win) {}
  bool Post(UIMessage m, std::int64_t param) override {
    std::lock_guard lock(q_->mu);
    if (detached_ || q_->closed) {
      return false;
    }
    // A repaint request already queued for this window covers the next one.
    if (m == UIMessage::kInvalidate) {
      if (invalidatePending_) {
        return true;
      }
      invalidatePending_ = true;
    }
    const bool wasEmpty = q_->items.empty();
    q_->items.push_back({win_, m, param});
    // One byte is enough to wake the loop, which takes the whole queue at once. Later posts find
    // the queue filled and save the system call.
    if (wasEmpty) {
      const char b = 1;
      (void)!write(q_->wakeFd, &b, 1);
    }
    return true;
  }
  // Called when the window is destroyed. Taking the lock means that no Post is halfway through
  // when this returns.
  void Detach() {
    std::lock_guard lock(q_->mu);
    detached_ = true;
  }
  // UI thread, queue lock held by the caller.
  void clearInvalidateLocked() { invalidatePending_ = false; }

 private:
  std::shared_ptr<PostQueue> q_;
  unsigned long win_;
  bool detached_ = false;
  bool invalidatePending_ = false;
};

struct Atoms {
  Atom wmProtocols, wmDelete, netWmName, utf8, netWmState, netWmStateFullscreen, netWmStateAttention, netActiveWindow,
      netSupportingCheck, netWorkarea;
};

// A back buffer in shared memory when the server offers MIT-SHM, else in
// ordinary memory sent with XPutImage.
class BackBuffer {
 public:
  // Draws nothing and allocates nothing yet; Ensure makes the memory once a size is known. shm
  // says whether shared memory may be tried at all.
  BackBuffer(Display* dpy, Visual* vis, int depth, bool shm) : dpy_(dpy), vis_(vis), depth_(depth), useShm_(shm) {}
  ~BackBuffer() { release(); }

  // Makes the buffer fit the size and keeps it when the size is unchanged. A new size frees the
  // old memory, so no put may be in flight. False means there is nothing to draw on.
  bool Ensure(int w, int h) {
    if (w <= 0 || h <= 0) {
      return false;
    }
    if (img_ != nullptr && w == w_ && h == h_) {
      return true;
    }
    release();
    if (useShm_) {
      img_ = XShmCreateImage(dpy_, vis_, depth_, ZPixmap, nullptr, &shm_, w, h);
      if (img_ != nullptr) {
        shm_.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img_->bytes_per_line) * h, IPC_CREAT | 0600);
        if (shm_.shmid >= 0) {
          shm_.shmaddr = img_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
          shm_.readOnly = False;
          if (shm_.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy_, &shm_)) {
            // Waits until the server has handled the attach, because the id is marked for removal
            // on the next line and could not be attached afterwards.
            XSync(dpy_, False);
            shmctl(shm_.shmid, IPC_RMID, nullptr);  // freed once both sides detach
            attached_ = true;
          }
        }
        // Undoes whichever steps succeeded. useShm_ stays false from here on, so later sizes go
        // straight to ordinary memory.
        if (!attached_) {
          if (shm_.shmid >= 0) {
            shmctl(shm_.shmid, IPC_RMID, nullptr);
          }
          if (shm_.shmaddr != nullptr && shm_.shmaddr != reinterpret_cast<char*>(-1)) {
            shmdt(shm_.shmaddr);
          }
          // XDestroyImage would also free the data, which here is no heap block of its own.
          img_->data = nullptr;
          XDestroyImage(img_);
          img_ = nullptr;
          useShm_ = false;
        }
      } else {
        useShm_ = false;
      }
    }
    if (img_ == nullptr) {
      // Four bytes a pixel, which holds because CreateWindow accepts only depths 24 and 32. 1920 x
      // 1080 gives rows of 7680 bytes and 8294400 bytes in all.
      const int stride = w * 4;
      plain_.assign(static_cast<std::size_t>(stride) * h, 0);
      img_ = XCreateImage(dpy_, vis_, depth_, ZPixmap, 0, reinterpret_cast<char*>(plain_.data()), w, h, 32, stride);
      if (img_ == nullptr) {
        return false;
      }
    }
    w_ = w;
    h_ = h;
    // The surface has no pixels of its own: cairo draws straight into the image's memory, so it
    // must be destroyed before that memory goes.
    surface_ = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(img_->data), CAIRO_FORMAT_RGB24, w,
                                                   h, img_->bytes_per_line);
    return true;
  }

  cairo_surface_t* Surface() { return surface_; }
  bool UsesShm() const { return attached_; }
  // A put is in flight: the server may still read the segment.
  bool Pending() const { return pending_; }
  void Completed() { pending_ = false; }

  void Present(::Window win, GC gc) {
    if (img_ == nullptr) {
      return;
    }
    // Makes cairo finish pending drawing before the pixels are read behind its back.
    cairo_surface_flush(surface_);
    if (attached_) {
      // The server reports when it has read the segment; the next paint waits
      // for that only if it comes first (a synchronous round trip here cost
      // 1.4 ms of every 1920 x 1080 paint).
      XShmPutImage(dpy_, win, gc, img_, 0, 0, 0, 0, w_, h_, True);
      XFlush(dpy_);
      // Stays set until the completion event arrives, in HandleEvent or in waitForPresent. Until
      // then the segment must not be written or freed.
      pending_ = true;
    } else {
      // XPutImage has taken its copy of the pixels when it returns, so nothing is pending on this
      // path.
      XPutImage(dpy_, win, gc, img_, 0, 0, 0, 0, w_, h_);
      XFlush(dpy_);
    }
  }

 private:
  // Frees in the reverse order of Ensure, with the cairo surface first as it points into the
  // image. Works on a half-made or empty buffer too.
  void release() {
    if (surface_ != nullptr) {
      cairo_surface_destroy(surface_);
      surface_ = nullptr;
    }
    if (img_ != nullptr) {
      if (attached_) {
        XShmDetach(dpy_, &shm_);
        // The server must have handled the detach before this side lets go of the segment.
        XSync(dpy_, False);
        shmdt(shm_.shmaddr);
        attached_ = false;
      }
      // The pixels belong to plain_ or to the segment, so XDestroyImage must not free them.
      img_->data = nullptr;
      XDestroyImage(img_);
      img_ = nullptr;
    }
    plain_.clear();
    w_ = h_ = 0;
    shm_ = {};
  }

  Display* dpy_;
  Visual* vis_;
  int depth_;
  bool useShm_;
  bool attached_ = false;
  bool pending_ = false;
  XShmSegmentInfo shm_{};
  XImage* img_ = nullptr;
  std::vector<std::uint8_t> plain_;
  cairo_surface_t* surface_ = nullptr;
  int w_ = 0;
  int h_ = 0;
};

// The picture of the viewer window: BGRA rows kept between frames.
class X11Video : public VideoSurface {
 public:
  // Copies a frame into memory of its own, so the caller's span is needed only during the call. A
  // new size or fullCopy takes the whole frame, otherwise just the dirty rows; false means a size
  // of zero or too few bytes.
  bool Upload(int w, int h, std::span<const std::uint8_t> bgra, bool fullCopy, int dirtyMinY, int dirtyRows) override {
    // Negative sizes count as 0 here, so the conversion to an unsigned type can't make a huge
    // number of them.
    const std::size_t need = static_cast<std::size_t>(std::max(w, 0)) * std::max(h, 0) * 4;
    if (w <= 0 || h <= 0 || bgra.size() < need) {
      return false;
    }
    const bool recreated = w != w_ || h != h_;
    if (recreated) {
      // The surface points into pix_, whose address can change on resize, so it goes first and is
      // made again afterwards.
      release();
      pix_.resize(need);
      w_ = w;
      h_ = h;
      surface_ = cairo_image_surface_create_for_data(pix_.data(), CAIRO_FORMAT_RGB24, w, h, w * 4);
    }
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    if (recreated || fullCopy) {
      std::memcpy(pix_.data(), bgra.data(), need);
    } else if (dirtyRows > 0) {
      // The range is cut to the picture: with 100 rows, a start of 90 and 20 dirty rows copies
      // rows 90 to 99. With none dirty the kept picture still counts as current.
      const int y0 = std::max(dirtyMinY, 0);
      const int y1 = std::min(h, dirtyMinY + dirtyRows);
      if (y1 > y0) {
        std::memcpy(pix_.data() + y0 * row, bgra.data() + y0 * row, (y1 - y0) * row);
      }
    }
    // The pixels were changed without cairo, which has to be told or it might use a cached copy.
    cairo_surface_mark_dirty(surface_);
    return true;
  }

  // Draws the kept picture into the canvas's back buffer; the window shows it later with the rest
  // of the paint. False leaves the canvas untouched, for an empty target, no upload yet or another
  // kind of canvas.
  bool Present(Canvas& target, Rect dest, bool smooth) override {
    auto* cc = dynamic_cast<CairoCanvas*>(&target);
    if (dest.Empty() || surface_ == nullptr || cc == nullptr) {
      return false;
    }
    cairo_surface_t* bb = cc->Surface();
    // Required before the surface's bytes are touched directly; the mark_dirty after the copy is
    // its counterpart.
    cairo_surface_flush(bb);
    const int bw = cairo_image_surface_get_width(bb);
    const int bh = cairo_image_surface_get_height(bb);
    if (dest.W() == w_ && dest.H() == h_) {
      // Unscaled: rows straight into the back buffer.
      unsigned char* dst = cairo_image_surface_get_data(bb);
      const int stride = cairo_image_surface_get_stride(bb);
      // The target is cut to the buffer and the source start moves with it: a Left of -10 gives x0
      // = 0 and reads from column 10 of the picture.
      const int x0 = std::max(dest.Left, 0), x1 = std::min(dest.Right, bw);
      const int y0 = std::max(dest.Top, 0), y1 = std::min(dest.Bottom, bh);
      if (x1 > x0) {
        for (int y = y0; y < y1; ++y) {
          std::memcpy(dst + static_cast<std::size_t>(y) * stride + x0 * 4,
                      pix_.data() + (static_cast<std::size_t>(y - dest.Top) * w_ + (x0 - dest.Left)) * 4,
                      static_cast<std::size_t>(x1 - x0) * 4);
        }
      }
      cairo_surface_mark_dirty(bb);
      return true;
    }
    cairo_t* cr = cc->Cr();
    cairo_save(cr);
    cairo_rectangle(cr, dest.Left, dest.Top, dest.W(), dest.H());
    cairo_clip(cr);
    cairo_translate(cr, dest.Left, dest.Top);
    // Maps picture pixels to target pixels, so 1920 columns in a target 960 wide give a factor of
    // 0.5. The save and restore around it keep clip and scale from reaching later drawing.
    cairo_scale(cr, static_cast<double>(dest.W()) / w_, static_cast<double>(dest.H()) / h_);
    cairo_set_source_surface(cr, surface_, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), smooth ? CAIRO_FILTER_GOOD : CAIRO_FILTER_FAST);
    // SOURCE replaces the pixels instead of blending them with what lies below.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
    return true;
  }

  void Release() override { release(); }
  ~X11Video() override { release(); }

 private:
  void release() {
    if (surface_ != nullptr) {
      cairo_surface_destroy(surface_);
      surface_ = nullptr;
    }
    pix_.clear();
    w_ = h_ = 0;
  }
  std::vector<std::uint8_t> pix_;
  cairo_surface_t* surface_ = nullptr;
  int w_ = 0;
  int h_ = 0;
};

class X11Backend;

class X11Window : public nativeui::Window {
 public:
  X11Window(X11Backend& be, ::Window xid, WindowEvents* ev, const WindowSpec& spec);
  ~X11Window() override {
    // Runs Destroy for an owner that didn't; a second call returns at once.
    Destroy();
    // Edits may outlive their window; they must not call back into it.
    for (KitEdit* e : edits_) {
      e->DetachWindow();
    }
  }

  void SetTitle(std::string_view title) override;
  void Show() override;
  void Activate() override;
  void FocusSelf() override;
  bool HasFocus() const override { return focused_; }
  bool SetFullscreen(bool on) override;
  // Only marks the window; pump paints it once per round however often it was marked. UI thread
  // only: others post kInvalidate.
  void Invalidate() override { dirty_ = true; }
  int ClientWidth() const override { return w_; }
  int ClientHeight() const override { return h_; }
  int Dpi() const override { return dpi_; }
  void SetTimer(int id, int ms) override;
  void KillTimer(int id) override { timers_.erase(id); }
  void SetCursor(Cursor c) override;
  void CaptureMouse(bool) override {}  // the implicit grab of a pressed button holds the pointer
  void CaptureKeyboard(bool on) override;
  void FlashAlert() override;
  std::unique_ptr<EditBox> CreateEdit(const EditSpec& spec) override;
  std::unique_ptr<VideoSurface> CreateVideoSurface() override { return std::make_unique<X11Video>(); }
  std::shared_ptr<Mailbox> GetMailbox() override { return mailbox_; }
  void Destroy() override;

  // Backend side.
  ::Window Xid() const { return xid_; }
  bool Alive() const { return alive_; }
  WindowEvents* Events() { return ev_; }
  void HandleEvent(XEvent& e);
  void Paint();
  bool Dirty() const { return dirty_; }
  std::optional<Clock::time_point> NextTimer() const;
  void FireTimers(Clock::time_point now);
  X11Mailbox& Box() { return *mailbox_; }
  void RemoveEdit(KitEdit* e) { std::erase(edits_, e); }
  void EditFocusChanged(KitEdit* e, bool focused);
  KitEdit* FocusedEdit() const { return focusedEdit_; }

 private:
  void handleKey(XKeyEvent& ke, bool down);
  void sendNetWmState(bool add, Atom state);
  // Blocks until the server has read the back buffer of the last paint.
  void waitForPresent();

  X11Backend& be_;
  ::Window xid_;
  WindowEvents* ev_;
  WindowKind kind_;
  // False from Destroy on, though the object itself lives until its owner lets go. Code that has
  // called a handler checks it before going on.
  bool alive_ = true;
  bool mapped_ = false;
  bool focused_ = false;
  bool dirty_ = true;
  bool grabbed_ = false;
  // The capture state last asked for. It differs from grabbed_ when the window wasn't mapped yet
  // or the server refused.
  bool wantGrab_ = false;
  bool fullscreen_ = false;
  // Place and size before fullscreen, used only without a window manager.
  Rect savedGeom_;
  int w_ = 0;
  int h_ = 0;
  int dpi_ = 96;
  GC gc_ = nullptr;
  XIC xic_ = nullptr;
  std::unique_ptr<BackBuffer> buf_;
  std::unique_ptr<FontSet> fonts_;
  std::shared_ptr<X11Mailbox> mailbox_;
  // Repeats until KillTimer removes it.
  struct Timer {
    Clock::time_point due;
    std::chrono::milliseconds every;
  };
  std::map<int, Timer> timers_;
  // Not owned: CreateEdit hands the edit to its caller, and a callback takes it off this list.
  std::vector<KitEdit*> edits_;
  KitEdit* focusedEdit_ = nullptr;
  // X key codes now held, used to tell a repeated press from a first one.
  std::set<unsigned> downKeys_;
  Cursor cursor_ = Cursor::kArrow;
};

class X11Backend : public Backend {
 public:
  // Takes over the open display, which the destructor closes.
  X11Backend(Display* dpy, BackendOptions opts) : dpy_(dpy), opts_(std::move(opts)) {
    screen_ = DefaultScreen(dpy_);
    root_ = RootWindow(dpy_, screen_);
    atoms_.wmProtocols = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    atoms_.wmDelete = XInternAtom(dpy_, "WM_DELETE_WINDOW", False);
    atoms_.netWmName = XInternAtom(dpy_, "_NET_WM_NAME", False);
    atoms_.utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    atoms_.netWmState = XInternAtom(dpy_, "_NET_WM_STATE", False);
    atoms_.netWmStateFullscreen = XInternAtom(dpy_, "_NET_WM_STATE_FULLSCREEN", False);
    atoms_.netWmStateAttention = XInternAtom(dpy_, "_NET_WM_STATE_DEMANDS_ATTENTION", False);
    atoms_.netActiveWindow = XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False);
    atoms_.netSupportingCheck = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    atoms_.netWorkarea = XInternAtom(dpy_, "_NET_WORKAREA", False);
    int major = 0, minor = 0;
    Bool pix = False;
    // Shared memory works only when the server runs on this machine, so a remote display uses
    // XPutImage even if it offers the extension.
    shm_ = XShmQueryVersion(dpy_, &major, &minor, &pix) && isLocalDisplay();
    // Extension events get their numbers at run time. -1 matches no event, so without shared
    // memory the comparison in HandleEvent just fails.
    shmCompletion_ = shm_ ? XShmGetEventBase(dpy_) + ShmCompletion : -1;
    Bool supported = False;
    // A held key then sends repeated presses without releases in between, which handleKey relies
    // on to set Repeat.
    XkbSetDetectableAutoRepeat(dpy_, True, &supported);
    // The locale must be set before XOpenIM, which picks the input method by it. Without one im_
    // stays null and windows read text with XLookupString.
    std::setlocale(LC_CTYPE, "");
    XSetLocaleModifiers("");
    im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
    arrow_ = XCreateFontCursor(dpy_, XC_left_ptr);
    hand_ = XCreateFontCursor(dpy_, XC_hand2);
    queue_ = std::make_shared<PostQueue>();
    int fds[2];
    // Non-blocking at both ends: a posting thread never stalls on a full pipe, and the loop that
    // empties it stops when nothing is left.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      wakeRead_ = fds[0];
      queue_->wakeFd = fds[1];
    }
    dpi_ = readDpi();
  }

  ~X11Backend() override {
    {
      // Mailboxes may outlive the backend and share the queue. Closing it under the lock, before
      // the pipe is closed, makes later posts fail instead of writing to a dead descriptor.
      std::lock_guard lock(queue_->mu);
      queue_->closed = true;
    }
    if (im_ != nullptr) {
      XCloseIM(im_);
    }
    XFreeCursor(dpy_, arrow_);
    XFreeCursor(dpy_, hand_);
    XCloseDisplay(dpy_);
    if (wakeRead_ >= 0) {
      close(wakeRead_);
      close(queue_->wakeFd);
    }
  }

  core::Result<std::unique_ptr<nativeui::Window>> CreateWindow(const WindowSpec& spec, WindowEvents* ev) override {
    Visual* vis = DefaultVisual(dpy_, screen_);
    const int depth = DefaultDepth(dpy_, screen_);
    // The buffers use 32 bits a pixel, which fits only these two depths.
    if (depth != 24 && depth != 32) {
      return core::Error(fmt::format("unsupported X visual depth {}", depth));
    }
    XSetWindowAttributes a{};
    a.background_pixel = BlackPixel(dpy_, screen_);
    // On a resize the server keeps the old content at the top left instead of clearing it, which
    // lessens flicker until the next paint.
    a.bit_gravity = NorthWestGravity;
    a.event_mask = ExposureMask | StructureNotifyMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                   ButtonReleaseMask | PointerMotionMask | LeaveWindowMask | FocusChangeMask;
    ::Window xid = XCreateWindow(dpy_, root_, spec.Outer.Left, spec.Outer.Top, std::max(spec.Outer.W(), 1),
                                 std::max(spec.Outer.H(), 1), 0, depth, InputOutput, vis,
                                 CWBackPixel | CWBitGravity | CWEventMask, &a);
    if (xid == 0) {
      return core::Error("XCreateWindow failed");
    }
    // Asks the window manager to send a message when the user closes the window, instead of
    // cutting the connection. HandleEvent turns it into OnCloseRequest.
    XSetWMProtocols(dpy_, xid, &atoms_.wmDelete, 1);
    XClassHint cls{const_cast<char*>(spec.Kind == WindowKind::kStudio ? "kavo" : "kavo-viewer"),
                   const_cast<char*>(spec.Kind == WindowKind::kStudio ? "KavoStudio" : "KavoViewer")};
    XSetClassHint(dpy_, xid, &cls);
    XSizeHints* hints = XAllocSizeHints();
    const Scale s{dpi_};
    hints->flags = PMinSize | PPosition | PSize;
    // The spec gives sizes in units independent of the dpi, the hints need pixels.
    hints->min_width = s(spec.MinWidthDIP);
    hints->min_height = s(spec.MinHeightDIP);
    XSetWMNormalHints(dpy_, xid, hints);
    XFree(hints);
    auto w = std::make_unique<X11Window>(*this, xid, ev, spec);
    // A plain pointer for looking up events. The caller owns the window, and Destroy takes it out
    // again through Forget.
    windows_[xid] = w.get();
    w->SetTitle(spec.Title);
    return std::unique_ptr<nativeui::Window>(std::move(w));
  }

  int SystemDpi() override { return dpi_; }

  // Reads the work area that the window manager publishes on the root window, and falls back to
  // the whole screen, or to 1280 x 720 if even that size is unknown.
  Rect PrimaryWorkArea() override {
    const int sw = DisplayWidth(dpy_, screen_);
    const int sh = DisplayHeight(dpy_, screen_);
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    Rect r{0, 0, sw > 0 ? sw : 1280, sh > 0 ? sh : 720};
    if (XGetWindowProperty(dpy_, root_, atoms_.netWorkarea, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after,
                           &data) == Success &&
        data != nullptr && n >= 4 && format == 32) {
      // Xlib delivers 32-bit properties as an array of long, whatever the size of long. The values
      // are x, y, width and height: 0, 27, 1920, 1053 becomes the rectangle 0, 27 to 1920, 1080.
      const long* v = reinterpret_cast<const long*>(data);
      if (v[2] > 0 && v[3] > 0) {
        r = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[0] + v[2]),
             static_cast<int>(v[1] + v[3])};
      }
    }
    if (data != nullptr) {
      XFree(data);
    }
    return r;
  }

  void SetKeyFilter(std::function<bool(nativeui::Window*, const KeyEvent&)> filter) override {
    filter_ = std::move(filter);
  }

  core::Status RunLoop() override {
    // Reset here and not in pump, so that a Quit during a nested pump, as in askPath, also ends
    // the outer loop.
    quit_ = false;
    return pump([] { return false; });
  }

  // Dispatches events, posts, timers and paints until Quit or done().
  core::Status pump(const std::function<bool()>& done) {
    const int xfd = ConnectionNumber(dpy_);
    while (!quit_ && !done()) {
      while (!quit_ && XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        // The input method may take the event for itself, for instance while a character is being
        // composed; it must then go no further.
        if (XFilterEvent(&e, 0)) {
          continue;
        }
        dispatch(e);
      }
      if (quit_) {
        break;
      }
      drainPosts();
      // A message just delivered may have finished the wait, so it is checked before timers and
      // painting.
      if (done()) {
        break;
      }
      const auto now = Clock::now();
      // liveWindows returns a copy, made anew for each pass, because handlers can destroy windows
      // and so change the map.
      for (auto* w : liveWindows()) {
        w->FireTimers(now);
      }
      for (auto* w : liveWindows()) {
        if (w->Dirty()) {
          w->Paint();
        }
      }
      if (quit_) {
        break;
      }
      XFlush(dpy_);
      // Painting may have pulled events from the socket into Xlib's own queue. poll would not see
      // those and could sleep while they wait.
      if (XPending(dpy_) > 0) {
        continue;
      }
      int timeout = -1;
      for (auto* w : liveWindows()) {
        if (auto t = w->NextTimer()) {
          // The conversion drops fractions, so 1 is added: a timer due in 2.7 ms sleeps 3 ms
          // instead of waking early. An overdue one is raised to 0, and with no timer the timeout
          // stays -1, which waits without limit.
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*t - Clock::now()).count() + 1;
          timeout = timeout < 0 ? static_cast<int>(std::max<long long>(ms, 0))
                                : std::min(timeout, static_cast<int>(std::max<long long>(ms, 0)));
        }
      }
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (poll(fds, wakeRead_ >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) {
        return core::Error(fmt::format("poll failed: {}", std::strerror(errno)));
      }
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // The pipe is emptied before the next round swaps the queue. A post after that swap finds
        // the queue empty and writes a new byte, so no wake-up is lost.
        while (read(wakeRead_, buf, sizeof buf) > 0) {
        }
      }
    }
    return {};
  }

  void Quit() override { quit_ = true; }

  // Runs zenity as a child and reads the path from its output, or shows the built-in path box
  // where zenity is not installed. It returns when the dialog has closed; cancel, failure and
  // anything but a regular file give nullopt.
  std::optional<std::string> OpenFileDialog(nativeui::Window* owner, std::string_view title) override {
    const char* zenity = "/usr/bin/zenity";
    if (access(zenity, X_OK) != 0) {
      return askPath(owner, title);
    }
    int out[2];
    // With close-on-exec the dialog inherits neither end by accident; dup2 clears the flag on its
    // copy, which becomes standard output.
    if (pipe2(out, O_CLOEXEC) != 0) {
      return std::nullopt;
    }
    const std::string titleArg = "--title=" + std::string(title);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      execl(zenity, "zenity", "--file-selection", titleArg.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit skips the exit handlers and buffers copied from the
      // parent, and the status makes the parent return nullopt.
      _exit(127);
    }
    // The parent must drop its write end, or read would never report the end of the output.
    close(out[1]);
    std::string path;
    char buf[4096];
    ssize_t n;
    // A failed fork gives -1 and skips both the reading and the wait.
    while (pid > 0 && (n = read(out[0], buf, sizeof buf)) > 0) {
      path.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (pid > 0) {
      waitpid(pid, &status, 0);
    }
    // zenity ends the path with a line break, which is not part of the name.
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
      path.pop_back();
    }
    std::error_code ec;
    if (pid <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || path.empty() ||
        !std::filesystem::is_regular_file(path, ec)) {
      return std::nullopt;
    }
    return path;
  }

  // For the windows.
  Display* Dpy() { return dpy_; }
  ::Window Root() { return root_; }
  int Screen() { return screen_; }
  const Atoms& A() const { return atoms_; }
  bool Shm() const { return shm_; }
  int ShmCompletionType() const { return shmCompletion_; }
  XIM Im() { return im_; }
  ::Cursor CursorFor(Cursor c) { return c == Cursor::kHand ? hand_ : arrow_; }
  std::shared_ptr<PostQueue> Queue() { return queue_; }
  // Asked anew each time, since a window manager can start or stop while the program runs. It
  // looks for the property that such managers set on the root window.
  bool HaveWM() {
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool ok = XGetWindowProperty(dpy_, root_, atoms_.netSupportingCheck, 0, 1, False, XA_WINDOW, &type, &format,
                                       &n, &after, &data) == Success &&
                    data != nullptr && n == 1;
    if (data != nullptr) {
      XFree(data);
    }
    return ok;
  }
  bool Filter(nativeui::Window* w, const KeyEvent& k) { return filter_ && filter_(w, k); }
  const BackendOptions& Opts() const { return opts_; }
  void Forget(::Window xid) { windows_.erase(xid); }

 private:
  // The path box drawn with the kit, for systems without a file chooser.
  std::optional<std::string> askPath(nativeui::Window* owner, std::string_view title);

  // ":0" counts as local; a name with a host in front, such as "localhost:10.0", does not.
  bool isLocalDisplay() {
    const char* name = DisplayString(dpy_);
    return name != nullptr && name[0] == ':';
  }

  int readDpi() {
    const char* rms = XResourceManagerString(dpy_);
    if (rms != nullptr) {
      XrmInitialize();
      XrmDatabase db = XrmGetStringDatabase(rms);
      char* type = nullptr;
      XrmValue v{};
      int dpi = 0;
      if (db != nullptr && XrmGetResource(db, "Xft.dpi", "Xft.Dpi", &type, &v) && v.addr != nullptr) {
        // The value belongs to the database, so it is read before that is destroyed. Adding 0.5
        // rounds: 143.6 gives 144.
        dpi = static_cast<int>(std::strtod(v.addr, nullptr) + 0.5);
      }
      if (db != nullptr) {
        XrmDestroyDatabase(db);
      }
      // A missing, unreadable or extreme value falls through to 96.
      if (dpi >= 72 && dpi <= 480) {
        return dpi;
      }
    }
    return 96;
  }

  std::vector<X11Window*> liveWindows() {
    std::vector<X11Window*> out;
    for (auto& [id, w] : windows_) {
      if (w->Alive()) {
        out.push_back(w);
      }
    }
    return out;
  }

  void dispatch(XEvent& e) {
    // A shared-memory completion event has its drawable at the same place as the window field, so
    // it finds its window here too. Events for windows already forgotten are dropped.
    auto it = windows_.find(e.xany.window);
    if (it != windows_.end() && it->second->Alive()) {
      it->second->HandleEvent(e);
    }
  }

  // Delivers the queued messages in the order they were posted. The queue is swapped out under the
  // lock and the handlers run after it is released, as they may post themselves and the mutex
  // isn't recursive.
  void drainPosts() {
    std::deque<PostQueue::Item> items;
    {
      std::lock_guard lock(queue_->mu);
      items.swap(queue_->items);
      for (auto& it : items) {
        if (it.msg == UIMessage::kInvalidate) {
          auto w = windows_.find(it.win);
          if (w != windows_.end()) {
            // Cleared together with the swap, so a repaint request made from now on is queued
            // again and not lost.
            w->second->Box().clearInvalidateLocked();
          }
        }
      }
    }
    for (auto& it : items) {
      // Looked up for each item, because an earlier message in the batch may have destroyed the
      // window.
      auto w = windows_.find(it.win);
      if (w == windows_.end() || !w->second->Alive()) {
        continue;
      }
      if (it.msg == UIMessage::kInvalidate) {
        w->second->Invalidate();
      } else {
        w->second->Events()->OnMessage(it.msg, it.param);
      }
    }
  }

  Display* dpy_;
  BackendOptions opts_;
  int screen_ = 0;
  ::Window root_ = 0;
  Atoms atoms_{};
  bool shm_ = false;
  int shmCompletion_ = -1;
  XIM im_ = nullptr;
  ::Cursor arrow_ = 0, hand_ = 0;
  std::shared_ptr<PostQueue> queue_;
  int wakeRead_ = -1;
  int dpi_ = 96;
  bool quit_ = false;
  std::map<::Window, X11Window*> windows_;
  std::function<bool(nativeui::Window*, const KeyEvent&)> filter_;
};

// ---- X11Window ----

X11Window::X11Window(X11Backend& be, ::Window xid, WindowEvents* ev, const WindowSpec& spec)
    : be_(be), xid_(xid), ev_(ev), kind_(spec.Kind), w_(spec.Outer.W()), h_(spec.Outer.H()), dpi_(be.SystemDpi()) {
  Display* d = be_.Dpy();
  gc_ = XCreateGC(d, xid_, 0, nullptr);
  buf_ = std::make_unique<BackBuffer>(d, DefaultVisual(d, be_.Screen()), DefaultDepth(d, be_.Screen()), be_.Shm());
  fonts_ = std::make_unique<FontSet>(dpi_);
  mailbox_ = std::make_shared<X11Mailbox>(be_.Queue(), xid_);
  // Without an input method xic_ stays null, and handleKey takes its simpler path.
  if (be_.Im() != nullptr) {
    xic_ = XCreateIC(be_.Im(), XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, xid_, XNFocusWindow,
                     xid_, nullptr);
  }
}

// Releases the X side once; the object itself stays until its owner deletes it. alive_ is cleared
// first, so a call made again from a handler returns at once.
void X11Window::Destroy() {
  if (!alive_) {
    return;
  }
  alive_ = false;
  mailbox_->Detach();
  Display* d = be_.Dpy();
  if (grabbed_) {
    XUngrabKeyboard(d, CurrentTime);
  }
  if (xic_ != nullptr) {
    XDestroyIC(xic_);
  }
  // The server may still be reading the shared segment, so the buffer can go only after this.
  waitForPresent();
  buf_.reset();
  XFreeGC(d, gc_);
  XDestroyWindow(d, xid_);
  XFlush(d);
  be_.Forget(xid_);
  timers_.clear();
  // Comes last, when the window is already off the backend's list.
  ev_->OnDestroyed();
}

void X11Window::SetTitle(std::string_view title) {
  Display* d = be_.Dpy();
  const std::string t(title);
  // The old name property and the UTF-8 one are both set, as window managers differ in which they
  // read.
  XStoreName(d, xid_, t.c_str());
  XChangeProperty(d, xid_, be_.A().netWmName, be_.A().utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
}

void X11Window::Show() {
  if (!mapped_) {
    XMapWindow(be_.Dpy(), xid_);
    mapped_ = true;
  }
  dirty_ = true;
}

void X11Window::Activate() {
  Display* d = be_.Dpy();
  Show();
  // With a window manager, raising and focusing are requests sent to the root window; the manager
  // decides on them.
  if (be_.HaveWM()) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = xid_;
    e.xclient.message_type = be_.A().netActiveWindow;
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, be_.Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  } else {
    XRaiseWindow(d, xid_);
    // Without a window manager the focus is ours to give; wait for the map.
    XWindowAttributes wa{};
    // Waits up to 50 turns of 2 ms, about 100 ms, for the window to become viewable.
    for (int i = 0; i < 50 && XGetWindowAttributes(d, xid_, &wa) && wa.map_state != IsViewable; ++i) {
      XSync(d, False);
      usleep(2000);
    }
    // Setting the focus on a window that isn't viewable is an X error, which by default ends the
    // program.
    if (wa.map_state == IsViewable) {
      XSetInputFocus(d, xid_, RevertToParent, CurrentTime);
    }
  }
  XFlush(d);
}

// Moves the keyboard from a focused edit back to the window itself. focusedEdit_ is cleared before
// the edit and the handler are told, so both already see the new state.
void X11Window::FocusSelf() {
  if (focusedEdit_ != nullptr) {
    KitEdit* e = focusedEdit_;
    focusedEdit_ = nullptr;
    e->SetFocusedFlag(false);
    ev_->OnEditFocus();
  }
  if (!focused_) {
    XWindowAttributes wa{};
    if (XGetWindowAttributes(be_.Dpy(), xid_, &wa) && wa.map_state == IsViewable) {
      XSetInputFocus(be_.Dpy(), xid_, RevertToParent, CurrentTime);
    }
  }
  dirty_ = true;
}

// The edits report here when they gain or lose the focus. At most one is focusedEdit_: a new one
// switches off the old, and a loss reported by an edit that no longer holds it changes nothing
// there.
void X11Window::EditFocusChanged(KitEdit* e, bool focused) {
  if (focused) {
    if (focusedEdit_ != nullptr && focusedEdit_ != e) {
      focusedEdit_->SetFocusedFlag(false);
    }
    focusedEdit_ = e;
    if (!focused_) {
      XWindowAttributes wa{};
      if (XGetWindowAttributes(be_.Dpy(), xid_, &wa) && wa.map_state == IsViewable) {
        XSetInputFocus(be_.Dpy(), xid_, RevertToParent, CurrentTime);
      }
    }
  } else if (focusedEdit_ == e) {
    focusedEdit_ = nullptr;
  }
  dirty_ = true;
  ev_->OnEditFocus();
}

// Changes to the state of a mapped window have to be asked of the window manager through the root
// window. The first value is 1 to add and 0 to remove, the fourth marks an ordinary application as
// the sender.
void X11Window::sendNetWmState(bool add, Atom state) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid_;
  e.xclient.message_type = be_.A().netWmState;
  e.xclient.format = 32;
  e.xclient.data.l[0] = add ? 1 : 0;
  e.xclient.data.l[1] = static_cast<long>(state);
  e.xclient.data.l[3] = 1;
  XSendEvent(be_.Dpy(), be_.Root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
}

// fullscreen_ records what was asked for, not what the window manager has done. The new size
// arrives later as a ConfigureNotify, which calls OnSize.
bool X11Window::SetFullscreen(bool on) {
  Display* d = be_.Dpy();
  if (on == fullscreen_) {
    return true;
  }
  if (be_.HaveWM()) {
    sendNetWmState(on, be_.A().netWmStateFullscreen);
  } else {
    // No window manager: cover the screen ourselves and say so in the state.
    if (on) {
      XWindowAttributes wa{};
      if (!XGetWindowAttributes(d, xid_, &wa)) {
        return false;
      }
      savedGeom_ = {wa.x, wa.y, wa.x + wa.width, wa.y + wa.height};
      // A 32-bit property is passed as an array of long, which is what an Atom variable holds.
      Atom st = be_.A().netWmStateFullscreen;
      XChangeProperty(d, xid_, be_.A().netWmState, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&st),
                      1);
      XMoveResizeWindow(d, xid_, 0, 0, DisplayWidth(d, be_.Screen()), DisplayHeight(d, be_.Screen()));
      XRaiseWindow(d, xid_);
    } else {
      XDeleteProperty(d, xid_, be_.A().netWmState);
      XMoveResizeWindow(d, xid_, savedGeom_.Left, savedGeom_.Top, std::max(savedGeom_.W(), 1),
                        std::max(savedGeom_.H(), 1));
    }
  }
  fullscreen_ = on;
  XFlush(d);
  return true;
}

// Setting an id that is already running starts it afresh. At least 1 ms, since an interval of 0
// would be due on each round of the loop.
void X11Window::SetTimer(int id, int ms) {
  const auto every = std::chrono::milliseconds(std::max(ms, 1));
  timers_[id] = {Clock::now() + every, every};
}

std::optional<Clock::time_point> X11Window::NextTimer() const {
  std::optional<Clock::time_point> best;
  for (const auto& [id, t] : timers_) {
    if (!best || t.due < *best) {
      best = t.due;
    }
  }
  return best;
}

void X11Window::FireTimers(Clock::time_point now) {
  // The due ids are collected first, because a handler may set or kill timers and so change the
  // map being walked.
  std::vector<int> due;
  for (auto& [id, t] : timers_) {
    if (t.due <= now) {
      due.push_back(id);
      // Counted from now and not from the missed time, so a late loop doesn't fire a burst: a 1000
      // ms timer handled 300 ms late is next due 1000 ms after that.
      t.due = now + t.every;
    }
  }
  for (int id : due) {
    // An earlier handler in this batch may have killed this timer or destroyed the window.
    if (alive_ && timers_.count(id)) {
      ev_->OnTimer(id);
    }
  }
}

void X11Window::SetCursor(Cursor c) {
  // Viewer windows set the cursor on nearly every mouse move; an unchanged one sends nothing to
  // the server.
  if (c != cursor_) {
    cursor_ = c;
    XDefineCursor(be_.Dpy(), xid_, be_.CursorFor(c));
  }
}

void X11Window::CaptureKeyboard(bool on) {
  // The wish is kept even if the grab can't be made now, as an unmapped window can't be grabbed.
  // MapNotify tries again, and so does the next call after a refusal.
  wantGrab_ = on;
  Display* d = be_.Dpy();
  if (on && !grabbed_ && mapped_) {
    grabbed_ = XGrabKeyboard(d, xid_, True, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
  } else if (!on && grabbed_) {
    XUngrabKeyboard(d, CurrentTime);
    grabbed_ = false;
  }
}

void X11Window::FlashAlert() {
  // Nearest equivalents of a taskbar flash: the urgency hint and the
  // attention state, then restore and raise.
  Display* d = be_.Dpy();
  // The hints already set are read and extended, so that other flags survive. XGetWMHints gives
  // null when there are none, and the local copy then serves.
  XWMHints* h = XGetWMHints(d, xid_);
  XWMHints local{};
  XWMHints* use = h != nullptr ? h : &local;
  use->flags |= XUrgencyHint;
  XSetWMHints(d, xid_, use);
  if (h != nullptr) {
    XFree(h);
  }
  if (be_.HaveWM()) {
    sendNetWmState(true, be_.A().netWmStateAttention);
  }
  Activate();
}

std::unique_ptr<EditBox> X11Window::CreateEdit(const EditSpec& spec) {
  // The three callbacks report a change of focus, take the edit off the window's list, and ask for
  // a repaint. They capture this window, which is why its destructor detaches the edits that
  // remain.
  auto e = std::make_unique<KitEdit>(
      spec, [this](KitEdit* ed, bool f) { EditFocusChanged(ed, f); },
      [this](KitEdit* ed) {
        RemoveEdit(ed);
        if (focusedEdit_ == ed) {
          focusedEdit_ = nullptr;
        }
      },
      [this] { dirty_ = true; });
  edits_.push_back(e.get());
  return e;
}

void X11Window::waitForPresent() {
  if (!buf_ || !buf_->Pending()) {
    return;
  }
  XEvent ev;
  struct Match {
    int type;
    ::Window win;
  } m{be_.ShmCompletionType(), xid_};
  // Takes only the matching event from the queue and leaves the others in order. It blocks until
  // that event is there, so it runs only while a put is pending, and a completion handled by
  // HandleEvent has already cleared that.
  XIfEvent(
      be_.Dpy(), &ev,
      [](Display*, XEvent* e, XPointer arg) -> Bool {
        const auto* mm = reinterpret_cast<const Match*>(arg);
        return e->type == mm->type && e->xany.window == mm->win ? True : False;
      },
      reinterpret_cast<XPointer>(&m));
  buf_->Completed();
}

// Draws the content, then the edits on top, and sends the buffer to the window. The wait comes
// before Ensure, which may free the buffer on a new size, and before drawing over pixels that the
// server may still read.
void X11Window::Paint() {
  // Cleared before drawing, so an Invalidate made during OnPaint brings another paint.
  dirty_ = false;
  waitForPresent();
  if (!mapped_ || w_ <= 0 || h_ <= 0 || !buf_->Ensure(w_, h_)) {
    return;
  }
  const auto t0 = Clock::now();
  {
    // The canvas lives only in this block, so it is gone before the buffer is presented.
    CairoCanvas canvas(buf_->Surface(), *fonts_);
    ev_->OnPaint(canvas);
    // The handler may have destroyed the window, and the back buffer with it.
    if (!alive_) {
      return;
    }
    for (KitEdit* e : edits_) {
      e->Paint(canvas);
    }
  }
  const auto t1 = Clock::now();
  buf_->Present(xid_, gc_);
  if (be_.Opts().PaintTrace) {
    using Ms = std::chrono::duration<double, std::milli>;
    core::Logf("[kavo] paint {} {}x{}: draw {:.3f} ms, present {:.3f} ms",
               kind_ == WindowKind::kViewer ? "viewer" : "main", w_, h_, Ms(t1 - t0).count(),
               Ms(Clock::now() - t1).count());
  }
}

// Offers a key in turn to the backend's filter, to a focused edit and to the window's handler.
// Releases skip the filter, and with a focused edit they go nowhere.
void X11Window::handleKey(XKeyEvent& ke, bool down) {
  Display* d = be_.Dpy();
  // The symbol of the key without modifiers, so VK names the key and not the character: Shift+a
  // still gives 'A' from XK_a.
  const KeySym base = XkbKeycodeToKeysym(d, static_cast<KeyCode>(ke.keycode), 0, 0);
  const VKInfo info = VKForKey(base, ke.keycode);
  KeyEvent k;
  k.Down = down;
  k.VK = info.VK;
  k.Scan = info.Scan;
  k.Extended = info.Extended;
  k.Ctrl = (ke.state & ControlMask) != 0;
  k.Shift = (ke.state & ShiftMask) != 0;
  k.Alt = (ke.state & Mod1Mask) != 0;
  if (down) {
    // insert reports false when the code is already in the set, which means that the key was never
    // released.
    k.Repeat = !downKeys_.insert(ke.keycode).second;
  } else {
    downKeys_.erase(ke.keycode);
  }
  if (down && be_.Filter(this, k)) {
    return;
  }
  // The filter may have destroyed the window even if it didn't take the key.
  if (!alive_) {
    return;
  }
  // Return and Escape go to the window first, so that a dialog can accept or cancel while its edit
  // has the focus. Only if it declines does the edit get them.
  if (focusedEdit_ != nullptr && down && (k.VK == vk::kReturn || k.VK == vk::kEscape) && ev_->OnKey(k)) {
    return;
  }
  if (focusedEdit_ != nullptr) {
    if (down) {
      char buf[64];
      KeySym sym = NoSymbol;
      int st = 0;
      int n = 0;
      if (xic_ != nullptr) {
        n = Xutf8LookupString(xic_, &ke, buf, sizeof buf - 1, &sym, &st);
        // The lookup may give only a symbol, or nothing; the buffer then holds no text, and st
        // tells which case it is.
        if (st != XLookupChars && st != XLookupBoth) {
          n = 0;
        }
      } else {
        n = XLookupString(&ke, buf, sizeof buf - 1, &sym, nullptr);
      }
      std::string text(buf, static_cast<std::size_t>(std::max(n, 0)));
      // The symbol with modifiers applied goes to the edit, or the plain one if the lookup gave
      // none.
      focusedEdit_->HandleKey(sym == NoSymbol ? base : sym, k.Ctrl, k.Shift, text, be_.Opts().Clipboard.get());
    }
    return;
  }
  if (!ev_->OnKey(k)) {
    return;
  }
}

void X11Window::HandleEvent(XEvent& e) {
  // Tested before the switch because the number is known only at run time and can't be a case
  // label.
  if (e.type == be_.ShmCompletionType()) {
    if (buf_) {
      buf_->Completed();
    }
    return;
  }
  switch (e.type) {
    case Expose:
      dirty_ = true;
      break;
    case ConfigureNotify:
      // The event also reports plain moves, which need no new layout.
      if (e.xconfigure.width != w_ || e.xconfigure.height != h_) {
        w_ = e.xconfigure.width;
        h_ = e.xconfigure.height;
        ev_->OnSize();
        dirty_ = true;
      }
      break;
    case MapNotify:
      if (wantGrab_ && !grabbed_) {
        CaptureKeyboard(true);
      }
      break;
    case ClientMessage:
      if (e.xclient.message_type == be_.A().wmProtocols && static_cast<Atom>(e.xclient.data.l[0]) == be_.A().wmDelete) {
        ev_->OnCloseRequest();
      }
      break;
    case FocusIn:
      // Grabbing or releasing the keyboard sends focus events of its own. Taken as real, a grab
      // would look like a loss of focus and undo itself through OnFocus.
      if (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab) {
        break;
      }
      focused_ = true;
      if (xic_ != nullptr) {
        XSetICFocus(xic_);
      }
      ev_->OnFocus(true);
      dirty_ = true;
      break;
    case FocusOut:
      if (e.xfocus.mode == NotifyGrab || e.xfocus.mode == NotifyUngrab) {
        break;
      }
      focused_ = false;
      // Releases go to another window from now on. A code left in the set would make the next
      // first press look like a repeat.
      downKeys_.clear();
      if (xic_ != nullptr) {
        XUnsetICFocus(xic_);
      }
      ev_->OnFocus(false);
      dirty_ = true;
      break;
    case KeyPress:
      handleKey(e.xkey, true);
      break;
    case KeyRelease:
      handleKey(e.xkey, false);
      break;
    case MotionNotify: {
      // Only the latest of a burst of moves matters.
      XEvent next;
      while (XCheckTypedWindowEvent(be_.Dpy(), xid_, MotionNotify, &next)) {
        e = next;
      }
      // An edit in the middle of a selection drag takes the moves, even outside its frame.
      for (KitEdit* ed : edits_) {
        if (ed->Visible() && ed->Dragging()) {
          ed->Drag(e.xmotion.x);
          return;
        }
      }
      ev_->OnMouseMove(e.xmotion.x, e.xmotion.y);
      break;
    }
    case LeaveNotify:
      // Grabs also produce leave events although the pointer hasn't moved; only real ones count.
      if (e.xcrossing.mode == NotifyNormal) {
        ev_->OnMouseLeave();
      }
      break;
    case ButtonPress:
    case ButtonRelease: {
      const bool down = e.type == ButtonPress;
      const int x = e.xbutton.x, y = e.xbutton.y;
      const unsigned b = e.xbutton.button;
      // X reports the wheel as buttons 4 and 5, a press and a release for each notch. The press
      // alone counts, as 120 up or -120 down.
      if (b == Button4 || b == Button5) {
        if (down) {
          ev_->OnWheel(b == Button4 ? 120 : -120);
        }
        break;
      }
      // Without a window manager nobody else gives the window the focus on a click.
      if (down && !focused_ && !be_.HaveWM()) {
        XSetInputFocus(be_.Dpy(), xid_, RevertToParent, CurrentTime);
      }
      if (b == Button1) {
        for (KitEdit* ed : edits_) {
          // A press goes to the edit under the pointer, a release to the one being dragged,
          // wherever the pointer is by then. Neither reaches the window's handler.
          if (ed->Visible() && (down ? ed->Frame().Contains(x, y) : ed->Dragging())) {
            if (down) {
              ed->Press(x, (e.xbutton.state & ShiftMask) != 0);
            } else {
              ed->Release();
            }
            return;
          }
        }
      }
      // A middle press over an edit is dropped and not passed on as a click.
      if (b == Button2 && down) {
        for (KitEdit* ed : edits_) {
          if (ed->Visible() && ed->Frame().Contains(x, y)) {
            return;
          }
        }
      }
      const MouseButton mb =
          b == Button1 ? MouseButton::kLeft : (b == Button3 ? MouseButton::kRight : MouseButton::kMiddle);
      // Further buttons would come out as kMiddle above, so they are stopped here.
      if (b == Button1 || b == Button2 || b == Button3) {
        ev_->OnMouseButton(mb, down, x, y);
      }
      break;
    }
    default:
      break;
  }
}

// A path box: one edit, Send and Cancel, and a line for a path that is not
// an existing file.
class PathBox : public WindowEvents {
 public:
  explicit PathBox(std::string title) : title_(std::move(title)) {}
  // Must run before events are pumped, because the handlers use win_ and edit_ without a check.
  // The window can't be passed to the constructor, since making the window already needs this
  // object.
  void Attach(nativeui::Window* w) {
    win_ = w;
    edit_ = w->CreateEdit({Font::kMonoStd, 4096, false, "/path/to/file", ""});
    layout();
  }
  bool Done() const { return done_; }
  const std::optional<std::string>& Result() const { return result_; }
  EditBox* Edit() { return edit_.get(); }

  void OnPaint(Canvas& c) override {
    const Scale s{win_->Dpi()};
    const int W = win_->ClientWidth(), H = win_->ClientHeight();
    c.FillRect({0, 0, W, H}, clr::kPanel);
    c.DrawText(Font::kBodySemi, clr::kText, title_, {s(18), s(14), W - s(18), s(34)}, kTextLeft | kTextLine);
    c.FillRoundRect(frame_, s(4), clr::kInputBg, edit_->HasFocus() ? clr::kPrimary : clr::kBorder, 1);
    if (!error_.empty()) {
      c.DrawText(Font::kSmall, clr::kDanger, error_, {s(18), frame_.Bottom + s(6), W - s(18), frame_.Bottom + s(22)},
                 kTextLeft | kTextLine);
    }
    hits_.clear();
    DrawButton(c, Font::kButton, ok_, "Send", ButtonVariant::kPrimary, false, false, s(4));
    DrawButton(c, Font::kButton, cancel_, "Cancel", ButtonVariant::kSecondary, false, false, s(4));
    hits_ = {{"ok", ok_}, {"cancel", cancel_}};
  }
  void OnSize() override { layout(); }
  void OnMouseButton(MouseButton b, bool down, int x, int y) override {
    if (b != MouseButton::kLeft || !down) {
      return;
    }
    const std::string id = HitTest(hits_, x, y);
    if (id == "ok") {
      accept();
    } else if (id == "cancel") {
      finish(std::nullopt);
    } else if (frame_.Contains(x, y)) {
      edit_->Focus();
    }
  }
  // handleKey offers Return and Escape here first even while the edit has the focus. Other keys
  // are declined.
  bool OnKey(const KeyEvent& k) override {
    if (!k.Down) {
      return false;
    }
    if (k.VK == vk::kReturn) {
      accept();
      return true;
    }
    if (k.VK == vk::kEscape) {
      finish(std::nullopt);
      return true;
    }
    return false;
  }
  void OnEditFocus() override { win_->Invalidate(); }
  void OnCloseRequest() override { finish(std::nullopt); }

 private:
  // Works from the right and bottom edges for the buttons. At 96 dpi a 480 x 140 window puts
  // Cancel at 366 to 462 and Send at 262 to 358, both from y 94 to 124.
  void layout() {
    const Scale s{win_->Dpi()};
    const int W = win_->ClientWidth(), H = win_->ClientHeight();
    frame_ = {s(18), s(42), W - s(18), s(42) + s(32)};
    edit_->Move({frame_.Left + s(10), frame_.Top + s(7), frame_.Right - s(10), frame_.Bottom - s(7)});
    cancel_ = {W - s(18) - s(96), H - s(16) - s(30), W - s(18), H - s(16)};
    ok_ = {cancel_.Left - s(8) - s(96), cancel_.Top, cancel_.Left - s(8), cancel_.Bottom};
    win_->Invalidate();
  }
  // Trailing spaces and tabs are dropped, as pasted paths often have them. A path that is empty or
  // no regular file shows the message and leaves the box open.
  void accept() {
    std::string p = edit_->Text();
    while (!p.empty() && (p.back() == ' ' || p.back() == '\t')) {
      p.pop_back();
    }
    // With an error code, is_regular_file returns false for an unreadable path instead of
    // throwing.
    std::error_code ec;
    if (p.empty() || !std::filesystem::is_regular_file(p, ec)) {
      error_ = "No such file";
      win_->Invalidate();
      return;
    }
    finish(p);
  }
  // Only records the outcome. The pump in askPath sees Done and returns, and the window is
  // destroyed there, not inside its own handler.
  void finish(std::optional<std::string> r) {
    result_ = std::move(r);
    done_ = true;
  }

  std::string title_;
  nativeui::Window* win_ = nullptr;
  std::unique_ptr<EditBox> edit_;
  Rect frame_, ok_, cancel_;
  std::vector<HitBox> hits_;
  std::string error_;
  bool done_ = false;
  std::optional<std::string> result_;
};

// Shows the path box and runs a nested pump until it is done, so other windows keep painting and
// receiving messages meanwhile. Returns nullopt if the box was cancelled or closed, or if Quit
// came first.
std::optional<std::string> X11Backend::askPath(nativeui::Window* owner, std::string_view title) {
  const Scale s{dpi_};
  WindowSpec spec;
  spec.Kind = WindowKind::kStudio;
  spec.Title = std::string(title);
  const Rect work = PrimaryWorkArea();
  const int w = s(480), h = s(140);
  spec.Outer = {work.Left + (work.W() - w) / 2, work.Top + (work.H() - h) / 2, 0, 0};
  spec.Outer.Right = spec.Outer.Left + w;
  spec.Outer.Bottom = spec.Outer.Top + h;
  spec.MinWidthDIP = 320;
  spec.MinHeightDIP = 120;
  // Declared before win, so win is destroyed first and its handler object is still there. The edit
  // inside the box outlives the window and is detached by the window's destructor.
  PathBox box{std::string(title)};
  auto made = CreateWindow(spec, &box);
  if (!made) {
    return std::nullopt;
  }
  std::unique_ptr<nativeui::Window> win = std::move(*made);
  if (auto* o = dynamic_cast<X11Window*>(owner)) {
    // Tells the window manager that the box belongs to the owner, so that it is kept above it.
    XSetTransientForHint(dpy_, static_cast<X11Window*>(win.get())->Xid(), o->Xid());
  }
  box.Attach(win.get());
  win->Activate();
  box.Edit()->Focus();
  (void)pump([&] { return box.Done(); });
  auto result = box.Result();
  win->Destroy();
  return result;
}

}  // namespace

// Translates an X key into the two numbers of a KeyEvent. Scan comes from the key code and so from
// the key's place on the keyboard; VK comes from the symbol and so follows the layout. What isn't
// known keeps its default.
VKInfo VKForKey(unsigned long keysym, unsigned keycode) {
  VKInfo v;
  // X key codes are evdev codes + 8; the evdev codes of the main block are
  // the set-1 scan codes, the navigation block has its own.
  const unsigned ev = keycode >= 8 ? keycode - 8 : 0;
  static const std::map<unsigned, std::pair<std::uint16_t, bool>> extScan = {
      {96, {0x1C, true}},   {97, {0x1D, true}},  {98, {0x35, true}},  {99, {0x37, true}},  {100, {0x38, true}},
      {102, {0x47, true}},  {103, {0x48, true}}, {104, {0x49, true}}, {105, {0x4B, true}}, {106, {0x4D, true}},
      {107, {0x4F, true}},  {108, {0x50, true}}, {109, {0x51, true}}, {110, {0x52, true}}, {111, {0x53, true}},
      {119, {0x45, false}}, {125, {0x5B, true}}, {126, {0x5C, true}}, {127, {0x5D, true}},
  };
  // The table is tried first; codes up to 0x58 that aren't in it are used as they are, and higher
  // ones leave Scan unset. Key code 111 gives 103, listed as 0x48 with the extended flag.
  if (auto it = extScan.find(ev); it != extScan.end()) {
    v.Scan = it->second.first;
    v.Extended = it->second.second;
  } else if (ev <= 0x58) {
    v.Scan = static_cast<std::uint16_t>(ev);
  }
  // Both cases give the capital's code, so XK_c and XK_C become 'A' + 2 = 'C'.
  if (keysym >= XK_a && keysym <= XK_z) {
    v.VK = static_cast<std::uint16_t>('A' + (keysym - XK_a));
  } else if (keysym >= XK_A && keysym <= XK_Z) {
    v.VK = static_cast<std::uint16_t>('A' + (keysym - XK_A));
  } else if (keysym >= XK_0 && keysym <= XK_9) {
    v.VK = static_cast<std::uint16_t>('0' + (keysym - XK_0));
  } else if (keysym >= XK_F1 && keysym <= XK_F24) {
    // The function keys are consecutive on both sides: XK_F5 gives 0x70 + 4 = 0x74.
    v.VK = static_cast<std::uint16_t>(0x70 + (keysym - XK_F1));
  } else if (keysym >= XK_KP_0 && keysym <= XK_KP_9) {
    v.VK = static_cast<std::uint16_t>(0x60 + (keysym - XK_KP_0));
  } else {
    // Left and right Shift, Control and Alt share one VK each, so a caller that must tell them
    // apart needs Scan and Extended. Keypad symbols for navigation map to the same codes as the
    // separate navigation keys.
    static const std::map<unsigned long, std::uint16_t> table = {
        {XK_BackSpace, 0x08},
        {XK_Tab, 0x09},
        {XK_ISO_Left_Tab, 0x09},
        {XK_Return, 0x0D},
        {XK_KP_Enter, 0x0D},
        {XK_Shift_L, 0x10},
        {XK_Shift_R, 0x10},
        {XK_Control_L, 0x11},
        {XK_Control_R, 0x11},
        {XK_Alt_L, 0x12},
        {XK_Alt_R, 0x12},
        {XK_Meta_L, 0x12},
        {XK_ISO_Level3_Shift, 0x12},
        {XK_Pause, 0x13},
        {XK_Caps_Lock, 0x14},
        {XK_Escape, 0x1B},
        {XK_space, 0x20},
        {XK_Prior, 0x21},
        {XK_Next, 0x22},
        {XK_End, 0x23},
        {XK_Home, 0x24},
        {XK_Left, 0x25},
        {XK_Up, 0x26},
        {XK_Right, 0x27},
        {XK_Down, 0x28},
        {XK_Print, 0x2C},
        {XK_Insert, 0x2D},
        {XK_Delete, 0x2E},
        {XK_Super_L, 0x5B},
        {XK_Super_R, 0x5C},
        {XK_Menu, 0x5D},
        {XK_KP_Multiply, 0x6A},
        {XK_KP_Add, 0x6B},
        {XK_KP_Separator, 0x6C},
        {XK_KP_Subtract, 0x6D},
        {XK_KP_Decimal, 0x6E},
        {XK_KP_Divide, 0x6F},
        {XK_Num_Lock, 0x90},
        {XK_Scroll_Lock, 0x91},
        {XK_semicolon, 0xBA},
        {XK_equal, 0xBB},
        {XK_comma, 0xBC},
        {XK_minus, 0xBD},
        {XK_period, 0xBE},
        {XK_slash, 0xBF},
        {XK_grave, 0xC0},
        {XK_bracketleft, 0xDB},
        {XK_backslash, 0xDC},
        {XK_bracketright, 0xDD},
        {XK_apostrophe, 0xDE},
        {XK_less, 0xE2},
        {XK_KP_Home, 0x24},
        {XK_KP_End, 0x23},
        {XK_KP_Prior, 0x21},
        {XK_KP_Next, 0x22},
        {XK_KP_Left, 0x25},
        {XK_KP_Right, 0x27},
        {XK_KP_Up, 0x26},
        {XK_KP_Down, 0x28},
        {XK_KP_Insert, 0x2D},
        {XK_KP_Delete, 0x2E},
        {XK_KP_Begin, 0x0C},
    };
    if (auto it = table.find(keysym); it != table.end()) {
      v.VK = it->second;
    }
  }
  return v;
}

core::Result<std::unique_ptr<Backend>> NewX11Backend(const BackendOptions& opts) {
  // A null name makes Xlib use the DISPLAY environment variable.
  Display* dpy = XOpenDisplay(opts.Display.empty() ? nullptr : opts.Display.c_str());
  if (dpy == nullptr) {
    return core::Error("cannot open X display");
  }
  return std::unique_ptr<Backend>(std::make_unique<X11Backend>(dpy, opts));
}

}  // namespace kavo::nativeui::x11
