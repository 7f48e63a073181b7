#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace kavo::protocol {

inline constexpr std::size_t kMaxFilenameBytes = 120;
inline constexpr std::string_view kDefaultDropName = "dropped_file.bin";

// Turns an untrusted file name into one safe name: no path, no separators or
// control characters, valid UTF-8, at most 120 bytes, never empty, never a
// reserved device name.
std::string SanitizeFilename(std::string_view name);

// (stem, extension) split at the last '.'; the extension keeps the dot and is
// empty when there is no dot.
std::pair<std::string_view, std::string_view> SplitExtension(std::string_view name);

// True when the name would open a device on Windows: its part before the
// first '.', without trailing spaces, is CON, PRN, AUX, NUL, COM1-9 or
// LPT1-9 (any case, including the superscript-digit forms).
bool IsReservedDeviceName(std::string_view name);

}  // namespace kavo::protocol
