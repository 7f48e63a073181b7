#include "xvfb.h"

#include <unistd.h>

#include <filesystem>

namespace kavo::testsupport {

namespace {
constexpr const char* kXvfb = "/usr/bin/Xvfb";
}

bool HaveXvfb() { return ::access(kXvfb, X_OK) == 0; }

core::Result<std::unique_ptr<XvfbServer>> XvfbServer::Start(int width, int height, const std::string& display) {
  if (!HaveXvfb()) {
    return core::Error("Xvfb is not installed");
  }
  // -displayfd 1: the server writes its display number to our pipe once it
  // accepts clients.
  std::vector<std::string> args = {
      kXvfb,      "-displayfd", "1",
      "-noreset", "-nolisten",  "tcp",
      "-screen",  "0",          std::to_string(width) + "x" + std::to_string(height) + "x24"};
  if (!display.empty()) {
    args.insert(args.begin() + 1, display);
  }
  auto proc = Subprocess::Start(args, Subprocess::Options{});
  if (!proc) {
    return proc.error();
  }
  // The only line on standard output is the display number.
  auto line = (*proc)->WaitForLine("", std::chrono::milliseconds(15000));
  if (!line || line->empty()) {
    return core::Error("Xvfb did not report a display");
  }
  auto server = std::unique_ptr<XvfbServer>(new XvfbServer());
  server->display_ = ":" + *line;
  server->proc_ = std::move(*proc);
  return server;
}

XvfbServer::~XvfbServer() = default;

}  // namespace kavo::testsupport
