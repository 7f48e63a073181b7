/*
 * Supplies what the lazy procedure binding and its callers rest on: cached library handles, error
 * texts, UTF-8 and UTF-16 conversion and the executable's path. Proc::Get reaches SystemLibrary on
 * its first lookup, and the mutex there lets several threads do so at once.
 */
#include "platform/windows/win_api.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kavo::platform::win {

HMODULE SystemLibrary(const wchar_t* name) {
  // Process-wide: libraries stay loaded for the life of the process.
  static std::mutex mu;
  static std::unordered_map<std::wstring, HMODULE> loaded;
  std::lock_guard lock(mu);
  // A failed load is cached as null too, so it is not tried again.
  auto [it, inserted] = loaded.try_emplace(name, nullptr);
  if (inserted) it->second = LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return it->second;
}

std::string SysErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = Narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  // Messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access is
  // denied", ready to follow a prefix.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("error {}", code);
  return text;
}

// Call it straight after the failure, since later API calls can overwrite the code.
std::string LastErrorText() { return SysErrorText(GetLastError()); }

std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view s) {
  if (s.empty()) return {};
  // The length is explicit, so no terminator is counted and embedded nulls are converted too.
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

core::Result<std::wstring> ExecutablePath() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (int i = 0; i < 6; ++i) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return core::Error(LastErrorText());
    // A count equal to the buffer size means truncation. Six tries go from 260 to 266240
    // characters, four times larger each round.
    if (n < buf.size()) return std::wstring(buf.data(), n);
    buf.resize(buf.size() * 4);
  }
  return core::Error("executable path too long");
}

}  // namespace kavo::platform::win
