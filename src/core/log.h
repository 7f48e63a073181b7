#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kavo::core {

// The process-wide logger: every line gets a local "YYYY/MM/DD HH:MM:SS "
// prefix and goes to standard error (or to the sink a test installed).
// Never pass a secret (PIN, token) to it.
void LogLine(std::string_view line);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces where finished lines (prefix included, no newline) go; an empty
// function restores standard error. Returns the previous sink.
using LogSink = std::function<void(std::string_view)>;
LogSink SetLogSink(LogSink sink);

// The prefix for a moment, exposed for tests: "2026/12/18 12:00:00 ".
std::string LogPrefixNow();

}  // namespace kavo::core
