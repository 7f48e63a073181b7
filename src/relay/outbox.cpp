#include "relay/outbox.h"

#include <algorithm>

#include "relay/overpaint.h"

namespace kavo::relay {

PushResult Outbox::pushLocked(OutMsg& m) {
  if (closing_ || ended_) {
    return PushResult::kClosed;
  }
  const std::size_t size = sizeOf(m);
  if (m.keyframe) {
    dropLocked([](const OutMsg& w) { return w.video; });
    keyframe_bytes_ = size;
  }
  const bool over = !q_.empty() && (q_.size() >= limits_.max_messages || bytes_ + size > limits_.max_bytes);
  // Within the delay bytes both go out, and nothing needs repairing.
  bool late = bytes_ + size > delay_bytes_;
  if (late && !over && m.video && !m.keyframe && limits_.late_video == LateVideo::kTrim) {
    trimLocked(m);
    late = bytes_ + size > delay_bytes_ + keyframe_bytes_;
  }
  if (m.droppable && (over || late)) {
    // The newest waiting binary message decides: a droppable one is replaced
    // in place, an essential one keeps its place before this frame.
    for (auto it = q_.rbegin(); it != q_.rend(); ++it) {
      if (it->kind != OutMsg::Kind::kBinary) {
        continue;
      }
      if (it->droppable) {
        bytes_ = bytes_ - sizeOf(*it) + size;
        *it = std::move(m);
        ++dropped_;
        return PushResult::kReplaced;
      }
      break;
    }
    if (over) {
      ++dropped_;
      return PushResult::kDropped;
    }
  } else if (!m.droppable && over) {
    return PushResult::kFull;
  }
  bytes_ += size;
  essential_ += essential(m) ? 1 : 0;
  q_.push_back(std::move(m));
  return PushResult::kQueued;
}

void Outbox::trimLocked(const OutMsg& m) {
  Overpaint walk(copy_tiles_);
  if (!m.data || !walk.Start(*m.data)) {
    return;
  }
  for (auto it = q_.rbegin(); it != q_.rend(); ++it) {
    if (!it->video || !it->data) {
      continue;
    }
    Overpaint::Step step = walk.Older(*it->data);
    if (step.trimmed) {
      bytes_ = bytes_ - sizeOf(*it) + step.trimmed->size();
      it->data = std::move(step.trimmed);
      trimmed_tiles_ += step.removed;
    }
    if (step.stop) {
      return;
    }
  }
}

PushResult Outbox::Push(OutMsg m) {
  std::lock_guard lock(mu_);
  return pushLocked(m);
}

void Outbox::DropDroppable() {
  std::lock_guard lock(mu_);
  dropLocked([](const OutMsg& w) { return w.droppable; });
}

void Outbox::SetDelayBytes(std::size_t bytes) {
  std::lock_guard lock(mu_);
  delay_bytes_ = bytes;
}

void Outbox::SetCopyTiles(bool on) {
  std::lock_guard lock(mu_);
  copy_tiles_ = on;
}

void Outbox::PushClose(std::uint16_t code, std::string reason) {
  std::lock_guard lock(mu_);
  if (closing_ || ended_) {
    return;
  }
  closing_ = true;
  OutMsg m;
  m.kind = OutMsg::Kind::kClose;
  m.close_code = code;
  m.close_reason = std::move(reason);
  q_.push_back(std::move(m));
}

void Outbox::Abort() {
  // Declared before the lock, so the messages are destroyed after the mutex is released.
  std::deque<OutMsg> dropped;
  std::lock_guard lock(mu_);
  ended_ = true;
  q_.swap(dropped);
  bytes_ = 0;
  essential_ = 0;
}

bool Outbox::Claim() {
  std::lock_guard lock(mu_);
  if (draining_ || ended_ || q_.empty()) {
    return false;
  }
  draining_ = true;
  return true;
}

bool Outbox::Next(OutMsg& out) {
  std::lock_guard lock(mu_);
  if (ended_ || q_.empty()) {
    // The claim is given back under the lock that saw the queue empty, so a later push can claim
    // and no message is stranded.
    draining_ = false;
    return false;
  }
  out = std::move(q_.front());
  q_.pop_front();
  bytes_ -= sizeOf(out);
  essential_ -= essential(out) ? 1 : 0;
  writing_ = true;
  if (out.kind == OutMsg::Kind::kClose) {
    ended_ = true;
  }
  return true;
}

void Outbox::Written() {
  std::lock_guard lock(mu_);
  writing_ = false;
}

bool Outbox::Idle() const {
  std::lock_guard lock(mu_);
  return ended_ ? !writing_ : q_.empty() && !writing_;
}

bool Outbox::Backlogged() const {
  std::lock_guard lock(mu_);
  return essential_ > 0;
}

std::size_t Outbox::QueuedBytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::size_t Outbox::QueuedMessages() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

std::uint64_t Outbox::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::uint64_t Outbox::TrimmedTiles() const {
  std::lock_guard lock(mu_);
  return trimmed_tiles_;
}

}  // namespace kavo::relay
