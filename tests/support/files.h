#pragma once

#include <filesystem>
#include <string>

namespace kavo::testsupport {

// The whole file, or "" when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);
// Replaces the file with data, creating its folder.
void WriteAll(const std::filesystem::path& path, const std::string& data);

}  // namespace kavo::testsupport
