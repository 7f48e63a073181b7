#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/roster.h"
#include "protocol/control.h"

namespace kavo::agent {

// Where the answer to a waiting join request comes from.
enum class ConsentPath {
  kUI,            // the desktop UI shows the request; Decide answers it
  kNativeDialog,  // the platform's consent dialog, asked on a worker
  kTimeOut,       // a headless host nobody can answer: declined after a wait
};

// The host's state when a join request arrives.
struct JoinContext {
  bool HasPin = false;            // the host has a PIN set
  bool SomeoneControls = false;   // an admitted viewer is in control mode
  bool UIActive = false;          // the desktop UI is showing
  bool HasConsentDialog = false;  // the platform can ask with a dialog
};

// What one join request gets.
struct JoinStep {
  enum class Verdict { kAdmit, kDeny, kWait };
  Verdict Outcome = Verdict::kWait;
  PendingViewer Viewer;                // ID, name (defaulted), PIN match, time of arrival
  std::string Mode;                    // kAdmit: "control" or "view_only"
  std::string Reason;                  // kDeny
  ConsentPath Ask = ConsentPath::kUI;  // kWait
};

// What a viewer is told when it is admitted.
struct AcceptInfo {
  std::string ViewerID;
  std::string Mode;
  int Width = 0;  // 0: the default picture size
  int Height = 0;
  std::vector<protocol::MonitorInfo> Monitors;
  int ActiveMonitor = 0;
  std::string Hostname;
  std::string OS;
  std::string Preset;
  std::vector<std::string> LanAddrs;
  std::string LanToken;
};

// Who gets in and how: the rules for a join request (auto-accept, a
// matching PIN, a wrong PIN, the host's consent), the mode a viewer is
// admitted in (view-only on a view-only host or while someone controls) and
// the answers it is sent. A plain value without threads or I/O, fixed at
// start-up; the host agent carries out what it decides (the roster, the
// sends, the consent workers).
class Admission {
 public:
  struct Policy {
    bool AutoAccept = false;
    bool ViewOnly = false;
    bool Headless = false;
  };
  explicit Admission(Policy p) : policy_(p) {}

  // m: the relay's "join_request"; since: the local time of arrival.
  JoinStep OnJoinRequest(const protocol::ControlMessage& m, const JoinContext& now, std::string since) const;
  // The mode the host's answer to a waiting request admits in ("control"
  // or "view_only"); none declines.
  static std::optional<std::string> ConsentMode(std::string_view decision);

  static protocol::ControlMessage Denied(const std::string& viewerID, std::string_view reason);
  static protocol::ControlMessage Accepted(AcceptInfo info);

 private:
  Policy policy_;
};

// Answers sent to refused viewers.
inline constexpr std::string_view kReasonWrongPin = "Wrong PIN.";
inline constexpr std::string_view kReasonDeclined = "Connection declined by host.";

}  // namespace kavo::agent
