// The client's control handling: one handler per message type, found
// through one table.

#include <algorithm>
#include <unordered_map>

#include "core/text.h"
#include "core/time.h"
#include "protocol/session.h"
#include "viewer/client.h"
#include "viewer/routes.h"

namespace kavo::viewer {

namespace msg = protocol::msg;

// The table is built on the first call and only read after that, so threads reading different
// routes look types up without a lock. A returned pointer stays valid because no entry is ever
// added or moved later; an unknown type gives nullptr.
const Client::ControlHandler* Client::controlHandler(std::string_view type) {
  static const std::unordered_map<std::string_view, ControlHandler> table = {
      {msg::kPong, &Client::onPong},
      {msg::kError, &Client::onError},
      {msg::kNotice, &Client::onNotice},
      {msg::kRtcOffer, &Client::onRtcOffer},
      {msg::kRtcCandidate, &Client::onRtcCandidate},
      {msg::kQualityAck, &Client::onQualityAck},
      {msg::kJoinPending, &Client::onWaiting},
      {msg::kWaitingApproval, &Client::onWaiting},
      {msg::kModeChanged, &Client::onModeChanged},
      {msg::kSessionEnded, &Client::onSessionEnded},
      {msg::kSessionDenied, &Client::onSessionDenied},
      {msg::kViewerRoster, &Client::onRoster},
      {msg::kFileDropAck, &Client::onFileDropAck},
      {msg::kClipboardSync, &Client::onClipboardSync},
      {msg::kMonitorsUpdate, &Client::onMonitorsUpdate},
      {msg::kSessionAccepted, &Client::onSessionAccepted},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

// A type without a handler is ignored and counts as not final, so the caller goes on reading. A
// handler's true travels back unchanged; the WebRTC control callback, for one, answers it with
// endSession(false).
bool Client::handleControlMessage(const protocol::ControlMessage& m, bool direct) {
  const ControlHandler* h = controlHandler(m.Type);
  return h != nullptr && (this->**h)(m, direct);
}

bool Client::onPong(const protocol::ControlMessage& m, bool direct) {
  if (m.T <= 0) {
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // A pong that came over the relay while another route is in use would measure the wrong path,
    // so it is left out. With T = 1000 and a clock now at 1045, RTTMs becomes 45; a clock set back
    // in between gives 0, not a negative value like the initial -1.
    if (direct || stats_.Route == protocol::kRouteRelay || stats_.Route.empty()) {
      stats_.RTTMs = std::max<std::int64_t>(0, core::UnixMillis() - m.T);
    }
  }
  publish();
  return false;
}

bool Client::onError(const protocol::ControlMessage& m, bool) {
  std::string text(core::TrimSpace(m.Message));
  // These two codes replace whatever message came with them. Any other code shows the trimmed
  // message, and a blank one falls back to the general text, so the error state is never without
  // words.
  if (m.Code == "host_offline") {
    text = "Kavo ID offline";
  } else if (m.Code == "session_full") {
    text = "Kavo already has maximum viewers connected";
  }
  if (text.empty()) {
    text = "Connection error";
  }
  setState(State::kError, text, text);
  return true;
}

bool Client::onNotice(const protocol::ControlMessage& m, bool) {
  if (!m.Message.empty() && cb_.OnNotice) {
    cb_.OnNotice(m.Message);
  }
  return false;
}

bool Client::onRtcOffer(const protocol::ControlMessage& m, bool) {
  if (!m.SDP.empty()) {
    std::string sdp = m.SDP;
    // NewRTCPeer runs with rtcMu_ held, so the answer is made on a worker and this thread can go
    // on reading messages. The worker gets its own copy of the SDP because m may be gone when it
    // runs.
    spawn([this, sdp] { startRTC(sdp); });
  }
  return false;
}

bool Client::onRtcCandidate(const protocol::ControlMessage& m, bool) {
  handleRTCCandidate(m);
  return false;
}

bool Client::onQualityAck(const protocol::ControlMessage& m, bool) {
  if (m.Preset.empty()) {
    return false;
  }
  {
    std::lock_guard lock(mu_);
    // The name that ResolvePreset settles on is kept, not the text as received.
    stats_.Preset = protocol::ResolvePreset(m.Preset).Name;
  }
  publish();
  return false;
}

bool Client::onWaiting(const protocol::ControlMessage&, bool) {
  setState(State::kWaiting, "Waiting for remote PC to accept...", "");
  return false;
}

bool Client::onModeChanged(const protocol::ControlMessage& m, bool) {
  const std::string mode(protocol::NormalizeMode(m.Mode));
  std::string prev;
  {
    std::lock_guard lock(mu_);
    // Old and new mode are swapped under one lock, so two threads handling the same change cannot
    // both see the old mode and both give the notice. A repeated mode is published but gives no
    // notice.
    prev = stats_.Mode;
    stats_.Mode = mode;
  }
  publish();
  if (mode != prev && cb_.OnNotice) {
    cb_.OnNotice(protocol::ModeCanControl(mode) ? "Host granted you Full Control" : "Host switched you to View Only");
  }
  return false;
}

bool Client::onSessionEnded(const protocol::ControlMessage& m, bool) {
  std::string reason(core::TrimSpace(m.Reason));
  // The reason goes into the status alone, with the error text left empty: an ended session is no
  // error. A denial fills both.
  setState(State::kEnded, reason.empty() ? "Remote session ended." : reason, "");
  return true;
}

bool Client::onSessionDenied(const protocol::ControlMessage& m, bool) {
  std::string reason(core::TrimSpace(m.Reason));
  if (reason.empty()) {
    reason = "Connection declined by host.";
  }
  setState(State::kDenied, reason, reason);
  return true;
}

bool Client::onRoster(const protocol::ControlMessage& m, bool) {
  {
    std::lock_guard lock(mu_);
    stats_.RoomViewers = m.Viewers;
    stats_.RoomCount = static_cast<int>(m.Viewers.size());
  }
  publish();
  return false;
}

bool Client::onFileDropAck(const protocol::ControlMessage& m, bool) {
  if (cb_.OnFileDropAck) {
    cb_.OnFileDropAck(m.OK, m.Name, m.Path, m.Error);
  }
  return false;
}

// There is no publish here: the text goes out through its own callback, and LastClipboard keeps it
// for the next reader of the stats. An empty text is passed on too.
bool Client::onClipboardSync(const protocol::ControlMessage& m, bool) {
  {
    std::lock_guard lock(mu_);
    stats_.LastClipboard = m.Text;
  }
  if (cb_.OnClipboard) {
    cb_.OnClipboard(m.Text);
  }
  return false;
}

bool Client::onMonitorsUpdate(const protocol::ControlMessage& m, bool) {
  // Frames after a switch may be numbered lower than those before. With 500 applied last, a new
  // frame 3 would otherwise be dropped as stale.
  frames_.ResetSequence();
  std::string label;
  {
    std::lock_guard lock(mu_);
    // An empty list or a size that is not positive means no news: the values already known stay.
    if (!m.Monitors.empty()) {
      stats_.Monitors = m.Monitors;
    }
    stats_.ActiveMonitor = m.Monitor;
    if (m.Width > 0 && m.Height > 0) {
      stats_.RemoteWidth = m.Width;
      stats_.RemoteHeight = m.Height;
    }
    // Monitors count from 0 and labels from 1, so index 0 reads "Display 1". The sum is made in 64
    // bits because the index comes from the message and could be the largest int.
    label = fmt::format("Display {}", static_cast<std::int64_t>(stats_.ActiveMonitor) + 1);
    if (stats_.ActiveMonitor >= 0 && stats_.ActiveMonitor < static_cast<int>(stats_.Monitors.size()) &&
        !stats_.Monitors[static_cast<std::size_t>(stats_.ActiveMonitor)].Name.empty()) {
      label = stats_.Monitors[static_cast<std::size_t>(stats_.ActiveMonitor)].Name;
    }
  }
  publish();
  if (cb_.OnNotice) {
    cb_.OnNotice("Viewing " + label);
  }
  return false;
}

bool Client::onSessionAccepted(const protocol::ControlMessage& m, bool) {
  const std::string mode(protocol::NormalizeMode(m.Mode));
  // Without a preset in the message the wanted one is taken as in force, and the quality request
  // below is then skipped.
  const std::string preset = m.Preset.empty() ? cfg_.InitialPreset : m.Preset;
  Stats copy;
  {
    std::lock_guard lock(mu_);
    const std::string host = m.Hostname.empty() ? "Remote PC" : m.Hostname;
    stats_.State = State::kConnected;
    stats_.StatusText = "Connected to " + host;
    stats_.ErrorText.clear();
    stats_.Mode = mode;
    // This names the relay as the route to begin with; onRTCReady puts its own label here once the
    // data channels are open.
    stats_.Route = std::string(protocol::kRouteRelay);
    stats_.RemoteWidth = m.Width;
    stats_.RemoteHeight = m.Height;
    stats_.RemoteHostname = host;
    stats_.RemoteOS = m.OS;
    stats_.Preset = preset;
    if (!m.Monitors.empty()) {
      stats_.Monitors = m.Monitors;
      stats_.ActiveMonitor = m.Monitor;
    } else {
      // One display is made up from the picture size, so the list is never empty after acceptance
      // and ActiveMonitor 0 points at an entry.
      protocol::MonitorInfo one;
      one.Index = 0;
      one.Name = "Display 1";
      one.Width = m.Width;
      one.Height = m.Height;
      one.Primary = true;
      stats_.Monitors = {one};
      stats_.ActiveMonitor = 0;
    }
    winStart_ = core::Clock::now();
    winFrames_ = 0;
    winBytes_ = 0;
    // The callback below gets this copy, a consistent picture of the state, and runs without mu_,
    // so it may call GetStats itself.
    copy = stats_;
  }
  if (cfg_.InitialPreset != preset) {
    (void)SendQuality(cfg_.InitialPreset);
  }
  // The relay keeps the hello to itself: the first ping repeats the caps.
  protocol::ControlMessage ping;
  ping.Type = protocol::msg::kPing;
  // onPong subtracts T from this same clock to get the round trip.
  ping.T = core::UnixMillis();
  if (cfg_.CopyTiles) {
    ping.Caps = {std::string(protocol::cap::kCopyTile)};
  }
  (void)sendJSON(ping);
  if (cb_.OnStateChange) {
    cb_.OnStateChange(copy);
  }
  if (!cfg_.DisableLAN && !m.LanAddrs.empty() && !m.LanToken.empty() && !m.ViewerID.empty()) {
    // The race needs addresses, token and viewer ID together. It runs on its own thread with its
    // own copies, since m need not outlive this call.
    spawn([this, addrs = m.LanAddrs, token = m.LanToken, id = m.ViewerID, mode] {
      raceDirectLANUpgrade(addrs, token, id, mode);
    });
  }
  return false;
}

}  // namespace kavo::viewer
