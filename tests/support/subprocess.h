#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace kavo::testsupport {

// A child process with its standard output (and optionally standard error)
// read line by line on a thread of its own. The destructor ends and reaps it.
class Subprocess {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing) the inherited environment
    bool captureStderr = false;              // merge standard error into the lines
    bool echo = false;                       // copy every line to this process's standard error
  };

  static core::Result<std::unique_ptr<Subprocess>> Start(const std::vector<std::string>& argv, Options options);
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // The first line (from the start) that contains needle, waiting at most timeout.
  std::optional<std::string> WaitForLine(const std::string& needle, std::chrono::milliseconds timeout);
  // Lines that contain needle, so far.
  int CountLines(const std::string& needle);
  std::vector<std::string> Lines();
  // Signals the child (SIGTERM by default) and waits at most timeout for it; the exit status, or -1.
  int Stop(int signal, std::chrono::milliseconds timeout);
  // Waits for a normal exit; the status, or nothing on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  int Pid() const;

 private:
  struct Impl;
  explicit Subprocess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A path in the build tree of a test or benchmark binary: the build folder is
// the binary's folder up to "tests/" or "bench/"; nothing when not found.
std::string BuildPath(const std::string& relative);

}  // namespace kavo::testsupport
