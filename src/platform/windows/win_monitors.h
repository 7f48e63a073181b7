#pragma once

// Monitor enumeration and the virtual-desktop rectangle on Windows. Any thread.

#include <optional>
#include <vector>

#include "platform/platform.h"

namespace kavo::platform::win {

// The system's monitors in the shared order (primary first, then left to
// right, top to bottom), numbered "Display N"; never empty.
std::vector<MonitorInfo> EnumerateMonitors();

// The monitor at index, or nothing when index is outside the current list.
std::optional<MonitorInfo> MonitorAt(std::int64_t index);
// The monitor at *index of a fresh enumeration; *index is reset to 0 when it
// is outside the list.
MonitorInfo ActiveMonitorAt(std::int64_t& index);

// The virtual desktop (SM_XVIRTUALSCREEN …), or the primary screen when the
// system reports an empty one.
DesktopBounds VirtualDesktopBounds();

}  // namespace kavo::platform::win
