#pragma once

#include <string_view>

namespace kavo::core {

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view TrimSpace(std::string_view s);

}  // namespace kavo::core
