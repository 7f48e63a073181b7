/*
 * Captures the active monitor with GDI into dst_, directly at native size or through src_ when
 * scaling, then adds the cursor and copies the pixels into one of two alternating buffers. The
 * mutex guards the surfaces, the buffers and the monitor index, so a monitor change or Close waits
 * for a running capture.
 */
#include "platform/windows/win_capture.h"

#include <cstring>

#include "platform/windows/win_monitors.h"
#include "platform/windows/win_procs.h"

namespace kavo::platform::win {

core::Result<BGRAFrame> WindowsCapturer::CaptureBGRA(std::int64_t maxWidth, bool smooth) {
  std::lock_guard lock(mu_);
  const MonitorInfo mon = ActiveMonitorAt(monitorIdx_);
  if (mon.Width <= 0 || mon.Height <= 0) return core::Error("active monitor reported zero dimensions");
  const Size2 out = TargetSize(mon.Width, mon.Height, maxWidth);
  const std::int64_t w = out.Width, h = out.Height;

  ScreenDC screen;
  if (screen.Get() == nullptr) return core::Error("GetDC(0) failed: " + LastErrorText());
  // After Close the surface is not ready, so the next capture rebuilds it here.
  if (w != dst_.W() || h != dst_.H() || !dst_.Ready()) {
    if (auto st = dst_.Ensure(screen.Get(), w, h); !st) return st.error();
    for (auto& b : bufs_) b.assign(static_cast<std::size_t>(w * h * 4), 0);
    bufIdx_ = 0;
  }
  const int mx = static_cast<int>(mon.Left), my = static_cast<int>(mon.Top);
  if (w == mon.Width && h == mon.Height) {
    if (auto st = BitBltSafe(dst_.DC(), screen.Get(), mx, my, static_cast<int>(w), static_cast<int>(h)); !st) {
      return st.error();
    }
  } else {
    if (auto st = src_.Ensure(screen.Get(), mon.Width, mon.Height); !st) return st.error();
    const int mw = static_cast<int>(mon.Width), mh = static_cast<int>(mon.Height);
    if (auto st = BitBltSafe(src_.DC(), screen.Get(), mx, my, mw, mh); !st) return st.error();
    if (auto st = StretchBltOntoDC(dst_.DC(), static_cast<int>(w), static_cast<int>(h), src_.DC(), mw, mh, smooth);
        !st) {
      return st.error();
    }
  }
  // Drawn after scaling, straight onto the output. The covered area is ignored because every
  // capture copies the whole picture again.
  DrawCursorOnDC(dst_.DC(), mon.Left, mon.Top, mon.Width, mon.Height, w, h);
  // GDI may batch its calls; without the flush, the direct read of Bits() could miss the last
  // drawing.
  procs::GdiFlush();

  std::vector<std::uint8_t>& buf = bufs_[bufIdx_];
  // Both sides hold w * h * 4 bytes without row padding, so one copy suffices.
  std::memcpy(buf.data(), dst_.Bits(), buf.size());
  bufIdx_ ^= 1;
  BGRAFrame f;
  f.Pix = buf;
  f.Width = w;
  f.Height = h;
  f.Stride = 4 * w;
  return f;
}

Size2 WindowsCapturer::Size() {
  std::lock_guard lock(mu_);
  // This is the monitor's native size, not that of a scaled frame.
  const MonitorInfo mon = ActiveMonitorAt(monitorIdx_);
  return {mon.Width, mon.Height};
}

core::Status WindowsCapturer::Close() {
  std::lock_guard lock(mu_);
  src_.Release();
  dst_.Release();
  return core::Ok();
}

std::vector<MonitorInfo> WindowsCapturer::Monitors() { return EnumerateMonitors(); }

std::int64_t WindowsCapturer::ActiveMonitor() {
  std::int64_t idx;
  {
    std::lock_guard lock(mu_);
    idx = monitorIdx_;
  }
  // The monitor list may have shrunk since the index was set, so it is clamped to the current
  // count.
  return ClampMonitorIndex(idx, EnumerateMonitors().size());
}

std::optional<MonitorInfo> WindowsCapturer::SetMonitor(std::int64_t index) {
  auto mon = MonitorAt(index);
  // An unknown index leaves the current monitor unchanged.
  if (!mon) return std::nullopt;
  std::lock_guard lock(mu_);
  monitorIdx_ = index;
  // src_ has the old monitor's size; dst_ stays, as the next capture checks its size anyway.
  src_.Release();
  return mon;
}

}  // namespace kavo::platform::win
