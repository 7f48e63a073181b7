// The "running executable" of the self-update test: `kavo --self-update`
// with the release key, current build and CA given on its command line.
//   updater_probe --origin URL --key BASE64 [--ca FILE] [--build N] --started FILE

#include <iostream>
#include <string>

#include "cmd/kavo/update_command.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  kavo::cmd::UpdateEnv env;
  env.Out = &std::cout;
  env.Err = &std::cerr;
  env.Terminal = kavo::platform::StdoutIsTerminal();
  env.Settings = kavo::updater::BuildSettings();
  env.Settings.DownloadTimeout = std::chrono::seconds(30);
  std::string origin;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--origin") origin = value;
    if (name == "--key") env.Settings.PublicKeys.push_back(value);
    if (name == "--ca") env.Settings.CAFile = value;
    if (name == "--build") env.Settings.CurrentBuild = std::stoll(value);
  }
  return kavo::cmd::RunUpdateCommand(kavo::cmd::UpdateMode::kInstall, origin, env);
}
