// `kavo view`: argument parsing, PNG output and whole runs against the relay.

#include "viewer/view_command.h"

#include <png.h>

#include <filesystem>
#include <future>
#include <optional>

#include <gtest/gtest.h>

#include "env.h"
#include "recents/recents.h"
#include "relay/relay.h"
#include "test_frames.h"
#include "test_host.h"

namespace kavo::viewer {
namespace {

using namespace testhost;
namespace fs = std::filesystem;

// Declared early because the parser test below also checks the exit code of a help run.
int run(std::vector<std::string> args);

TEST(ViewArgs, Parse) {
  auto o = ParseViewArgs({"123 456", "--server", "ws://127.0.0.1:1", "--pin=99", "--name", "Box", "--preset", "crisp",
                          "--seconds", "2.5", "--snapshot", "/tmp/x.png"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Code, "123 456");
  EXPECT_EQ(o->Server, "ws://127.0.0.1:1");
  EXPECT_EQ(o->Pin, "99");
  EXPECT_EQ(o->Name, "Box");
  EXPECT_EQ(o->Preset, "crisp");
  // 2.5 has an exact binary form, so comparing with == is sound here.
  EXPECT_EQ(o->Seconds, 2.5);
  EXPECT_EQ(o->Snapshot, "/tmp/x.png");

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The exact error text is part of the check. "2x" shows that a number followed by other
  // characters is refused, not cut down to 2.
  const std::vector<Case> bad = {
      {{}, "missing CODE"},
      {{"123456", "--seconds", "-1"}, "invalid --seconds \"-1\""},
      {{"123456", "--seconds", "2x"}, "invalid --seconds \"2x\""},
      {{"123456", "--bogus", "1"}, "unknown option --bogus"},
      {{"123456", "--pin"}, "option --pin needs a value"},
      {{"123456", "654321"}, "unexpected argument \"654321\""},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(testframes::ErrText(ParseViewArgs(c.args)), c.err);
  }
  auto recent = ParseViewArgs({"--recent"});
  ASSERT_TRUE(recent);
  EXPECT_TRUE(recent->Recent);
  // Help needs no value and no code, wherever it stands.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"-help"}, {"123456", "--help"}, {"--help", "--pin"}}) {
    auto h = ParseViewArgs(args);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_TRUE(h->Help);
  }
  EXPECT_EQ(run({"--help"}), 0);
}

// Decodes a PNG file into tightly packed BGRA rows, the layout Picture uses. On failure it returns
// an empty vector, so callers start w and h at 0 and check them before indexing the pixels.
std::vector<std::uint8_t> readPNG(const std::string& path, int& w, int& h) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&img, path.c_str()) == 0) {
    return {};
  }
  // The format is set after the header is read and before the size is computed, because
  // PNG_IMAGE_SIZE depends on both the dimensions and the format.
  img.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
  if (png_image_finish_read(&img, nullptr, px.data(), 0, nullptr) == 0) {
    return {};
  }
  w = static_cast<int>(img.width);
  h = static_cast<int>(img.height);
  return px;
}

int run(std::vector<std::string> args) {
  // The program name goes in before any pointer is taken, since inserting moves the strings. The
  // pointers stay valid during the call because args is not changed again.
  args.insert(args.begin(), "view");
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  return RunViewCommand(static_cast<int>(argv.size()), argv.data());
}

// Gives each test its own relay, snapshot path and home folder. Random names keep runs from
// sharing files.
class ViewRun : public ::testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<relay::RelayServer>(relay::RelayOptions{});
    auto p = relay_->Start();
    ASSERT_TRUE(p);
    server_ = fmt::format("ws://127.0.0.1:{}", *p);
    png_ = (fs::temp_directory_path() / ("kavo-view-" + core::RandomHex(6) + ".png")).string();
    // Admitted sessions are remembered in the home folder: a private one.
    if (const char* h = std::getenv(testsupport::kHomeVar)) savedHome_ = h;
    home_ = fs::temp_directory_path() / ("kavo-view-home-" + core::RandomHex(6));
    testsupport::SetEnv(testsupport::kHomeVar, home_.string());
  }
  void TearDown() override {
    // The host goes first, so its reader thread is joined while the relay is still up. Removing a
    // path that was never created is not an error, so tests without a snapshot or a saved session
    // pass through here too.
    host_.reset();
    relay_->Close();
    fs::remove(png_);
    fs::remove_all(home_);
    if (savedHome_) testsupport::SetEnv(testsupport::kHomeVar, *savedHome_);
  }
  std::optional<std::string> savedHome_;
  fs::path home_;
  std::unique_ptr<relay::RelayServer> relay_;
  std::unique_ptr<TestHost> host_;
  std::string server_, png_;
};

TEST_F(ViewRun, SnapshotOfTheFirstKeyframe) {
  host_ = std::make_unique<TestHost>();
  // The port is whatever follows the last colon of the URL; an earlier colon belongs to "ws:".
  ASSERT_TRUE(host_->Register(std::stoi(server_.substr(server_.rfind(':') + 1)), "777888"));
  // The command blocks until its session ends, so it runs on another thread while this one plays
  // the host. The future's destructor waits for that thread, which keeps the captured fixture
  // alive even if an assertion leaves the test early.
  auto status = std::async(std::launch::async, [&] {
    return run({"777-888", "--server", server_, "--snapshot", png_});
  });
  ASSERT_FALSE(host_->Admit().empty());
  const auto pic = testframes::Picture::Gradient(256, 128);
  // One lossless tile covers the whole picture, so the saved pixels can be compared exactly; JPEG
  // would change some values.
  host_->SendBinary(testframes::Frame(pic, 1, protocol::kFlagKeyframe, {{0, 0, 256, 128, protocol::kCodecLossless}}));
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(status.get(), 0);
  int w = 0, h = 0;
  const auto px = readPNG(png_, w, h);
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 128);
  // Only blue, green and red are compared, here 0, 0 and 60.
  EXPECT_EQ(std::vector<std::uint8_t>(px.begin(), px.begin() + 3),
            std::vector<std::uint8_t>(pic.At(0, 0), pic.At(0, 0) + 3));
  // The second sample is red at (200, 100), byte 103202 of the buffer, where 60 is expected. Being
  // far from the corner, it would expose a wrong row length.
  EXPECT_EQ(px[(100 * 256 + 200) * 4 + 2], pic.At(200, 100)[2]);
  EXPECT_TRUE(host_->Next("end_session"));

  // The admitted session is remembered; `--recent` lists it.
  const auto list = recents::Load((home_ / ".kavo" / "recents.json").string());
  ASSERT_EQ(list.size(), 1u);
  // The viewer was given "777-888", so this also shows that the code is stored without its dash.
  EXPECT_EQ(list[0].Code, "777888");
  EXPECT_EQ(list[0].Hostname, "TestHost");
  EXPECT_EQ(run({"--recent"}), 0);
}

// Exit code 1 stands for a session that could not be opened, 2 for arguments that were refused.
TEST_F(ViewRun, FailuresExitNonZero) {
  // Offline ID.
  EXPECT_EQ(run({"999999", "--server", server_, "--seconds", "20"}), 1);
  // Denied.
  host_ = std::make_unique<TestHost>();
  ASSERT_TRUE(host_->Register(std::stoi(server_.substr(server_.rfind(':') + 1)), "121212"));
  auto status = std::async(std::launch::async, [&] { return run({"121212", "--server", server_, "--pin", "1"}); });
  auto jr = host_->Next("join_request");
  ASSERT_TRUE(jr);
  protocol::ControlMessage d;
  d.Type = "session_denied";
  d.ViewerID = jr->ViewerID;
  d.Reason = "Wrong PIN.";
  host_->Send(d);
  // The wait is bounded, so a viewer that ignores the denial fails this check before get could
  // block on it.
  ASSERT_EQ(status.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(status.get(), 1);
  // Bad arguments.
  EXPECT_EQ(run({"12"}), 2);
  EXPECT_EQ(run({}), 2);
  // Sessions that were never admitted are not remembered.
  EXPECT_TRUE(recents::Load(recents::DefaultPath()).empty());
}

}  // namespace
}  // namespace kavo::viewer
