// The direct LAN path between machines that share a private network: the
// relay, the headless host and a `kavo view` viewer each run in a network
// namespace of their own. Host and viewer share a bridged 10.77.0.0/24 "LAN";
// all three reach each other over a 198.18.0.0/24 "WAN" (a range that is not
// private, so the host never offers it). Needs root; every namespace, link
// and bridge exists only inside namespaces this test makes and removes.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "poll_until.h"
#include "subprocess.h"
#include "xvfb.h"

namespace kavo::e2e {
namespace {

using namespace std::chrono_literals;
using testsupport::Subprocess;

std::string ipTool() {
  for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

// Runs a command to its end; its exit status (-1 when it did not end).
int run(const std::vector<std::string>& argv) {
  auto p = Subprocess::Start(argv, Subprocess::Options{{}, true, false});
  if (!p) return -1;
  auto st = (*p)->Wait(10s);
  if (!st || *st != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    ADD_FAILURE() << cmd << "failed:\n" << ::testing::PrintToString((*p)->Lines());
  }
  return st.value_or(-1);
}

// The namespaces of one run; removed (with their links and bridges) by the
// destructor, whatever happened in between.
class NetLab {
 public:
  explicit NetLab(std::string ip) : ip_(std::move(ip)), prefix_("kvlan" + std::to_string(::getpid()) + "-") {
    removeStale();
  }
  ~NetLab() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      auto p = Subprocess::Start({ip_, "netns", "delete", *it}, Subprocess::Options{{}, true, false});
      if (p) (void)(*p)->Wait(10s);
    }
  }
  std::string ns(const std::string& role) const { return prefix_ + role; }
  bool add(const std::string& role) {
    if (run({ip_, "netns", "add", ns(role)}) != 0) return false;
    made_.push_back(ns(role));
    return ipIn(role, {"link", "set", "lo", "up"}) == 0;
  }
  int ipIn(const std::string& role, std::vector<std::string> args) {
    args.insert(args.begin(), {ip_, "-n", ns(role)});
    return run(args);
  }
  // A veth pair from the switch's bridge to dev in role, with addr on dev.
  bool plug(const std::string& role, const std::string& bridge, const std::string& dev, const std::string& addr) {
    const std::string outer = role.substr(0, 4) + "-" + dev;
    return ipIn("sw", {"link", "add", outer, "type", "veth", "peer", "name", dev, "netns", ns(role)}) == 0 &&
           ipIn("sw", {"link", "set", outer, "master", bridge, "up"}) == 0 &&
           ipIn(role, {"addr", "add", addr, "dev", dev}) == 0 && ipIn(role, {"link", "set", dev, "up"}) == 0;
  }
  // argv run inside role's namespace.
  std::vector<std::string> in(const std::string& role, std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", ns(role)});
    return argv;
  }

 private:
  // Namespaces left by an earlier run that was killed before its clean-up.
  void removeStale() {
    auto p = Subprocess::Start({ip_, "netns", "list"}, Subprocess::Options{{}, true, false});
    if (!p) return;
    (void)(*p)->Wait(10s);
    const std::regex stale("^kvlan([0-9]+)-[a-z]+");
    for (const auto& line : (*p)->Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, stale) && ::kill(std::stoi(m[1]), 0) != 0) {
        run({ip_, "netns", "delete", m[0]});
      }
    }
  }
  std::string ip_;
  std::string prefix_;
  std::vector<std::string> made_;
};

TEST(LANNamespaces, HostOffersItsPrivateAddressViewerWinsAndFallsBackWhenCut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test makes its own network namespaces";
  const std::string ip = ipTool();
  if (ip.empty()) GTEST_SKIP() << "the ip tool (iproute2) is not installed";
  if (!testsupport::HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";

  NetLab lab(ip);
  for (const char* role : {"sw", "relay", "host", "view"}) ASSERT_TRUE(lab.add(role)) << role;
  for (const char* br : {"brlan", "brwan"}) {
    ASSERT_EQ(lab.ipIn("sw", {"link", "add", br, "type", "bridge"}), 0);
    ASSERT_EQ(lab.ipIn("sw", {"link", "set", br, "up"}), 0);
  }
  ASSERT_TRUE(lab.plug("relay", "brwan", "wan0", "198.18.0.1/24"));
  ASSERT_TRUE(lab.plug("host", "brwan", "wan0", "198.18.0.2/24"));
  ASSERT_TRUE(lab.plug("view", "brwan", "wan0", "198.18.0.3/24"));
  ASSERT_TRUE(lab.plug("host", "brlan", "lan0", "10.77.0.2/24"));
  ASSERT_TRUE(lab.plug("view", "brlan", "lan0", "10.77.0.3/24"));

  auto x = testsupport::XvfbServer::Start(1280, 720);
  ASSERT_TRUE(x) << x.error().Message();
  const auto home = std::filesystem::temp_directory_path() / ("kavo-lan-e2e-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  struct RemoveHome {
    std::filesystem::path p;
    ~RemoveHome() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } removeHome{home};
  const std::map<std::string, std::string> env = {{"DISPLAY", (*x)->Display()}, {"HOME", home.string()}};

  auto demo = Subprocess::Start({testsupport::BuildPath("cmd/kavo-demo-desktop/kavo-demo-desktop"), "--animate"},
                                Subprocess::Options{env, false, false});
  ASSERT_TRUE(demo);
  ASSERT_TRUE((*demo)->WaitForLine("ready", 15s));

  auto relay = Subprocess::Start(
      lab.in("relay", {testsupport::BuildPath("cmd/kavo-relay/kavo-relay"), "--listen", "198.18.0.1:0"}),
      Subprocess::Options{{}, true, false});
  ASSERT_TRUE(relay);
  auto listening = (*relay)->WaitForLine("listening on 198.18.0.1:", 10s);
  ASSERT_TRUE(listening);
  const std::string server = "ws://198.18.0.1:" + listening->substr(listening->rfind(':') + 1);

  auto hostEnv = env;
  hostEnv["KAVO_FRAME_TRACE"] = "1";
  hostEnv["KAVO_RTC_ICE_SERVERS"] = "";  // no STUN server: nothing leaves the namespaces
  auto host = Subprocess::Start(lab.in("host", {testsupport::BuildPath("cmd/kavo/kavo"), "--headless", "--server",
                                                server + "/ws/host", "--code", "135790", "--pin", "2468"}),
                                Subprocess::Options{hostEnv, true, false});
  ASSERT_TRUE(host);
  ASSERT_TRUE((*host)->WaitForLine("online!", 20s));
  // Only the private address is offered.
  auto offer = (*host)->WaitForLine("direct LAN fast-path listening on", 1s);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(std::regex_search(*offer, std::regex(R"(on \[10\.77\.0\.2:[0-9]+\]$)"))) << *offer;

  auto view = Subprocess::Start(lab.in("view", {testsupport::BuildPath("cmd/kavo/kavo"), "view", "135790", "--server",
                                                server, "--pin", "2468", "--name", "Vera", "--no-webrtc"}),
                                Subprocess::Options{{{"HOME", home.string()}, {"KAVO_RTC_ICE_SERVERS", ""}}, true, false});
  ASSERT_TRUE(view);
  ASSERT_TRUE((*view)->WaitForLine("route RELAY", 20s));
  ASSERT_TRUE((*view)->WaitForLine("route RELAY -> LAN", 10s));
  EXPECT_TRUE((*host)->WaitForLine("upgraded to direct LAN (10.77.0.3:", 5s));
  // Frames flow while the route is LAN.
  ASSERT_TRUE(testsupport::PollUntil(
      [&] {
        for (const auto& l : (*view)->Lines()) {
          std::smatch m;
          if (std::regex_search(l, m, std::regex(R"(^fps ([0-9.]+) .*route LAN$)")) && std::stod(m[1]) > 0) return true;
        }
        return false;
      },
      10s, 20ms));

  // Cut the viewer's LAN link: both ends notice within 3 s of silence and the
  // session goes on over the relay, starting from a keyframe.
  const int keyframesBefore = (*host)->CountLines(" keyframe at ");
  const auto cut = std::chrono::steady_clock::now();
  ASSERT_EQ(lab.ipIn("view", {"link", "set", "lan0", "down"}), 0);
  ASSERT_TRUE(testsupport::PollUntil([&] { return (*view)->CountLines("route LAN -> RELAY") >= 1; }, 8s, 10ms));
  const double fellBackMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cut).count();
  std::printf("fell back to the relay %.0f ms after the cut\n", fellBackMs);
  EXPECT_TRUE((*host)->WaitForLine("direct LAN dropped; falling back to relay", 8s));
  EXPECT_TRUE(testsupport::PollUntil([&] { return (*host)->CountLines(" keyframe at ") > keyframesBefore; }, 8s));
  const int linesAtFallback = static_cast<int>((*view)->Lines().size());
  EXPECT_TRUE(testsupport::PollUntil(
      [&] {
        auto lines = (*view)->Lines();
        for (std::size_t i = static_cast<std::size_t>(linesAtFallback); i < lines.size(); ++i) {
          std::smatch m;
          if (std::regex_search(lines[i], m, std::regex(R"(^fps ([0-9.]+) .*route RELAY$)")) && std::stod(m[1]) > 0)
            return true;
        }
        return false;
      },
      10s, 20ms));
  EXPECT_EQ((*view)->CountLines("state Ended"), 0);
  view->reset();
  host->reset();
}

}  // namespace
}  // namespace kavo::e2e
