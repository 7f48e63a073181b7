#pragma once

// The data-protection API for the current user: bytes sealed here open only
// for the same Windows user. Any thread.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavo::platform::win {

core::Result<std::vector<std::uint8_t>> ProtectForUser(std::span<const std::uint8_t> plain, std::string_view purpose);
// Fails for a blob of another user, another purpose or a damaged one.
core::Result<std::vector<std::uint8_t>> UnprotectForUser(std::span<const std::uint8_t> sealed,
                                                         std::string_view purpose);

}  // namespace kavo::platform::win
