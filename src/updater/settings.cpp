#include <sstream>

#include "updater/updater.h"

#ifndef KAVO_UPDATE_ORIGIN
#define KAVO_UPDATE_ORIGIN ""
#endif
#ifndef KAVO_UPDATE_KEYS
#define KAVO_UPDATE_KEYS ""
#endif
#ifndef KAVO_UPDATE_MAX_BYTES
#define KAVO_UPDATE_MAX_BYTES 268435456
#endif

namespace kavo::updater {

Settings BuildSettings() {
  Settings s;
  s.DefaultOrigin = KAVO_UPDATE_ORIGIN;
  std::istringstream keys(KAVO_UPDATE_KEYS);
  for (std::string key; std::getline(keys, key, ',');) {
    if (!key.empty()) s.PublicKeys.push_back(key);
  }
  s.MaxDownloadBytes = KAVO_UPDATE_MAX_BYTES;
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
