#pragma once

#include <memory>

#include "agent/rtc.h"

namespace kavo::agent {

// Host peers on the process's WebRTC stack (the rtc module): each peer offers
// with the stack's default ICE servers. None when this build has no WebRTC
// stack (Windows): the agent then answers "webrtc not available".
std::shared_ptr<HostPeerFactory> NewRTCHostPeerFactory();

}  // namespace kavo::agent
