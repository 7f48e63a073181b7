#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace kavo::hostcfg {

inline constexpr std::string_view kVersion = "1.0.0";

// The user's home folder: HOME, else USERPROFILE; empty when neither is set.
// Windows builds: the profile folder (USERPROFILE, else the system's record).
std::string HomeDir();

// <home>/.kavo/host.json, or empty when there is no home folder.
std::string DefaultPath();

struct HostConfig {
  std::string Code;  // a valid 6-digit ID, or empty
  std::string Pin;   // trimmed, at most 16 bytes; empty when none
};

// Both members empty when the path is empty or the file is missing,
// unreadable, empty or not valid JSON. A stored code that is not a valid ID
// is dropped; a "pin" that does not unprotect is taken as a plain PIN.
HostConfig Load(const std::string& path);

// Writes {"code","pin"} (two-space indent, trailing newline) through a
// ".tmp" file and a rename; the PIN is stored protected. No-op for an
// empty path.
core::Status Save(const std::string& path, std::string_view code, std::string_view pin);

// Trims white space and keeps at most the first 16 bytes.
std::string CleanPin(std::string_view pin);

}  // namespace kavo::hostcfg
