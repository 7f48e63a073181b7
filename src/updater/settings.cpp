/*
 * Fills the updater's settings from build-time constants and from preprocessor checks, so OS and
 * Arch name the target the program was built for, not the machine it runs on.
 */
#include <sstream>

#include "kavo/build_config.h"
#include "updater/updater.h"


namespace kavo::updater {

Settings BuildSettings() {
  Settings s;
  s.DefaultOrigin = build::kUpdateOrigin;
  std::istringstream keys(build::kUpdateKeys);
  for (std::string key; std::getline(keys, key, ',');) {
    // "a,,b" gives two keys; spaces around a key stay, and VerifyRelease trims them.
    if (!key.empty()) s.PublicKeys.push_back(key);
  }
  s.MaxDownloadBytes = build::kUpdateMaxBytes;
#if defined(_WIN32)
  s.OS = "windows";
  s.DefaultFileName = "Kavo.exe";
#elif defined(__APPLE__)
  s.OS = "darwin";
  s.DefaultFileName = "kavo";
#else
  s.OS = "linux";
  s.DefaultFileName = "kavo";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  s.Arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  s.Arch = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  s.Arch = "386";
#else
  s.Arch = "unknown";
#endif
  return s;
}

}  // namespace kavo::updater
