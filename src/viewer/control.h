#pragma once

#include <string_view>

#include "protocol/control.h"
#include "viewer/frame_pipeline.h"
#include "viewer/session.h"
#include "viewer/session_types.h"

namespace kavo::viewer {

// The viewer's control handling: one handler per message type from the
// host or the relay, found through one table. Handlers change the session's
// state, start route upgrades and hand news to the callbacks. Handle runs
// on the thread reading a route (several routes: several threads); the
// handler itself keeps no state.
class ControlHandler {
 public:
  // Every argument outlives the handler.
  ControlHandler(const Config& cfg, const Callbacks& cb, Session& session, FramePipeline& frames)
      : cfg_(cfg), cb_(cb), session_(session), frames_(frames) {}

  // direct: it came over a direct route (LAN or WebRTC), not the relay.
  // true for a final message (the session ends after it); an unknown type
  // is ignored.
  bool Handle(const protocol::ControlMessage& m, bool direct);

 private:
  using Fn = bool (ControlHandler::*)(const protocol::ControlMessage&, bool direct);
  static const Fn* find(std::string_view type);

  bool onPong(const protocol::ControlMessage& m, bool direct);
  bool onError(const protocol::ControlMessage& m, bool direct);
  bool onNotice(const protocol::ControlMessage& m, bool direct);
  bool onRtcOffer(const protocol::ControlMessage& m, bool direct);
  bool onRtcCandidate(const protocol::ControlMessage& m, bool direct);
  bool onQualityAck(const protocol::ControlMessage& m, bool direct);
  bool onWaiting(const protocol::ControlMessage& m, bool direct);
  bool onModeChanged(const protocol::ControlMessage& m, bool direct);
  bool onSessionEnded(const protocol::ControlMessage& m, bool direct);
  bool onSessionDenied(const protocol::ControlMessage& m, bool direct);
  bool onRoster(const protocol::ControlMessage& m, bool direct);
  bool onFileDropAck(const protocol::ControlMessage& m, bool direct);
  bool onClipboardSync(const protocol::ControlMessage& m, bool direct);
  bool onMonitorsUpdate(const protocol::ControlMessage& m, bool direct);
  bool onSessionAccepted(const protocol::ControlMessage& m, bool direct);

  const Config& cfg_;
  const Callbacks& cb_;
  Session& session_;
  FramePipeline& frames_;
};

}  // namespace kavo::viewer
