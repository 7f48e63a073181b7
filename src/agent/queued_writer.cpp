/*
 * Serialises what several threads send on one connection. Senders put texts and video packets into
 * two queues and signal ready_; run(), on its own thread, takes them out, texts first, and does
 * the blocking writes. buffered_ counts the payload bytes still queued. The first failed write
 * ends the loop and closes the writer, and later sends return the closed error.
 */
#include "agent/queued_writer.h"

#include "protocol/frame.h"
#include "protocol/session.h"

namespace kavo::agent {

const core::Error& ErrLanClosed() {
  static const core::Error e("lan connection closed");
  return e;
}
const core::Error& ErrLanControlCongested() {
  static const core::Error e("lan control queue congested");
  return e;
}
const core::Error& ErrLanVideoCongested() {
  static const core::Error e("lan video queue congested");
  return e;
}

bool IsDroppablePacket(std::span<const std::uint8_t> pkt) {
  if (pkt.size() < 2) {
    return false;
  }
  return (pkt[0] == protocol::kMsgFrameV2 && pkt[1] == protocol::kFrameDelta) ||
         (pkt[0] == protocol::kMsgFrameV3 && (pkt[1] & (protocol::kFlagKeyframe | protocol::kFlagRefinement)) == 0);
}

QueuedWriter::QueuedWriter(std::shared_ptr<WsTarget> conn, core::Duration writeTimeout, protocol::RouteKind kind)
    : conn_(std::move(conn)),
      writeTimeout_(writeTimeout <= core::Duration::zero() ? std::chrono::seconds(2) : writeTimeout),
      kind_(kind),
      done_(core::Context::WithCancel(core::Context::Background())) {
  thread_ = std::thread([this] { run(); });
}

QueuedWriter::~QueuedWriter() {
  Close();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string QueuedWriter::Label() const {
  return std::string(kind_ == protocol::RouteKind::kRelay ? protocol::kRouteRelay : protocol::kRouteLAN);
}

void QueuedWriter::run() {
  for (;;) {
    if (closed_.load()) {
      break;
    }
    core::Status st;
    if (auto m = ctrlCh_.TryRecv()) {
      buffered_ -= m->text.size();
      st = conn_->WriteText(m->text, writeTimeout_);
      if (m->written) {
        m->written->Set();
      }
    } else if (auto video = takeVideo()) {
      st = conn_->WriteBinary(*video->pkt, writeTimeout_);
    } else {
      core::Unit u;
      // ready_ holds one signal however many items were queued, so the loop waits only after
      // finding both queues empty. A signal sent between that check and the wait stays in the
      // channel and is not lost.
      if (ready_.Recv(u, done_) != core::ChanStatus::kOk) {
        break;
      }
      continue;
    }
    if (!st) {
      break;
    }
  }
  Close();
}

void QueuedWriter::Close() {
  std::call_once(closeOnce_, [this] {
    // The flag goes first so that new senders turn back at once; cancelling done_ then releases
    // senders waiting for room and the idle writer thread.
    closed_.store(true);
    done_.Cancel();
    ctrlCh_.Close();
    videoCh_.Close();
    conn_->Close();
    // Release anyone waiting for a text that will not be written now.
    while (auto m = ctrlCh_.TryRecv()) {
      if (m->written) {
        m->written->Set();
      }
    }
  });
}

core::Status QueuedWriter::SendControl(const protocol::ControlMessage& m) {
  if (closed_.load()) {
    return ErrLanClosed();
  }
  return SendText(protocol::MarshalControlMessage(m));
}

core::Status QueuedWriter::SendText(std::string text) { return queueText(CtrlMsg{std::move(text), nullptr}); }

core::Status QueuedWriter::SendTextAndWait(std::string text) {
  auto written = std::make_shared<core::Event>();
  if (auto st = queueText(CtrlMsg{std::move(text), written}); !st) {
    return st;
  }
  // With the relay's 6 s write time-out this waits up to 12 s, after up to 250 ms for a place in
  // the queue.
  if (!written->WaitFor(writeTimeout_ * 2)) {
    return ErrLanControlCongested();
  }
  return closed_.load() ? core::Status(ErrLanClosed()) : core::Ok();
}

core::Status QueuedWriter::queueText(CtrlMsg m) {
  if (closed_.load()) {
    return ErrLanClosed();
  }
  const std::size_t size = m.text.size();
  // Counted before the text is queued: the writer thread may take it at once, and subtracting
  // first would wrap the unsigned counter.
  buffered_ += size;
  switch (ctrlCh_.Send(std::move(m), done_, kControlWait)) {
    case core::ChanStatus::kOk:
      poke();
      return core::Ok();
    case core::ChanStatus::kTimeout:
      buffered_ -= size;
      return ErrLanControlCongested();
    default:
      buffered_ -= size;
      return ErrLanClosed();
  }
}

bool QueuedWriter::trySendVideo(const VideoMsg& m) {
  buffered_ += m.pkt->size();
  if (videoCh_.TrySend(m)) {
    poke();
    return true;
  }
  buffered_ -= m.pkt->size();
  return false;
}

std::optional<QueuedWriter::VideoMsg> QueuedWriter::takeVideo() {
  auto m = videoCh_.TryRecv();
  if (m) {
    buffered_ -= m->pkt->size();
  }
  return m;
}

core::Status QueuedWriter::SendBinary(protocol::SharedBytes pkt) {
  if (closed_.load()) {
    return ErrLanClosed();
  }
  VideoMsg msg;
  msg.essential = !IsDroppablePacket(*pkt);
  msg.pkt = std::move(pkt);
  if (trySendVideo(msg)) {
    return core::Ok();
  }
  if (videoCh_.Closed()) {
    return ErrLanClosed();
  }
  // The slot is full, so its packet is taken out to decide which one stays. A waiting delta gives
  // way to a new keyframe; a waiting keyframe is put back and the new one waits behind it for up
  // to 350 ms.
  auto old = takeVideo();
  if (msg.essential) {
    if (old && old->essential) {
      trySendVideo(*old);  // lost if the slot filled again meanwhile
    }
    buffered_ += msg.pkt->size();
    switch (videoCh_.Send(msg, done_, kVideoWait)) {
      case core::ChanStatus::kOk:
        poke();
        return core::Ok();
      case core::ChanStatus::kTimeout:
        buffered_ -= msg.pkt->size();
        return ErrLanVideoCongested();
      default:
        buffered_ -= msg.pkt->size();
        return ErrLanClosed();
    }
  }
  // Droppable: never waits.
  if (old && old->essential) {
    trySendVideo(*old);  // the essential one stays; the new delta is dropped
    return core::Ok();
  }
  // Another sender may have refilled the slot; the delta is then dropped and the result is still
  // Ok.
  trySendVideo(msg);
  return core::Ok();
}

}  // namespace kavo::agent
