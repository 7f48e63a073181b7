#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "agent/wsconn.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "protocol/control.h"
#include "protocol/route.h"

namespace kavo::agent {

// The error texts name the LAN path; the relay's writer uses them too.
const core::Error& ErrLanClosed();            // "lan connection closed"
const core::Error& ErrLanControlCongested();  // "lan control queue congested"
const core::Error& ErrLanVideoCongested();    // "lan video queue congested"

// A video packet may be dropped when it is a delta frame: version 2 with
// type 2, or version 3 with neither the keyframe nor the refinement flag.
bool IsDroppablePacket(std::span<const std::uint8_t> pkt);

// The host's WebSocket writer, for the relay connection and each direct LAN
// connection: one writer thread, a queue of 48 control texts and a single
// slot for video. Control texts go out before a waiting video packet; a
// droppable packet never waits, an essential one at most 350 ms, a control
// text at most 250 ms. Binary messages are shared, never copied.
//
// Any thread may send and close; senders meet the writer thread only through
// the two queues. A write error or time-out closes the writer for good.
class QueuedWriter : public protocol::Route {
 public:
  static constexpr std::size_t kControlQueue = 48;
  static constexpr auto kControlWait = std::chrono::milliseconds(250);
  static constexpr auto kVideoWait = std::chrono::milliseconds(350);

  // A timeout <= 0 becomes 2 s. Starts the writer thread.
  QueuedWriter(std::shared_ptr<WsTarget> conn, core::Duration writeTimeout,
               protocol::RouteKind kind = protocol::RouteKind::kLAN);
  // Closes and joins the writer thread (never destroy it on that thread).
  ~QueuedWriter() override;
  QueuedWriter(const QueuedWriter&) = delete;
  QueuedWriter& operator=(const QueuedWriter&) = delete;

  protocol::RouteKind Kind() const override { return kind_; }
  std::string Label() const override;
  bool Open() const override { return !closed_.load(); }
  // Queues one encoded control text.
  core::Status SendText(std::string text) override;
  // Encodes and queues one control message.
  core::Status SendControl(const protocol::ControlMessage& m) override;
  // Queues one binary message in the video slot (see above).
  core::Status SendBinary(protocol::SharedBytes pkt) override;
  std::size_t BufferedAmount() const override { return buffered_.load(); }
  // Stops the writer and closes the connection; once only, from any thread.
  void Close() override;

  // Queues a text and waits until the writer has written it (or failed,
  // closed, or twice the write time-out passed).
  core::Status SendTextAndWait(std::string text);
  core::Duration WriteTimeout() const { return writeTimeout_; }

 private:
  struct VideoMsg {
    protocol::SharedBytes pkt;
    bool essential = true;
  };

  struct CtrlMsg {
    std::string text;
    std::shared_ptr<core::Event> written;  // set once the write finished, when asked for
  };

  core::Status queueText(CtrlMsg m);
  void run();
  void poke() { ready_.TrySend(core::Unit{}); }
  // Queues into the video slot without waiting.
  bool trySendVideo(const VideoMsg& m);
  // Takes the waiting video packet out of the slot, if any.
  std::optional<VideoMsg> takeVideo();

  std::shared_ptr<WsTarget> conn_;
  core::Duration writeTimeout_;
  protocol::RouteKind kind_;
  core::Chan<CtrlMsg> ctrlCh_{kControlQueue};
  core::Chan<VideoMsg> videoCh_{1};
  core::Chan<core::Unit> ready_{1};  // something was queued
  core::Context done_;               // cancelled once, by Close()
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> buffered_{0};
  std::thread thread_;
};

}  // namespace kavo::agent
