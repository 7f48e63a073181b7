#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "subprocess.h"

namespace kavo::testsupport {

// A private X server for one test: Xvfb on a display of its own choosing
// (-displayfd), without resets or TCP. Ends with the object.
class XvfbServer {
 public:
  // Nothing (with the reason) when Xvfb is not installed or does not start.
  // With a display (":N"): on that one, e.g. to restart a server that ended.
  static core::Result<std::unique_ptr<XvfbServer>> Start(int width, int height, const std::string& display = "");
  ~XvfbServer();

  // ":N"
  const std::string& Display() const { return display_; }

 private:
  XvfbServer() = default;
  std::unique_ptr<Subprocess> proc_;
  std::string display_;
};

// Keeps a display number from other X servers while a test's own server is
// gone, so that clients reopening it find nothing there rather than another
// test's server: the X lock file of that display, held under this process's
// id (a server refuses a display whose lock names a live process). Released
// with the object.
class DisplayHold {
 public:
  // Nothing when the display is held or served already.
  static std::unique_ptr<DisplayHold> Take(const std::string& display);
  ~DisplayHold();
  DisplayHold(const DisplayHold&) = delete;
  DisplayHold& operator=(const DisplayHold&) = delete;

 private:
  explicit DisplayHold(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Ends the server and holds its display (null if another server took it in
// between).
std::unique_ptr<DisplayHold> StopAndHold(std::unique_ptr<XvfbServer> server);

// True when an Xvfb binary is on this machine.
bool HaveXvfb();

}  // namespace kavo::testsupport
