#pragma once

// System services with their Windows meanings: the version from RtlGetVersion,
// the Desktop drops folder, the Run key, UAC elevation, the 1 ms timer, DPI
// awareness and a message-box consent dialog. Stateless; any thread.

#include <filesystem>
#include <functional>
#include <string>

#include "platform/services.h"

namespace kavo::platform::win {

// "Windows x64" below major version 10; "Windows 10 (Build N)" below build
// 22000; "Windows 11 (Build N)" from there.
std::string FormatOSName(unsigned long major, unsigned long build);

class WindowsServices : public SystemServices {
 public:
  struct Options {
    // The current user's key and value of the start-at-login entry.
    std::wstring RunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    std::wstring RunValue = L"Kavo";
  };
  WindowsServices() = default;
  explicit WindowsServices(Options opts) : opts_(std::move(opts)) {}

  std::string OSName() override;
  std::filesystem::path DropsDir() override;
  bool IsAutoStartEnabled() override;
  core::Status SetAutoStart(bool on) override;
  core::Status RelaunchElevated(std::string_view code) override;
  std::function<void()> EnableLowLatencyTimer() override;
  void InitDPIAwareness() override;
  ConsentAnswer ConfirmConsentNative(std::string_view viewerName) override;

  // The stored start-at-login value (empty when there is none).
  std::wstring AutoStartValue();

 private:
  Options opts_;
};

}  // namespace kavo::platform::win
