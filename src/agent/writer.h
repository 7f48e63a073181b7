#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "agent/wsconn.h"
#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "protocol/control.h"

namespace kavo::agent {

const core::Error& ErrLanClosed();            // "lan connection closed"
const core::Error& ErrLanControlCongested();  // "lan control queue congested"
const core::Error& ErrLanVideoCongested();    // "lan video queue congested"

// A video packet may be dropped when it is a delta frame: version 2 with
// type 2, or version 3 with neither the keyframe nor the refinement flag.
bool IsDroppablePacket(std::span<const std::uint8_t> pkt);

// Asynchronous WebSocket writer: one writer thread, a queue of 48 control
// texts and a single slot for video. Control texts go out before a waiting
// video packet; a droppable packet never waits, an essential one at most
// 350 ms, a control text at most 250 ms.
class LanViewerConn {
 public:
  static constexpr std::size_t kControlQueue = 48;
  static constexpr auto kControlWait = std::chrono::milliseconds(250);
  static constexpr auto kVideoWait = std::chrono::milliseconds(350);

  // A timeout <= 0 becomes 2 s. Starts the writer thread.
  LanViewerConn(std::shared_ptr<WsTarget> conn, core::Duration writeTimeout);
  // Closes and joins the writer thread (never destroy it on that thread).
  ~LanViewerConn();
  LanViewerConn(const LanViewerConn&) = delete;
  LanViewerConn& operator=(const LanViewerConn&) = delete;

  // Encodes and queues one control message.
  core::Status writeJSON(const protocol::ControlMessage& m);
  // Queues one encoded control text.
  core::Status writeText(std::string text);
  // Queues a text and waits until the writer has written it (or failed,
  // closed, or twice the write time-out passed).
  core::Status writeTextAndWait(std::string text);
  core::Status writeBinary(std::vector<std::uint8_t> pkt);
  // Stops the writer and closes the connection; once only, from any thread.
  void close();
  bool isClosed() const { return closed_.load(); }
  core::Duration writeTimeout() const { return writeTimeout_; }

 private:
  struct VideoMsg {
    std::shared_ptr<const std::vector<std::uint8_t>> pkt;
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

  std::shared_ptr<WsTarget> conn_;
  core::Duration writeTimeout_;
  core::Chan<CtrlMsg> ctrlCh_{kControlQueue};
  core::Chan<VideoMsg> videoCh_{1};
  core::Chan<core::Unit> ready_{1};  // something was queued
  core::Context done_;               // cancelled once, by close()
  std::once_flag closeOnce_;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace kavo::agent
