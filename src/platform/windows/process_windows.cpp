/*
 * Answers questions about the running process and starts new ones. Text is UTF-8 towards callers
 * and UTF-16 towards Windows, with widen and narrow converting between them. StartDetached joins
 * its arguments into one command line that the child can split again by the rules ProcessArguments
 * relies on.
 */
#include "platform/process.h"

#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <io.h>

#include <cstdio>
#include <memory>

namespace kavo::platform {
namespace {

// The first call only measures, the second converts. Units can differ: a two-byte é becomes one
// wchar_t.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* s) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
  // With length -1 the count includes the terminator: "abc" gives 4 and a string of 3. A count of
  // 1 is an empty string and 0 a failure.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string lastError() {
  wchar_t* buf = nullptr;
  const DWORD n =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, GetLastError(), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? narrow(buf) : "unknown error";
  // FormatMessageW allocated the buffer; after a failure it is still null, which LocalFree
  // accepts.
  LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

// One argument quoted the way CommandLineToArgvW reads it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // Backslashes alone need no quoting, as they are literal unless a quote follows. An empty
  // argument must be written as "" or it would vanish.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t slashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++slashes;
    }
    if (it == arg.end()) {
      cmd.append(slashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      // Doubles the backslashes and adds one to escape the quote: one backslash before a quote
      // becomes three.
      cmd.append(slashes * 2 + 1, L'\\');
    } else {
      cmd.append(slashes, L'\\');
    }
    cmd += *it;
  }
  cmd += L'"';
}

}  // namespace

std::string HostName() {
  wchar_t buf[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD n = MAX_COMPUTERNAME_LENGTH + 1;
  return GetComputerNameW(buf, &n) ? narrow(buf) : std::string();
}

core::Result<std::filesystem::path> ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return core::Errorf("GetModuleFileNameW failed: {}", lastError());
    // A truncated path returns the full buffer size, so only a smaller count is a complete path.
    // The buffer doubles from 260 to 520 and so on; the last try is at 33280.
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return core::Error("GetModuleFileNameW failed: path too long");
    buf.resize(buf.size() * 2);
  }
}

std::vector<std::string> ProcessArguments() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> out;
  if (argv == nullptr) return out;
  // Starts at 1 to leave out the program name.
  for (int i = 1; i < argc; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

core::Status StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::wstring cmd;
  appendQuoted(cmd, exe.wstring());
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the mutable buffer of cmd. FALSE
  // keeps the child from inheriting handles.
  if (!CreateProcessW(exe.wstring().c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP, nullptr,
                      nullptr, &si, &pi)) {
    return core::Errorf("CreateProcessW failed: {}", lastError());
  }
  // Closing the handles does not end the child. Nothing waits for it, so Ok means only that it was
  // created.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return core::Ok();
}

}  // namespace kavo::platform
