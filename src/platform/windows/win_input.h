/*
 * Declares the injector that sends pointer, wheel and key input to Windows. It serves as its own
 * bounds injector: the monitor set there decides where later pointer positions land.
 */
#pragma once

// Input injection on Windows with SendInput. Safe for concurrent callers.

#include "platform/windows/win_api.h"

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/keymap.h"
#include "platform/platform.h"

namespace kavo::platform::win {

class WindowsInjector : public Injector, public BoundsInjector {
 public:
  core::Result<std::string> Combo(const std::vector<std::string>& names) override;
  core::Status KeyEvent(const platform::KeyEvent& ev) override;
  core::Status MouseButton(std::string_view button, bool down, double x, double y) override;
  core::Status MouseMove(double x, double y) override;
  core::Status MouseWheel(double delta) override;
  BoundsInjector* AsBoundsInjector() override { return this; }

  void SetMonitorBounds(const MonitorInfo& mon) override;

 private:
  // A position in SendInput's absolute units with the flags that say which area those units span;
  // the two must be used together.
  struct Mapped {
    std::int32_t X = 0, Y = 0;
    DWORD Flags = 0;
  };
  Mapped mapPointer(double x, double y);
  core::Status send(std::vector<INPUT>& inputs, std::string_view label);
  core::Status sendVK(std::uint16_t vk, std::uint16_t scan, bool ext, bool up);
  core::Status typeText(std::string_view text, bool up);

  // Guards the two bounds fields, which change together; logLimiter_ is used outside it.
  std::shared_mutex mu_;
  MonitorInfo monBounds_;
  bool hasBounds_ = false;
  FailureLogLimiter logLimiter_;
};

}  // namespace kavo::platform::win
