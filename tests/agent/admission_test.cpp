#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/admission.h"

namespace kavo::agent {
namespace {

using Verdict = JoinStep::Verdict;

// One join request against the host's settings and state: what it gets.
TEST(Admission, JoinRequestsTable) {
  struct Case {
    std::string name;
    Admission::Policy policy;
    bool hasPin, pinMatched;
    std::string pin;  // what the viewer typed
    bool someoneControls, uiActive, dialog;
    Verdict want;
    std::string detail;  // the mode, the reason, or how consent is asked
  };
  const Admission::Policy plain{}, autoAccept{true, false, false}, viewOnly{true, true, false},
      headless{false, false, true};
  const std::vector<Case> cases = {
      {"auto-accept", autoAccept, false, false, "", false, false, false, Verdict::kAdmit, "control"},
      {"auto-accept while someone controls", autoAccept, false, false, "", true, false, false, Verdict::kAdmit,
       "view_only"},
      {"view-only host", viewOnly, false, false, "", false, false, false, Verdict::kAdmit, "view_only"},
      {"auto-accept beats a wrong PIN", autoAccept, true, false, "0000", false, false, false, Verdict::kAdmit,
       "control"},
      {"matching PIN", plain, true, true, "1234", false, false, false, Verdict::kAdmit, "control"},
      {"matching PIN while someone controls", plain, true, true, "1234", true, false, false, Verdict::kAdmit,
       "view_only"},
      {"wrong PIN", plain, true, false, "0000", false, true, true, Verdict::kDeny, "Wrong PIN."},
      {"no PIN typed on a PIN host: consent", plain, true, false, "", false, true, false, Verdict::kWait, "ui"},
      {"a PIN where the host has none: consent", plain, false, false, "1234", false, false, true, Verdict::kWait,
       "dialog"},
      {"a match claimed without a host PIN", plain, false, true, "", false, true, false, Verdict::kWait, "ui"},
      {"desktop UI showing", plain, false, false, "", false, true, true, Verdict::kWait, "ui"},
      {"no UI: the platform dialog", plain, false, false, "", false, false, true, Verdict::kWait, "dialog"},
      {"no UI, no dialog", plain, false, false, "", false, false, false, Verdict::kWait, "ui"},
      {"headless, nobody to ask", headless, false, false, "", false, false, true, Verdict::kWait, "timeout"},
      {"headless with the UI showing", headless, false, false, "", false, true, true, Verdict::kWait, "ui"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::ControlMessage m;
    m.Type = "join_request";
    m.ViewerID = "v1";
    m.PinMatched = c.pinMatched;
    m.Pin = c.pin;
    const JoinStep step = Admission(c.policy).OnJoinRequest(
        m, JoinContext{c.hasPin, c.someoneControls, c.uiActive, c.dialog}, "12:00:00");
    EXPECT_EQ(step.Outcome, c.want);
    EXPECT_EQ(step.Viewer.ViewerID, "v1");
    EXPECT_EQ(step.Viewer.ViewerName, "Remote Viewer");
    EXPECT_EQ(step.Viewer.Since, "12:00:00");
    switch (step.Outcome) {
      case Verdict::kAdmit:
        EXPECT_EQ(step.Mode, c.detail);
        break;
      case Verdict::kDeny:
        EXPECT_EQ(step.Reason, c.detail);
        break;
      case Verdict::kWait: {
        const char* ask = step.Ask == ConsentPath::kUI             ? "ui"
                          : step.Ask == ConsentPath::kNativeDialog ? "dialog"
                                                                   : "timeout";
        EXPECT_EQ(ask, c.detail);
        break;
      }
    }
  }
}

TEST(Admission, ConsentAnswersAndReplies) {
  EXPECT_EQ(Admission::ConsentMode("control"), "control");
  EXPECT_EQ(Admission::ConsentMode("view_only"), "view_only");
  for (std::string_view no : {"deny", "", "Control", "view-only"}) {
    EXPECT_FALSE(Admission::ConsentMode(no)) << no;
  }

  const auto deny = Admission::Denied("v2", kReasonDeclined);
  EXPECT_EQ(deny.Type, "session_denied");
  EXPECT_EQ(deny.ViewerID, "v2");
  EXPECT_EQ(deny.Reason, "Connection declined by host.");

  AcceptInfo info;
  info.ViewerID = "v3";
  info.Mode = "bogus";
  const auto unknownSize = Admission::Accepted(info);
  EXPECT_EQ(unknownSize.Type, "session_accepted");
  EXPECT_EQ(unknownSize.HostType, "native");
  EXPECT_EQ(unknownSize.Mode, "view_only");  // an unknown mode controls nothing
  EXPECT_EQ(unknownSize.Width, 1280);
  EXPECT_EQ(unknownSize.Height, 720);
  info.Width = 1920;
  info.Height = 0;  // half a size is no size
  EXPECT_EQ(Admission::Accepted(info).Width, 1280);
  info.Height = 1080;
  info.Mode = "control";
  const auto sized = Admission::Accepted(info);
  EXPECT_EQ(sized.Width, 1920);
  EXPECT_EQ(sized.Height, 1080);
  EXPECT_EQ(sized.Mode, "control");
}

}  // namespace
}  // namespace kavo::agent
