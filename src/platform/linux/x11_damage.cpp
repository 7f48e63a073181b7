/*
 * Tells a capturer which parts of the root window changed and lets it sleep until something does.
 * The server gathers changes in damage_ and its notification makes the socket readable; Wait
 * records that in pending_, and TakeRoot moves the gathered area into region_, reads it as
 * rectangles and clears the flag. Wait also sleeps on an eventfd, which Interrupt and a finished
 * context write to. Each successful Wait should be followed by TakeRoot: until then the flag stays
 * set and Wait returns true at once.
 */
#include "platform/linux/x11_damage.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace kavo::platform::x11 {

core::Result<std::unique_ptr<X11DamageTracker>> X11DamageTracker::Open(const std::string& displayName) {
  auto dpy = OpenDisplay(displayName);
  if (!dpy) return dpy.error();
  int eventBase = 0, errorBase = 0;
  if (XDamageQueryExtension(dpy->get(), &eventBase, &errorBase) == 0) {
    return core::Error("X server has no Damage extension");
  }
  int major = 0, minor = 0;
  if (XFixesQueryExtension(dpy->get(), &major, &minor) == 0) {
    return core::Error("X server has no XFixes extension");
  }
  // A client has to announce its XFixes version before it uses regions, and the constructor
  // creates one.
  XFixesQueryVersion(dpy->get(), &major, &minor);
  std::unique_ptr<X11DamageTracker> t(new X11DamageTracker(std::move(*dpy), eventBase));
  // The constructor reports no failure itself, so its results are checked here; on an error t's
  // destructor releases whatever was created.
  if (t->damage_ == 0 || t->region_ == 0 || t->wakeFd_ < 0) return core::Error("damage tracking setup failed");
  return t;
}

X11DamageTracker::X11DamageTracker(DisplayPtr dpy, int eventBase) : dpy_(std::move(dpy)), eventBase_(eventBase) {
  Display* d = dpy_.get();
  // Non-empty level: one notification when the damage region stops being
  // empty; TakeRoot subtracts it, which re-arms the notification.
  damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
  region_ = XFixesCreateRegion(d, nullptr, 0);
  XFlush(d);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

X11DamageTracker::~X11DamageTracker() {
  if (dpy_ && !DisplayLost(dpy_.get())) {
    if (damage_ != 0) XDamageDestroy(dpy_.get(), damage_);
    if (region_ != 0) XFixesDestroyRegion(dpy_.get(), region_);
    XSync(dpy_.get(), False);
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

bool X11DamageTracker::drainEvents() {
  Display* d = dpy_.get();
  bool damaged = false;
  while (XPending(d) > 0) {
    XEvent ev;
    XNextEvent(d, &ev);
    // Extension event numbers are assigned by the server, so the type is compared relative to the
    // base it reported. Other events are read and dropped.
    if (ev.type == eventBase_ + XDamageNotify) damaged = true;
  }
  return damaged;
}

platform::Damage X11DamageTracker::TakeRoot() {
  platform::Damage out;
  Display* d = dpy_.get();
  if (DisplayLost(d)) {
    out.Full = true;
    return out;
  }
  // Every notification of damage up to now is read before the region is
  // taken, so none of them wakes a later wait for nothing.
  XSync(d, False);
  drainEvents();
  // With None as the repair region, all gathered damage moves to region_ and damage_ becomes
  // empty, so the next change notifies again.
  XDamageSubtract(d, damage_, None, region_);
  int n = 0;
  XRectangle bounds{};
  std::unique_ptr<XRectangle, XFreeDeleter> rects(XFixesFetchRegionAndBounds(d, region_, &n, &bounds));
  out.Full = full_;
  full_ = false;
  pending_ = false;
  // 64 rectangles are still listed one by one; 65 are replaced by the single box around them.
  if (n > kMaxRects) {
    out.Rects.push_back({bounds.x, bounds.y, bounds.width, bounds.height});
  } else {
    for (int i = 0; i < n; ++i) {
      const XRectangle& r = rects.get()[i];
      if (r.width > 0 && r.height > 0) out.Rects.push_back({r.x, r.y, r.width, r.height});
    }
  }
  return out;
}

bool X11DamageTracker::Wait(const core::Context& ctx, core::Duration timeout) {
  Display* d = dpy_.get();
  if (DisplayLost(d)) return true;  // nothing to wait on: capture, which reports the loss
  if (pending_ || drainEvents()) {
    pending_ = true;
    return true;
  }
  const auto cb = ctx.OnDone([fd = wakeFd_] {
    const std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });
  const auto deadline = core::Clock::now() + timeout;
  while (!ctx.Cancelled()) {
    const std::int64_t leftNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - core::Clock::now()).count();
    // Rounded up so that a wait never ends before its deadline.
    const std::int64_t leftMs = leftNs <= 0 ? 0 : (leftNs + 999'999) / 1'000'000;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The cap keeps the value within an int; a longer wait simply goes round the loop again with
    // the remaining time recomputed, as does one cut short by a signal.
    const int ready = poll(fds, 2, static_cast<int>(std::min<std::int64_t>(leftMs, 60'000)));
    if (ready <= 0) {
      if (leftMs == 0) break;
      continue;
    }
    if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
    if (drainEvents()) {
      pending_ = true;
      break;
    }
    if ((fds[1].revents & POLLIN) != 0) break;  // interrupted, or ctx is done
  }
  ctx.RemoveOnDone(cb);
  // One read resets the eventfd to zero however many writes it collected, so they do not end the
  // next wait. The descriptor is non-blocking, so reading an empty one returns immediately.
  std::uint64_t drained = 0;
  (void)!read(wakeFd_, &drained, sizeof drained);
  return pending_;
}

void X11DamageTracker::Interrupt() {
  // The count stays in the eventfd until it is read, which is why a call made between two waits
  // ends the later one.
  const std::uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

}  // namespace kavo::platform::x11
