// Version comparison, the version check, the verified download and the swap,
// against an HTTP server on 127.0.0.1.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "files.h"
#include "net/http.h"
#include "updater/signing.h"
#include "updater/updater.h"

namespace kavo::updater {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::ReadAll;
using testsupport::WriteAll;

// Notes and signature are left unset, so a release made here is unsigned until a test signs it.
ReleaseInfo release(std::string version, std::int64_t build, std::string url, std::string sha, std::int64_t size = 0) {
  ReleaseInfo r;
  r.Version = std::move(version);
  r.Build = build;
  r.DownloadURL = std::move(url);
  r.SHA256 = std::move(sha);
  r.Size = size;
  return r;
}

// A part that is no number counts as 0 without spoiling the others: 2.x.7 gives 2, 0, 7. Missing
// parts are 0 and a fourth is ignored. One leading v is dropped, so vv1.2.3 loses its first part.
// A suffix from - or + on is cut, which leaves nothing of -1.5.0, and a number too large for 64
// bits also becomes 0.
TEST(Versions, ParseSemverParts) {
  struct Case {
    const char* text;
    std::array<std::int64_t, 3> want;
  } cases[] = {
      {"1.2.3", {1, 2, 3}},
      {" v1.0.1-beta ", {1, 0, 1}},
      {"1.0", {1, 0, 0}},
      {"1.0.0+5", {1, 0, 0}},
      {"2.x.7", {2, 0, 7}},
      {"-1.5.0", {0, 0, 0}},
      {"1.-2.3", {1, 0, 0}},
      {"1.2.3.4", {1, 2, 3}},
      {"", {0, 0, 0}},
      {"vv1.2.3", {0, 2, 3}},
      {"1. 2 .3", {1, 2, 3}},
      {"1.2.3-rc.1+b7", {1, 2, 3}},
      {"99999999999999999999.1", {0, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSemverParts(c.text), c.want) << c.text;
}

// The running program is 1.0.0, build 100. A release without a digest or URL is never newer,
// however high its numbers. When both sides have a build, the higher one wins whatever the
// versions say: 0.9.0 with build 101 is newer, 2.0.0 with build 99 is not. Equal builds, or a
// release without one, fall back to the versions.
TEST(Versions, IsNewer) {
  // 64 characters, the length of a SHA-256 digest in hex.
  const std::string sha(64, 'a');
  struct Case {
    const char* what;
    ReleaseInfo rel;
    bool want;
  } cases[] = {
      {"no digest", release("9.0.0", 500, "https://o/k", "", 1), false},
      {"no url", release("9.0.0", 500, "  ", sha, 1), false},
      {"higher build, lower version", release("0.9.0", 101, "u", sha), true},
      {"lower build, higher version", release("2.0.0", 99, "u", sha), false},
      {"equal build, higher patch", release("1.0.1", 100, "u", sha), true},
      {"equal build, equal version", release("1.0.0", 100, "u", sha), false},
      {"no build: versions only", release("1.0.1", 0, "u", sha), true},
      {"no build: older", release("0.9.9", 0, "u", sha), false},
      {"v prefix and suffix", release("v1.0.1-beta", 0, "u", sha), true},
      {"1.0 equals 1.0.0", release("1.0", 0, "u", sha), false},
      {"build metadata ignored", release("1.0.0+5", 0, "u", sha), false},
      {"minor decides before patch", release("1.1.0", 0, "u", sha), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNewer("1.0.0", 100, c.rel), c.want) << c.what;
  // Without a current build the versions decide.
  EXPECT_FALSE(IsNewer("1.0.0", 0, release("0.9.0", 101, "u", sha)));
}

// One matching key in the list is enough, and an entry that is no key is passed over rather than
// ending the search. That lets a build carry an old and a new key at the same time.
TEST(Signatures, VerifyUnderAnyConfiguredKey) {
  auto a = GenerateKeyPair();
  auto b = GenerateKeyPair();
  ASSERT_TRUE(a && b);
  // The public key can be derived again from the private one and must equal the one handed out
  // with it.
  ASSERT_EQ(PublicKeyOf(a->PrivatePem).value(), a->PublicKey);
  ReleaseInfo rel = release("1.0.1", 101, "/downloads/kavo?v=101", std::string(64, 'c'), 4096);
  rel.Notes = "notes";
  auto sig = SignRelease(a->PrivatePem, rel);
  ASSERT_TRUE(sig);
  rel.Signature = *sig;
  EXPECT_TRUE(VerifyRelease(rel, {a->PublicKey}));
  EXPECT_TRUE(VerifyRelease(rel, {"not a key", b->PublicKey, a->PublicKey}));  // rotation
  EXPECT_FALSE(VerifyRelease(rel, {b->PublicKey}));
  // With no keys nothing verifies; accepting releases without keys is decided in AdmitRelease and
  // IsNewerFor, not here.
  EXPECT_FALSE(VerifyRelease(rel, {}));

  // The URL and the notes are not signed; the digest compares in either case.
  auto same = rel;
  same.DownloadURL = "https://elsewhere/kavo";
  same.Notes.clear();
  // Still the signed digest, only in upper case.
  same.SHA256 = std::string(64, 'C');
  EXPECT_TRUE(VerifyRelease(same, {a->PublicKey}));

  // Each change touches one field of a validly signed release, so a case that still verified would
  // point to a field the signature does not cover. The last one puts a line break into the
  // version.
  struct Case {
    const char* what;
    void (*change)(ReleaseInfo&);
  } cases[] = {
      {"version", [](ReleaseInfo& r) { r.Version = "1.0.2"; }},
      {"build", [](ReleaseInfo& r) { r.Build = 102; }},
      {"sha256", [](ReleaseInfo& r) { r.SHA256[5] = 'd'; }},
      {"size", [](ReleaseInfo& r) { r.Size = 4097; }},
      {"no signature", [](ReleaseInfo& r) { r.Signature.clear(); }},
      {"garbage signature", [](ReleaseInfo& r) { r.Signature = "AAAA"; }},
      {"control character", [](ReleaseInfo& r) { r.Version = "1.0.1\n101"; }},
  };
  for (const auto& c : cases) {
    // A fresh copy, so that the changes do not add up.
    auto changed = rel;
    c.change(changed);
    EXPECT_FALSE(VerifyRelease(changed, {a->PublicKey})) << c.what;
  }
}

// The expectations rest on default Settings standing at build 100: 101 is newer, 99 is a roll-back
// and 100 a reinstall. The version is the same throughout, so only the build can decide.
TEST(Signatures, KeysMakeUnsignedAndOlderReleasesUnwanted) {
  auto k = GenerateKeyPair();
  ASSERT_TRUE(k);
  Settings s;
  s.PublicKeys = {k->PublicKey};
  // Signs each build anew, because the build number is part of what is signed.
  auto signedRelease = [&](std::int64_t build) {
    ReleaseInfo r = release("1.0.0", build, "http://127.0.0.1/k", std::string(64, 'a'), 10);
    r.Signature = SignRelease(k->PrivatePem, r).value();
    return r;
  };
  EXPECT_TRUE(IsNewerFor(s, signedRelease(101)));
  ReleaseInfo unsignedRelease = signedRelease(101);
  unsignedRelease.Signature.clear();
  EXPECT_FALSE(IsNewerFor(s, unsignedRelease));
  EXPECT_EQ(AdmitRelease(s, unsignedRelease).error().Message(), "release signature missing or invalid");
  // The signature is valid here, so the refusal comes from the build alone: an old release stays
  // correctly signed and must be stopped by its number.
  EXPECT_EQ(AdmitRelease(s, signedRelease(99)).error().Message(), "release is older than the running build");
  EXPECT_TRUE(AdmitRelease(s, signedRelease(100)));  // reinstalling the same build is no roll-back
  // Without keys the digest alone protects the download; roll-backs stay refused.
  Settings open;
  EXPECT_TRUE(IsNewerFor(open, unsignedRelease));
  EXPECT_FALSE(AdmitRelease(open, signedRelease(99)));
}

// An update origin on 127.0.0.1 whose answers the test sets.
class Origin : public testing::Test {
 protected:
  // The handlers capture the fixture and answer while the test body waits in a call, so the
  // answers they share are guarded by mu_. Tests change them between requests without restarting
  // the server.
  void SetUp() override {
    std::vector<net::Route> routes;
    routes.push_back({"/api/version", false, [this](const net::HttpRequest& r) -> net::RouteReply {
                        std::lock_guard lock(mu_);
                        // Keeps the request target with its query, for tests that check what was
                        // asked.
                        targets_.push_back(r.target);
                        auto resp = net::HttpResponse::Text(versionStatus_, versionBody_);
                        resp.content_type = "application/json";
                        return resp;
                      }});
    routes.push_back({"/bin/", true, [this](const net::HttpRequest&) -> net::RouteReply {
                        std::lock_guard lock(mu_);
                        net::HttpResponse resp = net::HttpResponse::Text(fileStatus_, file_);
                        resp.content_type = "application/octet-stream";
                        return resp;
                      }});
    // Port 0 takes a free port, which origin_ then carries.
    auto s = net::HttpServer::Listen("127.0.0.1:0", std::move(routes));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    origin_ = fmt::format("http://127.0.0.1:{}", server_->Port());
    dir_ = fs::temp_directory_path() / ("kavo-updater-" + core::RandomHex(6));
    fs::create_directories(dir_);
    // Fixed values, so the expected query and default file name do not depend on the machine
    // running the test.
    settings_.OS = "linux";
    settings_.Arch = "amd64";
    settings_.DefaultFileName = "kavo";
    settings_.CheckTimeout = 5s;
    settings_.DownloadTimeout = 20s;
  }
  void TearDown() override {
    // Closed first, while the fields its handlers use still exist.
    server_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void answerVersion(int status, std::string body) {
    std::lock_guard lock(mu_);
    versionStatus_ = status;
    versionBody_ = std::move(body);
  }
  void serveFile(std::string data, int status = 200) {
    std::lock_guard lock(mu_);
    file_ = std::move(data);
    fileStatus_ = status;
  }
  std::vector<std::string> targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Digest and size match the data, so a download of it succeeds until a test alters a field or
  // the served bytes.
  ReleaseInfo releaseFor(const std::string& data) {
    return release("1.0.1", 101, origin_ + "/bin/kavo", core::Sha256Hex(data), static_cast<std::int64_t>(data.size()));
  }

  std::unique_ptr<net::HttpServer> server_;
  std::string origin_;
  fs::path dir_;
  Settings settings_;
  std::mutex mu_;
  int versionStatus_ = 200;
  std::string versionBody_;
  std::vector<std::string> targets_;
  int fileStatus_ = 200;
  std::string file_;
};

// Blanks around the origin and slashes after it are removed before paths are added. A record
// without a URL gets one from the default file name and its build, so build 120 leads to
// /downloads/kavo?v=120. Without a build there is no such URL, and version 3.0.0 is then not newer
// although its number is higher.
TEST_F(Origin, CheckBuildsTheQueryAndTheDownloadURL) {
  struct Case {
    const char* what;
    std::string origin;
    std::string body;
    std::string wantURL;
    bool newer;
  } cases[] = {
      {"default download URL from the build", origin_ + "///", R"({"version":"1.2.0","build":120,"sha256":"ab"})",
       origin_ + "/downloads/kavo?v=120", true},
      {"relative URL gets the origin", "  " + origin_ + "/ ",
       R"({"version":"1.0.1","download_url":"/d/k","sha256":"ab","unknown":[1,2]})", origin_ + "/d/k", true},
      {"absolute URL kept", origin_, R"({"version":"1.0.1","download_url":"https://cdn.test/k","sha256":"ab"})",
       "https://cdn.test/k", true},
      {"no build, no URL: not newer", origin_, R"({"version":"3.0.0","sha256":"ab"})", "", false},
      {"older build", origin_, R"({"version":"3.0.0","build":99,"sha256":"ab"})", origin_ + "/downloads/kavo?v=99",
       false},
  };
  for (const auto& c : cases) {
    answerVersion(200, c.body);
    auto r = Check(core::Context::Background(), c.origin, settings_);
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    EXPECT_EQ(r->Release.DownloadURL, c.wantURL) << c.what;
    EXPECT_EQ(r->Newer, c.newer) << c.what;
  }
  // The targets of all the checks above; a slash left over from an origin would show up here as a
  // doubled one.
  for (const auto& t : targets()) EXPECT_EQ(t, "/api/version?os=linux&arch=amd64");

  // An empty origin means the build's default; without one there is nothing to ask.
  settings_.DefaultOrigin = origin_ + "/";
  answerVersion(200, R"({"version":"1.0.1","build":101,"sha256":"ab","notes":"Faster."})");
  auto r = Check(core::Context::Background(), " ", settings_);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Release.Notes, "Faster.");
  EXPECT_EQ(r->Release.DownloadURL, origin_ + "/downloads/kavo?v=101");
  settings_.DefaultOrigin.clear();
  EXPECT_FALSE(Check(core::Context::Background(), "", settings_));
}

TEST_F(Origin, CheckFailures) {
  answerVersion(503, "busy");
  auto r = Check(core::Context::Background(), origin_, settings_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "version check HTTP 503");

  // An empty body, JSON that is not an object, a build given as text and a record cut short all
  // have to fail, not pass as a release with default values.
  for (const std::string& bad : std::vector<std::string>{"", "[1]", "{\"build\":\"101\"}", "{\"version\":"}) {
    answerVersion(200, bad);
    EXPECT_FALSE(Check(core::Context::Background(), origin_, settings_)) << bad;
  }
  // Only the first 64 KiB are read: a record within them decodes, a longer one does not.
  const std::string record = R"({"version":"1.0.1","build":101,"sha256":"ab"})";
  // The cut falls within the blanks, so what remains is the record and white space, and the
  // garbage is not seen.
  answerVersion(200, record + std::string(200000, ' ') + "garbage");
  EXPECT_TRUE(Check(core::Context::Background(), origin_, settings_));
  // Here the cut falls inside the 70000 characters of notes, which leaves an unfinished string.
  answerVersion(200, R"({"notes":")" + std::string(70000, 'n') + R"(","version":"1.0.1"})");
  EXPECT_FALSE(Check(core::Context::Background(), origin_, settings_));

  // A refused connection is a transport error.
  const std::string closed = origin_;
  // TearDown closes the server again, so Close has to bear a second call.
  server_->Close();
  EXPECT_FALSE(Check(core::Context::Background(), closed, settings_));
}

// Each case serves some bytes with a release that fits them or differs in one point, and expects
// either the complete file or an exact error and no file.
TEST_F(Origin, DownloadVerifiesAndDeletesWhatFails) {
  // 100002 bytes in all, the number the size errors below refer to. MZ is how a Windows executable
  // begins.
  const std::string exe = "MZ" + std::string(100000, 'x');
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  const std::string elf =
      "\x7f"
      "ELF" +
      std::string(5000, 'y');
  struct Case {
    const char* what;
    std::string served;
    int status;
    bool requireHeader;
    ReleaseInfo rel;
    std::string wantError;  // empty: success
  };
  auto upper = [](std::string s) {
    // toupper is undefined for negative values, which a plain char may hold.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  // Takes the release by value, so a change stays within its own case.
  auto with = [](ReleaseInfo r, auto fn) {
    fn(r);
    return r;
  };
  // A release size of 0 means unknown and skips that check. Too long a body is given up early:
  // with 40000 bytes wanted, 32768 are still within the size and 65536 are not, so the error names
  // 65536 instead of the full 100002.
  const Case cases[] = {
      {"verified", exe, 200, true, releaseFor(exe), ""},
      {"upper-case digest", exe, 200, true, with(releaseFor(exe), [&](ReleaseInfo& r) { r.SHA256 = upper(r.SHA256); }),
       ""},
      {"size 0 skips the size check", elf, 200, false, with(releaseFor(elf), [](ReleaseInfo& r) { r.Size = 0; }), ""},
      {"no header required for other targets", elf, 200, false, releaseFor(elf), ""},
      {"not MZ although the digest matches", elf, 200, true, releaseFor(elf),
       "downloaded file is not a valid Windows executable"},
      {"size mismatch", exe, 200, true, with(releaseFor(exe), [](ReleaseInfo& r) { r.Size = 100003; }),
       "size mismatch: got 100002 bytes, want 100003"},
      {"longer than the release says", exe, 200, true, with(releaseFor(exe), [](ReleaseInfo& r) { r.Size = 40000; }),
       "size mismatch: got 65536 bytes, want 40000"},
      {"digest mismatch", exe, 200, true,
       with(releaseFor(exe), [](ReleaseInfo& r) { r.SHA256 = std::string(64, '0'); }),
       fmt::format("sha256 checksum mismatch: got {}, want {}", core::Sha256Hex(exe), std::string(64, '0'))},
      {"short digest", exe, 200, true, with(releaseFor(exe), [](ReleaseInfo& r) { r.SHA256.pop_back(); }),
       "invalid release sha256 checksum"},
      {"empty body", "", 200, false, with(releaseFor(""), [](ReleaseInfo& r) { r.Size = 0; }),
       "downloaded binary is empty"},
      {"http status", exe, 404, true, releaseFor(exe), "download failed: HTTP 404"},
  };
  for (const auto& c : cases) {
    serveFile(c.served, c.status);
    // The folder sub does not exist at first, so the download has to create it.
    const fs::path dest = dir_ / "sub" / "kavo.new";
    std::int64_t lastDone = 0, lastTotal = 0;
    int calls = 0;
    auto st = DownloadAndVerify(
        core::Context::Background(), dest, c.requireHeader,
        [&](std::int64_t done, std::int64_t total) {
          // Progress must grow with each call; a repeated or falling count fails.
          EXPECT_GT(done, lastDone) << c.what;
          lastDone = done;
          lastTotal = total;
          ++calls;
        },
        c.rel, settings_);
    if (c.wantError.empty()) {
      ASSERT_TRUE(st) << c.what << ": " << st.error().Message();
      EXPECT_EQ(ReadAll(dest), c.served) << c.what;
      EXPECT_EQ(lastDone, static_cast<std::int64_t>(c.served.size())) << c.what;
      EXPECT_EQ(lastTotal, static_cast<std::int64_t>(c.served.size())) << c.what;  // the content length
      // At least one call per full 32 KiB: 3 for the 100002 bytes, and no minimum for the 5004.
      EXPECT_GE(calls, static_cast<int>(c.served.size() / 32768)) << c.what;
      // Removed so that a later case cannot find this file and take it for its own.
      fs::remove(dest);
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().Message(), c.wantError) << c.what;
      // A file that failed a check must not stay where it could be swapped in later.
      EXPECT_FALSE(fs::exists(dest)) << c.what;
    }
  }
}

// When the release names no size, MaxDownloadBytes is the only limit on the length. No progress
// callback is given here, so a null one has to be accepted.
TEST_F(Origin, DownloadWithoutSizeIsBoundedBySetting) {
  const std::string data = "MZ" + std::string(300000, 'z');
  serveFile(data);
  auto rel = releaseFor(data);
  rel.Size = 0;
  settings_.MaxDownloadBytes = 100000;
  const fs::path dest = dir_ / "kavo.new";
  auto st = DownloadAndVerify(core::Context::Background(), dest, true, nullptr, rel, settings_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "download larger than 100000 bytes");
  EXPECT_FALSE(fs::exists(dest));
  // Exactly the length of the data, 2 + 300000: the limit itself is still allowed.
  settings_.MaxDownloadBytes = 300002;
  EXPECT_TRUE(DownloadAndVerify(core::Context::Background(), dest, true, nullptr, rel, settings_));
}

TEST_F(Origin, CancellingDeletesThePartialFile) {
  // 8 MiB, so that much is still to come when the callback cancels at 1 MiB.
  const std::string data = "MZ" + std::string(8 << 20, 'c');
  serveFile(data);
  const fs::path dest = dir_ / "kavo.new";
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  bool sawPartial = false;
  auto st = DownloadAndVerify(
      ctx, dest, true,
      [&](std::int64_t done, std::int64_t) {
        // Cancels from inside the download, through the same context it runs under. The second
        // condition makes this happen once, so a later call cannot overwrite sawPartial.
        if (done >= (1 << 20) && !ctx.Cancelled()) {
          sawPartial = fs::exists(dest);
          ctx.Cancel();
        }
      },
      releaseFor(data), settings_);
  ASSERT_FALSE(st);
  // Shows that a partial file was there, without which the last check would prove nothing.
  EXPECT_TRUE(sawPartial);
  EXPECT_NE(st.error().Message().find("context canceled"), std::string::npos) << st.error().Message();
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(Origin, UnsignedReleaseIsNotDownloadedWhenKeysAreSet) {
  const std::string data = "MZ" + std::string(1000, 'u');
  serveFile(data);
  // Digest and size are right and only the signature is absent, so the refusal can come from
  // nothing but the configured key.
  settings_.PublicKeys = {GenerateKeyPair().value().PublicKey};
  const fs::path dest = dir_ / "kavo.new";
  auto st = DownloadAndVerify(core::Context::Background(), dest, true, nullptr, releaseFor(data), settings_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "release signature missing or invalid");
  EXPECT_FALSE(fs::exists(dest));
}

// Short text files are enough here, because the swap moves files and does not run them.
class Swap : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavo-swap-" + core::RandomHex(6));
    fs::create_directories(dir_);
    exe_ = dir_ / "kavo";
    WriteAll(exe_, "old build");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, exe_;
};

TEST_F(Swap, MovesTheOldAsideAndTheNewIn) {
  // A backup left by an earlier update must not block the swap; it is replaced by the build that
  // was just running.
  WriteAll(exe_.string() + ".old", "older leftover");
  WriteAll(exe_.string() + ".new", "new build");
  ASSERT_TRUE(ApplyAtomicSwap(exe_, exe_.string() + ".new"));
  EXPECT_EQ(ReadAll(exe_), "new build");
  EXPECT_EQ(ReadAll(exe_.string() + ".old"), "old build");
  EXPECT_FALSE(fs::exists(exe_.string() + ".new"));

  // CleanupOld also clears a download that was never swapped in, and leaves the executable itself
  // alone.
  WriteAll(exe_.string() + ".new", "interrupted download");
  CleanupOld(exe_);
  EXPECT_EQ(ReadAll(exe_), "new build");
  EXPECT_FALSE(fs::exists(exe_.string() + ".old"));
  EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
  CleanupOld(exe_);  // nothing left: no error either
}

// The swap renames twice: the running file to .old, then the new file into its place. If the
// second step fails the first is undone, so a working executable remains and no backup is left.
TEST_F(Swap, RollsBackWhenTheNewFileCannotBeActivated) {
  auto st = ApplyAtomicSwap(exe_, exe_.string() + ".new");  // no new file: the second rename fails
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "activate updated executable");
  // Text holds only the failed step; the underlying reason is kept apart as the cause.
  EXPECT_TRUE(st.error().Cause().has_value());
  EXPECT_EQ(ReadAll(exe_), "old build");
  EXPECT_FALSE(fs::exists(exe_.string() + ".old"));

  // Now the first rename fails, as there is nothing to move aside. The file offered as the new one
  // must then stay where it is.
  st = ApplyAtomicSwap(dir_ / "missing", exe_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "stage running executable");
  EXPECT_EQ(ReadAll(exe_), "old build");
}

}  // namespace
}  // namespace kavo::updater
