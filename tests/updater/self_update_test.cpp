// The whole self-update against `kavo-relay --releases` on 127.0.0.1: a copy
// of a small test program in a temporary folder plays the running executable,
// a second program plays the new build, kavo-release signs it.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "files.h"
#include "subprocess.h"
#include "test_ca.h"
#include "updater/updater.h"

namespace kavo::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::BuildPath;
using testsupport::ReadAll;
using testsupport::Subprocess;

// Runs a program to its end; its exit status and output lines.
struct Finished {
  // Stays -1 when the program could not be started or its status did not arrive in time.
  int status = -1;
  std::vector<std::string> lines;
  std::string text() const {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
};

// Does not fail the test itself: a start error becomes an output line with status -1, so callers
// show it by printing text(). Standard error is captured too, because refusals are looked for in
// the same lines.
Finished runToEnd(const std::vector<std::string>& argv) {
  Finished r;
  Subprocess::Options o;
  o.captureStderr = true;
  auto p = Subprocess::Start(argv, o);
  if (!p) {
    r.lines.push_back("start failed: " + p.error().Message());
    return r;
  }
  r.status = (*p)->Wait(60s).value_or(-1);
  r.lines = (*p)->Lines();
  return r;
}

// The public key kavo-release printed, or an empty text.
std::string publicKeyIn(const Finished& r) {
  std::smatch m;
  const std::string text = r.text();
  // The group takes base64 characters only, so the match ends at the line break that text() adds.
  if (std::regex_search(text, m, std::regex("public key: ([A-Za-z0-9+/=]+)"))) return m[1];
  return "";
}

// Keys and certificates are made once for the suite in keys_; each test gets its own dir_ with a
// copy of the probe to be replaced, a releases folder and the start record.
class SelfUpdate : public testing::Test {
 protected:
  // Errors are kept in setupError_ and an early return, and SetUp then fails each test with that
  // text.
  static void SetUpTestSuite() {
    keys_ = fs::temp_directory_path() / ("kavo-self-update-keys-" + core::RandomHex(6));
    fs::create_directories(keys_);
    if (auto st = testsupport::MakeTestCA(keys_); !st) {
      setupError_ = st.error().Message();
      return;
    }
    // The probe is given only the good key, so a release signed with the wrong one has to be
    // refused.
    for (const char* name : {"good", "wrong"}) {
      auto r = runToEnd({BuildPath("cmd/kavo-release/kavo-release"), "keygen", (keys_ / name).string()});
      const std::string pub = publicKeyIn(r);
      if (r.status != 0 || pub.empty()) {
        setupError_ = "keygen failed: " + r.text();
        return;
      }
      (std::string(name) == "good" ? goodKey_ : wrongKey_) = pub;
    }
  }
  static void TearDownTestSuite() {
    // The error_code form keeps a failed removal from throwing during clean-up.
    std::error_code ec;
    fs::remove_all(keys_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
    dir_ = fs::temp_directory_path() / ("kavo-self-update-" + core::RandomHex(6));
    fs::create_directories(dir_ / "app");
    exe_ = dir_ / "app" / "kavo";
    // The update replaces this file, so it works on a copy and leaves the built probe intact for
    // other tests.
    fs::copy_file(BuildPath("tests/updater/updater_probe"), exe_);
    // The bytes are kept to tell later which of the two programs sits at exe_.
    probe_ = ReadAll(exe_);
    successor_ = ReadAll(BuildPath("tests/updater/updater_successor"));
    ASSERT_FALSE(probe_.empty());
    ASSERT_FALSE(successor_.empty());
    started_ = dir_ / "started";
  }
  void TearDown() override {
    // The relay is stopped before the folder it serves is deleted.
    relay_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Signs the successor as build `build` into the releases folder; the path of its release.json.
  fs::path publish(const std::string& key, int build) {
    // The patch number is the build less 100, so build 101 is signed as version 1.0.1, which the
    // expected output names.
    auto r = runToEnd({BuildPath("cmd/kavo-release/kavo-release"), "sign", "--key", (keys_ / key).string(), "--version",
                       "1.0." + std::to_string(build - 100), "--build", std::to_string(build), "--notes",
                       "Smoother pointer.", BuildPath("tests/updater/updater_successor"), (dir_ / "rel").string()});
    EXPECT_EQ(r.status, 0) << r.text();
    // The release sits in a folder named after the system and architecture of this build, in the
    // form linux-amd64, so the path follows the machine the test runs on.
    const Settings s = BuildSettings();
    return dir_ / "rel" / (s.OS + "-" + s.Arch) / "release.json";
  }

  // Starts kavo-relay on a free port; the origin it serves.
  std::string startRelay(bool tls) {
    std::vector<std::string> argv{BuildPath("cmd/kavo-relay/kavo-relay"), "--listen", "127.0.0.1:0", "--releases",
                                  (dir_ / "rel").string()};
    if (tls) {
      argv.insert(argv.end(), {"--tls-cert", (keys_ / "srv.pem").string(), "--tls-key", (keys_ / "srv.key").string()});
    }
    Subprocess::Options o;
    o.captureStderr = true;
    auto p = Subprocess::Start(argv, o);
    EXPECT_TRUE(p) << (p ? "" : p.error().Message());
    if (!p) return "";
    relay_ = std::move(*p);
    // Port 0 lets the system pick a free port, so the real number has to be read from this line.
    // Waiting for it also means that the probe is not run before the relay listens.
    auto line = relay_->WaitForLine("listening on 127.0.0.1:", 10s);
    EXPECT_TRUE(line) << "relay did not start";
    if (!line) return "";
    std::smatch m;
    std::regex_search(*line, m, std::regex("127\\.0\\.0\\.1:(\\d+)"));
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + m[1].str();
  }

  // The probe claims build 100, which makes 101 an update and 99 an older build. It ignores
  // --started itself; the argument is there for the successor, which is started with the same
  // arguments and writes its record to that file.
  Finished runProbe(const std::string& origin) {
    return runToEnd({exe_.string(), "--origin", origin, "--key", goodKey_, "--ca", (keys_ / "ca.pem").string(),
                     "--build", "100", "--started", started_.string()});
  }

  // The new build wrote its start record, waiting at most a few seconds.
  std::string waitStarted() {
    // The probe may end before the successor has written anything, so the file is polled. The
    // successor renames a finished temporary file into place, so a file that exists is complete.
    // An empty text means the time ran out.
    for (auto until = core::Clock::now() + 10s; core::Clock::now() < until;) {
      if (fs::exists(started_)) return ReadAll(started_);
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }

  // A refusal must leave the same bytes in place, no download or backup beside them, and no new
  // process started.
  void expectUntouched(const Finished& r) {
    EXPECT_EQ(ReadAll(exe_), probe_) << r.text();
    EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
    EXPECT_FALSE(fs::exists(exe_.string() + ".old"));
    EXPECT_FALSE(fs::exists(started_));
  }

  static inline fs::path keys_;
  static inline std::string setupError_, goodKey_, wrongKey_;
  fs::path dir_, exe_, started_;
  std::string probe_, successor_;
  std::unique_ptr<Subprocess> relay_;
};

TEST_F(SelfUpdate, SignedNewerBuildIsInstalledAndStartedOverHttpAndHttps) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    fs::remove_all(dir_ / "rel");
    publish("good", 101);
    const std::string origin = startRelay(tls);
    ASSERT_FALSE(origin.empty());
    Finished r = runProbe(origin);
    ASSERT_EQ(r.status, 0) << r.text();
    const std::string out = r.text();
    EXPECT_NE(out.find("Update available: Kavo v1.0.1 (build 101)"), std::string::npos) << out;
    EXPECT_NE(out.find("  Smoother pointer."), std::string::npos) << out;
    // How many steps print depends on how the download arrives (an optimised
    // successor may come in one read); the steps themselves are the printer's
    // own test.
    EXPECT_NE(out.find("downloaded 100% ("), std::string::npos) << out;
    EXPECT_EQ(ReadAll(exe_), successor_);
    EXPECT_EQ(ReadAll(exe_.string() + ".old"), probe_);
    const std::string started = waitStarted();
    EXPECT_NE(started.find("args --origin " + origin + " --key " + goodKey_), std::string::npos) << started;
    EXPECT_NE(started.find("group own"), std::string::npos) << started;

    // The next run of the new build clears the old one away.
    CleanupOld(exe_);
    EXPECT_FALSE(fs::exists(exe_.string() + ".old"));
    fs::copy_file(BuildPath("tests/updater/updater_probe"), exe_, fs::copy_options::overwrite_existing);
    fs::remove(started_);
    relay_.reset();
  }
}

TEST_F(SelfUpdate, RefusedReleasesLeaveTheRunningExecutableAlone) {
  struct Case {
    const char* what;
    const char* key;
    int build;
    // Damages the release after signing; null leaves it as signed.
    void (*spoil)(const fs::path& release);
    int wantStatus;
    const char* wantText;
  } cases[] = {
      {"tampered file", "good", 101,
       [](const fs::path& release) {
         const fs::path file = release.parent_path() / "updater_successor";
         std::string data = ReadAll(file);
         // Changing one byte keeps the length, so the digest check has to catch it and not the
         // size check.
         data[data.size() / 2] ^= 0x5a;
         std::ofstream(file, std::ios::binary | std::ios::trunc) << data;
       },
       1, "update failed: sha256 checksum mismatch"},
      {"wrong signature", "wrong", 101, nullptr, 1, "release v1.0.1 refused: release signature missing or invalid"},
      {"unsigned release", "good", 101,
       [](const fs::path& release) {
         auto rec = nlohmann::ordered_json::parse(ReadAll(release));
         // Only the signature goes; the rest of the record stays valid, so nothing else can cause
         // the refusal.
         rec.erase("signature");
         std::ofstream(release, std::ios::trunc) << rec.dump(2);
       },
       1, "release v1.0.1 refused: release signature missing or invalid"},
      {"older signed build", "good", 99, nullptr, 0, "Kavo v1.0.0 (build 100) is up to date"},
  };
  // One relay serves all cases and starts before a release exists, so it has to notice a folder
  // that is replaced while it runs.
  const std::string origin = startRelay(false);
  ASSERT_FALSE(origin.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_ / "rel");
    const fs::path release = publish(c.key, c.build);
    if (c.spoil) c.spoil(release);
    Finished r = runProbe(origin);
    EXPECT_EQ(r.status, c.wantStatus) << r.text();
    EXPECT_NE(r.text().find(c.wantText), std::string::npos) << r.text();
    expectUntouched(r);
  }
}

}  // namespace
}  // namespace kavo::updater
