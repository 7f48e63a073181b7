#pragma once

// The current user's profile folder and the data-protection API for that
// user: bytes sealed here open only for the same Windows user. Any thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavo::platform::win {

// The user's profile folder (USERPROFILE, else the profile the system reports).
std::filesystem::path HomeDir();


core::Result<std::vector<std::uint8_t>> ProtectForUser(std::span<const std::uint8_t> plain, std::string_view purpose);
// Fails for a blob of another user, another purpose or a damaged one.
core::Result<std::vector<std::uint8_t>> UnprotectForUser(std::span<const std::uint8_t> sealed,
                                                         std::string_view purpose);

}  // namespace kavo::platform::win
