#pragma once

// Small text helpers shared by the network units.

#include <string>

namespace kavo::net::detail {

// ASCII lower case, for header names and library error texts.
std::string lowerText(std::string s);

}  // namespace kavo::net::detail
