#pragma once

#include <string>

#include "agent/agent.h"

namespace kavo::testsupport {

// A headless host that admits every viewer, on the given relay URL (empty:
// the caller's harness chooses).
inline agent::Config AutoAcceptHost(std::string serverURL = "") {
  agent::Config c;
  c.ServerWSURL = std::move(serverURL);
  c.Headless = true;
  c.AutoAccept = true;
  return c;
}

}  // namespace kavo::testsupport
