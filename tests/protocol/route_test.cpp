/*
 * Tests how a RouteSet picks among the WebRTC, LAN and relay connections, using fake routes that
 * record what they are given. A send tries the open routes from best to worst and stops at the
 * first that accepts the message. The tests read the outcome from three places: the returned
 * status, the sent list of each fake, and what is left in the set's slots. The fakes are shared
 * pointers, so a test can still inspect a route after the set has dropped it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/route.h"

namespace kavo::protocol {
namespace {

// A route that records what it sent and fails on demand.
class FakeRoute : public Route {
 public:
  FakeRoute(RouteKind kind, std::string label, bool open = true, bool fail = false)
      : kind_(kind), label_(std::move(label)), open_(open), fail_(fail) {}
  RouteKind Kind() const override { return kind_; }
  std::string Label() const override { return label_; }
  // Closing is final: a route that started open reports false from then on.
  bool Open() const override { return open_ && !closed_; }
  core::Status SendText(std::string text) override {
    // Fails before recording, so sent stays empty on a route that refused; the table test relies
    // on this to find the carrier.
    if (fail_) return core::Error(label_ + " failed");
    sent.push_back(std::move(text));
    return core::Ok();
  }
  // Binary data goes through SendText, so both kinds share the failure switch and end up in sent.
  core::Status SendBinary(SharedBytes data) override { return SendText(std::string(data->begin(), data->end())); }
  void Close() override { closed_ = true; }

  std::vector<std::string> sent;
  bool closed() const { return closed_; }

 private:
  RouteKind kind_;
  std::string label_;
  bool open_;
  bool fail_;
  bool closed_ = false;
};

// Hands out one static error, so the reference stays valid and the set and the core::Is check use
// the same object.
const core::Error& errNone() {
  static const core::Error e("no route");
  return e;
}

TEST(RouteSet, BestOpenRouteCarriesTheMessageAndFailuresFallBack) {
  struct Case {
    const char* name;
    // rtc, lan and relay say whether the route is put in the set, and the Fails flags make its
    // sends return an error. Only WebRTC can be present but not open.
    bool rtc, rtcOpen, rtcFails, lan, lanFails, relay, relayFails;
    std::string via;    // label of the route that took the message, "" for none
    bool lanClosed;     // the failed LAN route was closed and forgotten
    std::string error;  // expected error text when nothing took it
  };
  const Case cases[] = {
      {"all open: WebRTC", true, true, false, true, false, true, false, "P2P-LAN", false, ""},
      {"WebRTC not ready: LAN", true, false, false, true, false, true, false, "LAN", false, ""},
      {"WebRTC refuses: LAN, peer kept", true, true, true, true, false, true, false, "LAN", false, ""},
      {"LAN fails: relay, LAN closed", false, false, false, true, true, true, false, "RELAY", true, ""},
      {"only relay", false, false, false, false, false, true, false, "RELAY", false, ""},
      {"everything fails: last error", true, true, true, true, true, true, true, "", true, "RELAY failed"},
      {"nothing open", true, false, false, false, false, false, false, "", false, "no route"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteSet set(errNone());
    // All three fakes exist in each case, even those not added, so the checks below can query them
    // without a null test.
    auto rtc = std::make_shared<FakeRoute>(RouteKind::kRTC, "P2P-LAN", c.rtcOpen, c.rtcFails);
    auto lan = std::make_shared<FakeRoute>(RouteKind::kLAN, "LAN", true, c.lanFails);
    auto relay = std::make_shared<FakeRoute>(RouteKind::kRelay, "RELAY", true, c.relayFails);
    if (c.rtc) set.Set(rtc);
    if (c.lan) set.Set(lan);
    if (c.relay) set.Set(relay);
    core::Status st = set.SendBinary(ShareBytes(std::vector<std::uint8_t>{'x'}));
    std::string via;
    // A route that failed has recorded nothing, so a non-empty list marks the one that took the
    // message.
    for (auto* r : {rtc.get(), lan.get(), relay.get()}) {
      if (!r->sent.empty()) via = r->Label();
    }
    EXPECT_EQ(via, c.via);
    EXPECT_EQ(st.ok(), !c.via.empty());
    if (!st) {
      // With all three failing, the tries run WebRTC, LAN, relay, so the relay's error is the one
      // left to report.
      EXPECT_EQ(st.error().Message(), c.error);
    }
    EXPECT_EQ(lan->closed(), c.lanClosed);
    // The LAN slot is empty either because it was never filled or because the failed send cleared
    // it.
    EXPECT_EQ(set.Get(RouteKind::kLAN) == nullptr, !c.lan || c.lanClosed);
    // A refused send costs the LAN route its place but leaves the WebRTC peer open.
    EXPECT_FALSE(rtc->closed());
  }
}

TEST(RouteSet, DirectOnlySendsAndLabels) {
  RouteSet set(errNone());
  auto relay = std::make_shared<FakeRoute>(RouteKind::kRelay, "RELAY");
  set.Set(relay);
  EXPECT_EQ(set.Label(), "RELAY");
  ControlMessage m;
  m.Type = "ping";
  auto st = set.SendControl(m, RouteKind::kLAN);  // the relay is not a direct route
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Is(st.error(), errNone()));
  EXPECT_TRUE(relay->sent.empty());

  auto lan = std::make_shared<FakeRoute>(RouteKind::kLAN, "LAN");
  EXPECT_EQ(set.Set(lan), nullptr);
  EXPECT_EQ(set.Label(), "LAN");
  // Same kind and label as the route in the slot, so only the pointer tells them apart. This keeps
  // the cleanup of an old connection from removing its successor.
  auto other = std::make_shared<FakeRoute>(RouteKind::kLAN, "LAN");
  EXPECT_EQ(set.Take(RouteKind::kLAN, other), nullptr);  // not the route in the slot
  EXPECT_EQ(set.Take(RouteKind::kLAN, lan), lan);
  // Only the relay is left after the LAN route was taken; taking everything then leaves no best
  // route.
  EXPECT_EQ(set.TakeAll().size(), 1u);
  EXPECT_EQ(set.Best(), nullptr);
}

TEST(RouteLabels, PreferredAmongSessions) {
  struct Case {
    std::vector<std::string> labels;
    std::string want;
  };
  // The preference is P2P-LAN, then P2P-UDP, then LAN, whatever the order of the list, and RELAY
  // when there are no sessions.
  const Case cases[] = {
      {{}, "RELAY"},
      {{"LAN"}, "LAN"},
      {{"LAN", "P2P-UDP"}, "P2P-UDP"},
      {{"P2P-UDP", "LAN"}, "P2P-UDP"},
      {{"P2P-UDP", "P2P-LAN", "LAN"}, "P2P-LAN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PreferredRouteLabel(c.labels), c.want) << testing::PrintToString(c.labels);
  }
}

}  // namespace
}  // namespace kavo::protocol
