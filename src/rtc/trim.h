#pragma once

#include <string_view>

namespace kavo::rtc::detail {

// s without leading and trailing white space.
inline std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace kavo::rtc::detail
