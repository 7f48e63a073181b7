#pragma once

// Key planning, wheel scaling and pointer mapping: plain logic shared by every
// injector. Virtual keys use the Windows numbering, which is what viewers send.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace kavo::platform {

struct KeyCodeEntry {
  std::uint16_t VK = 0;
  bool Extended = false;
  bool operator==(const KeyCodeEntry&) const = default;
};

// Lookup in the physical key-code table (exact case) and the key-name table
// (lower-case names).
std::optional<KeyCodeEntry> LookupCode(std::string_view code);
std::optional<KeyCodeEntry> LookupKeyName(std::string_view lowerName);
std::size_t CodeTableSize();
std::size_t KeyNameTableSize();

// Code table, then key-name table, then a single ASCII letter or digit.
std::optional<KeyCodeEntry> ResolveVK(std::string_view key, std::string_view code);

// What one key event sends: a virtual key, a text to type, or nothing.
struct KeyPlan {
  bool UseVK = false;
  KeyCodeEntry Key;
  std::string Text;  // typed when !UseVK and non-empty
  bool Empty() const { return !UseVK && Text.empty(); }
};

KeyPlan PlanKeyDispatch(std::string_view key, std::string_view code, bool ctrl, bool alt, bool shift, bool meta);

// Wheel amount in 120-unit notches with the sign reversed (positive = up).
std::int32_t ComputeWheelDelta(double delta);

// Whole notches (positive = up) for a wheel amount, with what is left of
// earlier amounts in remainder (updated). A change of direction forgets the
// remainder, so the first amount after it gives at least one notch.
std::int32_t TakeWheelNotches(std::int32_t& remainder, std::int32_t amount);

// Normalised x, y over the monitor to 0..65535 over the whole virtual desktop;
// 0 and 1 hit the monitor's first and last pixel column/row.
std::pair<std::int32_t, std::int32_t> MapMonitorNormToVirtualAbs(const MonitorInfo& mon, std::int64_t vx,
                                                                 std::int64_t vy, std::int64_t vw, std::int64_t vh,
                                                                 double x, double y);

// A fraction clamped to [0, 1] times 65535, rounded; NaN and infinities give 0.
std::int32_t NormTo65535(double v);

// Inverse of the desktop mapping: 0..65535 back to a pixel of an extent
// (0 -> first, 65535 -> last).
std::int64_t AbsToPixel(std::int32_t abs, std::int64_t origin, std::int64_t extent);

inline constexpr std::string_view kCtrlAltDelRefusal =
    "Ctrl+Alt+Del is protected by Windows Security (SAS) and cannot be injected remotely by a standard desktop agent. "
    "Ask the host user to press it locally.";

struct ComboPlan {
  std::string Refusal;              // non-empty: send nothing
  std::vector<KeyCodeEntry> Press;  // press in order, release in reverse
};
ComboPlan PlanCombo(const std::vector<std::string>& names);

// At most one log line per 3 s among concurrent failures.
class FailureLogLimiter {
 public:
  // True when a line should be logged at nowNs (nanoseconds since the epoch).
  bool ShouldLog(std::int64_t nowNs);

 private:
  std::atomic<std::int64_t> last_{0};
};

// Lower-cases ASCII letters.
std::string AsciiLower(std::string_view s);
// Number of UTF-8 code points, or -1 for malformed input; first code point.
std::int64_t Utf8Length(std::string_view s);
std::optional<char32_t> Utf8Single(std::string_view s);
std::vector<char32_t> Utf8Decode(std::string_view s);

}  // namespace kavo::platform
