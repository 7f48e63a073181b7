// The streaming loop against a scripted host: a fake capturer and a host that
// records every frame and acknowledges it at once.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/capture_v3.h"
#include "codec/lossless.h"
#include "platform/fake.h"
#include "protocol/frame.h"

namespace kavo::agent {
namespace {

using namespace std::chrono_literals;

class ScriptedHost : public StreamHost {
 public:
  explicit ScriptedHost(std::shared_ptr<platform::fake::FakeCapturer> cap) : cap_(std::move(cap)) {
    preset_ = protocol::ResolvePreset("balanced");
  }

  PassState ReadPassState() override {
    std::lock_guard lock(mu_);
    return PassState{active_, preset_, force_};
  }
  void ClearForceKeyframe() override {
    std::lock_guard lock(mu_);
    force_ = false;
  }
  void PublishStats(double, double) override {}
  AckPacer& Pacer() override { return pacer_; }
  core::Chan<core::Unit>& WakeCapture() override { return wake_; }
  core::Status SendBinaryVideo(const protocol::SharedBytes& packet, std::uint32_t seq) override {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(*packet);
    }
    if (autoAck_) {
      pacer_.OnAck(seq);
    }
    return core::Ok();
  }
  std::string CurrentRoute() override { return "RELAY"; }
  std::pair<std::vector<protocol::MonitorInfo>, int> MonitorList() override {
    protocol::MonitorInfo m;
    m.Name = "Display 1";
    m.Width = static_cast<int>(cap_->Size().Width);
    m.Height = static_cast<int>(cap_->Size().Height);
    return {{m}, 0};
  }
  void SyncMonitorBounds() override {}
  void Broadcast(const protocol::ControlMessage& msg) override {
    std::lock_guard lock(mu_);
    broadcasts_.push_back(msg);
  }
  void NotifyChange() override {}
  platform::Capturer& Capturer() override { return *cap_; }

  void SetActive(bool active) {
    std::lock_guard lock(mu_);
    active_ = active;
  }
  std::vector<std::vector<std::uint8_t>> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<protocol::ControlMessage> Broadcasts() {
    std::lock_guard lock(mu_);
    return broadcasts_;
  }
  // Waits until at least n frames were sent.
  bool WaitFrames(std::size_t n, core::Duration timeout) {
    const auto deadline = core::Clock::now() + timeout;
    while (core::Clock::now() < deadline) {
      if (Frames().size() >= n) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

 private:
  std::shared_ptr<platform::fake::FakeCapturer> cap_;
  AckPacer pacer_;
  core::Chan<core::Unit> wake_{4};
  std::mutex mu_;
  bool active_ = true;
  bool force_ = false;
  bool autoAck_ = true;
  protocol::QualityPreset preset_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::vector<protocol::ControlMessage> broadcasts_;
};

// A picture with flat areas (lossless) and a noisy block (JPEG).
std::vector<std::uint8_t> testPicture(int w, int h, std::uint8_t shade) {
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = &pix[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool noisy = x < 128 && y < 128;
      const std::uint32_t n = static_cast<std::uint32_t>(x * 2654435761u ^ y * 40503u);
      p[0] = noisy ? static_cast<std::uint8_t>(n) : shade;
      p[1] = noisy ? static_cast<std::uint8_t>(n >> 8) : 80;
      p[2] = noisy ? static_cast<std::uint8_t>(n >> 16) : 120;
      p[3] = 255;
    }
  }
  return pix;
}

class StreamLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cap_ = std::make_shared<platform::fake::FakeCapturer>();
    host_ = std::make_unique<ScriptedHost>(cap_);
  }
  void Start() {
    thread_ = std::thread([this] { RunCaptureLoop(*host_, ctx_); });
  }
  void TearDown() override {
    ctx_.Cancel();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  std::shared_ptr<platform::fake::FakeCapturer> cap_;
  std::unique_ptr<ScriptedHost> host_;
  core::Context ctx_ = core::Context::Background();
  std::thread thread_;
};

TEST_F(StreamLoopTest, KeyframeFirstThenOneRefinementThenSilence) {
  cap_->SetPicture(0, 320, 192, testPicture(320, 192, 40));
  Start();
  ASSERT_TRUE(host_->WaitFrames(2, 5s));
  auto frames = host_->Frames();
  auto first = protocol::DecodeFrameV3(frames[0]);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Header.Flags, 1);
  EXPECT_EQ(first->Header.Seq, 1u);
  EXPECT_EQ(first->Header.FullW, 320);
  EXPECT_EQ(first->Header.FullH, 192);
  auto second = protocol::DecodeFrameV3(frames[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Header.Flags, 2) << "an unchanged screen gets one refinement";
  EXPECT_EQ(second->Header.Seq, 2u);
  // The refinement covers only the lossy (noisy) corner.
  for (const auto& t : second->Tiles) {
    EXPECT_LT(t.X, 128);
    EXPECT_LT(t.Y, 128);
  }
  std::this_thread::sleep_for(600ms);  // long enough for several more passes
  EXPECT_EQ(host_->Frames().size(), 2u) << "nothing more while nothing changes";
}

TEST_F(StreamLoopTest, ChangeSendsDeltaOfChangedCellsOnly) {
  auto pic = testPicture(320, 192, 40);
  cap_->SetPicture(0, 320, 192, pic);
  Start();
  ASSERT_TRUE(host_->WaitFrames(1, 5s));
  // Change one flat cell far from the noisy corner.
  for (int y = 130; y < 150; ++y) {
    for (int x = 200; x < 230; ++x) {
      pic[(static_cast<std::size_t>(y) * 320 + x) * 4 + 0] = 250;
    }
  }
  cap_->SetPicture(0, 320, 192, pic);
  host_->WakeCapture().TrySend(core::Unit{});
  const auto deadline = core::Clock::now() + 5s;
  std::optional<protocol::DecodedFrameV3> delta;
  std::vector<std::vector<std::uint8_t>> frames;
  while (core::Clock::now() < deadline && !delta) {
    frames = host_->Frames();
    for (const auto& f : frames) {
      auto d = protocol::DecodeFrameV3(f);
      if (d && d->Header.Flags == 0) {
        delta = *d;
        break;
      }
    }
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(delta.has_value());
  ASSERT_EQ(delta->Tiles.size(), 1u);
  const auto& t = delta->Tiles[0];
  EXPECT_EQ(t.X, 192);
  EXPECT_EQ(t.Y, 128);
  EXPECT_EQ(t.W, 64);
  EXPECT_EQ(t.H, 64);
  EXPECT_EQ(t.Codec, protocol::kCodecLossless);
  // Lossless tile decodes to exactly the new pixels.
  std::vector<std::uint8_t> out(320 * 192 * 4, 0);
  ASSERT_TRUE(codec::DecodeLosslessBGRToBGRA(out, 320 * 4, t.X, t.Y, t.W, t.H, t.Payload));
  EXPECT_EQ(out[(140 * 320 + 210) * 4], 250);
  EXPECT_EQ(out[(140 * 320 + 240) * 4], 40);
}

TEST_F(StreamLoopTest, BalancedOverRelayNeverWiderThan1280) {
  cap_->SetPicture(0, 1920, 1080, testPicture(1920, 1080, 90));
  Start();
  ASSERT_TRUE(host_->WaitFrames(1, 10s));
  for (const auto& f : host_->Frames()) {
    auto d = protocol::DecodeFrameV3(f);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Header.FullW, 1280);
    EXPECT_EQ(d->Header.FullH, 720);
  }
}

TEST_F(StreamLoopTest, CaptureFailureWarnsOnceWithinThreeSeconds) {
  cap_->SetCaptureError(core::Error("screen locked"));
  Start();
  const auto deadline = core::Clock::now() + 5s;
  while (core::Clock::now() < deadline && host_->Broadcasts().empty()) {
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(500ms);  // several more failing passes
  auto notices = host_->Broadcasts();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Type, "notice");
  EXPECT_EQ(notices[0].Message, "Host screen capture warning: screen locked");
  EXPECT_TRUE(host_->Frames().empty());
}

TEST_F(StreamLoopTest, InactiveSendsNothingAndForgetsReference) {
  host_->SetActive(false);
  cap_->SetPicture(0, 128, 128, testPicture(128, 128, 10));
  Start();
  std::this_thread::sleep_for(450ms);
  EXPECT_TRUE(host_->Frames().empty());
  host_->SetActive(true);
  ASSERT_TRUE(host_->WaitFrames(1, 5s));
  host_->SetActive(false);
  std::this_thread::sleep_for(300ms);
  const std::size_t before = host_->Frames().size();
  host_->SetActive(true);
  ASSERT_TRUE(host_->WaitFrames(before + 1, 5s));
  auto again = protocol::DecodeFrameV3(host_->Frames()[before]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Header.Flags, 1) << "the first frame after inactivity is a keyframe";
}

}  // namespace
}  // namespace kavo::agent
