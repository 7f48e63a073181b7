#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "protocol/control.h"

namespace kavo::viewer {

// Limits of the transfers.
inline constexpr std::size_t kMaxClipboardBytes = 262144;
inline constexpr std::int64_t kMaxFileBytes = 4194304;

// The "clipboard_set" message for text (cut to the limit); an error for
// empty text.
core::Result<protocol::ControlMessage> ClipboardMessage(const std::string& text);
// The "file_drop" message for one regular file of at most 4 MiB, read
// whole; errors name what is wrong with the path.
core::Result<protocol::ControlMessage> FileDropMessage(const std::string& path);

}  // namespace kavo::viewer
