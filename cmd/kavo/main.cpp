#include <atomic>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent/rtc_route.h"
#include "cmd/kavo/entry.h"
#include "core/context.h"
#include "kavo/build_config.h"
#include "updater/updater.h"

#ifdef KAVO_HAVE_LINUX_PLATFORM
#include "platform/linux/linux_platform.h"
#include "platform/linux/linux_services.h"
#endif
#ifdef KAVO_HAVE_WINDOWS_PLATFORM
#include "platform/windows/win_services.h"
#include "platform/windows/windows_platform.h"
#endif
#include "viewer/view_command.h"
#ifdef KAVO_HAVE_DESKTOP_UI
#include "cmd/kavo/desktop_ui.h"
#endif

namespace {

// Atomic because the watcher reads it on another thread, and Windows runs console control handlers
// on a thread of their own.
std::atomic<bool> gInterrupted{false};

extern "C" void onSignal(int) { gInterrupted.store(true); }
#ifdef KAVO_HAVE_WINDOWS_PLATFORM
void onInterrupt() { gInterrupted.store(true); }
#endif

kavo::core::Result<kavo::platform::HostPlatform> makePlatform() {
#if defined(KAVO_HAVE_LINUX_PLATFORM)
  return kavo::platform::x11::MakeLinuxHostPlatform();
#elif defined(KAVO_HAVE_WINDOWS_PLATFORM)
  return kavo::platform::win::MakeWindowsHostPlatform();
#else
  return kavo::core::Error("no host platform in this build");
#endif
}

std::string osName() {
#if defined(KAVO_HAVE_LINUX_PLATFORM)
  // Only the services object is made, so --version can name the OS without building a whole host
  // platform.
  return kavo::platform::x11::LinuxServices({}).OSName();
#elif defined(KAVO_HAVE_WINDOWS_PLATFORM)
  return kavo::platform::win::WindowsServices().OSName();
#else
  return "";
#endif
}

}  // namespace

int main(int argc, char** argv) {
#ifdef KAVO_HAVE_WINDOWS_PLATFORM
  // Leftovers of an earlier self-update, DPI awareness and the 1 ms timer.
  std::function<void()> undoTimer = kavo::platform::win::PrepareProcess([] { kavo::updater::CleanupOld(); });
#else
  // A write to a closed pipe or socket (a helper process that died, such as
  // the media framework's plugin scanner, or a peer gone) fails with EPIPE
  // where it is handled; it must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Leftovers of an earlier self-update next to the executable.
  kavo::updater::CleanupOld();
#endif
  if (argc >= 2 && std::strcmp(argv[1], "view") == 0) {
    return kavo::viewer::RunViewCommand(argc - 1, argv + 1);
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // Signals only raise a flag; a watcher turns it into a cancellation.
  kavo::core::Context interrupt = kavo::core::Context::WithCancel(kavo::core::Context::Background());
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
#ifdef KAVO_HAVE_WINDOWS_PLATFORM
  kavo::platform::win::InstallConsoleCtrlHandler(onInterrupt);
#endif
  kavo::core::Context watcherStop = kavo::core::Context::WithCancel(kavo::core::Context::Background());
  // A stop is seen within 200 ms; at 50 ms the watcher was a fifth of an
  // idle host's wake-ups.
  std::thread watcher([interrupt, watcherStop] {
    while (!watcherStop.Wait(std::chrono::milliseconds(200))) {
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
  env.BuildID = kavo::build::kBuildID;
  env.OSName = osName;
  env.DefaultRelayHost = kavo::build::kDefaultRelayHost;
#ifdef KAVO_HAVE_DESKTOP_UI
  env.Desktop = kavo::cmd::RunDesktopUI;
#endif
  env.RTC = kavo::agent::NewRTCHostPeerFactory();
  int status = kavo::cmd::RunEntry(args, std::move(env));

  watcherStop.Cancel();
  watcher.join();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
#ifdef KAVO_HAVE_WINDOWS_PLATFORM
  undoTimer();
#endif
  return status;
}
