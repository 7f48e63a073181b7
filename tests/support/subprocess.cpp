/*
 * Runs a child program in a process group of its own and gathers its output line by line through a
 * pipe. A reader thread appends lines under a mutex and wakes the waiting methods, which search
 * that same list; lines are never removed from it. The exit status comes from waitpid and is
 * cached, because a reaped child cannot be waited for again. Teardown has a fixed order: stop the
 * child, join the reader, then close the descriptor it was reading.
 */
#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

extern char** environ;

namespace kavo::testsupport {

struct Subprocess::Impl {
  pid_t pid = -1;
  int outFd = -1;
  bool echo = false;
  std::thread reader;
  // Guards lines and eof, which the reader shares with callers. status is outside it, since the
  // reader never touches it.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  bool eof = false;
  std::optional<int> status;

  void readLoop() {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(outFd, buf, sizeof buf);
      if (n <= 0) {
        break;
      }
      partial.append(buf, static_cast<std::size_t>(n));
      std::size_t pos;
      // One read may hold several lines or part of one: from "ab\ncd" the line "ab" is delivered
      // and "cd" stays in partial for the next read.
      while ((pos = partial.find('\n')) != std::string::npos) {
        std::string line = partial.substr(0, pos);
        partial.erase(0, pos + 1);
        if (echo) {
          std::fprintf(stderr, "  | %s\n", line.c_str());
        }
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
        cv.notify_all();
      }
    }
    std::lock_guard lock(mu);
    // Output that ends without a newline still counts as a last line.
    if (!partial.empty()) {
      lines.push_back(partial);
    }
    eof = true;
    cv.notify_all();
  }

  // Reaps the child without blocking; true once it has exited.
  bool reap(int flags) {
    // With WNOHANG the call below only polls; with flags 0 it blocks until the child exits.
    if (status) {
      return true;
    }
    int st = 0;
    pid_t r = ::waitpid(pid, &st, flags);
    if (r == pid) {
      // A normal exit keeps its code; death by signal becomes 128 plus the signal number, so
      // SIGKILL (9) gives 137.
      status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
      return true;
    }
    return false;
  }
};

Subprocess::Subprocess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

core::Result<std::unique_ptr<Subprocess>> Subprocess::Start(const std::vector<std::string>& argv, Options options) {
  if (argv.empty()) {
    return core::Error("empty command");
  }
  int fds[2];
  // Close-on-exec keeps the pipe's original descriptors out of executed programs, while the dup2
  // copies stay open. A stray write end elsewhere would hold back end of file from the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return core::Errorf("pipe failed: {}", std::strerror(errno));
  }
  // Environment and arguments are prepared before fork.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) {
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Going through a map means an override replaces the inherited value instead of adding a second
  // entry with the same name.
  for (const auto& [k, v] : options.env) {
    env[k] = v;
  }
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) {
    envStrings.push_back(k + "=" + v);
  }
  // Pointers are taken only after envStrings is complete; growing the vector later could move the
  // strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return core::Errorf("fork failed: {}", std::strerror(errno));
  }
  // Only the forking thread exists in the child, so a lock held by another thread would never be
  // released; hence plain system calls on data prepared earlier. If execve fails the child exits
  // with 127, which shows up in Wait or Stop, not as an error from Start.
  if (pid == 0) {
    // The child must not outlive a test that crashed or was killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    if (options.captureStderr) {
      ::dup2(fds[1], STDERR_FILENO);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
    }
    ::execve(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->outFd = fds[0];
  impl->echo = options.echo;
  // The Impl keeps its heap address when the unique_ptr moves, so the thread's pointer stays
  // valid.
  Impl* raw = impl.get();
  impl->reader = std::thread([raw] { raw->readLoop(); });
  return std::unique_ptr<Subprocess>(new Subprocess(std::move(impl)));
}

Subprocess::~Subprocess() {
  Stop(SIGTERM, std::chrono::milliseconds(3000));
  if (impl_->reader.joinable()) {
    impl_->reader.join();
  }
  ::close(impl_->outFd);
}

std::optional<std::string> Subprocess::WaitForLine(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mu);
  // Each call begins at the first line, so output from before the call matches too; within a call
  // no line is searched twice.
  std::size_t checked = 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; checked < impl_->lines.size(); ++checked) {
      if (impl_->lines[checked].find(needle) != std::string::npos) {
        return impl_->lines[checked];
      }
    }
    if (impl_->eof) {
      return std::nullopt;
    }
    // If lines arrived just as the time ran out, the loop goes round once more to search them.
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout && checked == impl_->lines.size()) {
      return std::nullopt;
    }
  }
}

int Subprocess::CountLines(const std::string& needle) {
  std::lock_guard lock(impl_->mu);
  int n = 0;
  for (const auto& l : impl_->lines) {
    if (l.find(needle) != std::string::npos) ++n;
  }
  return n;
}

std::vector<std::string> Subprocess::Lines() {
  std::lock_guard lock(impl_->mu);
  return impl_->lines;
}

int Subprocess::Stop(int signal, std::chrono::milliseconds timeout) {
  // An already reaped child is not signalled, as its pid may belong to another process. The
  // negative pid reaches the whole group; the second kill covers a child that has not yet run
  // setpgid.
  if (!impl_->reap(WNOHANG)) {
    ::kill(-impl_->pid, signal);
    ::kill(impl_->pid, signal);
    if (!Wait(timeout)) {
      ::kill(-impl_->pid, SIGKILL);
      ::kill(impl_->pid, SIGKILL);
      impl_->reap(0);
    }
  }
  return impl_->status.value_or(-1);
}

std::optional<int> Subprocess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!impl_->reap(WNOHANG)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is gone; let the reader take in the rest of its output (a
  // grandchild that keeps the pipe open only costs the rest of the time-out).
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait_until(lock, deadline, [&] { return impl_->eof; });
  return impl_->status;
}

// Asking may reap the child; the cached status then serves later calls to Wait and Stop.
bool Subprocess::Running() { return !impl_->reap(WNOHANG); }

int Subprocess::Pid() const { return impl_->pid; }

std::string BuildPath(const std::string& relative) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return {};
  }
  // Climbs to the nearest such folder: from /b/tests/support/x, relative "bin/y" gives /b/bin/y.
  // The root has no relative path, which ends the loop.
  for (std::filesystem::path p = self.parent_path(); p.has_relative_path(); p = p.parent_path()) {
    if (p.filename() == "tests" || p.filename() == "bench") {
      return (p.parent_path() / relative).string();
    }
  }
  return {};
}

}  // namespace kavo::testsupport
