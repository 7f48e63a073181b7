#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/rtc_route.h"
#include "cmd/kavo/entry.h"
#include "core/context.h"
#include "updater/updater.h"

#ifdef KAVO_HAVE_LINUX_PLATFORM
#include "platform/linux/linux_platform.h"
#endif
#ifdef KAVO_HAVE_VIEWER
#include "viewer/view_command.h"
#endif

namespace {

std::atomic<bool> gInterrupted{false};

extern "C" void onSignal(int) { gInterrupted.store(true); }

kavo::core::Result<kavo::platform::HostPlatform> makePlatform() {
#ifdef KAVO_HAVE_LINUX_PLATFORM
  return kavo::platform::x11::MakeLinuxHostPlatform();
#else
  return kavo::core::Error("no host platform in this build");
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // Leftovers of an earlier self-update next to the executable.
  kavo::updater::CleanupOld();
#ifdef KAVO_HAVE_VIEWER
  if (argc >= 2 && std::strcmp(argv[1], "view") == 0) {
    return kavo::viewer::RunViewCommand(argc - 1, argv + 1);
  }
#endif
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Signals only raise a flag; a watcher turns it into a cancellation.
  kavo::core::Context interrupt = kavo::core::Context::WithCancel(kavo::core::Context::Background());
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  kavo::core::Context watcherStop = kavo::core::Context::WithCancel(kavo::core::Context::Background());
  std::thread watcher([interrupt, watcherStop] {
    while (!watcherStop.Wait(std::chrono::milliseconds(50))) {
      if (gInterrupted.load()) {
        interrupt.Cancel();
        return;
      }
    }
  });

  kavo::cmd::EntryEnv env;
  env.MakePlatform = makePlatform;
  env.Out = &std::cout;
  env.Err = &std::cerr;
  env.Interrupt = interrupt;
  env.BuildID = KAVO_BUILD_ID;
  env.DefaultRelayHost = KAVO_DEFAULT_RELAY;
  env.RTC = kavo::agent::NewRTCHostPeerFactory();
  int status = kavo::cmd::RunEntry(args, std::move(env));

  watcherStop.Cancel();
  watcher.join();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return status;
}
