/*
 * Wraps the capture loop so that it ends at once without a capturer.
 */
#include "agent/stream_host.h"

namespace kavo::agent {

CaptureLoopFn StreamingCaptureLoop() {
  return [](HostAgent& a, const core::Context& ctx) {
    if (!a.plat_.Capturer) {
      return;  // nothing to capture
    }
    RunCaptureLoop(a, ctx);
  };
}

}  // namespace kavo::agent
