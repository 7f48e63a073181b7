#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace kavo::viewer {

// `kavo view CODE [--server URL] [--pin PIN] [--name NAME] [--preset NAME]
// [--seconds N] [--snapshot FILE.png]`: a command-line viewer that remembers
// admitted connections in the recent-connections store; `kavo view --recent`
// lists that store. argv[0] is
// the word "view" (or the program name); returns the process exit status.
int RunViewCommand(int argc, char** argv);

struct ViewOptions {
  std::string Code;
  std::string Server;
  std::string Pin;
  std::string Name;
  std::string Preset;
  double Seconds = 0;  // 0: until the session ends
  std::string Snapshot;
  bool Recent = false;    // --recent: list the recent connections instead
  bool NoLAN = false;     // --no-lan: never race the direct LAN route
  bool NoWebRTC = false;  // --no-webrtc: never answer the host's WebRTC offer
  bool Help = false;      // -h, --help: print the usage and exit 0
};

// Parses the arguments after "view".
core::Result<ViewOptions> ParseViewArgs(const std::vector<std::string>& args);

// Writes BGRA pixels (alpha ignored) as an RGB PNG file.
core::Status WritePNG(const std::string& path, int width, int height, const std::vector<unsigned char>& bgra);

}  // namespace kavo::viewer
