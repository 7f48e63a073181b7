/*
 * Runs arbitrary bytes through SanitizeFilename and checks the promises its result must keep. The
 * UTF-8 check is written out here by hand, so it does not lean on the code under test.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "protocol/filename.h"

using namespace kavo::protocol;

namespace {

bool validUtf8NoControls(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they get length 0 like stray
    // continuation bytes.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || s.size() - i < len) return false;
    // Keeps the lead byte's data bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives
    // U+00E9.
    char32_t cp = c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x80 && cp <= 0x9F) return false;  // C1 controls
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = SanitizeFilename(in);
  fuzzCheck(!out.empty(), "never empty");
  fuzzCheck(out.size() <= kMaxFilenameBytes, "at most 120 bytes");
  fuzzCheck(out.find_first_of("/\\:*?\"<>|") == std::string::npos, "no separators or reserved characters");
  fuzzCheck(validUtf8NoControls(out), "valid UTF-8 without control characters");
  fuzzCheck(!IsReservedDeviceName(out), "not a device name");
  fuzzCheck(out != "." && out != "..", "not a dot name");
  // front() and back() need a non-empty string, which the first check guarantees by aborting
  // otherwise.
  fuzzCheck(out.front() != '.' && out.front() != ' ' && out.back() != '.' && out.back() != ' ', "trimmed ends");
  return 0;
}
