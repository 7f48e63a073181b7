#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/sync.h"
#include "relay/outbox.h"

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

  int max_viewers = 8;         // admitted viewers per host
  int max_waiting = 16;        // viewers waiting for admission per host,
  int max_waiting_per_ip = 4;  //   of them from one address
  // Inbound message limit of a host, and what hosts accept: an admitted
  // viewer's message stays below it with the sender's viewer_id added.
  std::size_t max_message_bytes = 8u << 20;
  std::size_t waiting_message_bytes = 8u << 10;  // a viewer's messages before admission
  core::Duration probe_timeout = 3s;             // unused: a live registration is never taken over
  core::Duration idle_timeout = 60s;             // ping after half of it without traffic, drop after all
  core::Duration hello_timeout = 10s;            // a viewer must say "hello" within this
  core::Duration write_timeout = 10s;            // one outbound message
  core::Duration id_grace = 5min;                // a dropped host's ID is kept for its token this long
  // A message under way must bring min_read_rate bytes/s in every window.
  core::Duration message_window = 10s;
  std::size_t min_read_rate = 4u << 10;

  int max_conns_per_ip = 256;                     // concurrent WebSocket connections per address
  std::size_t max_read_bytes_per_ip = 64u << 20;  // partly received messages of one address together
  double join_burst = 100;                        // viewer joins and host registrations per address:
  double join_per_second = 10;                    //   token bucket of this size and refill rate

  // Wrong PINs: at most pin_id_budget per ID within pin_window from all
  // addresses, at most pin_address_budget of them from one address; each
  // address waits after pin_free_failures of its own, 2, 4, 8, … s.
  int pin_id_budget = 24;
  core::Duration pin_window = 17h;
  int pin_address_budget = 6;
  int pin_free_failures = 3;
  core::Duration pin_base_delay = 2s;
  core::Duration pin_max_delay = 300s;
  core::Duration pin_forget = 15min;  // an address's delays are forgotten after this without a failure

  core::Duration keyframe_interval = 250ms;  // "request_keyframe" from one viewer passed on at most this often
  // Keyframes the relay asks for a viewer that lost a delta: at most this often,
  // and each only once the last one has been written to the viewer's socket.
  core::Duration repair_interval = 250ms;
  // A frame for a viewer whose queue already holds more than its link
  // carries in 100 ms.
  LateVideo late_video = LateVideo::kTrim;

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
