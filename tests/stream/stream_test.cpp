// The streaming loop against a scripted host: a fake capturer and a host that
// records every frame and acknowledges it at once.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "agent/capture_v3.h"
#include "codec/lossless.h"
#include "codec/motion.h"
#include "platform/fake.h"
#include "protocol/frame.h"

namespace kavo::agent {
namespace {

using namespace std::chrono_literals;

// The loop's thread calls the overrides while the test's thread calls the setters and getters, so
// mu_ guards the switches, counters and recordings that both touch. The pacer and the wake channel
// are handed out by reference and used outside that lock.
class ScriptedHost : public StreamHost {
 public:
  explicit ScriptedHost(std::shared_ptr<platform::fake::FakeCapturer> cap) : cap_(std::move(cap)) {
    preset_ = protocol::ResolvePreset("balanced");
  }

  // Copies everything under one lock, so a pass never sees the new planner from SetPlanner
  // together with the old copy-tile setting.
  PassState ReadPassState() override {
    std::lock_guard lock(mu_);
    return PassState{active_, preset_, force_, planner_, copyTiles_};
  }
  void ClearForceKeyframe() override {
    std::lock_guard lock(mu_);
    force_ = false;
  }
  void PublishStats(double, double) override {}
  AckPacer& Pacer() override { return pacer_; }
  core::Chan<core::Unit>& WakeCapture() override { return wake_; }
  // An attempt is counted even when it fails, but a failed packet is neither recorded nor
  // acknowledged. Tests can therefore tell a retry from a first send by comparing Attempts with
  // Frames. The lock is released before the pacer is called, and the acknowledgement is in before
  // the send returns.
  core::Status SendBinaryVideo(const protocol::SharedBytes& packet, std::uint32_t seq) override {
    {
      std::lock_guard lock(mu_);
      ++attempts_;
      if (failSends_ > 0) {
        --failSends_;
        return core::Error("route closed");
      }
      frames_.push_back(*packet);
    }
    if (autoAck_) {
      pacer_.OnAck(seq);
    }
    return core::Ok();
  }
  // The 1280-pixel limit in BalancedOverRelayNeverWiderThan1280 and the JPEG choice described at
  // ScrollTest depend on this route.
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
  void SetPlanner(codec::PlannerKind planner, bool copyTiles) {
    std::lock_guard lock(mu_);
    planner_ = planner;
    copyTiles_ = copyTiles;
  }
  // The next n sends fail.
  void FailSends(int n) {
    std::lock_guard lock(mu_);
    failSends_ = n;
  }
  int Attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // What the agent does on input or a keyframe request.
  void Wake() {
    // The token goes in before the interrupt, so a loop roused from its damage wait already finds
    // it. Without a damage source the token is the whole signal.
    wake_.TrySend(core::Unit{});
    if (platform::DamageSource* d = cap_->AsDamageSource()) {
      d->InterruptDamageWait();
    }
  }
  // Returns a copy, so a test can walk the frames without the lock while the loop goes on
  // appending.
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
  codec::PlannerKind planner_ = codec::PlannerKind::kSpecified;
  bool copyTiles_ = false;
  int failSends_ = 0;
  int attempts_ = 0;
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
      // Unsigned arithmetic wraps, which scatters neighbouring pixels: in row 0, x = 1 gives
      // 0x9E3779B1 and so the bytes 177, 121, 55, while x = 2 gives 98, 243, 110. The flat area is
      // shade, 80, 120 throughout.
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
    // Cancelling has to come before the join, since ctx_ is what tells the loop to end. The join
    // has to happen before the fixture is destroyed: the thread uses host_, and destroying a
    // joinable std::thread terminates the program.
    ctx_.Cancel();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // The first frame after `from` with the flags, decoded with copy tiles.
  // Callers wait up to 15 s: a frame takes milliseconds here, and the
  // generous bound is for a loaded two-core machine running these under Wine.
  std::optional<protocol::DecodedFrameV3> WaitFrame(std::size_t from, std::uint8_t flags, core::Duration timeout) {
    const auto deadline = core::Clock::now() + timeout;
    while (core::Clock::now() < deadline) {
      frames_ = host_->Frames();
      for (std::size_t i = from; i < frames_.size(); ++i) {
        auto d = protocol::DecodeFrameV3(frames_[i], protocol::FrameExtensions{true});
        if (d && d->Header.Flags == flags) {
          found_ = i;
          return *d;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    // What came instead, for the failure message.
    std::string seen;
    for (std::size_t i = from; i < frames_.size(); ++i) {
      auto d = protocol::DecodeFrameV3(frames_[i], protocol::FrameExtensions{true});
      seen += d ? " flags " + std::to_string(d->Header.Flags) + "/" + std::to_string(d->Tiles.size()) + " tiles"
                : " (undecodable)";
    }
    ADD_FAILURE() << "no frame with flags " << int(flags) << " after frame " << from << " of " << frames_.size() << ":"
                  << seen << "; " << cap_->CaptureCount() << " captures";
    return std::nullopt;
  }
  // Waits until nothing has been sent for `quiet` (the keyframe and its
  // refinement are out); false when that does not happen in 5 s.
  bool WaitSettled(core::Duration quiet) {
    const auto deadline = core::Clock::now() + 5s;
    std::size_t n = host_->Frames().size();
    auto since = core::Clock::now();
    while (core::Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      const std::size_t now = host_->Frames().size();
      if (now != n) {
        n = now;
        since = core::Clock::now();
      } else if (n > 0 && core::Clock::now() - since >= quiet) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<platform::fake::FakeCapturer> cap_;
  std::unique_ptr<ScriptedHost> host_;
  std::vector<std::vector<std::uint8_t>> frames_;  // storage of WaitFrame's views
  std::size_t found_ = 0;                          // index of WaitFrame's frame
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
    // The noisy corner is 128 by 128 pixels, which is the four 64-pixel cells at 0 and 64 on each
    // axis. A tile starting at 128 or beyond would be a flat cell that was already exact.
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
    // Columns 200 to 229 and rows 130 to 149 lie inside a single 64-pixel cell: 200 / 64 = 3 gives
    // x = 192, and 130 / 64 = 2 gives y = 128. That is the one tile expected below.
    for (int x = 200; x < 230; ++x) {
      pic[(static_cast<std::size_t>(y) * 320 + x) * 4 + 0] = 250;
    }
  }
  cap_->SetPicture(0, 320, 192, pic);
  host_->WakeCapture().TrySend(core::Unit{});
  const auto deadline = core::Clock::now() + 5s;
  std::optional<protocol::DecodedFrameV3> delta;
  // Lives outside the loop because the tiles in delta point into it. The loop condition stops as
  // soon as delta is set, before another pass could replace these bytes.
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
  // Column 240 is in the same cell but right of the changed columns, so it must still hold the old
  // shade.
  EXPECT_EQ(out[(140 * 320 + 240) * 4], 40);
}

TEST_F(StreamLoopTest, BalancedOverRelayNeverWiderThan1280) {
  cap_->SetPicture(0, 1920, 1080, testPicture(1920, 1080, 90));
  Start();
  ASSERT_TRUE(host_->WaitFrames(1, 10s));
  for (const auto& f : host_->Frames()) {
    auto d = protocol::DecodeFrameV3(f);
    ASSERT_TRUE(d);
    // Fitting 1920 into 1280 is a factor of 2/3, and the height follows: 1080 * 2/3 = 720.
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
  // The wait above ends at the first notice and the extra half second leaves room for more, so a
  // warning on each failing pass would show up here as a larger count.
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
  // Lets a pass that had read the active state before the switch finish its send. Otherwise its
  // frame could land after the count is taken and be mistaken for the first one after
  // reactivation.
  std::this_thread::sleep_for(300ms);
  const std::size_t before = host_->Frames().size();
  host_->SetActive(true);
  ASSERT_TRUE(host_->WaitFrames(before + 1, 5s));
  auto again = protocol::DecodeFrameV3(host_->Frames()[before]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Header.Flags, 1) << "the first frame after inactivity is a keyframe";
}

// Damage-driven passes: the fake capturer reports every change it makes.
class DamageLoopTest : public StreamLoopTest {
 protected:
  void SetUp() override {
    StreamLoopTest::SetUp();
    cap_->EnableDamage(true);
    cap_->SetPicture(0, 320, 192, testPicture(320, 192, 40));
    Start();
    // The tests below take capture and frame counts as baselines, so the keyframe and its
    // refinement must be out first. A failed assertion in SetUp also keeps the test body from
    // running.
    ASSERT_TRUE(WaitSettled(600ms));
  }
};

TEST_F(DamageLoopTest, StillScreenMakesNoCapturePass) {
  const int captures = cap_->CaptureCount();
  const std::size_t frames = host_->Frames().size();
  std::this_thread::sleep_for(700ms);  // seven damage polls
  // Stricter than the frame count: a pass that looked and found nothing would send no frame but
  // would still raise this number.
  EXPECT_EQ(cap_->CaptureCount(), captures);
  EXPECT_EQ(host_->Frames().size(), frames);
}

TEST_F(DamageLoopTest, DamagedRegionIsCapturedAndOnlyItsCellsScanned) {
  const std::size_t from = host_->Frames().size();
  // A change the damage source missed, in another cell: not scanned.
  cap_->PaintRect(0, {260, 10, 20, 20}, 1, 2, 3, false);
  cap_->PaintRect(0, {200, 130, 30, 20}, 250, 80, 120);
  auto delta = WaitFrame(from, 0, 15s);
  ASSERT_TRUE(delta.has_value());
  ASSERT_EQ(delta->Tiles.size(), 1u);
  EXPECT_EQ(delta->Tiles[0].X, 192);
  EXPECT_EQ(delta->Tiles[0].Y, 128);
  const std::vector<platform::PixelRect> want{{200, 130, 30, 20}};
  EXPECT_EQ(cap_->LastDamagedRegions(), want) << "only the damaged region is read";
}

TEST_F(DamageLoopTest, InputWakeWaitsForTheDamageThatFollows) {
  const int captures = cap_->CaptureCount();
  const std::size_t from = host_->Frames().size();
  host_->Wake();  // the click is injected; the application repaints a little later
  std::this_thread::sleep_for(20ms);
  cap_->PaintRect(0, {200, 130, 30, 20}, 250, 80, 120);
  const auto painted = core::Clock::now();
  auto delta = WaitFrame(from, 0, 15s);
  ASSERT_TRUE(delta.has_value());
  EXPECT_EQ(delta->Tiles.size(), 1u);
  EXPECT_EQ(cap_->CaptureCount(), captures + 1) << "the wake alone captured nothing";
  EXPECT_LT(core::Clock::now() - painted, 2s);
}

TEST_F(DamageLoopTest, FailedSendRescansEverything) {
  const int attempts = host_->Attempts();
  const std::size_t from = host_->Frames().size();
  host_->FailSends(1);
  cap_->PaintRect(0, {260, 10, 20, 20}, 1, 2, 3, false);
  cap_->PaintRect(0, {200, 130, 30, 20}, 250, 80, 120);
  // The failed delta held the damaged cell only; the retry scans the whole
  // picture and also finds the change the damage source missed.
  auto delta = WaitFrame(from, 0, 15s);
  ASSERT_TRUE(delta.has_value());
  EXPECT_GE(host_->Attempts(), attempts + 2);
  std::vector<std::pair<int, int>> corners;
  for (const auto& t : delta->Tiles) {
    corners.emplace_back(t.X, t.Y);
  }
  EXPECT_EQ(corners, (std::vector<std::pair<int, int>>{{256, 0}, {192, 128}}));
}

TEST_F(DamageLoopTest, FailedCaptureLooksAgainThenRestsAgain) {
  const std::size_t from = host_->Frames().size();
  cap_->SetCaptureError(core::Error("screen locked"));
  cap_->PaintRect(0, {200, 130, 30, 20}, 250, 80, 120);  // its damage is spent on a failing pass
  const auto deadline = core::Clock::now() + 5s;
  while (host_->Broadcasts().empty() && core::Clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(host_->Broadcasts().empty()) << "the failing pass warned";
  cap_->SetCaptureError(std::nullopt);
  // After a failed capture the picture starts again from a keyframe (the
  // display may have come back at another size), which carries the change.
  auto key = WaitFrame(from, protocol::kFlagKeyframe, 15s);
  ASSERT_TRUE(key.has_value()) << "the change arrives without new damage";
  ASSERT_TRUE(WaitSettled(300ms));
  const int captures = cap_->CaptureCount();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(cap_->CaptureCount(), captures) << "no passes once everything was sent";
}

// Rows of a few colours, distinct from row to row: a page of text whose
// row `top` is at the top of the screen.
std::vector<std::uint8_t> pagePicture(int w, int h, int top) {
  static constexpr std::uint8_t kPalette[4][3] = {{255, 255, 255}, {20, 20, 20}, {200, 60, 30}, {40, 160, 90}};
  std::vector<std::uint8_t> pix(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    // The hash depends on y + top alone, so row y of a page with top 40 equals row y + 40 of the
    // page with top 0. That makes the second picture an exact scroll of the first.
    const std::uint32_t row = static_cast<std::uint32_t>(y + top) * 2654435761u;
    for (int x = 0; x < w; ++x) {
      // Two bits of the row hash, chosen by the 16-pixel block, are mixed with 5-pixel stripes to
      // pick one of four colours. For y + top = 1 the hash ends in 0xB1: x = 0 gives index 1, x =
      // 5 gives 0, and x = 16 gives 3. The % 24 keeps the shift below the 32-bit width.
      const std::uint8_t* c = kPalette[((row >> ((x / 16) % 24)) ^ static_cast<std::uint32_t>(x / 5)) & 3];
      std::uint8_t* p = &pix[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  return pix;
}

// Applies a frame of copy and lossless tiles to the picture.
void applyLossless(std::vector<std::uint8_t>& pic, int w, const protocol::DecodedFrameV3& f) {
  std::vector<codec::CopyRect> copies;
  for (const auto& t : f.Tiles) {
    if (t.Codec == protocol::kCodecCopy) {
      const protocol::CopySource src = protocol::ReadCopySource(t.Payload);
      copies.push_back(codec::CopyRect{codec::Rect{t.X, t.Y, t.X + t.W, t.Y + t.H}, src.X, src.Y});
    }
  }
  // Copies go first and as one batch, because their sources refer to the previous picture; a coded
  // tile written earlier could overwrite pixels that a copy still has to read.
  codec::ApplyCopies(pic, w * 4, copies);
  for (const auto& t : f.Tiles) {
    if (t.Codec == protocol::kCodecLossless) {
      ASSERT_TRUE(codec::DecodeLosslessBGRToBGRA(pic, w * 4, t.X, t.Y, t.W, t.H, t.Payload));
    } else {
      // A JPEG tile fails the test here, so this helper suits only frames expected to be exact. A
      // failed assertion leaves just this function, and the caller goes on.
      ASSERT_EQ(t.Codec, protocol::kCodecCopy);
    }
  }
}

// A scroll: copy tiles only when the viewers announced them; with them only
// the exposed rows are coded (lossless) and the viewer's picture ends
// exactly as the screen. Without, the whole area goes again (as JPEG: more
// than 6 cells changed over the relay).
class ScrollTest : public StreamLoopTest, public ::testing::WithParamInterface<std::tuple<bool, codec::PlannerKind>> {
 protected:
  // Starts the loop on a w x h page with damage, the planner and copy tiles
  // of the parameter; returns whether copy tiles are announced.
  bool StartOnPage(int w, int h) {
    const auto [copyTiles, planner] = GetParam();
    cap_->EnableDamage(true);
    host_->SetPlanner(planner, copyTiles);
    cap_->SetPicture(0, w, h, pagePicture(w, h, 0));
    Start();
    return copyTiles;
  }
};

TEST_P(ScrollTest, CopyTilesOnlyWhenAnnouncedAndPictureExact) {
  constexpr int kW = 320, kH = 256;
  const bool copyTiles = StartOnPage(kW, kH);
  auto key = WaitFrame(0, 1, 15s);
  ASSERT_TRUE(key.has_value());
  std::vector<std::uint8_t> viewer(static_cast<std::size_t>(kW) * kH * 4, 0);
  applyLossless(viewer, kW, *key);
  const std::size_t from = host_->Frames().size();
  cap_->SetPicture(0, kW, kH, pagePicture(kW, kH, 40));
  auto delta = WaitFrame(from, 0, 15s);
  ASSERT_TRUE(delta.has_value());
  const bool hasCopy = std::any_of(delta->Tiles.begin(), delta->Tiles.end(),
                                   [](const auto& t) { return t.Codec == protocol::kCodecCopy; });
  EXPECT_EQ(hasCopy, copyTiles);
  EXPECT_EQ(static_cast<bool>(protocol::DecodeFrameV3(frames_[found_])), !copyTiles)
      << "plain frames without copy tiles";
  if (copyTiles) {
    applyLossless(viewer, kW, *delta);
    EXPECT_TRUE(viewer == pagePicture(kW, kH, 40)) << "the viewer's picture is exact";
  }
}

// A one-line (13 px) scroll on a picture sent 1280 wide: with copy tiles the
// scrolled area keeps a sampling phase, so the content moves by whole rows
// (a copy and the exposed rows); once settled, the refinement re-sends the
// area, the phase goes back to 0 and the reference follows it: the same
// screen damaged again sends nothing.
TEST_P(ScrollTest, OneLineScrollOnAScaledPictureKeepsItsPhaseUntilSettled) {
  constexpr int kW = 1920, kH = 1080;
  const bool copyTiles = StartOnPage(kW, kH);
  ASSERT_TRUE(WaitFrame(0, 1, 15s).has_value());
  // Every cell of a downscaled keyframe is refined; a slow machine may still
  // be coding that refinement after a quiet spell.
  ASSERT_TRUE(WaitFrame(found_ + 1, 2, 15s).has_value());
  ASSERT_TRUE(WaitSettled(600ms));
  const std::size_t from = host_->Frames().size();
  cap_->SetPicture(0, kW, kH, pagePicture(kW, kH, 13));
  auto delta = WaitFrame(from, 0, 15s);
  ASSERT_TRUE(delta.has_value());
  const std::size_t deltaAt = found_;
  const std::size_t deltaBytes = frames_[found_].size();
  const bool hasCopy = std::any_of(delta->Tiles.begin(), delta->Tiles.end(),
                                   [](const auto& t) { return t.Codec == protocol::kCodecCopy; });
  EXPECT_EQ(hasCopy, copyTiles);
  EXPECT_EQ(!cap_->PhasedRects().empty(), copyTiles);
  if (copyTiles) {
    EXPECT_LT(deltaBytes, 20000u) << "the exposed rows, not the whole picture";
  }
  auto refinement = WaitFrame(deltaAt + 1, 2, 15s);
  ASSERT_TRUE(refinement.has_value());
  std::int64_t area = 0;
  for (const auto& t : refinement->Tiles) area += std::int64_t(t.W) * t.H;
  EXPECT_EQ(area, std::int64_t(1280) * 720) << "the whole picture is refined";
  EXPECT_TRUE(cap_->PhasedRects().empty());
  ASSERT_TRUE(WaitSettled(400ms));
  const std::size_t settled = host_->Frames().size();
  cap_->SetPicture(0, kW, kH, pagePicture(kW, kH, 13));  // damage, no change
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(host_->Frames().size(), settled) << "the reference holds the phase-0 picture";
}

// Two cap settings times two planners give four runs.
INSTANTIATE_TEST_SUITE_P(PlannersAndCaps, ScrollTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(codec::PlannerKind::kSpecified,
                                                                                 codec::PlannerKind::kAdaptive)));

}  // namespace
}  // namespace kavo::agent
