// relay_bench: forwarding throughput and latency of the relay against a raw
// loopback TCP fan-out of the same bytes, and resident memory per idle viewer.
//
//   relay_bench [--seconds S] [--idle N] [--shape HOSTSxVIEWERS] [--client-threads T] [--quick]
//   relay_bench --hostile N   relay memory while N admitted viewers each send 7.7 MB of empty objects
//   relay_bench --slow KBITS [--seconds S]   a viewer at KBITS kbit/s next to a fast one: lag and frame rates
//
// The relay uses the process-wide network pool; the test hosts and viewers
// run on a pool of T threads of their own (default: half the cores, 2 to 8).
//
// Linux only (raw sockets for the baseline, fork and /proc for the memory).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "core/time.h"
#include "net/url.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "relay/relay.h"

namespace {

using namespace kavo;
using namespace std::chrono_literals;

// Measures a relay running in this process by streaming numbered, time-stamped frames from test
// hosts to test viewers and comparing the result with a plain socket fan-out. Each receiver writes
// its newest frame number and its latencies into a Sink; the sending side polls those numbers to
// limit how far it runs ahead, and the totals are read once the receiver threads have been joined.
// The memory modes fork a child for the clients and step through the measurement with two pipes,
// so they must run before any thread is started. A separate mode compares a throttled viewer with
// a fast one on the same stream.
constexpr std::size_t kFrameBytes = 100 * 1024;
constexpr int kWindow = 4;  // frames a host may have ahead of its slowest viewer
// Applies to latency samples and, multiplied by the host count, to forwarding times; bytes from
// these frames still count towards throughput.
constexpr int kWarmupFrames = 10;

// One viewer's results. The receiver thread writes while the sender polls last, hence the atomics;
// latNs has no protection and may be read by others only after that thread is joined.
struct Sink {
  std::atomic<std::uint32_t> last{0};
  std::atomic<std::uint64_t> bytes{0};
  std::vector<std::int64_t> latNs;
};

struct Percentiles {
  double p50Us = 0;
  double p99Us = 0;
};

// Takes a copy because it sorts. The index is rounded down: 200 samples give entries 100 and 198.
// An empty list yields zeros, and nanoseconds become microseconds.
Percentiles percentiles(std::vector<std::int64_t> ns) {
  Percentiles p;
  if (!ns.empty()) {
    std::sort(ns.begin(), ns.end());
    p.p50Us = static_cast<double>(ns[ns.size() / 2]) / 1e3;
    p.p99Us = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1e3;
  }
  return p;
}

struct Figures {
  // Millions of bytes per second summed over all viewers: one host sending 102400-byte frames at
  // 30 a second to 10 viewers gives about 30.7.
  double mbPerSec = 0;
  Percentiles latency;  // send to receipt, every receipt
  Percentiles forward;  // relay only: read from the host to the last viewer write handed to its socket
};

// Pools the samples of every viewer before taking percentiles, so a viewer with more receipts
// weighs more. Call it only after the receiver threads have ended.
Figures summarise(std::vector<std::unique_ptr<Sink>>& sinks, double secs) {
  std::vector<std::int64_t> all;
  std::uint64_t bytes = 0;
  for (auto& s : sinks) {
    all.insert(all.end(), s->latNs.begin(), s->latNs.end());
    bytes += s->bytes.load();
  }
  Figures f;
  f.mbPerSec = static_cast<double>(bytes) / 1e6 / secs;
  f.latency = percentiles(std::move(all));
  return f;
}

// The relay's forwarding times, as its observer reports them (first frames skipped).
struct ForwardTimes {
  // The skip count covers all hosts together, in order of arrival: 10 hosts with 10 warm-up frames
  // drop the first 100 reports, whichever host they belong to.
  explicit ForwardTimes(std::size_t skip) : skip(skip) {}
  void Add(core::Duration d) {
    std::lock_guard lock(mu);
    if (seen++ >= skip) {
      ns.push_back(d.count());
    }
  }
  // Moves the samples out under the lock, so it is meant to be called once, at the end of a run.
  std::vector<std::int64_t> Take() {
    std::lock_guard lock(mu);
    return std::move(ns);
  }
  const std::size_t skip;
  std::mutex mu;
  std::size_t seen = 0;
  std::vector<std::int64_t> ns;
};

// Writes the layout that record reads back: the number at bytes 2 to 5 and the send time at bytes
// 12 to 19, so a frame needs at least 20 bytes. memcpy is used because these offsets need not be
// aligned. The time is taken after any wait for the window, so latency leaves that wait out.
void fillFrame(std::vector<std::uint8_t>& f, std::uint32_t seq) {
  f[0] = 3;
  f[1] = 1;  // keyframe: essential, so every frame is forwarded
  std::memcpy(&f[2], &seq, 4);
  const std::int64_t now = core::MonoNanos();
  std::memcpy(&f[12], &now, 8);
}

// The sent time and the current time come from the same clock in the same process, which is what
// makes the difference meaningful. The caller must have made sure that 20 bytes are there.
void record(Sink& s, const std::uint8_t* p, std::size_t n) {
  std::uint32_t seq = 0;
  std::int64_t sent = 0;
  std::memcpy(&seq, p + 2, 4);
  std::memcpy(&sent, p + 12, 8);
  if (seq > kWarmupFrames) {
    s.latNs.push_back(core::MonoNanos() - sent);
  }
  s.bytes += n;
  // Holds the newest number seen, not a count, so it still catches up with the sender after a
  // skipped frame.
  s.last.store(seq);
}

// The host side of one stream: paced at 30 frames/s, or as fast as the window allows.
template <typename SendFn>
std::uint32_t stream(SendFn send, std::vector<Sink*> viewers, bool paced, core::Clock::time_point start,
                     core::Clock::time_point end) {
  std::vector<std::uint8_t> frame(kFrameBytes, 0x42);
  std::uint32_t seq = 0;
  while (core::Clock::now() < end) {
    ++seq;
    if (paced) {
      // Deadlines are counted from the common start, so one late frame does not shift the
      // following ones. Frame 1 is due 33 ms after the start.
      std::this_thread::sleep_until(start + seq * 33'333us);
    }
    // Bounds the wait for each frame, so a stalled viewer slows the run but cannot hang it.
    const auto giveUp = core::Clock::now() + 5s;
    for (;;) {
      std::uint32_t slowest = UINT32_MAX;
      for (auto* v : viewers) {
        slowest = std::min(slowest, v->last.load());
      }
      // The window holds in paced mode too. Frames 1 to 4 pass at once because last starts at 0;
      // frame 5 waits until every viewer has received frame 1.
      if (slowest + kWindow >= seq || core::Clock::now() > giveUp) {
        break;
      }
      std::this_thread::sleep_for(20us);
    }
    fillFrame(frame, seq);
    if (!send(frame)) {
      break;
    }
  }
  return seq;
}

// ---- Through the relay ----

// The buffers and socket sizes of the real host and viewer dialers.
net::WsConnPtr dial(const std::string& url, net::IoPool* pool) {
  net::DialOptions o;
  o.pool = pool;
  o.ws.read_limit = 16u << 20;
  o.ws.read_buffer = 256u << 10;
  o.ws.write_buffer = 128u << 10;
  o.ws.tcp.send_buffer = 64 << 10;
  o.ws.tcp.receive_buffer = 256 << 10;
  auto c = net::DialWebSocket(url, o, core::Context::Background());
  if (!c) {
    std::fprintf(stderr, "dial failed: %s\n", c.error().Message().c_str());
    std::exit(1);
  }
  return *c;
}

std::string jsonOf(const protocol::ControlMessage& m) { return protocol::MarshalControlMessage(m); }

// Skips binary messages and text that does not parse, for at most 100 messages, then exits; a read
// error exits as well. Handshake steps can therefore rely on getting a message back.
protocol::ControlMessage readJSON(net::WsConn& c) {
  for (int i = 0; i < 100; ++i) {
    auto m = c.Read();
    if (!m) {
      std::fprintf(stderr, "read failed: %s\n", m.error().Message().c_str());
      std::exit(1);
    }
    if (m->IsText()) {
      if (auto p = protocol::ParseControlMessage(m->Text())) {
        return *p;
      }
    }
  }
  std::exit(1);
}

// All clients come from one loopback address and join in quick succession, so the per-address,
// join-rate and waiting limits are raised well out of the way of the measurement.
relay::RelayOptions benchOptions() {
  relay::RelayOptions o;
  o.max_viewers = 4096;
  o.max_conns_per_ip = 100000;
  o.join_burst = 100000;
  o.join_per_second = 100000;
  o.max_waiting = 100000;
  o.max_waiting_per_ip = 100000;
  return o;
}

// Keeps the connections of a run together; viewers[h] belongs to hosts[h].
struct Joined {
  std::vector<net::WsConnPtr> hosts;
  std::vector<std::vector<net::WsConnPtr>> viewers;  // per host
};

// Connects n hosts with m viewers each, strictly one after another. With admit set, the host
// answers each viewer before the next one dials, so the next control message it reads is that
// viewer's request. Without it the viewers stay waiting and the host's messages are left unread.
Joined joinAll(const std::string& base, int n, int m, bool admit, net::IoPool* pool) {
  Joined j;
  for (int h = 0; h < n; ++h) {
    // Host 3 gets code 200003. runSlow relies on the first host having 200000.
    const std::string code = std::to_string(200000 + h);
    j.hosts.push_back(dial(base + "/ws/host?code=" + code + "&name=bench&os=linux&type=native&token=t" + code, pool));
    if (readJSON(*j.hosts.back()).Type != "host_registered") {
      std::exit(1);
    }
    j.viewers.emplace_back();
    for (int v = 0; v < m; ++v) {
      auto c = dial(base + "/ws/viewer?code=" + code + "&viewer=v" + std::to_string(v), pool);
      protocol::ControlMessage hello;
      hello.Type = "hello";
      hello.Code = code;
      (void)c->WriteText(jsonOf(hello), 5s);
      if (admit) {
        auto req = readJSON(*j.hosts.back());
        protocol::ControlMessage acc;
        acc.Type = "session_accepted";
        acc.ViewerID = req.ViewerID;
        acc.Mode = "view_only";
        (void)j.hosts.back()->WriteText(jsonOf(acc), 5s);
        readJSON(*c);  // join_pending
        readJSON(*c);  // session_accepted
      }
      j.viewers.back().push_back(std::move(c));
    }
  }
  return j;
}

// The test clients run on a pool of their own, so that the relay has the
// process-wide network threads to itself.
Figures runRelay(int n, int m, bool paced, double secs, unsigned clientThreads) {
  // Declared before the connections so that it is destroyed after them.
  net::IoPool clientPool(clientThreads);
  // Shared with the observer, which keeps its own reference for as long as the relay holds the
  // callback.
  auto forwards = std::make_shared<ForwardTimes>(static_cast<std::size_t>(n) * kWarmupFrames);
  relay::RelayOptions opt = benchOptions();
  opt.forward_observer = [forwards](core::Duration d) { forwards->Add(d); };
  relay::RelayServer srv(opt);
  auto port = srv.Start();
  if (!port) {
    std::exit(1);
  }
  const std::string base = "ws://127.0.0.1:" + std::to_string(*port);
  Joined j = joinAll(base, n, m, true, &clientPool);
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::thread> threads;
  for (int h = 0; h < n; ++h) {
    for (auto& c : j.viewers[h]) {
      // Each Sink has its own allocation because the threads keep raw pointers while this vector
      // grows. The order is host by host, so viewer v of host h is sinks[h * m + v].
      sinks.push_back(std::make_unique<Sink>());
      threads.emplace_back([c, s = sinks.back().get()] {
        for (;;) {
          auto msg = c->Read();
          if (!msg) {
            return;
          }
          // record reads up to byte 19, so shorter messages and control text are left out.
          if (!msg->IsText() && msg->data.size() >= 20) {
            record(*s, msg->data.data(), msg->data.size());
          }
        }
      });
    }
    threads.emplace_back([c = j.hosts[h]] {  // hosts read what comes (nothing, here)
      while (c->Read()) {
      }
    });
  }
  const auto start = core::Clock::now();
  const auto end = start + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> senders;
  for (int h = 0; h < n; ++h) {
    std::vector<Sink*> vs;
    for (int v = 0; v < m; ++v) {
      vs.push_back(sinks[h * m + v].get());
    }
    // h and vs are copied because both change or go away before the thread is done; the rest
    // outlives the join below.
    senders.emplace_back([&, h, vs] {
      auto c = j.hosts[h];
      const std::uint32_t last =
          stream([&](const std::vector<std::uint8_t>& f) { return c->WriteBinary(f, 5s).ok(); }, vs, paced, start, end);
      const auto giveUp = core::Clock::now() + 5s;  // let the last frame arrive
      for (auto* v : vs) {
        while (v->last.load() < last && core::Clock::now() < giveUp) {
          std::this_thread::sleep_for(100us);
        }
      }
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  // Taken after the senders have waited for their last frames, so the time covers the same period
  // as the bytes that are counted.
  const double elapsed = std::chrono::duration<double>(core::Clock::now() - start).count();
  // Closing both ends makes the blocked reads return; without it the joins below would wait for
  // ever.
  for (auto& c : j.hosts) {
    c->Close();
  }
  for (auto& vs : j.viewers) {
    for (auto& c : vs) {
      c->Close();
    }
  }
  for (auto& t : threads) {
    t.join();
  }
  Figures f = summarise(sinks, elapsed);
  srv.Close();
  f.forward = percentiles(forwards->Take());
  return f;
}

// ---- Raw TCP fan-out of the same frames: source → forwarder → M sinks ----

int listenLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  ::listen(fd, 1024);
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // Each frame goes out as a 4-byte length and then its body. Without this option the small first
  // write could delay the second.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  int sendBuffer = 64 << 10, receiveBuffer = 256 << 10;  // as the relay path's clients
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  return fd;
}

bool writeAll(int fd, const void* p, std::size_t n) {
  auto* b = static_cast<const char*>(p);
  while (n > 0) {
    // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a signal that would end the process.
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w <= 0) {
      return false;
    }
    b += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* p, std::size_t n) {
  auto* b = static_cast<char*>(p);
  while (n > 0) {
    // A result of 0 means the peer has shut down. That is the normal end of a run here, and it
    // gives false even when part of the data has arrived.
    ssize_t r = ::recv(fd, b, n, 0);
    if (r <= 0) {
      return false;
    }
    b += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Mirrors runRelay with the same stream and record functions, but the forwarder is one thread per
// host that only copies bytes. Its frames carry a 4-byte length in native byte order, since both
// ends are on this machine.
Figures runRaw(int n, int m, bool paced, double secs) {
  int port = 0;
  const int lfd = listenLoopback(port);
  std::vector<int> src(n), srcFwd(n);
  std::vector<std::vector<int>> sinkFwd(n), sinkRecv(n);
  auto accept1 = [&] {
    int fd = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return fd;
  };
  // Each connect is followed at once by its accept, so the accepted socket is the other end of the
  // one just opened. The connect can finish first because the kernel queues it on the listening
  // socket.
  for (int h = 0; h < n; ++h) {
    src[h] = connectLoopback(port);
    srcFwd[h] = accept1();
    for (int v = 0; v < m; ++v) {
      sinkRecv[h].push_back(connectLoopback(port));
      sinkFwd[h].push_back(accept1());
    }
  }
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<std::thread> threads;
  for (int h = 0; h < n; ++h) {
    threads.emplace_back([&, h] {  // the forwarder copies each frame to every sink
      std::vector<std::uint8_t> buf;
      for (;;) {
        std::uint32_t len = 0;
        if (!readAll(srcFwd[h], &len, 4)) {
          break;
        }
        // The frame is read whole before any of it is passed on, and the sinks are served in turn,
        // so a later sink's latency includes the writes to the earlier ones.
        buf.resize(len);
        if (!readAll(srcFwd[h], buf.data(), len)) {
          break;
        }
        for (int fd : sinkFwd[h]) {
          writeAll(fd, &len, 4);
          writeAll(fd, buf.data(), len);
        }
      }
      // Reached when the source shuts down. Passing the shutdown on ends the sink threads, which
      // would otherwise stay in recv.
      for (int fd : sinkFwd[h]) {
        ::shutdown(fd, SHUT_RDWR);
      }
    });
    for (int v = 0; v < m; ++v) {
      sinks.push_back(std::make_unique<Sink>());
      threads.emplace_back([fd = sinkRecv[h][v], s = sinks.back().get()] {
        std::vector<std::uint8_t> buf;
        for (;;) {
          std::uint32_t len = 0;
          if (!readAll(fd, &len, 4)) {
            return;
          }
          buf.resize(len);
          if (!readAll(fd, buf.data(), len)) {
            return;
          }
          record(*s, buf.data(), len);
        }
      });
    }
  }
  const auto start = core::Clock::now();
  const auto end = start + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(secs));
  std::vector<std::thread> senders;
  for (int h = 0; h < n; ++h) {
    std::vector<Sink*> vs;
    for (int v = 0; v < m; ++v) {
      vs.push_back(sinks[h * m + v].get());
    }
    senders.emplace_back([&, h, vs] {
      const std::uint32_t last = stream(
          [&](const std::vector<std::uint8_t>& f) {
            const auto len = static_cast<std::uint32_t>(f.size());
            return writeAll(src[h], &len, 4) && writeAll(src[h], f.data(), f.size());
          },
          vs, paced, start, end);
      // Waits for the last frame before shutting the source down, which starts the chain that
      // stops the forwarder and then its sinks.
      const auto giveUp = core::Clock::now() + 5s;
      for (auto* v : vs) {
        while (v->last.load() < last && core::Clock::now() < giveUp) {
          std::this_thread::sleep_for(100us);
        }
      }
      ::shutdown(src[h], SHUT_RDWR);
    });
  }
  for (auto& t : senders) {
    t.join();
  }
  const double elapsed = std::chrono::duration<double>(core::Clock::now() - start).count();
  for (auto& t : threads) {
    t.join();
  }
  // Descriptors are closed only after every thread is joined, so no thread can use a number that
  // has been closed or given to another socket.
  for (int h = 0; h < n; ++h) {
    ::close(src[h]);
    ::close(srcFwd[h]);
    for (int v = 0; v < m; ++v) {
      ::close(sinkFwd[h][v]);
      ::close(sinkRecv[h][v]);
    }
  }
  ::close(lfd);
  return summarise(sinks, elapsed);
}

// ---- Resident memory per idle viewer ----

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return -1;
}

// The viewers live in a child process, so the parent's growth is the relay's.
void runIdle(int viewers) {
  constexpr int kHosts = 10;
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) {
    std::exit(1);
  }
  // Fork copies only the calling thread, so it comes before the relay starts its own.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int port = 0;
    if (::read(toChild[0], &port, sizeof(port)) != sizeof(port)) {
      ::_exit(1);
    }
    // The default of 2000 viewers gives 200 to each of the 10 hosts. They are not admitted, so
    // they remain in the waiting state.
    Joined j = joinAll("ws://127.0.0.1:" + std::to_string(port), kHosts, viewers / kHosts, false, nullptr);
    char ok = 1;
    (void)::write(toParent[1], &ok, 1);
    (void)::read(toChild[0], &ok, 1);  // until the parent has measured
    ::_exit(0);
  }
  relay::RelayServer srv(benchOptions());
  auto port = srv.Start();
  if (!port) {
    std::exit(1);
  }
  std::this_thread::sleep_for(200ms);
  // Taken with the server already running, so its fixed start-up cost is not charged to the
  // viewers.
  const long before = rssKiB();
  int p = *port;
  (void)::write(toChild[1], &p, sizeof(p));
  char ok = 0;
  (void)::read(toParent[0], &ok, 1);
  // Every viewer is waiting for admission; wait until the relay has them all
  // and what they were sent has gone out.
  const auto giveUp = core::Clock::now() + 30s;
  // The child's signal only says that its side is finished; the relay may still be registering
  // viewers, so its own count is polled for up to 30 seconds.
  while (srv.Counts().viewers < viewers && core::Clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(1500ms);
  const long after = rssKiB();
  const auto counts = srv.Counts();
  std::printf("idle: %d viewers + %d hosts joined (relay counts %d viewers, %d connections)\n", viewers, kHosts,
              counts.viewers, counts.connections);
  // Growth is divided by the viewers alone, so the hosts' share is included: 20000 KiB more with
  // 2000 viewers prints as 10.0.
  std::printf("idle: relay RSS %ld KiB -> %ld KiB: %.1f KiB per idle viewer connection\n", before, after,
              static_cast<double>(after - before) / viewers);
  (void)::write(toChild[1], &ok, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  srv.Close();
}

// The key must start the line and include its colon, as in "VmHWM:", because the number is parsed
// from right behind it.
long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) {
      return std::stol(line.substr(std::strlen(key)));
    }
  }
  return -1;
}

// Admitted viewers each send one message of empty objects, ~7.7 MB (the
// relay's default limit is 8 MiB). The clients live in a child process, so
// the parent's peak and settled RSS are the relay's.
void runHostile(int senders) {
  int toChild[2], toParent[2];
  if (::pipe(toChild) != 0 || ::pipe(toParent) != 0) {
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    int port = 0;
    if (::read(toChild[0], &port, sizeof(port)) != sizeof(port)) {
      ::_exit(1);
    }
    Joined j = joinAll("ws://127.0.0.1:" + std::to_string(port), 1, senders, true, nullptr);
    std::string bomb = R"({"type":"quality","monitors":[{})";
    // The 5 spare bytes leave room for one more element and the closing pair. The loop ends with
    // about 2.57 million objects and the finished text is 7,699,999 bytes.
    while (bomb.size() + 5 < 7'700'000) {
      bomb += ",{}";
    }
    bomb += "]}";
    std::vector<std::thread> ts;
    for (auto& v : j.viewers[0]) {
      // The threads share one read-only text, so it has to stay alive until they are joined.
      // Sending at the same time lets the relay's memory for several messages add up in the peak.
      ts.emplace_back([&bomb, v] { (void)v->WriteText(bomb, 30s); });
    }
    for (auto& t : ts) {
      t.join();
    }
    char ok = 1;
    (void)::write(toParent[1], &ok, 1);
    (void)::read(toChild[0], &ok, 1);  // until the parent has measured
    ::_exit(0);
  }
  relay::RelayServer srv(benchOptions());
  auto port = srv.Start();
  if (!port) {
    std::exit(1);
  }
  std::this_thread::sleep_for(200ms);
  // Writing 5 resets the kernel's peak value to the current size; otherwise start-up could hide a
  // smaller later peak. The temporary stream is closed at the end of the statement, so the write
  // takes effect before the next reading.
  std::ofstream("/proc/self/clear_refs") << "5";  // restart the peak from here
  const long before = statusKiB("VmRSS:");
  int p = *port;
  (void)::write(toChild[1], &p, sizeof(p));
  char ok = 0;
  (void)::read(toParent[0], &ok, 1);
  std::this_thread::sleep_for(3s);  // the relay has read, handled and written what it will
  // The peak shows what handling the messages needed at most, the later value what the process
  // still holds once they are done.
  const long peak = statusKiB("VmHWM:");
  const long after = statusKiB("VmRSS:");
  std::printf(
      "hostile: %d x 7.7 MB of empty objects: relay RSS %ld KiB, peak %ld KiB (+%.1f MiB), after %ld KiB (+%.1f MiB)\n",
      senders, before, peak, static_cast<double>(peak - before) / 1024, after,
      static_cast<double>(after - before) / 1024);
  (void)::write(toChild[1], &ok, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  srv.Close();
}

// One host streams 30 frames/s of 20 KB video deltas to a fast viewer and
// to one that reads only `kbps` kilobits per second through a small socket
// buffer: the slow viewer's lag (send to receipt of the frames it gets) and
// both viewers' frame rates. Deltas a viewer cannot take are dropped.
void runSlow(int kbps, double secs) {
  relay::RelayServer srv(benchOptions());
  auto port = srv.Start();
  if (!port) {
    std::exit(1);
  }
  const std::string base = "ws://127.0.0.1:" + std::to_string(*port);
  Joined j = joinAll(base, 1, 1, true, nullptr);
  net::DialOptions slowOpts;
  slowOpts.ws.read_limit = 16u << 20;
  // A large buffer would take in many frames before the relay noticed the slow reading, and they
  // would show up as lag.
  slowOpts.ws.tcp.receive_buffer = 16 << 10;  // a link's worth, not a LAN's
  auto slow = net::DialWebSocket(base + "/ws/viewer?code=200000&viewer=slow", slowOpts, core::Context::Background());
  if (!slow) {
    std::exit(1);
  }
  protocol::ControlMessage hello;
  hello.Type = "hello";
  hello.Code = "200000";
  (void)(*slow)->WriteText(jsonOf(hello), 5s);
  // The slow viewer's request is the next control message for the host, because the fast viewer's
  // was already answered in joinAll.
  auto req = readJSON(*j.hosts[0]);
  protocol::ControlMessage acc;
  acc.Type = "session_accepted";
  acc.ViewerID = req.ViewerID;
  (void)j.hosts[0]->WriteText(jsonOf(acc), 5s);
  readJSON(**slow);
  readJSON(**slow);

  const auto start = core::Clock::now();
  const auto end = start + std::chrono::duration_cast<core::Duration>(std::chrono::duration<double>(secs));
  std::atomic<bool> done{false};
  struct Got {
    std::int64_t frames = 0;
    std::vector<std::int64_t> lagNs;
  } fast, slowGot;
  // Runs once per viewer and touches only its own Got, so the counters need no lock until the
  // threads are joined. A rate of 0 means no throttling.
  auto reader = [&](net::WsConn& c, Got& g, double bytesPerSec) {
    auto budgetAt = core::Clock::now();
    while (!done.load()) {
      auto m = c.Read();
      if (!m) {
        return;
      }
      if (m->IsText() || m->data.size() < 20) {
        continue;
      }
      std::int64_t sent = 0;
      std::memcpy(&sent, &m->data[12], 8);
      if (core::Clock::now() > start + 1s) {  // settled
        ++g.frames;
        g.lagNs.push_back(core::MonoNanos() - sent);
      }
      if (bytesPerSec > 0) {  // the link's pace
        // Each message adds the time it would take on the link. At 1000 kbit/s, or 125000 bytes a
        // second, a 20480-byte frame takes about 164 ms, so roughly 6 of the 30 frames sent each
        // second can be read.
        budgetAt += std::chrono::duration_cast<core::Duration>(
            std::chrono::duration<double>(static_cast<double>(m->data.size()) / bytesPerSec));
        // Time spent waiting for data is credited for at most 100 ms; without this limit a quiet
        // spell would be followed by a long burst at full speed.
        budgetAt = std::max(budgetAt, core::Clock::now() - 100ms);
        std::this_thread::sleep_until(budgetAt);
      }
    }
  };
  std::thread fr([&] { reader(*j.viewers[0][0], fast, 0); });
  std::thread sr([&] { reader(**slow, slowGot, kbps * 1000.0 / 8); });
  std::vector<std::uint8_t> frame(20 * 1024, 0x42);
  std::uint32_t seq = 0;
  while (core::Clock::now() < end) {
    // The schedule is fixed from the start, so a slow write is caught up afterwards instead of
    // lowering the frame rate.
    std::this_thread::sleep_until(start + ++seq * 33'333us);
    frame[0] = 3;
    frame[1] = 0;  // a delta: droppable
    std::memcpy(&frame[2], &seq, 4);
    const std::int64_t now = core::MonoNanos();
    std::memcpy(&frame[12], &now, 8);
    if (!j.hosts[0]->WriteBinary(frame, 5s)) {
      break;
    }
  }
  // Gives frames on their way time to arrive. The flag is set before the connections close, so a
  // reader stops whether it is pacing itself or waiting in Read.
  std::this_thread::sleep_for(500ms);
  done.store(true);
  (*slow)->Close();
  j.viewers[0][0]->Close();
  fr.join();
  sr.join();
  // Matches the readers, which count nothing in the first second.
  const double measured = secs - 1;
  const Percentiles sp = percentiles(slowGot.lagNs);
  // percentiles sorted only its own copy, so the list is sorted here before it is indexed. With
  // 200 samples the p95 is entry 190, in milliseconds.
  std::sort(slowGot.lagNs.begin(), slowGot.lagNs.end());
  const double p95 =
      slowGot.lagNs.empty() ? 0 : static_cast<double>(slowGot.lagNs[slowGot.lagNs.size() * 95 / 100]) / 1e6;
  std::printf(
      "slow %d kbit/s: slow viewer lag p50 %.0f ms p95 %.0f ms, %.1f frames/s; fast viewer %.1f frames/s, lag p50 %.1f "
      "ms\n",
      kbps, sp.p50Us / 1e3, p95, static_cast<double>(slowGot.frames) / measured,
      static_cast<double>(fast.frames) / measured, percentiles(fast.lagNs).p50Us / 1e3);
  srv.Close();
}

// Raises only the soft limit, and never beyond the hard one, so it needs no privileges. If the
// hard limit is lower, the run goes on and the printed value shows what was granted. It is called
// before any fork so that the child inherits it.
void raiseFileLimit(long need) {
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  if (static_cast<long>(r.rlim_cur) < need) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, static_cast<rlim_t>(need));
    ::setrlimit(RLIMIT_NOFILE, &r);
  }
  ::getrlimit(RLIMIT_NOFILE, &r);
  std::printf("open-file limit: %ld\n", static_cast<long>(r.rlim_cur));
}

}  // namespace

int main(int argc, char** argv) {
  double secs = 3;
  int idle = 2000;
  bool quick = false;
  // Six cores give 3 threads. If the core count is unknown the library returns 0, which the lower
  // bound turns into 2.
  unsigned clientThreads = std::clamp(std::thread::hardware_concurrency() / 2, 2u, 8u);
  int onlyHosts = 0, onlyViewers = 0;
  int hostile = 0;
  int slowKbps = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      secs = std::stod(argv[++i]);
    } else if (a == "--idle" && i + 1 < argc) {
      idle = std::stoi(argv[++i]);
    } else if (a == "--shape" && i + 1 < argc) {  // e.g. 2x100
      // Text that does not match leaves the counts at 0, and the built-in shapes are then used.
      std::sscanf(argv[++i], "%dx%d", &onlyHosts, &onlyViewers);
    } else if (a == "--client-threads" && i + 1 < argc) {
      clientThreads = static_cast<unsigned>(std::max(1, std::stoi(argv[++i])));
    } else if (a == "--quick") {
      quick = true;
    } else if (a == "--hostile" && i + 1 < argc) {
      hostile = std::stoi(argv[++i]);
    } else if (a == "--slow" && i + 1 < argc) {
      slowKbps = std::stoi(argv[++i]);
    } else {
      std::printf(
          "usage: relay_bench [--seconds S] [--idle N] [--shape HOSTSxVIEWERS] [--client-threads T] [--quick] "
          "[--hostile N]\n");
      // An option without its value also ends up here; only a plain request for help counts as
      // success.
      return a == "--help" ? 0 : 2;
    }
  }
  kavo::core::SetLogSink([](std::string_view) {});  // the relay's own log lines
  // The default of 2000 idle viewers asks for 10000 descriptors.
  raiseFileLimit(4 * idle + 2000);
  // Fork before any network thread exists.
  if (hostile > 0) {
    runHostile(hostile);
    return 0;
  }
  if (slowKbps > 0) {
    // At least 5 seconds, which leaves 4 for counting after the first is dropped.
    runSlow(slowKbps, std::max(secs, 5.0));
    return 0;
  }
  // A value of 0 skips this part. It has to stay ahead of the throughput runs, which start network
  // threads.
  if (idle > 0) {
    runIdle(idle);
  }
  struct Shape {
    int hosts, viewers;
  };
  std::vector<Shape> shapes =
      quick ? std::vector<Shape>{{1, 10}} : std::vector<Shape>{{1, 10}, {1, 100}, {2, 100}, {10, 20}};
  // An explicit shape replaces the list, even together with the quick option.
  if (onlyHosts > 0 && onlyViewers > 0) {
    shapes = {{onlyHosts, onlyViewers}};
  }
  std::printf("test clients: %u network threads of their own; relay: the process-wide pool\n", clientThreads);
  std::printf("%-5s %-5s %-7s | %10s %7s %7s | %7s %7s | %10s %7s %7s | %5s\n", "hosts", "views", "mode", "relay MB/s",
              "p50 us", "p99 us", "fwd p50", "fwd p99", "raw MB/s", "p50 us", "p99 us", "ratio");
  for (const auto& s : shapes) {
    // The paced run shows latency at a fixed load, the other one the highest rate the window
    // permits. Relay and raw run one after the other, so they do not compete for the processor.
    for (bool paced : {true, false}) {
      Figures r = runRelay(s.hosts, s.viewers, paced, secs, clientThreads);
      Figures t = runRaw(s.hosts, s.viewers, paced, secs);
      std::printf("%-5d %-5d %-7s | %10.1f %7.0f %7.0f | %7.0f %7.0f | %10.1f %7.0f %7.0f | %5.2f\n", s.hosts,
                  s.viewers, paced ? "30fps" : "window4", r.mbPerSec, r.latency.p50Us, r.latency.p99Us, r.forward.p50Us,
                  r.forward.p99Us, t.mbPerSec, t.latency.p50Us, t.latency.p99Us,
                  t.mbPerSec > 0 ? r.mbPerSec / t.mbPerSec : 0.0);
      // Shows each row as soon as it is ready, even when the output goes to a file or pipe.
      std::fflush(stdout);
    }
  }
  return 0;
}
