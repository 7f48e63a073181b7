/*
 * Lists the monitors and measures the virtual desktop. Each lookup runs a new enumeration: the
 * callback fills a shared list under a mutex, and a copy is then put in order. Nothing is cached,
 * so an index can mean another monitor once the displays change.
 */
#include "platform/windows/win_monitors.h"

#include <mutex>

#include "platform/windows/win_procs.h"

namespace kavo::platform::win {
namespace {

// The enumeration callback appends to one list; the mutex keeps enumerations
// from overlapping.
std::mutex gEnumMu;
std::vector<MonitorInfo> gEnumList;

BOOL CALLBACK onMonitor(HMONITOR mon, HDC, LPRECT, LPARAM) {
  MONITORINFO mi{};
  // GetMonitorInfoW fails unless the size is set first.
  mi.cbSize = sizeof(mi);
  // TRUE continues the enumeration, so one unreadable monitor does not hide the rest.
  if (!procs::GetMonitorInfoW(mon, &mi)) return TRUE;
  const RECT& r = mi.rcMonitor;
  if (r.right - r.left > 0 && r.bottom - r.top > 0) {
    MonitorInfo m;
    m.Left = r.left;
    m.Top = r.top;
    // The right edge is exclusive: left 1920 and right 3840 give width 1920.
    m.Width = r.right - r.left;
    m.Height = r.bottom - r.top;
    m.Primary = (mi.dwFlags & MONITORINFOF_PRIMARY) != 0;
    gEnumList.push_back(m);
  }
  return TRUE;
}

}  // namespace

std::vector<MonitorInfo> EnumerateMonitors() {
  std::vector<MonitorInfo> raw;
  {
    std::lock_guard lock(gEnumMu);
    gEnumList.clear();
    procs::EnumDisplayMonitors(nullptr, nullptr, onMonitor, 0);
    raw = gEnumList;
  }
  return OrderMonitors(std::move(raw), procs::GetSystemMetrics(SM_CXSCREEN), procs::GetSystemMetrics(SM_CYSCREEN));
}

std::optional<MonitorInfo> MonitorAt(std::int64_t index) {
  std::vector<MonitorInfo> mons = EnumerateMonitors();
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (index < 0 || static_cast<std::size_t>(index) >= mons.size()) return std::nullopt;
  return mons[static_cast<std::size_t>(index)];
}

MonitorInfo ActiveMonitorAt(std::int64_t& index) {
  std::vector<MonitorInfo> mons = EnumerateMonitors();
  // The clamped index goes back to the caller, so it matches the monitor returned.
  index = ClampMonitorIndex(index, mons.size());
  return mons[static_cast<std::size_t>(index)];
}

DesktopBounds VirtualDesktopBounds() {
  const std::int32_t x = procs::GetSystemMetrics(SM_XVIRTUALSCREEN);
  const std::int32_t y = procs::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const std::int32_t cx = procs::GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const std::int32_t cy = procs::GetSystemMetrics(SM_CYVIRTUALSCREEN);
  if (cx != 0 && cy != 0) return {x, y, cx, cy};
  return {0, 0, procs::GetSystemMetrics(SM_CXSCREEN), procs::GetSystemMetrics(SM_CYSCREEN)};
}

}  // namespace kavo::platform::win
