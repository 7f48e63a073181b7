#pragma once

// System services with their Linux meanings: distribution and kernel in the OS
// name, the XDG desktop folder, an XDG autostart entry, pkexec for the
// elevated relaunch and an X11 consent dialog.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "platform/services.h"

namespace kavo::platform::x11 {

// "Linux (<PRETTY_NAME>, kernel <release>)"; parts that are missing are left out.
std::string FormatOSName(std::string_view osRelease, std::string_view kernelRelease);
// XDG_DESKTOP_DIR from the content of user-dirs.dirs ($HOME expanded), else home/Desktop.
std::filesystem::path DesktopDirFrom(std::string_view userDirs, const std::filesystem::path& home);
// A path quoted for the Exec key of a desktop entry.
std::string DesktopExecQuote(std::string_view path);
std::string AutostartEntry(std::string_view exePath);
// The argument vector of the elevated relaunch through pkexec (no shell).
std::vector<std::string> RelaunchArgv(const std::string& pkexec, const std::string& exe, std::string_view code,
                                      const std::string& display, const std::string& xauthority);

// The consent dialog's buttons in window coordinates.
struct ConsentButton {
  int X, Y, W, H;
  std::string_view Label;
  std::string_view Mode;  // empty: refuse
};
inline constexpr int kConsentWidth = 520, kConsentHeight = 190;
std::array<ConsentButton, 3> ConsentButtons();

// Shows the dialog on the display and blocks until a button, Escape, the
// window's close or ctx ends it (refused).
ConsentAnswer RunConsentDialog(const std::string& displayName, std::string_view viewerName, const core::Context& ctx);

class LinuxServices : public SystemServices {
 public:
  struct Options {
    std::filesystem::path Home;  // empty: the user's home folder
    std::string DisplayName;     // for the consent dialog; empty: $DISPLAY
  };
  explicit LinuxServices(Options opts);

  std::string OSName() override;
  std::filesystem::path DropsDir() override;
  bool IsAutoStartEnabled() override;
  core::Status SetAutoStart(bool on) override;
  core::Status RelaunchElevated(std::string_view code) override;
  std::function<void()> EnableLowLatencyTimer() override;
  void InitDPIAwareness() override {}
  ConsentAnswer ConfirmConsentNative(std::string_view viewerName) override;

  std::filesystem::path AutostartPath() const;

 private:
  Options opts_;
};

// The user's home folder: $HOME, else the password database.
std::filesystem::path HomeDir();

}  // namespace kavo::platform::x11
