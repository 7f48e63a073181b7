/*
 * Carries text between narrow strings and the system clipboard as NUL-terminated UTF-16. Both
 * directions hold one mutex and match a successful OpenClipboard with a CloseClipboard on the way
 * out.
 */
#include "platform/windows/win_clipboard.h"

#include <cstring>

#include "platform/windows/win_procs.h"

namespace kavo::platform::win {

core::Result<std::string> WindowsClipboard::GetText() {
  std::lock_guard lock(mu_);
  if (!procs::OpenClipboard(nullptr)) return core::Error("OpenClipboard failed: " + LastErrorText());
  std::string text;
  // No text on the clipboard, or a block that cannot be locked, is no error: the result is an
  // empty string.
  if (HANDLE h = procs::GetClipboardData(CF_UNICODETEXT); h != nullptr) {
    if (const void* p = procs::GlobalLock(h); p != nullptr) {
      const SIZE_T size = procs::GlobalSize(h);
      if (size > 1) {
        // GlobalSize counts bytes and may exceed what was stored. An odd last byte is dropped, so
        // 7 bytes give 3 units.
        std::wstring units(size / 2, L'\0');
        std::memcpy(units.data(), p, units.size() * 2);
        units.resize(std::wcslen(units.c_str()));  // up to the first NUL unit
        text = Narrow(units);
      }
      procs::GlobalUnlock(h);
    }
  }
  procs::CloseClipboard();
  return text;
}

core::Status WindowsClipboard::SetText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (text.find('\0') != std::string_view::npos) return core::Error("text contains a NUL character");
  std::wstring units = Widen(text);
  units.push_back(L'\0');
  if (!procs::OpenClipboard(nullptr)) return core::Error("OpenClipboard failed: " + LastErrorText());
  // The lambda gives each failure after the open one way out, so CloseClipboard below still runs.
  core::Status st = [&]() -> core::Status {
    procs::EmptyClipboard();
    const SIZE_T bytes = units.size() * 2;
    HGLOBAL block = procs::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (block == nullptr) return core::Error("GlobalAlloc failed: " + LastErrorText());
    void* p = procs::GlobalLock(block);
    if (p == nullptr) {
      std::string err = LastErrorText();
      procs::GlobalFree(block);
      return core::Error("GlobalLock failed: " + err);
    }
    std::memcpy(p, units.data(), bytes);
    procs::GlobalUnlock(block);
    if (procs::SetClipboardData(CF_UNICODETEXT, block) == nullptr) {
      // Read before GlobalFree, which could change the last error.
      std::string err = LastErrorText();
      procs::GlobalFree(block);
      return core::Error("SetClipboardData failed: " + err);
    }
    return core::Ok();  // the system owns the block now
  }();
  procs::CloseClipboard();
  return st;
}

}  // namespace kavo::platform::win
