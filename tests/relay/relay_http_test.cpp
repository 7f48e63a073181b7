// Static files and the updater's endpoints.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "net/http.h"
#include "testkit.h"

namespace kavo::relay {
namespace {

namespace fs = std::filesystem;
using namespace testkit;

// Checks the relay's HTTP side over a real loopback connection. SetUp writes a throwaway tree
// holding a web root, a releases directory and a file outside both, and only then starts the relay
// on those paths. The tests fetch targets through Get and compare status, headers and bodies with
// the bytes written to disk. TearDown runs the base fixture's teardown before deleting the tree.
void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

class RelayHttp : public RelayFixture {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kavo-relay-http-" + core::RandomHex(6));
    WriteFile(dir_ / "web/index.html", "<h1>viewer</h1>");
    WriteFile(dir_ / "web/js/app.js", "let x = 1;");
    WriteFile(dir_ / "web/.env", "SECRET=1");
    WriteFile(dir_ / "secret.txt", "outside");
    std::error_code noLinks;  // Windows may refuse symbolic links: the escape case then has nothing to follow
    fs::create_directory_symlink(dir_, dir_ / "web/escape", noLinks);
    exe_ = "MZ" + std::string(100000, 'k');
    WriteFile(dir_ / "rel/windows-amd64/Kavo.exe", exe_);
    // This manifest leaves out size, sha256 and download_url, so the version test sees what the
    // relay fills in from the executable itself. The linux manifest gives all three and has no
    // file beside it.
    WriteFile(dir_ / "rel/windows-amd64/release.json",
              R"({"version":"1.0.1","build":101,"file":"Kavo.exe","notes":"Faster relay."})");
    WriteFile(dir_ / "rel/linux-amd64/release.json",
              R"({"version":"1.2.0","build":120,"download_url":"https://example.invalid/k","sha256":"ab","size":5})");
    RelayOptions o = FastOptions();
    o.web_root = (dir_ / "web").string();
    o.releases_dir = (dir_ / "rel").string();
    StartRelay(o);
    http_ = "http://127.0.0.1:" + std::to_string(relay_->Port());
  }
  void TearDown() override {
    RelayFixture::TearDown();
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A failed transfer is recorded here and yields a default result, so callers can go on comparing
  // fields without checking for an error.
  net::HttpResult Get(const std::string& target) {
    net::HttpGetOptions o;
    o.timeout = 5s;
    auto r = net::HttpGet(http_ + target, o, core::Context::Background());
    EXPECT_TRUE(r.ok()) << target;
    return r.ok() ? *r : net::HttpResult{};
  }

  fs::path dir_;
  std::string exe_;
  std::string http_;
};

// A null body means only the status is compared. The encoded targets decode to paths that climb
// out: /js%2f..%2f..%2fsecret.txt becomes /js/../../secret.txt, which from web/ names the
// secret.txt beside it.
TEST_F(RelayHttp, StaticFilesStayInsideTheWebRoot) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<h1>viewer</h1>"},
      {"/?code=123456", 200, "<h1>viewer</h1>"},
      {"/js/app.js", 200, "let x = 1;"},
      {"/js/", 404, nullptr},
      {"/missing.html", 404, nullptr},
      {"/.env", 404, nullptr},
      {"/%2e%2e/secret.txt", 404, nullptr},
      {"/js/%2e%2e/%2e%2e/secret.txt", 404, nullptr},
      {"/js%2f..%2f..%2fsecret.txt", 404, nullptr},
      {"/escape/secret.txt", 404, nullptr},  // a symbolic link out of the root
      {"/ws/viewer", 400, nullptr},          // not an upgrade
  };
  for (const auto& c : cases) {
    auto r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    // Checked on each row, whatever its status: "outside" is the content of secret.txt.
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << c.target;
  }
  // rfind with position 0 is a prefix test, so a charset parameter after the type is accepted.
  EXPECT_EQ(Get("/js/app.js").headers["content-type"].rfind("text/javascript", 0), 0u);
}

TEST_F(RelayHttp, VersionManifestAndDownload) {
  auto r = Get("/api/version?os=windows&arch=amd64");
  ASSERT_EQ(r.status, 200);
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["version"], "1.0.1");
  EXPECT_EQ(j["build"], 101);
  EXPECT_EQ(j["notes"], "Faster relay.");
  EXPECT_EQ(j["size"], exe_.size());
  EXPECT_EQ(j["sha256"], core::Sha256Hex(exe_));
  ASSERT_EQ(j["download_url"], "/downloads/windows-amd64/Kavo.exe");
  auto file = Get("/downloads/windows-amd64/Kavo.exe?v=101");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, exe_);

  // Values given in release.json are passed through as written.
  auto linux = nlohmann::json::parse(Get("/api/version?os=linux&arch=amd64").body);
  EXPECT_EQ(linux["download_url"], "https://example.invalid/k");
  EXPECT_EQ(linux["sha256"], "ab");
  EXPECT_EQ(linux["size"], 5);
  EXPECT_FALSE(linux.contains("notes"));

  for (const char* bad : {"/api/version?os=windows", "/api/version?os=..&arch=amd64", "/api/version?os=Win&arch=x"}) {
    EXPECT_EQ(Get(bad).status, 400) << bad;
  }
  // A well-formed platform with no release is 404, unlike the malformed queries above, which are
  // 400.
  EXPECT_EQ(Get("/api/version?os=darwin&arch=arm64").status, 404);
  // The manifest lies in the same directory as the executable, yet it must not be downloadable.
  EXPECT_EQ(Get("/downloads/windows-amd64/release.json").status, 404);
  EXPECT_EQ(Get("/downloads/%2e%2e/web/index.html").status, 404);
  EXPECT_EQ(Get("/downloads/a/b/c").status, 404);
}

}  // namespace
}  // namespace kavo::relay
