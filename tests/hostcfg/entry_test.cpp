#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "cmd/kavo/entry.h"
#include "env.h"
#include "hostcfg/hostcfg.h"
#include "platform/fake.h"
#include "relay_client.h"

namespace kavo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps the bytes as they are on disk, so two reads can be compared exactly. A file
// that cannot be opened reads as an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs the entry point with a fake platform and HOME in a private folder.
class Entry : public testing::Test {
 protected:
  // The folder carries the test's name, so tests do not share state, and clearing it first drops
  // what an aborted run left behind. The old home value is copied into a string before SetEnv,
  // because the pointer from getenv may not survive the change.
  void SetUp() override {
    home_ = fs::temp_directory_path() /
            ("kavo-entry-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    const char* old = std::getenv(testsupport::kHomeVar);
    oldHome_ = old ? old : "";
    testsupport::SetEnv(testsupport::kHomeVar, home_.string());
  }
  void TearDown() override {
    testsupport::SetEnv(testsupport::kHomeVar, oldHome_);
    fs::remove_all(home_);
  }
  fs::path hostFile() const { return home_ / ".kavo" / "host.json"; }

  struct Outcome {
    // No test expects -1; the statuses checked below are 0, 1 and 2.
    int status = -1;
    std::string code;
    std::string pin;
    std::string out;
    std::string err;
  };

  // Starts the program and interrupts it as soon as the agent exists.
  Outcome run(std::vector<std::string> args) {
    // The server option goes in front because parsing stops at the first non-option, so it takes
    // effect whatever a test appends.
    args.insert(args.begin(), {"--server", "ws://127.0.0.1:9/ws/host"});
    Outcome o;
    std::ostringstream out, err;
    EntryEnv env;
    // Records that the platform was requested, which lets a test show that an option ends the
    // program before that point.
    env.MakePlatform = [this] {
      platformBuilt_ = true;
      return core::Result<platform::HostPlatform>(fake_.Platform());
    };
    env.Out = &out;
    env.Err = &err;
    env.BuildID = "test-build";
    env.OSName = [] { return std::string("Test OS 7"); };
    core::Context interrupt = core::Context::WithCancel(core::Context::Background());
    env.Interrupt = interrupt;
    // Runs inside RunEntry, so the captured locals are still alive. If no agent is created, code
    // and pin stay empty.
    env.OnAgent = [&](const std::shared_ptr<agent::HostAgent>& a) {
      o.code = a->Code();
      o.pin = a->GetSnapshot().Pin;
      interrupt.Cancel();  // as if Ctrl+C came right away
    };
    o.status = RunEntry(args, std::move(env));
    o.out = out.str();
    o.err = err.str();
    return o;
  }

  platform::fake::FakePlatform fake_;
  bool platformBuilt_ = false;
  fs::path home_;
  std::string oldHome_;
};

// The second run gets no code option, so it can only match the first by reading the file that the
// first one saved.
TEST_F(Entry, FirstRunPersistsRandomIDAndLaterRunsReuseIt) {
  auto first = run({});
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.code.size(), 6u);
  EXPECT_EQ(hostcfg::Load(hostFile().string()).Code, first.code);
  auto second = run({});
  EXPECT_EQ(second.code, first.code);
  EXPECT_TRUE(fake_.Capturer->Closed());  // the capturer is closed at the end
}

// Both spellings yield 123456, as the dash is dropped. Neither a fixed code nor headless mode may
// create host.json.
TEST_F(Entry, FixedCodeOrHeadlessLeaveTheFileAlone) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"-code", "123456"}, {"-code", "123-456", "-headless"}}) {
    auto o = run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.code, "123456");
    EXPECT_FALSE(fs::exists(hostFile()));
  }
  auto h1 = run({"-headless"});
  auto h2 = run({"-headless"});
  EXPECT_FALSE(fs::exists(hostFile()));
  EXPECT_NE(h1.code, h2.code);  // a new random ID each start
  // The banner groups the ID as three digits, a dash and three digits, while the viewer URL
  // carries the six digits without the dash.
  EXPECT_NE(h1.out.find("  YOUR KAVO ID      :  " + h1.code.substr(0, 3) + "-" + h1.code.substr(3)), std::string::npos)
      << h1.out;
  EXPECT_NE(h1.out.find("  WEB VIEWER URL    :  http://127.0.0.1:9/?code=" + h1.code), std::string::npos);

  // An existing file is not read or rewritten with a fixed code.
  ASSERT_TRUE(hostcfg::Save(hostFile().string(), "654321", "11"));
  // The saved PIN is 11, yet the run must report an empty one: with a fixed code nothing is taken
  // from the file, not even the PIN.
  const std::string before = readAll(hostFile());
  auto fixed = run({"-code", "123456"});
  EXPECT_EQ(fixed.code, "123456");
  EXPECT_EQ(fixed.pin, "");
  EXPECT_EQ(readAll(hostFile()), before);
}

// Only the PIN is overridden: the code 654321 still comes from the file. Afterwards 2222 must load
// back but not appear in the file as plain text.
TEST_F(Entry, PinOptionWinsAndIsStoredProtected) {
  ASSERT_TRUE(hostcfg::Save(hostFile().string(), "654321", "1111"));
  auto o = run({"-pin", "2222"});
  EXPECT_EQ(o.code, "654321");
  EXPECT_EQ(o.pin, "2222");
  EXPECT_EQ(hostcfg::Load(hostFile().string()).Pin, "2222");
  EXPECT_EQ(readAll(hostFile()).find("2222"), std::string::npos);
  // Without the option the stored PIN is used.
  EXPECT_EQ(run({}).pin, "2222");
}

// Five digits are not a valid code, so the run makes a new one and saves it over the old. The
// folder is created by hand because no Save has run yet.
TEST_F(Entry, BadStoredCodeIsReplaced) {
  fs::create_directories(hostFile().parent_path());
  std::ofstream(hostFile()) << "{\"code\":\"12345\"}";
  auto o = run({});
  ASSERT_EQ(o.code.size(), 6u);
  EXPECT_EQ(hostcfg::Load(hostFile().string()).Code, o.code);
}

TEST_F(Entry, VersionHelpAndErrors) {
  auto v = run({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "Kavo v1.0.0 (Test OS 7)\n");
  EXPECT_FALSE(fs::exists(hostFile()));
  // Holds only because this is checked after the version run and the fixture starts with the flag
  // cleared.
  EXPECT_FALSE(platformBuilt_);

  auto h = run({"-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_NE(h.out.find("Print version and exit"), std::string::npos);
  EXPECT_NE(h.out.find("kavo view CODE"), std::string::npos);
  EXPECT_NE(h.out.find("Kavo v1.0.0 build test-build"), std::string::npos);  // the build id lives here

  // A bad option gives status 2 and prints the usage text to the error stream; a startup failure,
  // as below, gives 1 and is logged.
  auto bad = run({"--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope"), std::string::npos);
  EXPECT_NE(bad.err.find("Kavo relay WebSocket URL"), std::string::npos);

  // Created before the run so that it catches the message, which is looked for in the log and not
  // in Err.
  agent::LogCapture logs;
  auto badCode = run({"-code", "12345", "-headless"});
  EXPECT_EQ(badCode.status, 1);
  EXPECT_TRUE(logs.contains("Kavo startup error: invalid --code: session code must contain exactly 6 digits"));
}

// Builds its own EntryEnv because run() installs a working platform. No interrupt is needed, since
// RunEntry returns as soon as the platform fails.
TEST_F(Entry, PlatformFailureIsAStartupError) {
  agent::LogCapture logs;
  std::ostringstream out, err;
  EntryEnv env;
  env.MakePlatform = [] { return core::Result<platform::HostPlatform>(core::Error("no display")); };
  env.Out = &out;
  env.Err = &err;
  std::vector<std::string> args{"-headless", "-server", "ws://127.0.0.1:9/ws/host"};
  EXPECT_EQ(RunEntry(args, std::move(env)), 1);
  EXPECT_TRUE(logs.contains("Kavo startup error: no display"));
}

// The headless host end to end, in process: banner, registration, a viewer
// admitted by PIN, its ping answered, and a clean stop on interrupt.
TEST_F(Entry, HeadlessHostServesAViewer) {
  testsupport::RunningRelay relay;
  std::ostringstream out, err;
  core::Context interrupt = core::Context::WithCancel(core::Context::Background());
  std::shared_ptr<agent::HostAgent> host;
  std::mutex mu;
  EntryEnv env;
  env.MakePlatform = [this] { return core::Result<platform::HostPlatform>(fake_.Platform()); };
  env.Out = &out;
  env.Err = &err;
  env.Interrupt = interrupt;
  env.OnAgent = [&](const std::shared_ptr<agent::HostAgent>& a) {
    std::lock_guard lock(mu);
    host = a;
  };
  std::vector<std::string> args{"--headless", "--server", relay.hostURL(), "--pin", "1357"};
  std::atomic<int> status{-1};
  std::thread main([&] { status = RunEntry(args, std::move(env)); });
  auto agentPtr = [&] {
    std::lock_guard lock(mu);
    return host;
  };
  ASSERT_TRUE(agent::PollUntil([&] { return agentPtr() && agentPtr()->GetSnapshot().Status == "Ready"; }, 10s));
  auto viewer = testsupport::RelayClient::Join(relay.port, agentPtr()->Code(), "Vic", "1357");
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->Expect("session_accepted"));
  auto pong = viewer->Ping(42);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->T, 42);
  interrupt.Cancel();
  main.join();
  EXPECT_EQ(status.load(), 0);
  EXPECT_NE(out.str().find("  KAVO v1.0.0 (HEADLESS HOST)\n"), std::string::npos);
  EXPECT_TRUE(viewer->Expect("session_ended").has_value());
}

}  // namespace
}  // namespace kavo::cmd
