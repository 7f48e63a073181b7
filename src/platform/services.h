#pragma once

// Small operating-system services: OS description, drops folder, start at
// login, elevated relaunch, timer priority, DPI and the native consent dialog.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavo::platform {

// The local user's answer to an incoming connection.
struct ConsentAnswer {
  std::string Mode;      // "control" or "view_only" when Decided
  bool Decided = false;  // false: refused (cancel, close, failure)
};

class SystemServices {
 public:
  virtual ~SystemServices() = default;
  virtual std::string OSName() = 0;
  // Folder for received files (not created here).
  virtual std::filesystem::path DropsDir() = 0;
  virtual bool IsAutoStartEnabled() = 0;
  virtual core::Status SetAutoStart(bool on) = 0;
  // Starts this executable again with administrator rights, passing
  // "-code <id>" only for an all-digit ID.
  virtual core::Status RelaunchElevated(std::string_view code) = 0;
  // Returns the undo operation (run at exit).
  virtual std::function<void()> EnableLowLatencyTimer() = 0;
  virtual void InitDPIAwareness() = 0;
  // Blocks the calling thread until the local user answers.
  virtual ConsentAnswer ConfirmConsentNative(std::string_view viewerName) = 0;
};

// Arguments of the elevated relaunch: {"-code", id} for a trimmed, non-empty,
// all-ASCII-digit ID; nothing otherwise.
std::vector<std::string> RelaunchArgs(std::string_view code);

// The consent dialog's caption and its five lines of text (joined by '\n').
inline constexpr std::string_view kConsentCaption = "Kavo - Incoming Connection";
std::string ConsentText(std::string_view viewerName);

}  // namespace kavo::platform
