/*
 * Stamps each line with the local time and hands it, under one mutex, to the installed sink or to
 * standard error.
 */
#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/time.h"

namespace kavo::core {

namespace {

struct Logger {
  std::mutex mu;
  LogSink sink;
};

Logger& logger() {
  static Logger l;
  return l;
}

}  // namespace

std::string LogPrefixNow() {
  std::tm tm = LocalTimeNow();
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void LogLine(std::string_view line) {
  std::string full = LogPrefixNow();
  full.append(line);
  // The standard error path adds its own newline, so "a" and "a\n" print alike.
  if (!full.empty() && full.back() == '\n') {
    full.pop_back();
  }
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  if (l.sink) {
    // The sink runs with mu held and must not call LogLine or SetLogSink, which would lock it
    // again.
    l.sink(full);
    return;
  }
  full.push_back('\n');
  std::fwrite(full.data(), 1, full.size(), stderr);
  std::fflush(stderr);
}

LogSink SetLogSink(LogSink sink) {
  Logger& l = logger();
  std::lock_guard lock(l.mu);
  LogSink prev = std::move(l.sink);
  l.sink = std::move(sink);
  return prev;
}

}  // namespace kavo::core
