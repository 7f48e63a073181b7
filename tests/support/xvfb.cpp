#include "xvfb.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

namespace kavo::testsupport {

namespace {
constexpr const char* kXvfb = "/usr/bin/Xvfb";
}

bool HaveXvfb() { return ::access(kXvfb, X_OK) == 0; }

namespace {

// One Xvfb on display (":N"); nothing when it does not come up.
core::Result<std::unique_ptr<Subprocess>> startOn(int width, int height, const std::string& display,
                                                  std::string* number) {
  // -displayfd 1: the server writes its display number to our pipe once it
  // accepts clients.
  std::vector<std::string> args = {
      kXvfb,       display, "-displayfd", "1", "-noreset",
      "-nolisten", "tcp",   "-screen",    "0", std::to_string(width) + "x" + std::to_string(height) + "x24"};
  auto proc = Subprocess::Start(args, Subprocess::Options{});
  if (!proc) {
    return proc.error();
  }
  // The only line on standard output is the display number.
  auto line = (*proc)->WaitForLine("", std::chrono::milliseconds(15000));
  if (!line || line->empty()) {
    return core::Error("Xvfb did not report a display");
  }
  *number = *line;
  return std::move(*proc);
}

}  // namespace

core::Result<std::unique_ptr<XvfbServer>> XvfbServer::Start(int width, int height, const std::string& display) {
  if (!HaveXvfb()) {
    return core::Error("Xvfb is not installed");
  }
  // Without a display: a random one of 100..999, so that a number another
  // test frees while it restarts its server on it is rarely taken in
  // between (the server's own lowest-free choice would take it at once).
  // With one: the old server's lock may still be there for a moment.
  std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(100, 999);
  core::Error last("Xvfb did not start");
  for (int attempt = 0; attempt < 20; ++attempt) {
    const std::string d = display.empty() ? ":" + std::to_string(pick(rng)) : display;
    std::string number;
    auto proc = startOn(width, height, d, &number);
    if (proc) {
      auto server = std::unique_ptr<XvfbServer>(new XvfbServer());
      server->display_ = ":" + number;
      server->proc_ = std::move(*proc);
      return server;
    }
    last = proc.error();
    if (!display.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a bounded pause before the retry
    }
  }
  return last;
}

XvfbServer::~XvfbServer() = default;

std::unique_ptr<DisplayHold> DisplayHold::Take(const std::string& display) {
  if (display.size() < 2 || display[0] != ':') {
    return nullptr;
  }
  const std::string path = "/tmp/.X" + display.substr(1) + "-lock";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
  if (fd < 0) {
    return nullptr;
  }
  char pid[16];
  const int n = std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
  const bool written = n > 0 && ::write(fd, pid, static_cast<std::size_t>(n)) == n;
  ::close(fd);
  auto hold = std::unique_ptr<DisplayHold>(new DisplayHold(path));
  return written ? std::move(hold) : nullptr;
}

DisplayHold::~DisplayHold() { ::unlink(path_.c_str()); }

std::unique_ptr<DisplayHold> StopAndHold(std::unique_ptr<XvfbServer> server) {
  const std::string display = server->Display();
  server.reset();
  return DisplayHold::Take(display);
}

}  // namespace kavo::testsupport
