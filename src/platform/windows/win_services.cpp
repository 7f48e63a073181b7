/*
 * Provides the host's system services on Windows, from the version name and start-at-login entry
 * to elevation, timer, DPI setup and a consent box. The calls do not depend on each other, but the
 * registry ones share the key and value names in the options, so what SetAutoStart writes is what
 * AutoStartValue reads. Where no Status is returned, a failure falls back quietly.
 */
#include "platform/windows/win_services.h"

#include <shlobj.h>

#include <cstdlib>

#include "platform/windows/win_api.h"
#include "platform/windows/win_dpapi.h"
#include "platform/windows/win_procs.h"

namespace kavo::platform::win {
namespace {

// Closes a registry key.
struct RegKey {
  // Stays null when opening fails, so the destructor then has nothing to close.
  HKEY h = nullptr;
  ~RegKey() {
    if (h != nullptr) RegCloseKey(h);
  }
};

std::string trimmed(std::string s) {
  const auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

std::string FormatOSName(unsigned long major, unsigned long build) {
  if (major < 10) return "Windows x64";
  // Windows 11 still reports major version 10, so the build decides: 21999 is named Windows 10 and
  // 22000 Windows 11.
  if (build < 22000) return fmt::format("Windows 10 (Build {})", build);
  return fmt::format("Windows 11 (Build {})", build);
}

std::string WindowsServices::OSName() {
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  // Returns an NTSTATUS, where 0 is success. Unlike GetVersionEx, its answer does not depend on
  // the program's manifest.
  if (procs::RtlGetVersion(&v) != 0) return "Windows x64";
  return FormatOSName(v.dwMajorVersion, v.dwBuildNumber);
}

std::filesystem::path WindowsServices::DropsDir() { return HomeDir() / "Desktop" / "Kavo-Drops"; }

std::wstring WindowsServices::AutoStartValue() {
  RegKey key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, opts_.RunKey.c_str(), 0, KEY_QUERY_VALUE, &key.h) != ERROR_SUCCESS) return {};
  DWORD type = 0, bytes = 0;
  // The first query asks only for type and size; the second fetches the data.
  if (RegQueryValueExW(key.h, opts_.RunValue.c_str(), nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
      (type != REG_SZ && type != REG_EXPAND_SZ)) {
    return {};
  }
  // Registry strings may lack their NUL, so one unit is added: 10 bytes give 6 units, the last one
  // staying zero. The length is then cut at the first NUL.
  std::wstring v(bytes / 2 + 1, L'\0');
  bytes = static_cast<DWORD>(v.size() * 2);
  if (RegQueryValueExW(key.h, opts_.RunValue.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(v.data()), &bytes) !=
      ERROR_SUCCESS) {
    return {};
  }
  v.resize(std::wcslen(v.c_str()));
  return v;
}

// A value of blanks only counts as off. The stored path is not compared with the running program.
bool WindowsServices::IsAutoStartEnabled() { return !trimmed(Narrow(AutoStartValue())).empty(); }

core::Status WindowsServices::SetAutoStart(bool on) {
  RegKey key;
  // Opens the key, or creates it when it is missing.
  LSTATUS r = RegCreateKeyExW(HKEY_CURRENT_USER, opts_.RunKey.c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                              nullptr, &key.h, nullptr);
  if (r != ERROR_SUCCESS) return core::Error("open Run key: " + SysErrorText(static_cast<DWORD>(r)));
  if (on) {
    auto exe = ExecutablePath();
    if (!exe) return core::Error::Wrap("resolve executable path", exe.error());
    // The quotes keep a path with spaces together as one program name.
    const std::wstring value = L"\"" + *exe + L"\"";
    // The size is in bytes and includes the NUL: 10 characters are stored as 22 bytes.
    r = RegSetValueExW(key.h, opts_.RunValue.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>((value.size() + 1) * 2));
    if (r != ERROR_SUCCESS) return core::Error("write Run value: " + SysErrorText(static_cast<DWORD>(r)));
    return core::Ok();
  }
  r = RegDeleteValueW(key.h, opts_.RunValue.c_str());
  // A missing value already means off, so turning it off twice succeeds.
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) {
    return core::Error("delete Run value: " + SysErrorText(static_cast<DWORD>(r)));
  }
  return core::Ok();
}

core::Status WindowsServices::RelaunchElevated(std::string_view code) {
  auto exe = ExecutablePath();
  if (!exe) return core::Error::Wrap("resolve executable path", exe.error());
  std::wstring params;
  for (const std::string& a : RelaunchArgs(code)) {
    if (!params.empty()) params += L' ';
    params += Widen(a);
  }
  const std::wstring dir = std::filesystem::path(*exe).parent_path().wstring();
  HINSTANCE h = procs::ShellExecuteW(nullptr, L"runas", exe->c_str(), params.empty() ? nullptr : params.c_str(),
                                     dir.c_str(), SW_SHOWNORMAL);
  const auto code32 = reinterpret_cast<INT_PTR>(h);
  // ShellExecuteW returns a number dressed as a handle: above 32 is success, anything else an
  // error code. Success means the elevated copy was started; this process runs on until its caller
  // ends it.
  if (code32 > 32) return core::Ok();
  return core::Errorf("UAC elevation declined or failed (code={}): {}", code32, LastErrorText());
}

std::function<void()> WindowsServices::EnableLowLatencyTimer() {
  const bool raised = procs::timeBeginPeriod(1) == 0;  // TIMERR_NOERROR
  if (HANDLE self = procs::GetCurrentProcess(); self != nullptr) {
    procs::SetPriorityClass(self, ABOVE_NORMAL_PRIORITY_CLASS);
  }
  // timeEndPeriod must match a successful timeBeginPeriod, so a failed one gets an empty undo. The
  // raised priority is not undone by either.
  if (!raised) return [] {};
  return [] { procs::timeEndPeriod(1); };
}

void WindowsServices::InitDPIAwareness() {
  // Per-monitor v2, then per-monitor, then system awareness: first success wins.
  if (procs::SetProcessDpiAwarenessContext.Exists() &&
      procs::SetProcessDpiAwarenessContext(reinterpret_cast<HANDLE>(static_cast<INT_PTR>(-4))) != 0) {
    return;
  }
  if (procs::SetProcessDpiAwareness.Exists() && procs::SetProcessDpiAwareness(2) == 0) return;
  if (procs::SetProcessDPIAware.Exists()) procs::SetProcessDPIAware();
}

// Blocks until the box is answered. Cancel, closing the box or a failed call gives the default
// answer.
ConsentAnswer WindowsServices::ConfirmConsentNative(std::string_view viewerName) {
  const std::wstring text = Widen(ConsentText(viewerName));
  const std::wstring caption = Widen(kConsentCaption);
  const int r = procs::MessageBoxW(nullptr, text.c_str(), caption.c_str(),
                                   MB_YESNOCANCEL | MB_ICONQUESTION | MB_SETFOREGROUND | MB_TOPMOST);
  if (r == IDYES) return {"control", true};
  if (r == IDNO) return {"view_only", true};
  return {};
}

}  // namespace kavo::platform::win
