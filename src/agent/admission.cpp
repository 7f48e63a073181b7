#include "agent/admission.h"

#include "protocol/session.h"

namespace kavo::agent {
namespace {

// The picture size told to a viewer when the capturer does not know its own.
constexpr int kDefaultWidth = 1280;
constexpr int kDefaultHeight = 720;

}  // namespace

JoinStep Admission::OnJoinRequest(const protocol::ControlMessage& m, const JoinContext& now, std::string since) const {
  JoinStep step;
  step.Viewer = PendingViewer{m.ViewerID, m.ViewerName.empty() ? std::string("Remote Viewer") : m.ViewerName,
                              m.PinMatched, std::move(since)};
  const bool admit = policy_.AutoAccept || (now.HasPin && m.PinMatched);
  if (!admit && now.HasPin && !m.Pin.empty()) {
    step.Outcome = JoinStep::Verdict::kDeny;
    step.Reason = std::string(kReasonWrongPin);
    return step;
  }
  if (admit) {
    step.Outcome = JoinStep::Verdict::kAdmit;
    step.Mode = std::string(policy_.ViewOnly || now.SomeoneControls ? protocol::kModeViewOnly : protocol::kModeControl);
    return step;
  }
  step.Outcome = JoinStep::Verdict::kWait;
  if (now.UIActive) {
    step.Ask = ConsentPath::kUI;
  } else if (policy_.Headless) {
    step.Ask = ConsentPath::kTimeOut;
  } else {
    step.Ask = now.HasConsentDialog ? ConsentPath::kNativeDialog : ConsentPath::kUI;
  }
  return step;
}

std::optional<std::string> Admission::ConsentMode(std::string_view decision) {
  if (decision == protocol::kModeControl || decision == protocol::kModeViewOnly) {
    return std::string(decision);
  }
  return std::nullopt;
}

protocol::ControlMessage Admission::Denied(const std::string& viewerID, std::string_view reason) {
  protocol::ControlMessage deny;
  deny.Type = protocol::msg::kSessionDenied;
  deny.ViewerID = viewerID;
  deny.Reason = std::string(reason);
  return deny;
}

protocol::ControlMessage Admission::Accepted(AcceptInfo info) {
  protocol::ControlMessage acc;
  acc.Type = protocol::msg::kSessionAccepted;
  acc.ViewerID = std::move(info.ViewerID);
  acc.HostType = "native";
  acc.Mode = std::string(protocol::NormalizeMode(info.Mode));
  const bool known = info.Width > 0 && info.Height > 0;
  acc.Width = known ? info.Width : kDefaultWidth;
  acc.Height = known ? info.Height : kDefaultHeight;
  acc.Monitors = std::move(info.Monitors);
  acc.Monitor = info.ActiveMonitor;
  acc.Hostname = std::move(info.Hostname);
  acc.OS = std::move(info.OS);
  acc.Preset = std::move(info.Preset);
  acc.LanAddrs = std::move(info.LanAddrs);
  acc.LanToken = std::move(info.LanToken);
  return acc;
}

}  // namespace kavo::agent
