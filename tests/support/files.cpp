/*
 * Moves whole files in and out of memory as raw bytes; binary mode keeps line endings unchanged on
 * platforms that would translate them.
 */
#include "files.h"

#include <fstream>
#include <iterator>

namespace kavo::testsupport {

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteAll(const std::filesystem::path& path, const std::string& data) {
  if (path.has_parent_path()) {
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing.
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

}  // namespace kavo::testsupport
