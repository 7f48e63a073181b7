#include "viewer/control.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "core/time.h"
#include "protocol/session.h"

namespace kavo::viewer {

namespace msg = protocol::msg;

const ControlHandler::Fn* ControlHandler::find(std::string_view type) {
  static const std::unordered_map<std::string_view, Fn> table = {
      {msg::kPong, &ControlHandler::onPong},
      {msg::kError, &ControlHandler::onError},
      {msg::kNotice, &ControlHandler::onNotice},
      {msg::kRtcOffer, &ControlHandler::onRtcOffer},
      {msg::kRtcCandidate, &ControlHandler::onRtcCandidate},
      {msg::kQualityAck, &ControlHandler::onQualityAck},
      {msg::kJoinPending, &ControlHandler::onWaiting},
      {msg::kWaitingApproval, &ControlHandler::onWaiting},
      {msg::kModeChanged, &ControlHandler::onModeChanged},
      {msg::kSessionEnded, &ControlHandler::onSessionEnded},
      {msg::kSessionDenied, &ControlHandler::onSessionDenied},
      {msg::kViewerRoster, &ControlHandler::onRoster},
      {msg::kFileDropAck, &ControlHandler::onFileDropAck},
      {msg::kClipboardSync, &ControlHandler::onClipboardSync},
      {msg::kMonitorsUpdate, &ControlHandler::onMonitorsUpdate},
      {msg::kSessionAccepted, &ControlHandler::onSessionAccepted},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

bool ControlHandler::Handle(const protocol::ControlMessage& m, bool direct) {
  const Fn* h = find(m.Type);
  return h != nullptr && (this->**h)(m, direct);
}

bool ControlHandler::onPong(const protocol::ControlMessage& m, bool direct) {
  if (m.T <= 0) {
    return false;
  }
  session_.Update([&](Stats& st) {
    if (direct || st.Route == protocol::kRouteRelay || st.Route.empty()) {
      st.RTTMs = std::max<std::int64_t>(0, core::UnixMillis() - m.T);
    }
  });
  session_.Publish();
  return false;
}

bool ControlHandler::onError(const protocol::ControlMessage& m, bool) {
  std::string text(core::TrimSpace(m.Message));
  if (m.Code == "host_offline") {
    text = "Kavo ID offline";
  } else if (m.Code == "session_full") {
    text = "Kavo already has maximum viewers connected";
  }
  if (text.empty()) {
    text = "Connection error";
  }
  session_.SetState(State::kError, text, text);
  return true;
}

bool ControlHandler::onNotice(const protocol::ControlMessage& m, bool) {
  if (!m.Message.empty() && cb_.OnNotice) {
    cb_.OnNotice(m.Message);
  }
  return false;
}

bool ControlHandler::onRtcOffer(const protocol::ControlMessage& m, bool) {
  if (!m.SDP.empty()) {
    session_.AnswerOffer(m.SDP);
  }
  return false;
}

bool ControlHandler::onRtcCandidate(const protocol::ControlMessage& m, bool) {
  session_.AddCandidate(m);
  return false;
}

bool ControlHandler::onQualityAck(const protocol::ControlMessage& m, bool) {
  if (m.Preset.empty()) {
    return false;
  }
  session_.Update([&](Stats& st) { st.Preset = protocol::ResolvePreset(m.Preset).Name; });
  session_.Publish();
  return false;
}

bool ControlHandler::onWaiting(const protocol::ControlMessage&, bool) {
  session_.SetState(State::kWaiting, "Waiting for remote PC to accept...", "");
  return false;
}

bool ControlHandler::onModeChanged(const protocol::ControlMessage& m, bool) {
  const std::string mode(protocol::NormalizeMode(m.Mode));
  const std::string prev = session_.Update([&](Stats& st) { return std::exchange(st.Mode, mode); });
  session_.Publish();
  if (mode != prev && cb_.OnNotice) {
    cb_.OnNotice(protocol::ModeCanControl(mode) ? "Host granted you Full Control" : "Host switched you to View Only");
  }
  return false;
}

bool ControlHandler::onSessionEnded(const protocol::ControlMessage& m, bool) {
  std::string reason(core::TrimSpace(m.Reason));
  session_.SetState(State::kEnded, reason.empty() ? "Remote session ended." : reason, "");
  return true;
}

bool ControlHandler::onSessionDenied(const protocol::ControlMessage& m, bool) {
  std::string reason(core::TrimSpace(m.Reason));
  if (reason.empty()) {
    reason = "Connection declined by host.";
  }
  session_.SetState(State::kDenied, reason, reason);
  return true;
}

bool ControlHandler::onRoster(const protocol::ControlMessage& m, bool) {
  session_.Update([&](Stats& st) {
    st.RoomViewers = m.Viewers;
    st.RoomCount = static_cast<int>(m.Viewers.size());
  });
  session_.Publish();
  return false;
}

bool ControlHandler::onFileDropAck(const protocol::ControlMessage& m, bool) {
  if (cb_.OnFileDropAck) {
    cb_.OnFileDropAck(m.OK, m.Name, m.Path, m.Error);
  }
  return false;
}

bool ControlHandler::onClipboardSync(const protocol::ControlMessage& m, bool) {
  session_.Update([&](Stats& st) { st.LastClipboard = m.Text; });
  if (cb_.OnClipboard) {
    cb_.OnClipboard(m.Text);
  }
  return false;
}

bool ControlHandler::onMonitorsUpdate(const protocol::ControlMessage& m, bool) {
  frames_.ResetSequence();
  const std::string label = session_.Update([&](Stats& st) {
    if (!m.Monitors.empty()) {
      st.Monitors = m.Monitors;
    }
    st.ActiveMonitor = m.Monitor;
    if (m.Width > 0 && m.Height > 0) {
      st.RemoteWidth = m.Width;
      st.RemoteHeight = m.Height;
    }
    if (st.ActiveMonitor >= 0 && st.ActiveMonitor < static_cast<int>(st.Monitors.size()) &&
        !st.Monitors[static_cast<std::size_t>(st.ActiveMonitor)].Name.empty()) {
      return st.Monitors[static_cast<std::size_t>(st.ActiveMonitor)].Name;
    }
    return fmt::format("Display {}", static_cast<std::int64_t>(st.ActiveMonitor) + 1);
  });
  session_.Publish();
  if (cb_.OnNotice) {
    cb_.OnNotice("Viewing " + label);
  }
  return false;
}

bool ControlHandler::onSessionAccepted(const protocol::ControlMessage& m, bool) {
  const std::string mode(protocol::NormalizeMode(m.Mode));
  const std::string preset = m.Preset.empty() ? cfg_.InitialPreset : m.Preset;
  const Stats copy = session_.Update([&](Stats& st) {
    const std::string host = m.Hostname.empty() ? "Remote PC" : m.Hostname;
    st.State = State::kConnected;
    st.StatusText = "Connected to " + host;
    st.ErrorText.clear();
    st.Mode = mode;
    st.Route = std::string(protocol::kRouteRelay);
    st.RemoteWidth = m.Width;
    st.RemoteHeight = m.Height;
    st.RemoteHostname = host;
    st.RemoteOS = m.OS;
    st.Preset = preset;
    if (!m.Monitors.empty()) {
      st.Monitors = m.Monitors;
      st.ActiveMonitor = m.Monitor;
    } else {
      protocol::MonitorInfo one;
      one.Index = 0;
      one.Name = "Display 1";
      one.Width = m.Width;
      one.Height = m.Height;
      one.Primary = true;
      st.Monitors = {one};
      st.ActiveMonitor = 0;
    }
    return st;
  });
  session_.ResetRates();
  if (cfg_.InitialPreset != preset) {
    (void)session_.SendQuality(cfg_.InitialPreset);
  }
  // The relay keeps the hello to itself: the first ping repeats the caps.
  protocol::ControlMessage ping;
  ping.Type = protocol::msg::kPing;
  ping.T = core::UnixMillis();
  if (cfg_.CopyTiles) {
    ping.Caps = {std::string(protocol::cap::kCopyTile)};
  }
  (void)session_.SendJSON(ping);
  if (cb_.OnStateChange) {
    cb_.OnStateChange(copy);
  }
  if (!cfg_.DisableLAN && !m.LanAddrs.empty() && !m.LanToken.empty() && !m.ViewerID.empty()) {
    session_.UpgradeToLAN(m.LanAddrs, m.LanToken, m.ViewerID, mode);
  }
  return false;
}

}  // namespace kavo::viewer
