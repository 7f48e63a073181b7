#pragma once

// Lazy binding of the Win32 procedures the platform layer calls: each one is
// resolved by name on first use from a library of the system directory only,
// so a procedure missing on the running Windows fails when it is called (or is
// asked for first) instead of stopping the program from loading.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace kavo::platform::win {

// The module handle of a system library ("user32", "gdi32", …), loaded once
// from the system directory; null when it cannot be loaded.
HMODULE SystemLibrary(const wchar_t* name);

// One procedure of a system library. Thread-safe; the lookup result is cached.
template <typename Fn>
class Proc {
 public:
  constexpr Proc(const wchar_t* lib, const char* name) : lib_(lib), name_(name) {}

  // The procedure, or null when the library or the name is missing.
  Fn Get() const {
    if (!looked_.load(std::memory_order_acquire)) {
      HMODULE m = SystemLibrary(lib_);
      fn_.store(m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name_))) : nullptr,
                std::memory_order_relaxed);
      looked_.store(true, std::memory_order_release);
    }
    return fn_.load(std::memory_order_relaxed);
  }
  bool Exists() const { return Get() != nullptr; }

  // Calls the procedure; a missing one returns a zero result with
  // ERROR_PROC_NOT_FOUND as the last error.
  template <typename... Args>
  auto operator()(Args&&... args) const {
    Fn fn = Get();
    using R = decltype(fn(std::forward<Args>(args)...));
    if (fn == nullptr) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      return R{};
    }
    return fn(std::forward<Args>(args)...);
  }
  const char* Name() const { return name_; }

 private:
  const wchar_t* lib_;
  const char* name_;
  mutable std::atomic<Fn> fn_{nullptr};
  mutable std::atomic<bool> looked_{false};
};

// The system's text for an error code (GetLastError, HRESULT), trimmed.
std::string SysErrorText(DWORD code);
// The text of GetLastError() read now.
std::string LastErrorText();

// UTF-8 <-> UTF-16. Malformed UTF-8 and unpaired surrogates become U+FFFD.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The running executable's full path.
core::Result<std::wstring> ExecutablePath();

}  // namespace kavo::platform::win
