#pragma once

// Screen capture on X11: the active monitor read with MIT-SHM (XGetImage when
// the extension is missing or fails), scaled, with the XFixes cursor on top.
// With the Damage extension it also reports changed regions and can read
// only those.

#include "platform/linux/x11_inc.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/x11_common.h"
#include "platform/linux/x11_damage.h"
#include "platform/platform.h"
#include "platform/scroll_phase.h"

namespace kavo::platform::x11 {

class X11Capturer : public Capturer, public MonitorProvider, public DamageSource {
 public:
  struct Options {
    std::string DisplayName;  // empty: $DISPLAY
    bool UseShm = true;       // false: always XGetImage
    bool DrawCursor = true;
    bool TrackDamage = true;  // false (or no Damage extension): no DamageSource
  };

  static core::Result<std::unique_ptr<X11Capturer>> Open(const Options& opts);
  ~X11Capturer() override;

  core::Result<BGRAFrame> CaptureBGRA(std::int64_t maxWidth, bool smooth) override;
  Size2 Size() override;
  core::Status Close() override;
  MonitorProvider* AsMonitorProvider() override { return this; }
  DamageSource* AsDamageSource() override { return hasDamage_ ? this : nullptr; }

  Damage TakeDamage() override;
  bool WaitForDamage(const core::Context& ctx, core::Duration timeout) override;
  void InterruptDamageWait() override;
  core::Result<BGRAFrame> CaptureDamagedBGRA(std::int64_t maxWidth, bool smooth,
                                             std::span<const PixelRect> regions) override;
  void SetScrollPhases(bool on) override;
  std::vector<PixelRect> PhasedRects() override;
  std::vector<PixelRect> ResetScrollPhases() override;

  std::vector<MonitorInfo> Monitors() override;
  std::int64_t ActiveMonitor() override;
  std::optional<MonitorInfo> SetMonitor(std::int64_t index) override;

  // True when the last capture read the screen through MIT-SHM.
  bool LastCaptureUsedShm() const;
  // True when the last CaptureDamagedBGRA read only the regions.
  bool LastCaptureWasPartial() const;

 private:
  // Two segments in turn: a native-size frame is handed out straight from the
  // segment it was read into and stays valid through the next capture.
  struct ShmSegment {
    XImage* img = nullptr;
    XShmSegmentInfo info{};
  };

  explicit X11Capturer(DisplayPtr dpy, const Options& opts);
  void releaseShmLocked();
  bool createSegmentLocked(ShmSegment& seg, std::int64_t w, std::int64_t h);
  bool ensureShmLocked(std::int64_t w, std::int64_t h);
  // The output pixels the cursor covers (empty when not drawn).
  PixelRect drawCursorLocked(std::uint8_t* dst, std::int64_t w, std::int64_t h, const MonitorInfo& mon);
  struct ImageDeleter {
    void operator()(XImage* img) const;
  };
  using ImagePtr = std::unique_ptr<XImage, ImageDeleter>;
  // Reads the whole monitor at native size (MIT-SHM, or XGetImage into plain).
  core::Result<XImage*> readNativeLocked(const MonitorInfo& mon, ImagePtr& plain);
  // One region of the monitor, through the shared segment when there is one
  // (an image header over it; the pixels stay valid until the next read).
  core::Result<XImage*> readRegionLocked(const MonitorInfo& mon, std::int64_t x, std::int64_t y, std::int64_t w,
                                         std::int64_t h, ImagePtr& image);
  // Scales (or copies) native BGRA rows into the next output buffer and
  // draws the cursor.
  BGRAFrame finishLocked(const std::uint8_t* src, std::int64_t srcStride, const MonitorInfo& mon, Size2 t, bool smooth);
  // An output buffer as a frame of size t with the cursor drawn (the
  // pixels it covers added to cursorAt).
  BGRAFrame outputLocked(std::vector<std::uint8_t>& out, const MonitorInfo& mon, Size2 t,
                         std::vector<PixelRect>* cursorAt = nullptr);
  core::Result<MonitorInfo> activeMonitorLocked();
  // Every scroll phase back to 0 in scaled_; the picture rectangles written.
  std::vector<PixelRect> resetPhasesLocked();
  void queryExtensionsLocked();
  // With the connection lost: opens the display again when the back-off
  // allows; true when a live connection is there.
  bool reopenLocked();

  mutable std::mutex mu_;
  DisplayPtr dpy_;
  Options opts_;
  bool hasXFixes_ = false;
  bool shmExtension_ = false;
  std::chrono::steady_clock::time_point shmRetryAfter_{};
  std::int64_t monitorIdx_ = 0;
  ShmSegment segs_[2];
  int segIdx_ = 0;
  bool dropShm_ = false;  // SetMonitor asked for fresh segments
  std::int64_t shmW_ = 0, shmH_ = 0;
  std::vector<std::uint8_t> bufs_[2];
  int bufIdx_ = 0;
  bool lastShm_ = false;
  bool closed_ = false;
  // Shared with a WaitForDamage in progress, so that Close on another thread
  // never frees the tracker under it.
  std::shared_ptr<X11DamageTracker> damage_;
  bool hasDamage_ = false;           // set once by Open
  std::int64_t damageMonitor_ = -1;  // monitor of the last TakeDamage
  // The monitors as the last TakeDamage saw them, for the capture right after.
  std::vector<MonitorInfo> takenMonitors_;
  std::chrono::steady_clock::time_point takenAt_{};
  PixelRect lastCursor_;  // cursor area at the last TakeDamage (root pixels)
  unsigned long lastCursorSerial_ = 0;
  std::vector<std::uint8_t> retained_;  // native copy of the monitor, no cursor
  MonitorInfo retainedMon_;             // what retained_ holds (Width 0: nothing)
  // retained_ scaled (fast mode) to scaledSize_, no cursor; a partial capture
  // scales only its regions into it (Width 0: nothing).
  std::vector<std::uint8_t> scaled_;
  Size2 scaledSize_;
  PhasedScaler phaser_;  // how scaled_ samples retained_
  // Per output buffer: whether it holds scaled_ except in the listed
  // rectangles (regions scaled since it was last written, the cursor drawn
  // into it), so that it is brought up to date by copying those only.
  bool bufFollowsScaled_[2] = {false, false};
  std::vector<PixelRect> bufStale_[2];
  bool lastPartial_ = false;
  // Reconnecting after the X server went away (it may come back on the
  // same name): the first capture that finds the connection lost only
  // reports it, so that the frame handed out before stays valid; later ones
  // try again at growing intervals.
  bool lostSeen_ = false;
  ReopenSchedule reopen_;
};

}  // namespace kavo::platform::x11
