/*
 * Reports the running program's path, arguments, host name and terminal state, and starts another
 * program without waiting for it. Path and arguments come from /proc/self.
 */
#include "platform/process.h"

#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/text.h"

extern char** environ;

namespace kavo::platform {

core::Result<std::filesystem::path> ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return core::Errorf("resolve executable path: {}", ec.message());
  }
  return p;
}

std::vector<std::string> ProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t pos = 0;
  // Each argument ends in a NUL, so empty ones are kept: "app\0-v\0\0" splits into "app", "-v" and
  // "", and the first is dropped below.
  while (pos < all.size()) {
    const std::size_t end = all.find('\0', pos);
    args.push_back(all.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) {
      break;
    }
    pos = end + 1;
  }
  if (!args.empty()) {
    args.erase(args.begin());  // the program name
  }
  return args;
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the zeroed buffer, so a truncated name is still terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) {
    return "";
  }
  return std::string(core::TrimSpace(buf));
}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

core::Status StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(exe.string());
  owned.insert(owned.end(), args.begin(), args.end());
  // Filled only once owned is complete, because its elements must not move while argv points into
  // them.
  std::vector<char*> argv;
  for (auto& a : owned) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    return core::Errorf("start {}: {}", exe.string(), std::strerror(rc));
  }
  // Process group 0: the child leads a new group, so a Ctrl+C aimed at the
  // old process's group does not reach it.
  int rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  if (rc == 0) {
    rc = posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  // rc holds the first failure of the three steps, and the attributes are destroyed on either path
  // before it is reported.
  if (rc == 0) {
    rc = posix_spawn(&pid, owned.front().c_str(), nullptr, &attr, argv.data(), environ);
  }
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return core::Errorf("start {}: {}", exe.string(), std::strerror(rc));
  }
  return core::Ok();
}

}  // namespace kavo::platform
