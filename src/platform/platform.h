#pragma once

// The host platform boundary: capture, monitors, input and clipboard behind
// small interfaces, plus the plain scaling and monitor-ordering logic that
// every back-end shares.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace kavo::platform {

class SystemServices;  // services.h

// A captured or scaled picture: BGRA rows, top row first. Pixel (x, y) starts at
// byte y * Stride + 4 * x. Pix points into memory owned by the capturer (valid
// until its next capture), by the caller's scaling buffer, or by Owned.
struct BGRAFrame {
  std::span<const std::uint8_t> Pix;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t Stride = 0;
  // Keeps the pixels alive when the frame owns them (scaling without a buffer).
  std::shared_ptr<const std::vector<std::uint8_t>> Owned;

  // Width and height > 0, Stride >= 4 * Width and enough bytes for every row.
  bool Usable() const;
};

// One display in virtual-desktop pixels.
struct MonitorInfo {
  std::int64_t Index = 0;
  std::string Name;
  std::int64_t Left = 0;
  std::int64_t Top = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool Primary = false;

  bool operator==(const MonitorInfo&) const = default;
};

struct DesktopBounds {
  std::int64_t Left = 0;
  std::int64_t Top = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool operator==(const DesktopBounds&) const = default;
};

struct Size2 {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool operator==(const Size2&) const = default;
};

class MonitorProvider;
class DamageSource;

// A rectangle of pixels: X, Y the top-left corner, Width x Height.
struct PixelRect {
  std::int64_t X = 0;
  std::int64_t Y = 0;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  bool operator==(const PixelRect&) const = default;
};

// What changed on the active monitor since the last TakeDamage, in native
// monitor pixels (origin at the monitor's top-left). Full: the source lost
// track (first call, monitor switch, too many rectangles, overflow), so
// everything counts as changed.
struct Damage {
  std::vector<PixelRect> Rects;
  bool Full = false;
  bool Empty() const { return !Full && Rects.empty(); }
};

// Screen capture of the active monitor.
class Capturer {
 public:
  virtual ~Capturer() = default;
  // Captures the active monitor, cursor included, no wider than maxWidth (the
  // target-size rule; maxWidth <= 0 or >= the monitor's width: native size).
  // smooth asks for filtered downscaling. The pixels stay valid until the next
  // call on this capturer.
  virtual core::Result<BGRAFrame> CaptureBGRA(std::int64_t maxWidth, bool smooth) = 0;
  // Native size of the active monitor.
  virtual Size2 Size() = 0;
  // Releases every system resource; always succeeds; safe to call twice.
  virtual core::Status Close() = 0;
  // The monitor companion, when this capturer offers one.
  virtual MonitorProvider* AsMonitorProvider() { return nullptr; }
  // The change-tracking companion, when the system reports changed regions.
  virtual DamageSource* AsDamageSource() { return nullptr; }
};

// Changed-region tracking of a capturer (X11 Damage; on Windows the
// duplication API's dirty rectangles). Called from the capture thread only,
// like the capturer itself, except InterruptDamageWait.
class DamageSource {
 public:
  virtual ~DamageSource() = default;
  // The regions changed since the previous call, and forgets them. When
  // the capturer draws the cursor, its old and new areas are included once
  // it has moved or changed.
  virtual Damage TakeDamage() = 0;
  // Waits until damage is pending, the timeout passes or ctx is done; true
  // when damage is pending (TakeDamage then reports it). Pointer moves do
  // not end the wait: a caller drawing the cursor waits with a bounded
  // timeout and then takes the damage anyway.
  virtual bool WaitForDamage(const core::Context& ctx, core::Duration timeout) = 0;
  // Any thread, never blocks: ends the WaitForDamage in progress (or, when
  // none is, the next one) early, e.g. for a keyframe request.
  virtual void InterruptDamageWait() = 0;
  // CaptureBGRA that reads only `regions` (native monitor pixels) from the
  // screen into the capturer's retained copy of the monitor and returns the
  // whole picture. Falls back to a full read when there is no retained copy
  // of this monitor yet or the regions cover more than half of it.
  virtual core::Result<BGRAFrame> CaptureDamagedBGRA(std::int64_t maxWidth, bool smooth,
                                                     std::span<const PixelRect> regions) = 0;
  // Scroll phases of the fast downscaled picture (for viewers that take
  // copy tiles): with `on`, an area that scrolls vertically by a step the
  // scale has no exact image of is sampled at another row phase, and a
  // moved rectangle (a dragged window, a sideways scroll) at another row
  // and column phase, so that its content moves by whole picture rows and
  // columns. Off puts every area back to phase 0 for the next capture.
  // Capture thread only, like the capture.
  virtual void SetScrollPhases(bool /*on*/) {}
  // Rectangles of the downscaled picture sampled at a phase other than 0.
  virtual std::vector<PixelRect> PhasedRects() { return {}; }
  // Puts every area back to phase 0 (the next capture shows it) and returns
  // the picture rectangles that changed.
  virtual std::vector<PixelRect> ResetScrollPhases() { return {}; }
};

class MonitorProvider {
 public:
  virtual ~MonitorProvider() = default;
  // A fresh enumeration on every call; never empty.
  virtual std::vector<MonitorInfo> Monitors() = 0;
  // The stored index when it is inside the current list, otherwise 0.
  virtual std::int64_t ActiveMonitor() = 0;
  // Outside [0, count): nullopt and nothing changes. Otherwise stores the index,
  // drops the resources of the previous monitor and returns its record.
  virtual std::optional<MonitorInfo> SetMonitor(std::int64_t index) = 0;
};

// A key event as the injector takes it (the fields of the "key_event" message).
struct KeyEvent {
  std::string Action;
  std::string Key;
  std::string Code;
  bool Ctrl = false;
  bool Alt = false;
  bool Shift = false;
  bool Meta = false;
  std::uint16_t VK = 0;
  std::uint16_t Scan = 0;
  bool Ext = false;
};

class BoundsInjector;

// Replays a controlling viewer's input. Safe for concurrent callers.
class Injector {
 public:
  virtual ~Injector() = default;
  // Presses the named keys in order and releases them in reverse. Returns a
  // non-empty message (and sends nothing) for a refused combination.
  virtual core::Result<std::string> Combo(const std::vector<std::string>& names) = 0;
  virtual core::Status KeyEvent(const platform::KeyEvent& ev) = 0;
  // x, y normalised 0..1 over the active monitor.
  virtual core::Status MouseButton(std::string_view button, bool down, double x, double y) = 0;
  virtual core::Status MouseMove(double x, double y) = 0;
  // The viewer's wheel delta (100 units per notch, positive scrolls down).
  virtual core::Status MouseWheel(double delta) = 0;
  virtual BoundsInjector* AsBoundsInjector() { return nullptr; }
};

class BoundsInjector {
 public:
  virtual ~BoundsInjector() = default;
  // The monitor that pointer coordinates refer to.
  virtual void SetMonitorBounds(const MonitorInfo& mon) = 0;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; empty (no error) when it holds no text.
  virtual core::Result<std::string> GetText() = 0;
  virtual core::Status SetText(std::string_view text) = 0;
};

// The bundle of platform services handed to the host agent.
struct HostPlatform {
  std::shared_ptr<platform::Capturer> Capturer;
  std::shared_ptr<platform::Injector> Injector;
  std::shared_ptr<platform::Clipboard> Clipboard;
  std::shared_ptr<platform::SystemServices> Services;
};

// The error every injector failure that the system refused wraps.
const core::Error& ErrUIPIBlocked();

// Target-size rule: at most maxWidth wide, even sizes, at least 2. Native
// size when maxWidth <= 0 or maxWidth >= width (or height < 1).
Size2 TargetSize(std::int64_t width, std::int64_t height, std::int64_t maxWidth);

// Scales src to the target size in fast (nearest) or smooth (bilinear, 8-bit
// fractions) mode. When no scaling is needed src itself is returned and buf is
// untouched. Otherwise the output goes into *buf (grown only when too small),
// or into a new owned buffer when buf is null. The fourth byte is 255.
BGRAFrame DownscaleBGRA(const BGRAFrame& src, std::vector<std::uint8_t>* buf, std::int64_t maxWidth, bool smooth);

// The scaling kernel over raw rows: writes w x h packed BGRA pixels to dst.
void ScaleInto(const std::uint8_t* src, std::int64_t srcW, std::int64_t srcH, std::int64_t srcStride, std::uint8_t* dst,
               std::int64_t w, std::int64_t h, bool smooth);

// Fast (nearest) ScaleInto of only the destination pixels that sample the
// source rectangle `region`; the rest of dst is left as it is. Scaling each
// changed region this way gives the same picture as scaling everything.
// Returns the destination rectangle written (empty when none).
PixelRect ScaleRegionInto(const std::uint8_t* src, std::int64_t srcW, std::int64_t srcH, std::int64_t srcStride,
                          std::uint8_t* dst, std::int64_t w, std::int64_t h, const PixelRect& region);

// Orders the system's monitor records (primary first, then smaller Left, then
// smaller Top, ties in system order), drops empty ones and numbers them
// ("Display N"). With nothing left, one primary monitor of the screen size
// (1280 x 720 when either is 0).
std::vector<MonitorInfo> OrderMonitors(std::vector<MonitorInfo> raw, std::int64_t screenW, std::int64_t screenH);

// The monitor at index, or monitor 0 when index is outside the list.
std::int64_t ClampMonitorIndex(std::int64_t index, std::size_t count);

}  // namespace kavo::platform
