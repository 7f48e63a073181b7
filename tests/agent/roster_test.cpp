#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/roster.h"

namespace kavo::agent {
namespace {

// Runs a script of roster operations; each step checks the modes afterwards.
TEST(Roster, ModesRequestsAndTheBaton) {
  struct Step {
    std::string op, id, arg;
    std::string modes;    // "id=mode,..." in join order, '*' marking a control request
    std::string changed;  // the mode updates the step produced, in ID order
  };
  const std::vector<Step> steps = {
      {"admit", "z", "control", "z=control", ""},
      {"admit", "a", "view_only", "z=control,a=view_only", ""},
      {"admit", "m", "bogus", "z=control,a=view_only,m=view_only", ""},
      {"request", "a", "", "z=control,a=view_only*,m=view_only", ""},
      {"request", "z", "", "z=control,a=view_only*,m=view_only", ""},  // already in control
      {"pass", "a", "", "z=view_only,a=control,m=view_only", "a=control,z=view_only"},
      {"pass", "nobody", "", "z=view_only,a=control,m=view_only", ""},
      {"request", "m", "", "z=view_only,a=control,m=view_only*", ""},
      {"mode", "m", "control", "z=view_only,a=control,m=control", "m=control"},
      {"remove", "a", "", "z=view_only,m=control", ""},
      {"mode", "gone", "control", "z=view_only,m=control", ""},
  };
  Roster r;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.op + " " + s.id);
    std::vector<ModeUpdate> updates;
    if (s.op == "admit") {
      r.Admit(std::make_shared<ViewerSession>(s.id, "name " + s.id, nullptr), s.arg);
    } else if (s.op == "request") {
      r.RequestControl(s.id);
    } else if (s.op == "pass") {
      updates = r.PassControl(s.id);
    } else if (s.op == "mode") {
      if (auto u = r.SetMode(s.id, s.arg)) updates.push_back(*u);
    } else if (s.op == "remove") {
      EXPECT_NE(r.Remove(s.id), nullptr);
    }
    std::string modes, changed;
    for (const Roster::Entry* e : r.InJoinOrder()) {
      modes += (modes.empty() ? "" : ",") + e->Session->ID() + "=" + e->Mode + (e->ControlRequested ? "*" : "");
    }
    for (const auto& u : updates) changed += (changed.empty() ? "" : ",") + u.ID + "=" + u.Mode;
    EXPECT_EQ(modes, s.modes);
    EXPECT_EQ(changed, s.changed);
  }
  EXPECT_TRUE(r.CanControl("m"));
  EXPECT_FALSE(r.CanControl("z"));
  EXPECT_FALSE(r.CanControl("stranger"));
  EXPECT_TRUE(r.CanControl(""));  // anyone in control
}

TEST(Roster, PendingRequestsAndIdleStatus) {
  Roster r;
  EXPECT_EQ(r.IdleStatus(true), "Ready");
  r.AddPending(PendingViewer{"p", "pat", false, "10:00:00"});
  EXPECT_EQ(r.IdleStatus(true), "Approval Needed");
  EXPECT_EQ(r.IdleStatus(false), "Ready");
  EXPECT_FALSE(r.CanControl(""));
  r.Admit(std::make_shared<ViewerSession>("v", "vic", nullptr), "control");
  EXPECT_FALSE(r.IdleStatus(true).has_value());  // viewers are in
  ASSERT_EQ(r.Pending().size(), 1u);
  EXPECT_EQ(r.TakePending("p")->ViewerName, "pat");
  EXPECT_FALSE(r.TakePending("p").has_value());
  r.AddPending(PendingViewer{"q", "quin", true, "10:00:01"});
  EXPECT_EQ(r.Clear().size(), 1u);  // the admitted session comes back
  EXPECT_TRUE(r.Empty());
  EXPECT_FALSE(r.HasPending());
}

// Keyframe requests of one viewer at given times (ms), interval 250 ms.
TEST(ViewerSession, KeyframeRequestsAreSpacedNotLost) {
  using G = ViewerSession::KeyframeGrant;
  struct Ask {
    int atMs;
    G grant;
    int waitMs;  // for kLater
  };
  const std::vector<Ask> asks = {
      {0, G::kNow, 0},                               // the first at once
      {100, G::kLater, 150},                         // inside the interval: served when it ends
      {200, G::kJoined, 0},                          // joins the one already due at 250
      {240, G::kJoined, 0},  {260, G::kLater, 240},  // the slot after 250 is 500
      {600, G::kLater, 150},                         // 500 served one: the next slot is 750
      {850, G::kLater, 150}, {1300, G::kNow, 0},     // past every slot
  };
  ViewerSession s("v", "V", nullptr);
  const auto t0 = core::Clock::now();
  for (const auto& a : asks) {
    core::Duration wait{};
    EXPECT_EQ(s.ClaimKeyframe(t0 + std::chrono::milliseconds(a.atMs), std::chrono::milliseconds(250), wait), a.grant)
        << "at " << a.atMs;
    if (a.grant == G::kLater) {
      EXPECT_EQ(wait, std::chrono::milliseconds(a.waitMs)) << "at " << a.atMs;
    }
  }
}

}  // namespace
}  // namespace kavo::agent
