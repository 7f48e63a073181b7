/*
 * Checks with fixed tables which addresses count as private or loopback, and which route label a
 * candidate pair gets.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtc/route.h"

namespace kavo::rtc {
namespace {

TEST(RouteTest, PrivateAndLoopbackAddresses) {
  struct Case {
    const char* addr;
    bool want;
  };
  // The 172 rows sit on both sides of the range's edges: 172.16 to 172.31 is private, 172.15 and
  // 172.32 are not. Surrounding whitespace is ignored, and unparsable text gives false.
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.255.0.9", true},     {" 10.1.2.3\n", true},
      {"172.16.0.1", true},   {"172.31.255.255", true},  {"172.32.0.1", false},
      {"172.15.0.1", false},  {"192.168.1.20", true},    {"192.169.1.20", false},
      {"8.8.8.8", false},     {"100.64.0.1", false},     {"::1", true},
      {"fc00::1", true},      {"fd12:3456::1", true},    {"fe80::1", false},
      {"2001:db8::1", false}, {"::ffff:10.0.0.1", true}, {"", false},
      {"not an ip", false},   {"10.0.0.256", false},     {"host.local", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrivateOrLoopbackIPStr(c.addr), c.want) << c.addr;
  }
}

TEST(RouteTest, LabelFromTheSelectedPair) {
  EXPECT_EQ(routeForPair("host", "host", "203.0.113.7"), "P2P-LAN");
  EXPECT_EQ(routeForPair("host", "prflx", "192.168.1.9"), "P2P-LAN");
  EXPECT_EQ(routeForPair("host", "srflx", "203.0.113.7"), "P2P-UDP");
  EXPECT_EQ(routeForPair("srflx", "host", "192.168.1.9"), "P2P-UDP");
  // A private address alone does not make a LAN route: a relayed pair stays P2P-UDP even with
  // 10.0.0.1.
  EXPECT_EQ(routeForPair("relay", "relay", "10.0.0.1"), "P2P-UDP");
}

}  // namespace
}  // namespace kavo::rtc
