#pragma once

// Clipboard text on Windows (CF_UNICODETEXT). One operation at a time in the
// process: every call holds the mutex for its whole duration. Any thread.

#include <mutex>

#include "platform/platform.h"

namespace kavo::platform::win {

class WindowsClipboard : public Clipboard {
 public:
  core::Result<std::string> GetText() override;
  // A text containing NUL is refused before the clipboard is opened.
  core::Status SetText(std::string_view text) override;

 private:
  std::mutex mu_;
};

}  // namespace kavo::platform::win
