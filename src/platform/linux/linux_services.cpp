/*
 * Answers the host's questions about the system and changes its autostart and privileges. Text
 * from os-release, user-dirs.dirs and the autostart entry is read whole and searched by
 * shellValue; the free functions turn such text into names, paths and arguments without touching
 * the system, and LinuxServices adds the file and process work. The home folder is settled in the
 * constructor, and the paths for drops and autostart are derived from it.
 */
#include "platform/linux/linux_services.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

extern char** environ;

namespace kavo::platform::x11 {
namespace {

// A file that cannot be opened reads as empty, so callers treat missing and empty files alike.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// KEY=value or KEY="value" with backslash escapes, as os-release and user-dirs.dirs write them.
std::optional<std::string> shellValue(std::string_view content, std::string_view key) {
  std::istringstream in{std::string(content)};
  std::string line;
  // The first matching line wins, and the guard stops the search after 10000 lines.
  for (int guard = 0; guard < 10000 && std::getline(in, line); ++guard) {
    std::string_view l = trim(line);
    // The key must be followed directly by '=', so a search for NAME skips "NAMES=x". The size
    // test comes first to keep the index inside the line.
    if (l.empty() || l.front() == '#' || !l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=')
      continue;
    std::string_view v = trim(l.substr(key.size() + 1));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      const char q = v.front();
      v = v.substr(1, v.size() - 2);
      std::string out;
      for (std::size_t i = 0; i < v.size(); ++i) {
        // Only double quotes give the backslash a meaning. A backslash at the very end has nothing
        // to escape and is kept.
        if (q == '"' && v[i] == '\\' && i + 1 < v.size()) ++i;
        out.push_back(v[i]);
      }
      return out;
    }
    return std::string(v);
  }
  return std::nullopt;
}

std::filesystem::path exePath(std::error_code& ec) { return std::filesystem::read_symlink("/proc/self/exe", ec); }

}  // namespace

std::filesystem::path HomeDir() {
  // An empty HOME counts as unset; "/" is the last resort, so the result is never empty.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

std::string FormatOSName(std::string_view osRelease, std::string_view kernelRelease) {
  std::string pretty = shellValue(osRelease, "PRETTY_NAME").value_or("");
  // NAME is used only if PRETTY_NAME is missing or empty; with no kernel release either, the
  // result is plain "Linux".
  if (pretty.empty()) pretty = shellValue(osRelease, "NAME").value_or("");
  std::vector<std::string> parts;
  if (!pretty.empty()) parts.push_back(pretty);
  if (!kernelRelease.empty()) parts.push_back(fmt::format("kernel {}", kernelRelease));
  if (parts.empty()) return "Linux";
  return fmt::format("Linux ({})", fmt::join(parts, ", "));
}

std::filesystem::path DesktopDirFrom(std::string_view userDirs, const std::filesystem::path& home) {
  auto v = shellValue(userDirs, "XDG_DESKTOP_DIR");
  if (v && !v->empty()) {
    std::string dir = *v;
    if (dir.starts_with("$HOME")) {
      // Drops the five characters of "$HOME": with home /home/u, "$HOME/Desk" becomes
      // /home/u/Desk.
      dir = home.string() + dir.substr(5);
    } else if (dir.front() != '/') {
      dir.clear();  // only absolute or $HOME-relative paths are valid here
    }
    // "$HOME/" alone means the home folder itself.
    if (!dir.empty()) return std::filesystem::path(dir).lexically_normal();
  }
  return home / "Desktop";
}

// Escapes in two layers, first for the quoted Exec argument and then for the desktop file's string
// value. A '$' becomes \$ and then \\$, and a single backslash ends up as four. A '%' is doubled
// because it starts a field code in Exec.
std::string DesktopExecQuote(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  out += '"';
  // Inside a desktop file, a literal backslash in a string value is written twice.
  std::string escaped;
  for (char c : out) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string AutostartEntry(std::string_view exePath) {
  return fmt::format(
      "[Desktop Entry]\nType=Application\nName=Kavo\nExec={}\nTerminal=false\nX-GNOME-Autostart-enabled=true\n",
      DesktopExecQuote(exePath));
}

std::vector<std::string> RelaunchArgv(const std::string& pkexec, const std::string& exe, std::string_view code,
                                      const std::string& display, const std::string& xauthority) {
  // pkexec clears the environment: the X connection is handed over explicitly.
  std::vector<std::string> argv{pkexec, "/usr/bin/env"};
  // Unset variables are left out, so env does not define them as empty.
  if (!display.empty()) argv.push_back("DISPLAY=" + display);
  if (!xauthority.empty()) argv.push_back("XAUTHORITY=" + xauthority);
  // Has to come after the assignments and before its own arguments: env runs the first word
  // without '=' and passes it the rest.
  argv.push_back(exe);
  for (auto& a : RelaunchArgs(code)) argv.push_back(std::move(a));
  return argv;
}

// Buttons are 80 wide and 90 apart, leaving gaps of 10. The last one ends at 310 + 80 = 390 and
// the row at 144 + 28 = 172, inside the 520 by 190 window.
std::array<ConsentButton, 3> ConsentButtons() {
  return {ConsentButton{130, 144, 80, 28, "Yes", "control"}, ConsentButton{220, 144, 80, 28, "No", "view_only"},
          ConsentButton{310, 144, 80, 28, "Cancel", ""}};
}

LinuxServices::LinuxServices(Options opts) : opts_(std::move(opts)) {
  if (opts_.Home.empty()) opts_.Home = HomeDir();
}

std::string LinuxServices::OSName() {
  utsname u{};
  const std::string kernel = uname(&u) == 0 ? u.release : "";
  std::string rel = readFile("/etc/os-release");
  if (rel.empty()) rel = readFile("/usr/lib/os-release");
  return FormatOSName(rel, kernel);
}

std::filesystem::path LinuxServices::DropsDir() {
  // Only names the folder; it is not created here.
  return DesktopDirFrom(readFile(opts_.Home / ".config" / "user-dirs.dirs"), opts_.Home) / "Kavo-Drops";
}

std::filesystem::path LinuxServices::AutostartPath() const {
  return opts_.Home / ".config" / "autostart" / "kavo.desktop";
}

// Judged by the Exec value alone: a missing file, a missing key and a blank value all mean off.
bool LinuxServices::IsAutoStartEnabled() {
  auto exec = shellValue(readFile(AutostartPath()), "Exec");
  return exec && !trim(*exec).empty();
}

// Turning it on writes a temporary file beside the entry and renames it over the old one, so a
// session that reads the folder sees a complete entry, and a failed write leaves the previous one
// in place.
core::Status LinuxServices::SetAutoStart(bool on) {
  const auto path = AutostartPath();
  std::error_code ec;
  if (!on) {
    std::filesystem::remove(path, ec);  // a missing entry is fine
    if (ec) return core::Errorf("remove {}: {}", path.string(), ec.message());
    return core::Ok();
  }
  const auto exe = exePath(ec);
  if (ec) return core::Errorf("resolve executable path: {}", ec.message());
  // A line break would add keys of its own to the entry.
  for (char c : exe.string()) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and look
    // like control characters.
    if (static_cast<unsigned char>(c) < 0x20) return core::Error("executable path contains a control character");
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return core::Errorf("create {}: {}", path.parent_path().string(), ec.message());
  const auto tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << AutostartEntry(exe.string());
    // Flushing here brings out write errors such as a full disk before the rename; the block then
    // closes the file.
    if (!out.flush()) return core::Errorf("write {} failed", tmp);
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) return core::Errorf("rename {}: {}", tmp, ec.message());
  return core::Ok();
}

// Success means that pkexec was started, not that the user approved; its exit is not waited for.
core::Status LinuxServices::RelaunchElevated(std::string_view code) {
  std::error_code ec;
  const auto exe = exePath(ec);
  if (ec) return core::Error::Wrap("resolve executable path", core::Error(ec.message()));
  std::string pkexec;
  for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec"}) {
    if (access(p, X_OK) == 0) {
      pkexec = p;
      break;
    }
  }
  if (pkexec.empty()) return core::Error("pkexec not found: cannot relaunch with administrator rights");
  const char* disp = std::getenv("DISPLAY");
  const char* xauth = std::getenv("XAUTHORITY");
  const auto args = RelaunchArgv(pkexec, exe.string(), code, disp ? disp : "", xauth ? xauth : "");
  // The pointers refer to the strings in args, which must stay unchanged until the spawn returns.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return core::Errorf("elevation failed (code={}): {}", rc, std::strerror(rc));
  return core::Ok();
}

std::function<void()> LinuxServices::EnableLowLatencyTimer() {
  // A higher priority needs privileges; without them nothing changes.
  errno = 0;
  // -1 is both a valid priority and the error return; errno, cleared just before, tells them
  // apart.
  const int cur = getpriority(PRIO_PROCESS, 0);
  // Lowers the nice value by 5 but not past -5: 3 becomes -2, -3 becomes -5, and -5 or less is
  // left alone.
  if (errno == 0 && cur > -5) (void)setpriority(PRIO_PROCESS, 0, cur - 5 < -5 ? -5 : cur - 5);
  // Calling the returned function restores nothing; the priority stays as set.
  return [] {};
}

ConsentAnswer LinuxServices::ConfirmConsentNative(std::string_view viewerName) {
  return RunConsentDialog(opts_.DisplayName, viewerName, core::Context::Background());
}

}  // namespace kavo::platform::x11
