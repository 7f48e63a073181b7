#pragma once

#include "agent/agent.h"

namespace kavo::agent {

// The capture and streaming loop, ready for HostAgent::SetCaptureLoop.
CaptureLoopFn StreamingCaptureLoop();

}  // namespace kavo::agent
