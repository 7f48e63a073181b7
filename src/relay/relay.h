#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/sync.h"

namespace kavo::relay {

using namespace std::chrono_literals;

// Settings of a relay server. The time constants are settings so that tests
// can shorten them.
struct RelayOptions {
  std::string listen = "127.0.0.1:0";  // "ip:port"; port 0 picks a free one
  std::string web_root;                // static files; empty: none served
  std::string releases_dir;            // update manifests and downloads; empty: none
  std::string tls_cert;                // PEM files; TLS when both are set
  std::string tls_key;

  int max_viewers = 8;                       // viewers (waiting or admitted) per host
  std::size_t max_message_bytes = 8u << 20;  // inbound message limit
  core::Duration probe_timeout = 3s;         // liveness probe of a host being replaced
  core::Duration idle_timeout = 60s;         // ping after half of it without traffic, drop after all
  core::Duration hello_timeout = 10s;        // a viewer must say "hello" within this
  core::Duration write_timeout = 10s;        // one outbound message

  int max_conns_per_ip = 256;  // concurrent WebSocket connections per address
  double join_burst = 30;      // viewer joins and host registrations per address:
  double join_per_second = 1;  //   token bucket of this size and refill rate

  int pin_free_failures = 3;           // wrong PINs per ID before delays start
  core::Duration pin_base_delay = 2s;  // then 2, 4, 8, … between attempts
  core::Duration pin_max_delay = 300s;
  core::Duration pin_forget = 15min;  // failures are forgotten after this without one

  std::size_t viewer_queue_messages = 512;  // outbound queue of a viewer; overflow disconnects it
  std::size_t viewer_queue_bytes = 24u << 20;
  std::size_t host_queue_messages = 1024;  // outbound queue of a host; overflow disconnects the sending viewer
  std::size_t host_queue_bytes = 24u << 20;

  // For measurements: called with each binary message a host sent, with the
  // time from the relay having read it to its last viewer write having been
  // handed to the socket (or dropped). Runs on a network thread; must be quick
  // and thread-safe.
  std::function<void(core::Duration)> forward_observer;
};

// Live counts, for tests and the benchmark.
struct RelayCounts {
  int hosts = 0;
  int viewers = 0;
  int admitted = 0;
  int connections = 0;               // open WebSocket connections
  std::uint64_t dropped_frames = 0;  // droppable video frames not delivered to congested viewers
};

// The relay service: /ws/host, /ws/viewer, static files, /api/version and
// /downloads/. Start once; Close stops it and joins every thread.
class RelayServer {
 public:
  explicit RelayServer(RelayOptions options);
  ~RelayServer();
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;

  // Binds and serves; returns the bound port.
  core::Result<int> Start();
  // Ends every session and stops serving. Safe to repeat.
  void Close();

  int Port() const;
  RelayCounts Counts() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavo::relay
