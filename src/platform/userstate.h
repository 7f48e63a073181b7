#pragma once

// Per-user state files in the user's ".kavo" folder: where the home folder is,
// how PINs are protected at rest, and how a small file is replaced safely.
// Shared by the host configuration file and the recent-connections store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavo::platform {

// The user's home folder: HOME, else USERPROFILE; empty when neither is set.
std::string UserHomeDir();

// Per-user protection of stored PINs: AES-256-GCM under a random 32-byte key
// kept in "pin.key" (mode 0600) in the given folder.
//
// Stored form: standard Base64 of
//   0x01 | 12-byte nonce | ciphertext | 16-byte GCM tag
// with the additional data "kavo-pin-v1". On Windows the PIN is sealed with
// the data-protection API of the current user instead (no key file):
//   0x02 | DPAPI blob (entropy "kavo-pin-v1")

inline constexpr std::string_view kPinKeyFile = "pin.key";

// Encrypts pin, creating the key file when it is missing.
core::Result<std::string> ProtectPin(const std::filesystem::path& keyDir, std::string_view pin);

// Decrypts a stored value; nothing when it is not a value protected with
// this folder's key (then the caller treats it as a plain PIN).
std::optional<std::string> UnprotectPin(const std::filesystem::path& keyDir, std::string_view stored);

// Writes content to path + ".tmp" (mode 0600) and renames it over path. When
// the temporary write or the rename fails, the temporary file is removed and
// content is written directly to path (0600); that write's result is returned.
// The folder must exist.
core::Status ReplaceFile(const std::filesystem::path& path, std::string_view content);

}  // namespace kavo::platform
