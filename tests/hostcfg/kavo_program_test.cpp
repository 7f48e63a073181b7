#include <csignal>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "relay_client.h"
#include "sanitizer_env.h"
#include "subprocess.h"
#include "xvfb.h"

namespace kavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::Subprocess;

std::string kavoBinary() { return testsupport::BuildPath("cmd/kavo/kavo"); }

// Error output is captured as well, so tests can look for messages there. A failed start is
// recorded here and returns null, so callers assert the pointer before using it.
std::unique_ptr<Subprocess> start(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
  std::vector<std::string> argv{kavoBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess::Options o;
  o.env = std::move(env);
  o.captureStderr = true;
  auto p = Subprocess::Start(argv, o);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

TEST(KavoProgram, VersionAndOptionErrors) {
  ASSERT_TRUE(fs::exists(kavoBinary())) << kavoBinary();
  auto v = start({"--version"});
  ASSERT_TRUE(v);
  auto line = v->WaitForLine("Kavo v", 10s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(std::regex_match(*line, std::regex(R"(Kavo v1\.0\.0 \(.+\))"))) << *line;
  EXPECT_EQ(v->Wait(10s), 0);

  auto bad = start({"--bogus"});
  ASSERT_TRUE(bad);
  // Waiting for the exit first means the output is complete when the lines are counted.
  EXPECT_EQ(bad->Wait(10s), 2);
  EXPECT_EQ(bad->CountLines("flag provided but not defined: -bogus"), 1);

  auto help = start({"-help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->Wait(10s), 0);
  EXPECT_EQ(help->CountLines("Run without native GUI window"), 1);
}

TEST(KavoProgram, HeadlessHostOnXvfbServesAViewerAndStopsOnSigterm) {
  if (!testsupport::HaveXvfb()) {
    GTEST_SKIP() << "Xvfb is not installed; the in-process Entry.HeadlessHostServesAViewer covers this path";
  }
  auto x = testsupport::XvfbServer::Start(640, 480);
  ASSERT_TRUE(x) << x.error().Message();
  testsupport::RunningRelay relay;
  const fs::path home = fs::temp_directory_path() / "kavo-program-test-home";
  fs::remove_all(home);
  fs::create_directories(home);

  // The host offers the viewer a WebRTC peer: no STUN server, loopback only.
  auto env = testsupport::ChildSanitizerEnv(home / "sanitizer");
  env["DISPLAY"] = (*x)->Display();
  env["HOME"] = home.string();
  env["KAVO_RTC_ICE_SERVERS"] = "";
  env["KAVO_RTC_GATHER_ADDRESSES"] = "127.0.0.1";
  auto host = start({"--headless", "--server", relay.hostURL(), "--pin", "8642", "--name", "CI"}, env);
  ASSERT_TRUE(host);
  auto idLine = host->WaitForLine("YOUR KAVO ID", 15s);
  ASSERT_TRUE(idLine) << testing::PrintToString(host->Lines());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*idLine, m, std::regex(R"((\d{3})-(\d{3}))")));
  const std::string code = m[1].str() + m[2].str();
  EXPECT_TRUE(
      host->WaitForLine("WEB VIEWER URL    :  http://127.0.0.1:" + std::to_string(relay.port) + "/?code=" + code, 5s));
  ASSERT_TRUE(host->WaitForLine("[kavo] online! 6-digit code: " + m[1].str() + "-" + m[2].str(), 15s));

  auto viewer = testsupport::RelayClient::Join(relay.port, code, "Pat", "8642");
  ASSERT_TRUE(viewer);
  auto acc = viewer->Expect("session_accepted", 10s);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->Hostname, "CI");
  EXPECT_EQ(acc->Width, 640);
  // The capture loop streams the private X screen: the first frame is a version-3 keyframe.
  auto frame = viewer->NextBinary(10s);
  ASSERT_TRUE(frame);
  ASSERT_GE(frame->size(), 2u);
  EXPECT_EQ((*frame)[0], 3);
  EXPECT_EQ((*frame)[1] & 1, 1);
  auto pong = viewer->Ping(1111);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->T, 1111);

  EXPECT_EQ(host->Stop(SIGTERM, 10000ms), 0) << testing::PrintToString(host->Lines());
  EXPECT_TRUE(viewer->Expect("session_ended").has_value());
  EXPECT_FALSE(fs::exists(home / ".kavo" / "host.json"));  // headless: nothing persisted
  fs::remove_all(home);
}

}  // namespace
}  // namespace kavo
