/*
 * Validates a connection ID for the command line and formats the consent prompt, using string work
 * alone.
 */
#include "platform/services.h"

#include <fmt/format.h>

namespace kavo::platform {

std::vector<std::string> RelaunchArgs(std::string_view code) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!code.empty() && isSpace(code.front())) code.remove_prefix(1);
  while (!code.empty() && isSpace(code.back())) code.remove_suffix(1);
  if (code.empty()) return {};
  for (char c : code) {
    // One bad character rejects the whole ID: " 1234\n" gives {"-code", "1234"}, but "12 34" gives
    // nothing because only the ends are trimmed.
    if (c < '0' || c > '9') return {};
  }
  return {"-code", std::string(code)};
}

std::string ConsentText(std::string_view viewerName) {
  return fmt::format(
      "{} is requesting access to your PC via Kavo.\n\nClick YES to Allow Full Control (mouse + keyboard)\n"
      "Click NO to allow View Only (screen only)\nClick CANCEL to Deny connection",
      viewerName);
}

}  // namespace kavo::platform
