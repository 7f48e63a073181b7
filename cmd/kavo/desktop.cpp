#include "cmd/kavo/desktop.h"

#include <thread>

#include "core/chan.h"
#include "core/log.h"

namespace kavo::cmd {

int RunDesktop(const core::Context& root, const std::shared_ptr<agent::HostAgent>& host,
               const platform::HostPlatform& plat, const DesktopUI& ui, core::Duration agentGrace) {
  auto agentDone = std::make_shared<core::Chan<core::Status>>(1);
  // The agent may outlive the grace period; the thread owns what it touches
  // and the process ends without waiting for it.
  std::thread([host, root, agentDone] { agentDone->TrySend(host->Run(root)); }).detach();

  core::Status uiResult = ui(root, host, plat, [root] { root.Cancel(); });

  root.Cancel();
  core::Status agentResult;
  (void)agentDone->Recv(agentResult, agentGrace);
  if (!uiResult) {
    core::Logf("Kavo GUI exited with error: {}", uiResult.error());
    return 1;
  }
  return 0;
}

}  // namespace kavo::cmd
