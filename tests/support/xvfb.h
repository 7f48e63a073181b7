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

// True when an Xvfb binary is on this machine.
bool HaveXvfb();

}  // namespace kavo::testsupport
