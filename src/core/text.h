#pragma once

#include <string>
#include <string_view>

namespace kavo::core {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

// Appends the UTF-8 bytes of code point cp (at most 0x10FFFF) to out.
void AppendUtf8(std::string& out, char32_t cp);

}  // namespace kavo::core
