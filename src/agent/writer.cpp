/*
 * Sends control texts and video packets to one WebSocket from a single writer thread. Callers put
 * messages in ctrlCh_ or videoCh_ and then post a token in ready_; run() empties both channels,
 * texts first, and sleeps on ready_ once they are empty. A failed write ends the loop, and close()
 * then cancels done_ and closes the channels, so blocked senders return.
 */
#include "agent/writer.h"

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
  // Bytes 3, 4 give 4 & 3 = 0 and are droppable; bytes 3, 1 give 1 and are essential.
  return (pkt[0] == 2 && pkt[1] == 2) || (pkt[0] == 3 && (pkt[1] & 0x03) == 0);
}

LanViewerConn::LanViewerConn(std::shared_ptr<WsTarget> conn, core::Duration writeTimeout)
    : conn_(std::move(conn)),
      writeTimeout_(writeTimeout <= core::Duration::zero() ? std::chrono::seconds(2) : writeTimeout),
      done_(core::Context::WithCancel(core::Context::Background())) {
  thread_ = std::thread([this] { run(); });
}

LanViewerConn::~LanViewerConn() {
  close();
  if (thread_.joinable()) {
    thread_.join();
  }
}

void LanViewerConn::run() {
  for (;;) {
    if (closed_.load()) {
      break;
    }
    core::Status st;
    if (auto m = ctrlCh_.TryRecv()) {
      st = conn_->WriteText(m->text, writeTimeout_);
      if (m->written) {
        m->written->Set();
      }
    } else if (auto video = videoCh_.TryRecv()) {
      st = conn_->WriteBinary(*video->pkt, writeTimeout_);
    } else {
      core::Unit u;
      // ready_ holds one token, so several pokes may merge into one; the loop therefore retries
      // both channels until they are empty before it sleeps here.
      if (ready_.Recv(u, done_) != core::ChanStatus::kOk) {
        break;
      }
      continue;
    }
    if (!st) {
      break;
    }
  }
  close();
}

void LanViewerConn::close() {
  std::call_once(closeOnce_, [this] {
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

core::Status LanViewerConn::writeJSON(const protocol::ControlMessage& m) {
  if (closed_.load()) {
    return ErrLanClosed();
  }
  return writeText(protocol::MarshalControlMessage(m));
}

core::Status LanViewerConn::writeText(std::string text) { return queueText(CtrlMsg{std::move(text), nullptr}); }

core::Status LanViewerConn::writeTextAndWait(std::string text) {
  auto written = std::make_shared<core::Event>();
  if (auto st = queueText(CtrlMsg{std::move(text), written}); !st) {
    return st;
  }
  // With a 2 s write time-out this waits up to 4 s. Giving up does not withdraw the text, which
  // may still be written later; shared ownership keeps the event alive for the writer.
  if (!written->WaitFor(writeTimeout_ * 2)) {
    return ErrLanControlCongested();
  }
  return closed_.load() ? core::Status(ErrLanClosed()) : core::Ok();
}

core::Status LanViewerConn::queueText(CtrlMsg m) {
  if (closed_.load()) {
    return ErrLanClosed();
  }
  switch (ctrlCh_.Send(std::move(m), done_, kControlWait)) {
    case core::ChanStatus::kOk:
      poke();
      return core::Ok();
    case core::ChanStatus::kTimeout:
      return ErrLanControlCongested();
    default:
      return ErrLanClosed();
  }
}

bool LanViewerConn::trySendVideo(const VideoMsg& m) {
  if (videoCh_.TrySend(m)) {
    poke();
    return true;
  }
  return false;
}

core::Status LanViewerConn::writeBinary(std::vector<std::uint8_t> pkt) {
  if (closed_.load()) {
    return ErrLanClosed();
  }
  VideoMsg msg;
  // Tested before the move below empties pkt.
  msg.essential = !IsDroppablePacket(pkt);
  msg.pkt = std::make_shared<const std::vector<std::uint8_t>>(std::move(pkt));
  if (trySendVideo(msg)) {
    return core::Ok();
  }
  if (videoCh_.Closed()) {
    return ErrLanClosed();
  }
  // The slot was full, so its packet is taken out: a waiting delta gives way to the new packet,
  // while an essential one is put back. old is empty if the writer took it first.
  auto old = videoCh_.TryRecv();
  if (msg.essential) {
    if (old && old->essential) {
      trySendVideo(*old);  // lost if the slot filled again meanwhile
    }
    switch (videoCh_.Send(msg, done_, kVideoWait)) {
      case core::ChanStatus::kOk:
        poke();
        return core::Ok();
      case core::ChanStatus::kTimeout:
        return ErrLanVideoCongested();
      default:
        return ErrLanClosed();
    }
  }
  // Droppable: never waits.
  if (old && old->essential) {
    trySendVideo(*old);  // the essential one stays; the new delta is dropped
    return core::Ok();
  }
  trySendVideo(msg);
  // Ok is returned whether or not the delta found the slot free, so callers see no error for a
  // drop.
  return core::Ok();
}

}  // namespace kavo::agent
