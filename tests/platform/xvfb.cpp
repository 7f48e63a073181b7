/*
 * Runs a throwaway X server as a child process and gives tests a few helpers that act on it
 * through Xlib. Start spawns the server with a pipe, reads the chosen display number from that
 * pipe and keeps the pid, so destroying the object ends the server. A test opens the resulting
 * name as a Display and passes it to the free functions, which draw, lay out monitors or wait for
 * events. Those functions hold no state of their own.
 */
#include "xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kavo::platform::testing {
namespace {
constexpr const char* kXvfb = "/usr/bin/Xvfb";
}

bool Xvfb::Installed() { return access(kXvfb, X_OK) == 0; }

std::unique_ptr<Xvfb> Xvfb::Start(int width, int height, std::string* why) {
  int fds[2];
  // Close-on-exec keeps both original pipe ends out of the server; the duplicate made on fd 3 is
  // the one it inherits.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *why = "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);  // dup2 clears close-on-exec on fd 3
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::vector<std::string> args{kXvfb, "-displayfd", "3", "-noreset", "-nolisten", "tcp", "-screen", "0", screen};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kXvfb, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent has to drop its write end, or read could never report end of file when the server
  // dies early and the loop would run to its deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    *why = std::string("posix_spawn Xvfb: ") + std::strerror(rc);
    return nullptr;
  }
  // The object owns the pid before the wait begins, so the failure return below also stops and
  // reaps the child through the destructor.
  std::unique_ptr<Xvfb> x(new Xvfb());
  x->pid_ = pid;
  std::string num;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll leads back to the deadline check, at most about 100 ms
    // later.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    num.append(buf, static_cast<std::size_t>(n));
    // The number may arrive in pieces, so reading goes on until the newline: "99\n" ends up as the
    // name ":99".
    if (num.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!num.empty() && (num.back() == '\n' || num.back() == '\r')) num.pop_back();
  if (num.empty()) {
    *why = "Xvfb did not report a display number";
    return nullptr;
  }
  x->name_ = ":" + num;
  return x;
}

// The guard matters because kill with pid -1 would signal every process the user may signal.
// SIGTERM gets 100 polls of 20 ms, about 2 s, before SIGKILL and a blocking wait that reaps the
// child.
Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

void FillRoot(Display* d, int x, int y, int w, int h, unsigned long rgb) {
  GC gc = XCreateGC(d, DefaultRootWindow(d), 0, nullptr);
  XSetForeground(d, gc, rgb);
  XFillRectangle(d, DefaultRootWindow(d), gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d, gc);
  XSync(d, False);
}

}  // namespace kavo::platform::testing

namespace kavo::platform::testing {

bool DefineTwoMonitors(Display* d) {
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResources(d, root);
  if (res == nullptr || res->noutput < 1) return false;
  XRRMonitorInfo* left = XRRAllocateMonitor(d, 0);
  left->name = XInternAtom(d, "KAVO-LEFT", False);
  left->x = 0;
  left->y = 0;
  left->width = 1280;
  left->height = 720;
  left->mwidth = 300;
  left->mheight = 200;
  left->primary = False;
  XRRSetMonitor(d, root, left);
  // One output slot is reserved here and filled below, while the left monitor has none. Its x of
  // 1280 equals the left width, so the two meet without a gap.
  XRRMonitorInfo* right = XRRAllocateMonitor(d, 1);
  right->name = XInternAtom(d, "KAVO-RIGHT", False);
  right->x = 1280;
  right->y = 0;
  right->width = 1920;
  right->height = 1080;
  right->mwidth = 500;
  right->mheight = 300;
  right->primary = True;
  right->outputs[0] = res->outputs[0];
  XRRSetMonitor(d, root, right);
  XSync(d, False);
  XFree(left);
  XFree(right);
  XRRFreeScreenResources(res);
  return true;
}

// Queued events are drained before the time is checked, so a zero timeout still finds one that has
// already arrived. Dropped events also overwrite *out, which is therefore meaningful only when the
// result is true.
bool NextEvent(Display* d, std::initializer_list<int> types, XEvent* out, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    while (XPending(d) > 0) {
      XNextEvent(d, out);
      for (int t : types)
        if (out->type == t) return true;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 50)));
  }
}

}  // namespace kavo::platform::testing

// libX11 unlocks its display mutex twice while it recovers from a broken
// connection (the lost-server test); that report belongs to the library.
extern "C" const char* __tsan_default_suppressions() { return "mutex:libX11.so\n"; }

// A display whose connection broke is deliberately not freed (see DisplayCloser).
extern "C" const char* __lsan_default_suppressions() { return "leak:XOpenDisplay\nleak:XInitExtension\n"; }
