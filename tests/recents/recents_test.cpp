/*
 * Tests the list of recently used session codes kept in a JSON file: loading with clean-up, saving
 * with protected PINs, and recording a new use. Load never reports damage but returns an empty
 * list, whereas RecordWithPin returns both a status and the resulting list. The fixture gives each
 * test its own folder, and the tests go through the real file, often reading its raw text to see
 * what was stored. The last test changes the process environment and restores the home variable
 * afterwards.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "env.h"
#include "files.h"
#include "platform/userstate.h"
#include "recents/recents.h"

namespace kavo::recents {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testsupport::ReadAll;
using testsupport::WriteAll;

// A JSON entry as an earlier version may have written it (plain PIN).
std::string entry(const std::string& code, const std::string& host = "pc", const std::string& pin = "") {
  // Doubled braces are fmt's escape for a single one. Values are pasted in without JSON escaping,
  // so a caller can pass an escape such as \\t and have the JSON parser turn it into a tab.
  std::string s = fmt::format(R"({{"code":"{}","hostname":"{}")", code, host);
  if (!pin.empty()) s += fmt::format(R"(,"pin":"{}")", pin);
  return s + R"(,"last_used":"2026-01-01T00:00:00Z"})";
}

std::vector<std::string> codes(const std::vector<Entry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.Code);
  return out;
}

// Gives each test a path under a randomly named folder, so that runs side by side do not share a
// file. SetUp creates nothing on disk.
class RecentsFile : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavo-recents-" + core::RandomHex(6)) / ".kavo";
    path_ = (dir_ / "recents.json").string();
  }
  // Removes the random parent, since deleting only .kavo would leave it behind.
  void TearDown() override { fs::remove_all(dir_.parent_path()); }
  void write(const std::vector<std::string>& entries) {
    std::string s = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) s += (i ? "," : "") + entries[i];
    WriteAll(path_, s + "]");
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(RecentsFile, LoadNormalisesDeduplicatesAndCaps) {
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(entry(std::to_string(100000 + i)));
  write(ten);
  // Of ten valid entries the first eight stay, because the front of the list holds the most recent
  // ones.
  auto got = Load(path_);
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(got.front().Code, "100000");
  EXPECT_EQ(got.back().Code, "100007");
  ASSERT_TRUE(Save(path_, got));
  EXPECT_EQ(nlohmann::json::parse(ReadAll(path_)).size(), 8u);

  // "123 456" normalises to the code before it and is dropped as a duplicate, and "12345" is too
  // short. The name of 987 654 is only blanks and a tab, so it gets the fallback name.
  write({entry("123456", "first"), entry("123 456", "second"), entry("12345"), entry("987 654", "  \\t"),
         entry("111-222", "  box  ", "  12345678901234567890 ")});
  got = Load(path_);
  ASSERT_EQ(codes(got), (std::vector<std::string>{"123456", "987654", "111222"}));
  EXPECT_EQ(got[0].Hostname, "first");
  EXPECT_EQ(got[1].Hostname, "Kavo 987 654");
  EXPECT_EQ(got[2].Hostname, "box");
  // Trimmed first, then cut to 16 characters. Cutting first would spend two of them on the leading
  // blanks and leave only 14 digits.
  EXPECT_EQ(got[2].Pin, "1234567890123456");
}

TEST_F(RecentsFile, DamagedOrMissingFilesLoadEmpty) {
  EXPECT_TRUE(Load("").empty());
  EXPECT_TRUE(Load(path_).empty());
  // One wrong type or a cut-off end discards the whole file, even when a complete entry precedes
  // the damage.
  for (const std::string& bad : std::vector<std::string>{"", "  ", "{}", "[1]", R"([{"code":123456}])",
                                                         "[" + entry("123456") + ",", R"({"code":"123456"})"}) {
    WriteAll(path_, bad);
    EXPECT_TRUE(Load(path_).empty()) << bad;
  }
  // A null element is the exception: it is skipped and its neighbour is kept.
  WriteAll(path_, "[" + entry("123456") + ",null]");
  EXPECT_EQ(Load(path_).size(), 1u);
}

TEST_F(RecentsFile, SaveWritesTheFixedLayoutWithProtectedPins) {
  const std::vector<Entry> list{{"123456", "desk", "4242", "2026-12-18T19:20:46Z"},
                                {"654321", "Kavo 654 321", "", "2026-12-17T08:00:00Z"}};
  // Neither the file nor its folder exists yet, so Save has to create both.
  ASSERT_TRUE(Save(path_, list));
  const std::string text = ReadAll(path_);
  EXPECT_EQ(text.find("4242"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
  EXPECT_EQ(text.back(), '\n');
  // ordered_json keeps the keys as they stand in the file; plain json would sort them and hide the
  // real order.
  const auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_EQ(doc.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "hostname", "pin", "last_used"}));
  EXPECT_FALSE(doc[1].contains("pin"));
  EXPECT_NE(text.find("\n  {\n    \"code\": \"123456\""), std::string::npos) << text;
  // The PIN comes back in plain form, so protection applies to the file and not to the entries in
  // memory.
  EXPECT_EQ(Load(path_), list);
  // An empty path means there is nowhere to store the list, which counts as success.
  EXPECT_TRUE(Save("", list));
}

// Files with unprotected PINs stay readable, and one load and save is enough to convert them
// without changing the PIN the caller sees.
TEST_F(RecentsFile, PlainPinsLoadAndAreProtectedOnNextSave) {
  write({entry("123456", "desk", "2468")});
  auto got = Load(path_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Pin, "2468");
  ASSERT_TRUE(Save(path_, got));
  EXPECT_EQ(ReadAll(path_).find("2468"), std::string::npos);
  EXPECT_EQ(Load(path_)[0].Pin, "2468");
#ifndef _WIN32  // Windows protects per user with the data-protection API, no key file
  // The same per-user key protects host.json and recents.json.
  EXPECT_TRUE(fs::exists(dir_ / platform::kPinKeyFile));
#endif
}

TEST_F(RecentsFile, RecordMovesToFrontKeepingStoredNameAndPin) {
  write({entry("100001", "a"), entry("100002", "b"), entry("100003", "c", "9999"), entry("100004", "d")});
  // A fixed time makes LastUsed predictable: 1800000000 seconds after the epoch is 2027-01-15
  // 08:00:00 UTC.
  const auto now = system_clock::from_time_t(1800000000);
  // The code matches the stored 100003 once normalised. The blank name and empty PIN mean "not
  // given", so they must not erase "c" and "9999".
  auto r = RecordWithPin(path_, "100 003", "   ", "", now);
  ASSERT_TRUE(r.Status);
  EXPECT_EQ(codes(r.List), (std::vector<std::string>{"100003", "100001", "100002", "100004"}));
  EXPECT_EQ(r.List[0].Hostname, "c");
  EXPECT_EQ(r.List[0].Pin, "9999");
  EXPECT_EQ(r.List[0].LastUsed, "2027-01-15T08:00:00Z");
  EXPECT_EQ(Load(path_), r.List);

  // A non-empty PIN and name replace the stored ones; a long PIN is cut.
  r = RecordWithPin(path_, "100003", " new ", " abcdefghijklmnopqrstu ", now);
  EXPECT_EQ(r.List[0].Hostname, "new");
  // The 21 letters a to u, trimmed of their blanks, are cut to the first 16, which end at p.
  EXPECT_EQ(r.List[0].Pin, "abcdefghijklmnop");

  // Unknown code without a name gets the fallback name.
  r = RecordWithPin(path_, "555666", "", "", now);
  EXPECT_EQ(r.List[0].Hostname, "Kavo 555 666");

  // A name that is not UTF-8 is stored with replacement characters.
  r = RecordWithPin(path_, "777000", "box\xff", "", now);
  ASSERT_TRUE(r.Status) << r.Status.error().Message();
  // The byte 0xFF cannot occur in UTF-8; it is replaced by EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(Load(path_)[0].Hostname, "box\xef\xbf\xbd");
}

TEST_F(RecentsFile, NinthCodeDropsTheOldestAndInvalidCodesChangeNothing) {
  for (int i = 1; i <= 9; ++i) {
    ASSERT_TRUE(RecordWithPin(path_, std::to_string(200000 + i), "", "").Status);
  }
  auto list = Load(path_);
  ASSERT_EQ(list.size(), 8u);
  EXPECT_EQ(list.front().Code, "200009");
  EXPECT_EQ(list.back().Code, "200002");
  // No time was passed in, so only the shape of the timestamp can be checked.
  EXPECT_TRUE(std::regex_match(list.front().LastUsed, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));

  const std::string before = ReadAll(path_);
  // Content alone would not reveal a rewrite with identical bytes, so the modification time is
  // compared as well.
  const auto stamp = fs::last_write_time(path_);
  auto r = RecordWithPin(path_, "12345", "x", "1");
  EXPECT_FALSE(r.Status);
  // A refused code still returns the stored list, so a caller can go on showing it.
  EXPECT_EQ(r.List, list);
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_EQ(fs::last_write_time(path_), stamp);
}

TEST(RecentsPath, FollowsTheHomeFolder) {
  using testsupport::kHomeVar;
  const char* home = std::getenv(kHomeVar);
  // Copied before the variable changes, because the pointer from getenv may not survive that.
  const std::string savedHome = home ? home : "";
  testsupport::SetEnv(kHomeVar, "/tmp/kavo-home");
  EXPECT_EQ(DefaultPath(), (fs::path("/tmp/kavo-home") / ".kavo" / "recents.json").string());
#ifndef _WIN32  // Windows falls back to the profile folder the system reports
  // With both variables gone there is no home folder, and the path is empty rather than relative
  // to the working directory.
  testsupport::UnsetEnv("HOME");
  testsupport::UnsetEnv("USERPROFILE");
  EXPECT_EQ(DefaultPath(), "");
  // No path: nothing is read or written, the record still reports the list.
  auto r = RecordWithPin(DefaultPath(), "123456", "", "");
  EXPECT_TRUE(r.Status);
  EXPECT_EQ(r.List.size(), 1u);
#endif
  // A variable that was unset is removed again, since setting it to "" would not be the same state
  // for later tests.
  if (home) {
    testsupport::SetEnv(kHomeVar, savedHome);
  } else {
    testsupport::UnsetEnv(kHomeVar);
  }
}

}  // namespace
}  // namespace kavo::recents
