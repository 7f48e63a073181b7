#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavo::relay {

// Message bytes shared by every queue they are in (one frame, many viewers).
using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct OutMsg {
  enum class Kind { kText, kBinary, kClose };
  Kind kind = Kind::kText;
  Bytes data;
  bool droppable = false;  // a video delta that may be skipped
  bool video = false;      // a frame of the picture
  bool keyframe = false;   // the whole picture: video waiting before it is out of date
  std::uint16_t close_code = 0;
  std::string close_reason;
};

// What becomes of a video frame that would wait beyond the delay bytes.
enum class LateVideo {
  // The waiting frames lose the tiles newer ones paint over (see
  // Overpaint) and the frame queues; only when what waits still exceeds the
  // last keyframe's size is a delta replaced as with kReplace.
  kTrim,
  // A delta replaces the newest waiting one, which is lost (the relay then
  // asks for a keyframe to repair it).
  kReplace,
};

struct OutboxLimits {
  std::size_t max_messages = 512;
  std::size_t max_bytes = 24u << 20;
  LateVideo late_video = LateVideo::kTrim;
};

enum class PushResult {
  kQueued,
  kReplaced,  // queued in place of a waiting droppable frame, which is lost
  kDropped,   // a droppable frame not queued (over the limits)
  kFull,      // an essential message not queued (over the limits)
  kClosed,
};

// The outbound queue of one connection. Essential messages queue in order up
// to the limits. A droppable frame queues while all that waits stays within
// the delay bytes (what the link carries in a short time); beyond them
// (limits().late_video) the waiting video frames are first trimmed of what
// it and the frames between paint over, and it queues while what waits
// beyond the delay bytes stays within the last keyframe's size (past that,
// a keyframe repairs the picture sooner than the queue drains);
// otherwise, and always with kReplace, it never adds latency: it replaces
// the newest waiting droppable frame when no essential frame follows that
// one, and it is dropped when the queue is over its limits. An essential
// video frame beyond the delay bytes trims what waits as well. A keyframe
// takes the place of
// every video frame still waiting (it repaints all of them), so that a slow
// link never holds more than one whole picture. A close marker ends the
// queue after what is already in it.
//
// One drainer at a time: whoever pushed calls Claim, and the caller it
// returns true to takes messages with Next until Next returns false, which
// hands the claim back. Nothing waits.
class Outbox {
 public:
  explicit Outbox(OutboxLimits limits) : limits_(limits) {}

  // Never waits.
  PushResult Push(OutMsg m);
  // Queues the close marker; later pushes fail with kClosed.
  void PushClose(std::uint16_t code, std::string reason);
  // Ends the queue at once and forgets what it holds.
  void Abort();
  // Forgets the droppable frames waiting (they count as dropped).
  void DropDroppable();
  // Waiting bytes up to which droppable frames queue rather than replace one
  // another; 0 (the start) always replaces.
  void SetDelayBytes(std::size_t bytes);
  // The viewer reads copy tiles (a trimmed frame may then shrink to one).
  void SetCopyTiles(bool on);

  // True when the caller is now the drainer: something is queued and nobody
  // drains.
  bool Claim();
  // The drainer's next message in order. False (and the claim is given back)
  // when nothing is queued, after Abort, or once the close marker has been
  // taken.
  bool Next(OutMsg& out);

  // The writer is done with the message it took last.
  void Written();

  // An essential binary message (a keyframe, say) waits to be written.
  bool Backlogged() const;
  std::size_t QueuedBytes() const;
  std::size_t QueuedMessages() const;
  // Queued or still being written.
  bool Idle() const;
  std::uint64_t Dropped() const;
  // Tiles taken out of waiting frames that newer ones paint over.
  std::uint64_t TrimmedTiles() const;

 private:
  static std::size_t sizeOf(const OutMsg& m) { return m.data ? m.data->size() : 0; }
  static bool essential(const OutMsg& m) { return m.kind == OutMsg::Kind::kBinary && !m.droppable; }
  PushResult pushLocked(OutMsg& m);
  // Trims the waiting video frames against m and those after them.
  void trimLocked(const OutMsg& m);
  // Forgets the waiting messages that match; they count as dropped.
  template <class Match>
  void dropLocked(Match match) {
    const std::size_t before = q_.size();
    std::erase_if(q_, [&](const OutMsg& w) {
      if (!match(w)) return false;
      bytes_ -= sizeOf(w);
      essential_ -= essential(w) ? 1 : 0;
      return true;
    });
    dropped_ += before - q_.size();
  }

  const OutboxLimits limits_;
  mutable std::mutex mu_;
  std::deque<OutMsg> q_;
  std::size_t bytes_ = 0;
  std::size_t delay_bytes_ = 0;
  std::size_t keyframe_bytes_ = 0;  // the last keyframe pushed
  bool copy_tiles_ = false;
  std::size_t essential_ = 0;  // essential binary messages in q_
  bool closing_ = false;       // close marker queued
  bool ended_ = false;         // aborted, or the marker was taken
  bool writing_ = false;       // taken by the writer and not yet written
  bool draining_ = false;      // claimed by a drainer
  std::uint64_t dropped_ = 0;
  std::uint64_t trimmed_tiles_ = 0;
};

}  // namespace kavo::relay
