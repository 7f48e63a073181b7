#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env.h"
#include "files.h"
#include "hostcfg/hostcfg.h"
#include "hostcfg/options.h"
#include "platform/userstate.h"

namespace kavo::hostcfg {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Gives each test an empty folder named after it. Clearing it in SetUp matters when an earlier run
// ended before TearDown.
class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kavo-hostcfg-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(Options, ParsesDashesValuesAndBooleans) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // Builds an expectation from the defaults plus the changes a case names, so a field that is set
  // by mistake also fails the comparison. Server equals the default handed to ParseOptions below.
  auto opts = [](auto fn) {
    Options o;
    o.Server = "wss://relay.test/ws/host";
    fn(o);
    return o;
  };
  const Case cases[] = {
      {{}, opts([](Options&) {})},
      {{"-code", "123456"}, opts([](Options& o) { o.Code = "123456"; })},
      {{"--code=123 456"}, opts([](Options& o) { o.Code = "123 456"; })},
      {{"--server", "ws://127.0.0.1:1/ws/host", "-pin=12"}, opts([](Options& o) {
         o.Server = "ws://127.0.0.1:1/ws/host";
         o.Pin = "12";
       })},
      {{"--headless", "-auto-accept", "--view-only=true"}, opts([](Options& o) {
         o.Headless = true;
         o.AutoAccept = true;
         o.ViewOnly = true;
       })},
      {{"-headless=false", "-preset", "crisp", "-name", "-weird"}, opts([](Options& o) {
         // The false value for headless needs no line here, as it matches the default.
         o.Preset = "crisp";
         o.Name = "-weird";  // a value may begin with a dash
       })},
      // Parsing stops at the first non-option and after "--".
      {{"-version", "extra", "-code", "1"}, opts([](Options& o) { o.Version = true; })},
      {{"-headless", "false", "-code", "1"}, opts([](Options& o) { o.Headless = true; })},
      {{"--", "-code", "1"}, opts([](Options&) {})},
      {{"-", "-code", "1"}, opts([](Options&) {})},
      {{"--check-update", "-self-update=1"}, opts([](Options& o) {
         // A boolean also accepts 1 as true, but only after an equals sign. In the case "-headless
         // false" above, the word false is a non-option: Headless becomes true and parsing ends,
         // so the code 1 is not read.
         o.CheckUpdate = true;
         o.SelfUpdate = true;
       })},
  };
  for (const auto& c : cases) {
    auto got = ParseOptions(c.args, "wss://relay.test/ws/host");
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The options mean something only for kRun, so a wrong kind ends the test here and shows the
    // parser's message.
    ASSERT_EQ(got.kind, ParseOutcome::Kind::kRun) << got.message;
    const Options& o = got.options;
    EXPECT_EQ(o.Server, c.want.Server);
    EXPECT_EQ(o.Code, c.want.Code);
    EXPECT_EQ(o.Pin, c.want.Pin);
    EXPECT_EQ(o.Name, c.want.Name);
    EXPECT_EQ(o.Preset, c.want.Preset);
    EXPECT_EQ(o.AutoAccept, c.want.AutoAccept);
    EXPECT_EQ(o.CheckUpdate, c.want.CheckUpdate);
    EXPECT_EQ(o.SelfUpdate, c.want.SelfUpdate);
    EXPECT_EQ(o.ViewOnly, c.want.ViewOnly);
    EXPECT_EQ(o.Headless, c.want.Headless);
    EXPECT_EQ(o.Version, c.want.Version);
  }
}

TEST(Options, HelpAndErrors) {
  // In the last case 1 is consumed as the value of -code, so -h is still seen as an option.
  for (std::vector<std::string> a : {std::vector<std::string>{"-h"}, {"--help"}, {"-help"}, {"-code", "1", "-h"}}) {
    EXPECT_EQ(ParseOptions(a, "").kind, ParseOutcome::Kind::kHelp) << a[0];
  }
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages about a known or unknown option name it with one dash, however it was typed: --code
  // is reported as -code. A syntax error repeats the argument as given, with three dashes or an
  // empty name.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--code"}, "flag needs an argument: -code"},
      {{"-headless=maybe"}, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---code", "1"}, "bad flag syntax: ---code"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto got = ParseOptions(c.args, "");
    EXPECT_EQ(got.kind, ParseOutcome::Kind::kError) << c.args[0];
    EXPECT_EQ(got.message, c.message);
  }
}

TEST(Options, UsageListsEveryOptionInOrderWithDefaults) {
  const std::string u = Usage("kavo", "wss://relay.test/ws/host");
  const std::vector<std::string> inOrder = {
      "-server string\n    \tKavo relay WebSocket URL (default \"wss://relay.test/ws/host\")",
      "-code string\n    \tOptional 6-digit session code (persisted machine ID if omitted)",
      "-pin string\n    \tOptional unattended access PIN",
      "-name string\n    \tDisplay name for this PC (defaults to hostname)",
      "-preset string\n    \tInitial data quality preset: saver | balanced | crisp (default \"balanced\")",
      "-auto-accept\n    \tAutomatically accept incoming viewer requests",
      "-view-only\n    \tWhen used with --auto-accept, allow View Only access",
      "-headless\n    \tRun without native GUI window (for server or automated testing)",
      "-version\n    \tPrint version and exit",
  };
  // Each search starts where the last match ended, so a text that appears too early is not found.
  // Text between two entries is not checked.
  std::size_t at = 0;
  for (const auto& want : inOrder) {
    auto pos = u.find(want, at);
    ASSERT_NE(pos, std::string::npos) << want;
    at = pos + want.size();
  }
  // An empty host gives an empty URL instead of a scheme and path with nothing between them.
  EXPECT_EQ(DefaultServerURL(""), "");
  EXPECT_EQ(DefaultServerURL("relay.example"), "wss://relay.example/ws/host");
}

TEST(Options, HeadlessBannerIsExact) {
  const std::string want =
      "====================================================\n"
      "  KAVO v1.0.0 (HEADLESS HOST)\n"
      "  Cross-Platform Remote Support\n"
      "----------------------------------------------------\n"
      "  YOUR KAVO ID      :  123-456\n"
      "  WEB VIEWER URL    :  http://127.0.0.1:8080/?code=123456\n"
      "  Press Ctrl+C to stop.\n"
      "====================================================\n";
  // The code goes in without a dash; the banner adds one to the ID line but not to the URL.
  EXPECT_EQ(HeadlessBanner("1.0.0", "123456", "http://127.0.0.1:8080"), want);
}

using HostFile = TempDir;

// Save cleans its input: the space in the code is dropped and the PIN is trimmed to 4321. The
// pattern fixes indentation, key order and the final newline, and leaves only the protected PIN
// open, since its text is not known beforehand.
TEST_F(HostFile, SaveWritesExactFormatAndProtectsPin) {
  const fs::path path = dir_ / ".kavo" / "host.json";
  ASSERT_TRUE(Save(path.string(), "123 456", "  4321  "));
  const std::string text = ReadAll(path);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(text, m, std::regex("\\{\n  \"code\": \"123456\",\n  \"pin\": \"([A-Za-z0-9+/=]+)\"\n\\}\n")))
      << text;
  EXPECT_EQ(text.find("4321"), std::string::npos);
  // No temporary file may remain beside host.json after a successful save.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
#ifndef _WIN32  // Windows: no POSIX modes, and the data-protection API needs no key file
  // Masking with perms::all leaves the access bits, which must be read and write for the owner and
  // nothing else. The key file beside host.json needs the same mode, because whoever can read it
  // can unprotect the PIN.
  auto perms = fs::status(path).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path key = dir_ / ".kavo" / std::string(platform::kPinKeyFile);
  ASSERT_TRUE(fs::exists(key));
  EXPECT_EQ(fs::status(key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::file_size(key), 32u);
#endif

  // The round trip shows that the protected text turns back into the trimmed PIN.
  HostConfig got = Load(path.string());
  EXPECT_EQ(got.Code, "123456");
  EXPECT_EQ(got.Pin, "4321");

  // Without a PIN the key is left out; the code is written unchanged when invalid.
  ASSERT_TRUE(Save(path.string(), "12-34", ""));
  EXPECT_EQ(ReadAll(path), "{\n  \"code\": \"12-34\"\n}\n");
  // The byte 0xff cannot occur in UTF-8, so it is written as U+FFFD, the three bytes EF BF BD.
  ASSERT_TRUE(Save(path.string(), "12\xff", ""));  // not UTF-8: replaced, not fatal
  EXPECT_EQ(ReadAll(path), "{\n  \"code\": \"12\xef\xbf\xbd\"\n}\n");
  EXPECT_TRUE(Save("", "123456", "1").ok());  // empty path: nothing to do
}

TEST_F(HostFile, PlainPinLoadsAndIsProtectedOnNextSave) {
  const fs::path path = dir_ / "host.json";
  // A PIN written by hand as plain text. Trimming leaves 19 characters, and the limit of 16 cuts
  // off XYZ.
  WriteAll(path, "{\"code\":\"654321\",\"pin\":\"  0123456789abcdefXYZ \"}");
  HostConfig got = Load(path.string());
  EXPECT_EQ(got.Code, "654321");
  EXPECT_EQ(got.Pin, "0123456789abcdef");  // trimmed, first 16 bytes
  // Saving what was loaded moves the file to the protected form; the value that loads afterwards
  // must be the same.
  ASSERT_TRUE(Save(path.string(), got.Code, got.Pin));
  EXPECT_EQ(ReadAll(path).find("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Load(path.string()).Pin, "0123456789abcdef");

#ifndef _WIN32  // Windows protects per user, not per key folder
  // A value protected under another key is not this user's: taken as plain text.
  const fs::path other = dir_ / "other";
  // The key belongs to the folder, so text sealed for one folder opens there and not with the key
  // of dir_.
  auto sealed = platform::ProtectPin(other, "9999");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(platform::UnprotectPin(other, *sealed).has_value());
  EXPECT_FALSE(platform::UnprotectPin(dir_, *sealed).has_value());
  // A tampered value does not decrypt.
  std::string tampered = *sealed;
  // Swaps one character for a different one, whatever it was: A becomes B, anything else becomes
  // A. The middle is used because the end of base64 text may be padding.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(platform::UnprotectPin(other, tampered).has_value());
#endif
}

TEST_F(HostFile, BadFilesLoadEmpty) {
  const fs::path path = dir_ / "host.json";
  EXPECT_EQ(Load("").Code, "");
  EXPECT_EQ(Load(path.string()).Code, "");  // missing
  // Covers an empty file, text that is not JSON, an array at the top, a code stored as a number
  // and a code of five digits. None may throw or yield a code.
  for (std::string body : {"", "not json", "[1,2]", "{\"code\":123456}", "{\"code\":\"12345\",\"pin\":\"7\"}"}) {
    WriteAll(path, body);
    HostConfig got = Load(path.string());
    EXPECT_EQ(got.Code, "") << body;
  }
  // Reads the last body of the loop, which is still on disk.
  EXPECT_EQ(Load(path.string()).Pin, "7");  // a bad code does not drop the PIN
}

// The variable is shared by the whole process, so it is put back at the end. The checks use
// EXPECT, so a failed one still reaches that line.
TEST_F(HostFile, DefaultPathFollowsHome) {
  const char* old = std::getenv(testsupport::kHomeVar);
  std::string saved = old ? old : "";
  testsupport::SetEnv(testsupport::kHomeVar, dir_.string());
  EXPECT_EQ(DefaultPath(), (dir_ / ".kavo" / "host.json").string());
  testsupport::UnsetEnv(testsupport::kHomeVar);
#ifdef _WIN32
  EXPECT_NE(DefaultPath(), "");  // the profile folder the system records
#else
  // Without HOME the path may come from USERPROFILE, so an empty result is required only when that
  // is missing or empty too.
  const char* up = std::getenv("USERPROFILE");
  if (up == nullptr || *up == '\0') {
    EXPECT_EQ(DefaultPath(), "");
  }
#endif
  testsupport::SetEnv(testsupport::kHomeVar, saved);
}

}  // namespace
}  // namespace kavo::hostcfg
