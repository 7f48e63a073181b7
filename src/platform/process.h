#pragma once

// The running process and the start of another one: what the self-update
// needs to find itself and to start its successor; and the machine's name.

#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"

namespace kavo::platform {

// The path of the running executable as the system reports it.
core::Result<std::filesystem::path> ExecutablePath();

// The arguments this process was started with, after the program name.
std::vector<std::string> ProcessArguments();

// The computer's host name as the system reports it, trimmed; empty when it
// has none.
std::string HostName();

// Whether standard output is a terminal (progress bars) rather than a file or pipe.
bool StdoutIsTerminal();

// Starts exe with args as a new process in a process group of its own and
// does not wait for it. Meant to be followed by the end of the calling
// process (on Linux the child is reaped by init once the caller has exited).
core::Status StartDetached(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace kavo::platform
