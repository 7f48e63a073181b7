#pragma once

// Sanitizer settings for programs that run WebRTC peers (GLib and GStreamer
// are not instrumented). A test program gets them by linking the object
// library kavo_test_sanitizer; a child program it starts gets them through
// its environment.

#include <filesystem>
#include <map>
#include <string>

namespace kavo::testsupport {

// Writes the suppression lists into dir; the environment variables that make
// a sanitized child program use them.
std::map<std::string, std::string> ChildSanitizerEnv(const std::filesystem::path& dir);

}  // namespace kavo::testsupport
