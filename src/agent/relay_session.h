#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "agent/queued_writer.h"
#include "core/context.h"
#include "core/error.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "protocol/route.h"

namespace kavo::agent {

// Reported by sends while no relay connection is up.
const core::Error& ErrNotConnected();  // "not connected"

// The host's connection to the relay: dialling with back-off, the read loop,
// the keep-alive, the queued writer and the good-bye on shutdown. It is also
// the relay route every viewer shares: sends go through the current
// connection's writer and fail with "not connected" between connections.
//
// Run and its handlers own one thread; sends and Attach may come from any
// thread. Handlers run on Run's thread, in arrival order, except OnAck.
class RelaySession : public protocol::Route {
 public:
  struct Handlers {
    std::function<core::Result<std::string>()> DialURL;
    std::function<void(const protocol::ControlMessage&)> OnControl;
    std::function<void(std::span<const std::uint8_t>)> OnBinary;
    // Frame acknowledgements, if set: called on the connection's network
    // thread as they arrive, ahead of the messages still waiting for
    // OnControl and OnBinary. Must be quick and thread-safe.
    std::function<void(std::uint32_t)> OnAck;
    // After a connection ended: its close frame, if any.
    std::function<void(const std::optional<net::CloseInfo>&)> OnClosed;
    // After a connection ended and before the back-off wait (not on shutdown).
    std::function<void()> OnDrop;
  };
  struct Timing {
    // Waits 1, 2, 4, 8, 8, ... x base; after losing a registered
    // connection the first redial is immediate (a wait of 0) and the waits
    // start again at 1 x base.
    core::Duration BackoffBase = std::chrono::seconds(1);
    core::Duration KeepAlive = std::chrono::seconds(25);
    std::function<void(core::Duration)> OnBackoff;
  };

  RelaySession(Timing timing, Handlers handlers);
  ~RelaySession() override;

  // Dials and serves until ctx ends; on cancellation the open connection
  // says "end_session" before it closes.
  void Run(const core::Context& ctx);
  // Makes w the current writer (tests attach one without a connection).
  void Attach(std::shared_ptr<QueuedWriter> w);

  protocol::RouteKind Kind() const override { return protocol::RouteKind::kRelay; }
  std::string Label() const override;
  // True while a writer is attached (it may have failed since).
  bool Open() const override { return writer() != nullptr; }
  core::Status SendText(std::string text) override;
  core::Status SendControl(const protocol::ControlMessage& m) override;
  core::Status SendBinary(protocol::SharedBytes data) override;
  std::size_t BufferedAmount() const override;
  // Closes the current connection; Run dials again unless ctx ended.
  void Close() override;
  // The host is stopping: once the connection in service ends, Run waits for
  // its context to end instead of dialling again. Any thread.
  void StopRedialing() { noRedial_.store(true); }

 private:
  // One connection; registered tells whether the relay confirmed it.
  core::Status serve(const core::Context& root, bool& registered);
  std::shared_ptr<QueuedWriter> writer() const;
  void detach(const std::shared_ptr<QueuedWriter>& w);

  // The relay connection's own network thread: one connection gains nothing
  // from the shared pool, and with one thread a completed read hands over to
  // the next without waking another (see InboundReader in the .cpp).
  // Declared first: it outlives the connections dialled on it.
  net::IoPool pool_{1};
  Timing timing_;
  Handlers h_;
  mutable std::mutex mu_;  // guards writer_ only
  std::shared_ptr<QueuedWriter> writer_;
  std::atomic<bool> noRedial_{false};
};

}  // namespace kavo::agent
