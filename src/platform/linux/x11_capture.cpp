#include "platform/linux/x11_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include "platform/linux/x11_inc.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "platform/cursor.h"

namespace kavo::platform::x11 {
namespace {

constexpr auto kShmRetry = std::chrono::seconds(2);
// A capture that follows TakeDamage within this time (the same pass) takes
// its monitor list instead of asking the server again: two round trips a
// pass, about a twentieth of the host's time while an area animated.
constexpr auto kTakenMonitorsFor = std::chrono::milliseconds(50);
// More changed rectangles than this since an output buffer was last handed
// out: it takes all of the scaled picture again.
constexpr std::size_t kMaxStaleRects = 64;

// Little-endian 32-bit TrueColor with red in the third byte: rows are BGRA.
bool isBGRA(const XImage* img) {
  // The pixel 0x00112233 then lies in memory as 33 22 11 00: blue, green, red and an unused byte.
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
         img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
}

}  // namespace

// Only a display that cannot be opened makes this fail; shared memory and damage tracking are
// optional.
core::Result<std::unique_ptr<X11Capturer>> X11Capturer::Open(const Options& opts) {
  auto dpy = OpenDisplay(opts.DisplayName);
  if (!dpy) return dpy.error();
  std::unique_ptr<X11Capturer> cap(new X11Capturer(std::move(*dpy), opts));
  if (opts.TrackDamage) {
    // Without the extension the capturer simply offers no DamageSource.
    auto damage = X11DamageTracker::Open(opts.DisplayName);
    if (damage) {
      cap->damage_ = std::move(*damage);
      cap->hasDamage_ = true;
    }
  }
  return cap;
}

X11Capturer::X11Capturer(DisplayPtr dpy, const Options& opts) : dpy_(std::move(dpy)), opts_(opts) {
  queryExtensionsLocked();
}

void X11Capturer::queryExtensionsLocked() {
  int ev = 0, er = 0;
  hasXFixes_ = XFixesQueryExtension(dpy_.get(), &ev, &er) != 0;
  shmExtension_ = opts_.UseShm && XShmQueryExtension(dpy_.get()) != 0;
}

bool X11Capturer::reopenLocked() {
  if (!DisplayLost(dpy_.get())) {
    return true;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!lostSeen_) {
    lostSeen_ = true;
    reopen_.Defer(now);
    return false;
  }
  auto fresh = reopen_.TryOpen(opts_.DisplayName, now);
  if (!fresh) {
    return false;
  }
  releaseShmLocked();
  dpy_ = std::move(*fresh);
  queryExtensionsLocked();
  shmRetryAfter_ = {};
  lostSeen_ = false;
  takenMonitors_.clear();
  if (hasDamage_) {
    // The tracker's own connection broke with the server; until it is back,
    // every wait ends at once and every pass takes the whole screen.
    if (auto t = X11DamageTracker::Open(opts_.DisplayName)) {
      damage_ = std::move(*t);
    } else {
      core::Logf("[kavo] damage tracking not reopened ({}): capturing every frame", t.error().Message());
    }
  }
  core::LogLine("[kavo] X display reopened");
  return true;
}

X11Capturer::~X11Capturer() { (void)Close(); }

// Repeated calls do nothing. The segments go before the display, since detaching them needs the
// connection. Frames handed out earlier point into freed memory afterwards.
core::Status X11Capturer::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return core::Ok();
  closed_ = true;
  damage_.reset();
  releaseShmLocked();
  dpy_.reset();
  bufs_[0] = {};
  bufs_[1] = {};
  return core::Ok();
}

void X11Capturer::releaseShmLocked() {
  const bool lost = DisplayLost(dpy_.get());
  for (ShmSegment& seg : segs_) {
    if (seg.img == nullptr) continue;
    // On a lost connection only this process's side is cleaned up.
    if (!lost) {
      XShmDetach(dpy_.get(), &seg.info);
      // Waits until the server has handled the detach before the memory is unmapped here.
      XSync(dpy_.get(), False);
    }
    XDestroyImage(seg.img);  // frees the structure only; the segment is detached below
    shmdt(seg.info.shmaddr);
    seg = ShmSegment{};
  }
  // Zero matches no monitor, so the next ensureShmLocked has to create new segments.
  shmW_ = shmH_ = 0;
}

// Creates the image header, a segment of matching size and the mapping, then has the server
// attach. Each failure undoes the steps before it and resets seg, so a segment is either complete
// or empty.
bool X11Capturer::createSegmentLocked(ShmSegment& seg, std::int64_t w, std::int64_t h) {
  Display* d = dpy_.get();
  const int scr = DefaultScreen(d);
  XImage* img = XShmCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap, nullptr,
                                &seg.info, static_cast<unsigned>(w), static_cast<unsigned>(h));
  if (img == nullptr) return false;
  // Sized by bytes_per_line because rows may be padded beyond the width.
  seg.info.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  if (seg.info.shmid < 0) {
    XDestroyImage(img);
    seg = ShmSegment{};
    return false;
  }
  seg.info.shmaddr = img->data = static_cast<char*>(shmat(seg.info.shmid, nullptr, 0));
  // shmat reports failure as -1, not as null.
  if (seg.info.shmaddr == reinterpret_cast<char*>(-1)) {
    shmctl(seg.info.shmid, IPC_RMID, nullptr);
    img->data = nullptr;
    XDestroyImage(img);
    seg = ShmSegment{};
    return false;
  }
  seg.info.readOnly = False;
  int err = 0;
  {
    ErrorTrap trap(d);
    // A refusal arrives later as an X error and not in the return value, for instance from a
    // server on another machine that cannot reach the segment; the trap collects it.
    XShmAttach(d, &seg.info);
    err = trap.Check();
  }
  // Marked for removal now: the segment goes away once both sides detach.
  shmctl(seg.info.shmid, IPC_RMID, nullptr);
  if (err != 0) {
    shmdt(seg.info.shmaddr);
    img->data = nullptr;
    XDestroyImage(img);
    seg = ShmSegment{};
    return false;
  }
  // Set last: a non-null img is what marks the segment as complete for releaseShmLocked.
  seg.img = img;
  return true;
}

bool X11Capturer::ensureShmLocked(std::int64_t w, std::int64_t h) {
  if (!shmExtension_ || std::chrono::steady_clock::now() < shmRetryAfter_) return false;
  if (segs_[0].img != nullptr && segs_[1].img != nullptr && shmW_ == w && shmH_ == h) return true;
  releaseShmLocked();
  // Both segments or none: if the second fails, the first is released too, since captures
  // alternate between them.
  if (!createSegmentLocked(segs_[0], w, h) || !createSegmentLocked(segs_[1], w, h)) {
    releaseShmLocked();
    shmRetryAfter_ = std::chrono::steady_clock::now() + kShmRetry;
    return false;
  }
  shmW_ = w;
  shmH_ = h;
  return true;
}

core::Result<MonitorInfo> X11Capturer::activeMonitorLocked() {
  if (closed_) return core::Error("capturer closed");
  if (!reopenLocked()) return core::Error("X connection lost");
  Display* d = dpy_.get();
  if (dropShm_) {
    releaseShmLocked();
    dropShm_ = false;
  }
  std::vector<MonitorInfo> mons;
  if (!takenMonitors_.empty() && std::chrono::steady_clock::now() - takenAt_ < kTakenMonitorsFor) {
    mons = std::move(takenMonitors_);
  } else {
    mons = EnumerateMonitors(d);
  }
  takenMonitors_.clear();
  monitorIdx_ = ClampMonitorIndex(monitorIdx_, mons.size());
  const MonitorInfo mon = mons[static_cast<std::size_t>(monitorIdx_)];
  if (mon.Width <= 0 || mon.Height <= 0) return core::Error("active monitor reported zero dimensions");
  return mon;
}

// A damaged region read with XGetImage costs a fresh allocation of its size
// each time (and the allocator gives it back to the system after each
// frame): while a 640 x 360 area animated that, with the reply's copy through
// the socket, was a third of the host's samples.
core::Result<XImage*> X11Capturer::readRegionLocked(const MonitorInfo& mon, std::int64_t x, std::int64_t y,
                                                    std::int64_t w, std::int64_t h, ImagePtr& image) {
  Display* d = dpy_.get();
  if (ensureShmLocked(mon.Width, mon.Height)) {
    // The segment the next full read writes: the other one may hold the
    // last frame handed out.
    ShmSegment& seg = segs_[segIdx_];
    const int scr = DefaultScreen(d);
    image.reset(XShmCreateImage(d, DefaultVisual(d, scr), static_cast<unsigned>(DefaultDepth(d, scr)), ZPixmap,
                                seg.info.shmaddr, &seg.info, static_cast<unsigned>(w), static_cast<unsigned>(h)));
    if (image && isBGRA(image.get())) {
      ErrorTrap trap(d);
      const Bool ok = XShmGetImage(d, DefaultRootWindow(d), image.get(), static_cast<int>(mon.Left + x),
                                   static_cast<int>(mon.Top + y), AllPlanes);
      if (ok && trap.CheckAfterReply() == 0) {
        return image.get();
      }
    }
    image.reset();  // a header over the segment: frees the structure only
    releaseShmLocked();
    shmRetryAfter_ = std::chrono::steady_clock::now() + kShmRetry;
  }
  ErrorTrap trap(d);
  image.reset(XGetImage(d, DefaultRootWindow(d), static_cast<int>(mon.Left + x), static_cast<int>(mon.Top + y),
                        static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap));
  const int err = trap.Check();
  if (!image || err != 0) return core::Errorf("XGetImage failed (error {})", err);
  if (!isBGRA(image.get())) {
    return core::Errorf("unsupported X visual: depth {}, {} bits per pixel", image->depth, image->bits_per_pixel);
  }
  return image.get();
}

void X11Capturer::ImageDeleter::operator()(XImage* img) const {
  if (img != nullptr) XDestroyImage(img);
}

core::Result<XImage*> X11Capturer::readNativeLocked(const MonitorInfo& mon, ImagePtr& plain) {
  Display* d = dpy_.get();
  XImage* img = nullptr;
  lastShm_ = false;
  if (ensureShmLocked(mon.Width, mon.Height)) {
    ErrorTrap trap(d);
    XImage* seg = segs_[segIdx_].img;
    const Bool ok =
        XShmGetImage(d, DefaultRootWindow(d), seg, static_cast<int>(mon.Left), static_cast<int>(mon.Top), AllPlanes);
    if (ok && trap.CheckAfterReply() == 0) {
      img = seg;
      segIdx_ ^= 1;
      lastShm_ = true;
    } else {
      releaseShmLocked();
      shmRetryAfter_ = std::chrono::steady_clock::now() + kShmRetry;
    }
  }
  if (img == nullptr) {
    ErrorTrap trap(d);
    plain.reset(XGetImage(d, DefaultRootWindow(d), static_cast<int>(mon.Left), static_cast<int>(mon.Top),
                          static_cast<unsigned>(mon.Width), static_cast<unsigned>(mon.Height), AllPlanes, ZPixmap));
    const int err = trap.Check();
    if (!plain || err != 0) return core::Errorf("XGetImage failed (error {})", err);
    img = plain.get();
  }
  if (!isBGRA(img)) {
    return core::Errorf("unsupported X visual: depth {}, {} bits per pixel", img->depth, img->bits_per_pixel);
  }
  return img;
}

BGRAFrame X11Capturer::finishLocked(const std::uint8_t* src, std::int64_t srcStride, const MonitorInfo& mon, Size2 t,
                                    bool smooth) {
  const auto n = static_cast<std::size_t>(t.Width * t.Height * 4);
  const bool native = t.Width == mon.Width && t.Height == mon.Height;
  auto& out = bufs_[bufIdx_];
  bufFollowsScaled_[bufIdx_] = false;
  bufIdx_ ^= 1;
  if (out.size() != n) out.resize(n);
  if (native) {
    const auto rowBytes = static_cast<std::size_t>(t.Width * 4);
    if (srcStride == t.Width * 4) {
      std::memcpy(out.data(), src, n);
    } else {
      for (std::int64_t y = 0; y < t.Height; ++y)
        std::memcpy(out.data() + y * t.Width * 4, src + y * srcStride, rowBytes);
    }
  } else {
    ScaleInto(src, mon.Width, mon.Height, srcStride, out.data(), t.Width, t.Height, smooth);
  }
  return outputLocked(out, mon, t);
}

BGRAFrame X11Capturer::outputLocked(std::vector<std::uint8_t>& out, const MonitorInfo& mon, Size2 t,
                                    std::vector<PixelRect>* cursorAt) {
  if (opts_.DrawCursor) {
    const PixelRect c = drawCursorLocked(out.data(), t.Width, t.Height, mon);
    if (cursorAt != nullptr && c.Width > 0) cursorAt->push_back(c);
  }
  BGRAFrame f;
  f.Pix = std::span<const std::uint8_t>(out.data(), static_cast<std::size_t>(t.Width * t.Height * 4));
  f.Width = t.Width;
  f.Height = t.Height;
  f.Stride = 4 * t.Width;
  return f;
}

core::Result<BGRAFrame> X11Capturer::CaptureBGRA(std::int64_t maxWidth, bool smooth) {
  std::lock_guard lock(mu_);
  auto mon = activeMonitorLocked();
  if (!mon) return mon.error();
  const Size2 t = TargetSize(mon->Width, mon->Height, maxWidth);
  ImagePtr plain;
  auto img = readNativeLocked(*mon, plain);
  if (!img) return img.error();
  lastPartial_ = false;
  const bool native = t.Width == mon->Width && t.Height == mon->Height;
  // Needs full size, a shared memory read and unpadded rows. An XGetImage result cannot be handed
  // out this way, because plain frees it on return.
  if (native && lastShm_ && (*img)->bytes_per_line == t.Width * 4) {
    // Zero-copy: the segment itself is the frame; the other one takes the next capture.
    auto* pix = reinterpret_cast<std::uint8_t*>((*img)->data);
    if (opts_.DrawCursor) drawCursorLocked(pix, t.Width, t.Height, *mon);
    BGRAFrame f;
    f.Pix = std::span<const std::uint8_t>(pix, static_cast<std::size_t>(t.Width * t.Height * 4));
    f.Width = t.Width;
    f.Height = t.Height;
    f.Stride = 4 * t.Width;
    return f;
  }
  return finishLocked(reinterpret_cast<const std::uint8_t*>((*img)->data), (*img)->bytes_per_line, *mon, t, smooth);
}

Damage X11Capturer::TakeDamage() {
  std::lock_guard lock(mu_);
  if (!damage_ || closed_) return Damage{{}, true};
  Damage root = damage_->TakeRoot();
  // The cursor is drawn into frames but is no damage: its old and new areas
  // count when it moved or changed shape (with a margin for the scaled-up
  // minimum size).
  if (opts_.DrawCursor && hasXFixes_) {
    std::unique_ptr<XFixesCursorImage, XFreeDeleter> ci(XFixesGetCursorImage(dpy_.get()));
    if (ci) {
      constexpr std::int64_t kMargin = 16;
      const PixelRect now{ci->x - ci->xhot - kMargin, ci->y - ci->yhot - kMargin, ci->width + 2 * kMargin,
                          ci->height + 2 * kMargin};
      if (now != lastCursor_ || ci->cursor_serial != lastCursorSerial_) {
        if (lastCursor_.Width > 0) root.Rects.push_back(lastCursor_);
        root.Rects.push_back(now);
        lastCursor_ = now;
        lastCursorSerial_ = ci->cursor_serial;
      }
    }
  }
  if (root.Rects.empty() && !root.Full && monitorIdx_ == damageMonitor_) {
    // Nothing to clip: a still screen asks this every damage poll, and the
    // monitor list costs two round trips.
    return Damage{};
  }
  takenMonitors_ = EnumerateMonitors(dpy_.get());
  takenAt_ = std::chrono::steady_clock::now();
  const std::vector<MonitorInfo>& mons = takenMonitors_;
  const std::int64_t idx = ClampMonitorIndex(monitorIdx_, mons.size());
  const MonitorInfo mon = mons[static_cast<std::size_t>(idx)];
  Damage out;
  out.Full = root.Full || idx != damageMonitor_;
  damageMonitor_ = idx;
  for (const PixelRect& r : root.Rects) {
    const std::int64_t x0 = std::max(r.X, mon.Left), y0 = std::max(r.Y, mon.Top);
    const std::int64_t x1 = std::min(r.X + r.Width, mon.Left + mon.Width);
    const std::int64_t y1 = std::min(r.Y + r.Height, mon.Top + mon.Height);
    if (x0 < x1 && y0 < y1) out.Rects.push_back({x0 - mon.Left, y0 - mon.Top, x1 - x0, y1 - y0});
  }
  return out;
}

bool X11Capturer::WaitForDamage(const core::Context& ctx, core::Duration timeout) {
  std::shared_ptr<X11DamageTracker> t;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !damage_) return true;
    // The shared copy keeps the tracker alive if Close runs during the wait, and waiting without
    // mu_ leaves captures and InterruptDamageWait free to proceed.
    t = damage_;
  }
  // The tracker has a connection of its own; TakeDamage and this wait are
  // both called from the capture thread only.
  return t->Wait(ctx, timeout);
}

void X11Capturer::InterruptDamageWait() {
  std::shared_ptr<X11DamageTracker> t;
  {
    std::lock_guard lock(mu_);
    t = damage_;
  }
  if (t) t->Interrupt();
}

core::Result<BGRAFrame> X11Capturer::CaptureDamagedBGRA(std::int64_t maxWidth, bool smooth,
                                                        std::span<const PixelRect> regions) {
  std::lock_guard lock(mu_);
  auto mon = activeMonitorLocked();
  if (!mon) return mon.error();
  const Size2 t = TargetSize(mon->Width, mon->Height, maxWidth);
  const std::int64_t rowBytes = 4 * mon->Width;
  std::int64_t area = 0;
  for (const PixelRect& r : regions) area += std::max<std::int64_t>(0, r.Width) * std::max<std::int64_t>(0, r.Height);
  const bool partial = retainedMon_ == *mon && 2 * area <= mon->Width * mon->Height;
  const auto n = static_cast<std::size_t>(t.Width * t.Height * 4);
  const bool native = t.Width == mon->Width && t.Height == mon->Height;
  // scaled_ can follow the regions: it holds the retained screen at this size.
  const bool follow = !native && !smooth && retainedMon_ == *mon && scaledSize_ == t && scaled_.size() == n;
  if (!(retainedMon_ == *mon)) phaser_.Resize(0, 0, 0, 0);  // another monitor: no phases carry over
  if (follow && phaser_.Enabled()) phaser_.Remember(retained_.data(), rowBytes, regions);
  if (!partial) {
    ImagePtr plain;
    auto img = readNativeLocked(*mon, plain);
    if (!img) return img.error();
    retained_.resize(static_cast<std::size_t>(rowBytes * mon->Height));
    const auto* src = reinterpret_cast<const std::uint8_t*>((*img)->data);
    for (std::int64_t y = 0; y < mon->Height; ++y) {
      std::memcpy(retained_.data() + y * rowBytes, src + y * (*img)->bytes_per_line,
                  static_cast<std::size_t>(rowBytes));
    }
    retainedMon_ = *mon;
  } else {
    for (const PixelRect& r : regions) {
      const std::int64_t x0 = std::max<std::int64_t>(0, r.X), y0 = std::max<std::int64_t>(0, r.Y);
      const std::int64_t x1 = std::min(mon->Width, r.X + r.Width), y1 = std::min(mon->Height, r.Y + r.Height);
      if (x0 >= x1 || y0 >= y1) continue;
      ImagePtr image;
      auto part = readRegionLocked(*mon, x0, y0, x1 - x0, y1 - y0, image);
      if (!part) {
        retainedMon_ = MonitorInfo{};  // unknown content: the next capture reads everything
        return part.error();
      }
      for (std::int64_t y = y0; y < y1; ++y) {
        std::memcpy(retained_.data() + y * rowBytes + 4 * x0, (*part)->data + (y - y0) * (*part)->bytes_per_line,
                    static_cast<std::size_t>(4 * (x1 - x0)));
      }
    }
  }
  lastPartial_ = partial;
  if (native || smooth) {
    scaledSize_ = {};
    return finishLocked(retained_.data(), rowBytes, *mon, t, smooth);
  }
  // Scaling the whole monitor for a few changed regions was a fifth of the
  // host's time while a 640 x 360 area animated on a 1920 x 1080 screen.
  if (follow && (partial || phaser_.Enabled())) {
    // With phases a full read still scales only the regions: a scroll
    // found in them keeps its phase.
    std::vector<PixelRect> written;
    phaser_.Update(retained_.data(), rowBytes, scaled_.data(), regions, written);
    for (const PixelRect& d : written) {
      bufStale_[0].push_back(d);
      bufStale_[1].push_back(d);
    }
  } else {
    scaled_.resize(n);
    phaser_.Resize(mon->Width, mon->Height, t.Width, t.Height);
    phaser_.ScaleAll(retained_.data(), rowBytes, scaled_.data());
    scaledSize_ = t;
    bufFollowsScaled_[0] = bufFollowsScaled_[1] = false;
  }
  // Copying all of scaled_ into the output was the next fifth: the buffer
  // takes only what changed since it was last handed out.
  const int k = bufIdx_;
  bufIdx_ ^= 1;
  auto& out = bufs_[k];
  std::vector<PixelRect>& stale = bufStale_[k];
  if (!bufFollowsScaled_[k] || out.size() != n || stale.size() > kMaxStaleRects) {
    out.assign(scaled_.begin(), scaled_.end());
  } else {
    for (const PixelRect& r : stale) {
      for (std::int64_t y = r.Y; y < r.Y + r.Height; ++y) {
        const auto at = static_cast<std::size_t>((y * t.Width + r.X) * 4);
        std::memcpy(out.data() + at, scaled_.data() + at, static_cast<std::size_t>(r.Width * 4));
      }
    }
  }
  stale.clear();
  bufFollowsScaled_[k] = true;
  return outputLocked(out, *mon, t, &stale);  // the cursor's pixels are stale next time
}

void X11Capturer::SetScrollPhases(bool on) {
  std::lock_guard lock(mu_);
  if (on == phaser_.Enabled()) return;
  phaser_.Enable(on);
  if (!on) (void)resetPhasesLocked();
}

std::vector<PixelRect> X11Capturer::PhasedRects() {
  std::lock_guard lock(mu_);
  return phaser_.PhasedRects();
}

std::vector<PixelRect> X11Capturer::ResetScrollPhases() {
  std::lock_guard lock(mu_);
  return resetPhasesLocked();
}

std::vector<PixelRect> X11Capturer::resetPhasesLocked() {
  std::vector<PixelRect> written;
  const auto n = static_cast<std::size_t>(scaledSize_.Width * scaledSize_.Height * 4);
  if (scaledSize_.Width <= 0 || scaled_.size() != n || retainedMon_.Width <= 0) {
    phaser_.Resize(0, 0, 0, 0);
    scaledSize_ = {};  // nothing kept: the next capture scales everything
    return written;
  }
  phaser_.ResetPhases(retained_.data(), 4 * retainedMon_.Width, scaled_.data(), written);
  for (const PixelRect& d : written) {
    bufStale_[0].push_back(d);
    bufStale_[1].push_back(d);
  }
  return written;
}

PixelRect X11Capturer::drawCursorLocked(std::uint8_t* dst, std::int64_t w, std::int64_t h, const MonitorInfo& mon) {
  if (!hasXFixes_) return {};
  std::unique_ptr<XFixesCursorImage, XFreeDeleter> ci(XFixesGetCursorImage(dpy_.get()));
  if (!ci) return {};
  CursorImage cur;
  cur.X = ci->x;
  cur.Y = ci->y;
  cur.XHot = ci->xhot;
  cur.YHot = ci->yhot;
  cur.Width = ci->width;
  cur.Height = ci->height;
  cur.ARGB.resize(static_cast<std::size_t>(cur.Width * cur.Height));
  // XFixes hands out one pixel per unsigned long.
  for (std::size_t i = 0; i < cur.ARGB.size(); ++i) cur.ARGB[i] = static_cast<std::uint32_t>(ci->pixels[i]);
  const CursorDraw drawn = DrawCursor(dst, w, h, w * 4, mon.Left, mon.Top, mon.Width, mon.Height, cur);
  if (!drawn.Drew || drawn.Covered.Empty()) return {};
  const CoveredRect& c = drawn.Covered;
  return PixelRect{c.X0, c.Y0, c.X1 - c.X0, c.Y1 - c.Y0};
}

Size2 X11Capturer::Size() {
  auto mons = Monitors();
  const auto idx = ActiveMonitor();
  // Clamped again because the monitors may change between the two calls, which lock separately.
  const auto& m = mons[static_cast<std::size_t>(ClampMonitorIndex(idx, mons.size()))];
  return {m.Width, m.Height};
}

std::vector<MonitorInfo> X11Capturer::Monitors() {
  std::lock_guard lock(mu_);
  // A lost display is not reopened here; only captures do that.
  if (closed_ || DisplayLost(dpy_.get())) return OrderMonitors({}, 0, 0);
  return EnumerateMonitors(dpy_.get());
}

std::int64_t X11Capturer::ActiveMonitor() {
  std::int64_t idx = 0;
  {
    std::lock_guard lock(mu_);
    idx = monitorIdx_;
  }
  // Called after the lock is released, since Monitors takes mu_ itself.
  return ClampMonitorIndex(idx, Monitors().size());
}

std::optional<MonitorInfo> X11Capturer::SetMonitor(std::int64_t index) {
  const auto mons = Monitors();
  // An index out of range leaves the current selection as it is.
  if (index < 0 || static_cast<std::size_t>(index) >= mons.size()) return std::nullopt;
  std::lock_guard lock(mu_);
  monitorIdx_ = index;
  // The segments go at the next capture: the caller may still hold a frame in one.
  dropShm_ = true;
  // Lets the next capture try shared memory at once, even after a recent failure.
  shmRetryAfter_ = {};
  return mons[static_cast<std::size_t>(index)];
}

bool X11Capturer::LastCaptureUsedShm() const {
  std::lock_guard lock(mu_);
  return lastShm_;
}

bool X11Capturer::LastCaptureWasPartial() const {
  std::lock_guard lock(mu_);
  return lastPartial_;
}

}  // namespace kavo::platform::x11
