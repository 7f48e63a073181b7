#include "agent/stream_host.h"

#include "agent/capture_v3.h"

namespace kavo::agent {
namespace {

// The streaming loop's view of the agent.
class AgentStreamHost : public StreamHost {
 public:
  explicit AgentStreamHost(HostAgent& a) : a_(a) {}

  PassState ReadPassState() override {
    CaptureState s = a_.captureState();
    return PassState{s.Active, s.Preset, s.ForceKeyframe};
  }
  void ClearForceKeyframe() override { a_.clearForceKeyframe(); }
  void PublishStats(double fps, double kbps) override { a_.publishStats(fps, kbps); }
  AckPacer& Pacer() override { return a_.pacer(); }
  core::Chan<core::Unit>& WakeCapture() override { return a_.wakeCapture(); }
  core::Status SendBinaryVideo(std::span<const std::uint8_t> packet, std::uint32_t seq) override {
    return a_.sendBinaryVideo(packet, seq);
  }
  std::string CurrentRoute() override { return a_.currentRoute(); }
  std::pair<std::vector<protocol::MonitorInfo>, int> MonitorList() override { return a_.monitorList(); }
  void SyncMonitorBounds() override { a_.syncMonitorBounds(); }
  void Broadcast(const protocol::ControlMessage& msg) override { (void)a_.BroadcastJSON(msg); }
  void NotifyChange() override { a_.notifyChange(); }
  platform::Capturer& Capturer() override { return *a_.platform().Capturer; }

 private:
  HostAgent& a_;
};

}  // namespace

CaptureLoopFn StreamingCaptureLoop() {
  return [](HostAgent& a, const core::Context& ctx) {
    if (!a.platform().Capturer) {
      return;  // nothing to capture
    }
    AgentStreamHost host(a);
    RunCaptureLoop(host, ctx);
  };
}

}  // namespace kavo::agent
