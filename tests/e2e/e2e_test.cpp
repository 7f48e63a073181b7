// The whole system on one machine: a relay on 127.0.0.1, the kavo program as
// a headless host on a private X server that shows the demo desktop, and
// viewer clients in this process.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "clipboard_app.h"
#include "core/context.h"
#include "net/ws.h"
#include "protocol/control.h"
#include "protocol/packets.h"
#include "subprocess.h"
#include "system.h"
#include "throttle_proxy.h"
#include "viewer/client.h"
#include "xclient.h"

namespace kavo::e2e {
namespace {

// Peak signal-to-noise ratio in decibels over the rectangle from (x0, y0) up to but not including
// (x1, y1). Both buffers hold four bytes per pixel in rows of w pixels and must cover the
// rectangle; the fourth byte is ignored. A mean squared error of 65.025 gives 10 * log10(65025 /
// 65.025) = 30 dB, the limit used for the JPEG area.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int w, int x0, int y0, int x1,
            int y1) {
  double se = 0;
  std::size_t n = 0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      for (int c = 0; c < 3; ++c) {
        // Row-major offset: pixel (2, 1) of a 1280-wide picture starts at (1280 + 2) * 4 = 5128.
        const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4 + c;
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
        ++n;
      }
    }
  }
  // Without an error the ratio would divide by zero, so equal areas get a fixed high score. An
  // empty rectangle ends here too.
  if (se == 0) {
    return 99;
  }
  return 10 * std::log10(255.0 * 255.0 / (se / static_cast<double>(n)));
}

// Counts the pixels of the half-open rectangle whose first three bytes are not all equal, and
// prints the box around them. Tests poll with it, so boxes printed before a wait succeeds are
// normal and do not mean a failure.
int mismatchedPixels(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b, int w, int x0, int y0,
                     int x1, int y1) {
  int bad = 0;
  // The box starts inside out, so the first mismatch sets all four sides.
  int bx0 = x1, by0 = y1, bx1 = x0, by1 = y0;
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 4;
      if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) {
        ++bad;
        bx0 = std::min(bx0, x);
        by0 = std::min(by0, y);
        bx1 = std::max(bx1, x);
        by1 = std::max(by1, y);
      }
    }
  }
  if (bad > 0) {
    std::fprintf(stderr, "mismatch in [%d,%d]-[%d,%d]\n", bx0, by0, bx1, by1);
  }
  return bad;
}

// Gives every test its own system with a 1280x720 screen, and a separate X client that draws on
// that screen and grabs it for comparison. Viewers are made through the System, and the tests only
// borrow them.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::HaveXvfb()) {
      GTEST_SKIP() << "Xvfb is not installed";
    }
    sys_ = std::make_unique<System>();
    auto err = sys_->Start(1280, 720);
    ASSERT_FALSE(err.has_value()) << *err;
    x_ = std::make_unique<XClient>(sys_->Display());
    ASSERT_TRUE(x_->ok());
  }
  void TearDown() override {
    // The X client closes while its server is still up. TearDown also runs after a skipped SetUp,
    // when both pointers are null and reset does nothing.
    x_.reset();
    sys_.reset();
  }

  // Connects and waits for the first frame.
  Viewer& ConnectAndWatch(const std::string& name) {
    Viewer* made = sys_->Connect(name);
    EXPECT_NE(made, nullptr);
    Viewer& v = *made;
    // ASSERT macros return from a void function and cannot be used here, so a failed wait is
    // recorded and the test goes on.
    EXPECT_TRUE(v.WaitState(viewer::State::kConnected, 15s)) << v.Stats().StatusText << " " << v.Stats().ErrorText;
    EXPECT_TRUE(waitUntil([&] { return !v.Frames().empty(); }, 15s));
    return v;
  }

  std::unique_ptr<System> sys_;
  std::unique_ptr<XClient> x_;
};

TEST_F(EndToEnd, FirstFrameIsKeyframeAndPictureMatchesScreen) {
  Viewer& v = ConnectAndWatch("alice");
  auto frames = v.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].Type, 1) << "keyframe first";
  EXPECT_EQ(frames[0].Seq, 1u);
  EXPECT_EQ(frames[0].FullW, 1280);
  EXPECT_EQ(frames[0].FullH, 720);

  // The photo area is JPEG: once the screen has settled a refinement follows.
  ASSERT_TRUE(waitUntil([&] { return v.Stats().CrispsTotal >= 1; }, 10s))
      << "frames " << v.Stats().FramesTotal << " keyframes " << v.Stats().KeyframesTotal << " deltas "
      << v.Stats().DeltasTotal << " acks " << v.Stats().AcksSent;
  // The first refinement need not be the last one, so the picture gets a moment more before it is
  // compared.
  std::this_thread::sleep_for(300ms);
  int sw = 0, sh = 0, fw = 0, fh = 0;
  auto screen = x_->Grab(sw, sh);
  auto fb = v.Picture(fw, fh);
  ASSERT_EQ(fw, sw);
  ASSERT_EQ(fh, sh);
  // Wallpaper and terminal text are lossless: exact.
  EXPECT_EQ(mismatchedPixels(screen, fb, sw, 0, 660, 1280, 720), 0);
  EXPECT_EQ(mismatchedPixels(screen, fb, sw, 40, 64, 448, 400), 0);
  // The photo-like area is JPEG.
  EXPECT_GE(psnr(screen, fb, sw, 480, 60, 800, 240), 30.0);

  // Nothing more while nothing changes.
  const std::size_t settled = v.Frames().size();
  // Longer than a second, so a frame resent once a second would be noticed.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(v.Frames().size(), settled);
}

TEST_F(EndToEnd, ScreenChangeReachesViewer) {
  Viewer& v = ConnectAndWatch("alice");
  auto w = x_->Paint(900, 480, 96, 96, 0xD02020);
  EXPECT_TRUE(waitUntil(
      [&] {
        // The middle of the square: 900 + 48 and 480 + 48. Paint takes 0xRRGGBB while the picture
        // stores blue first, so 0xD02020 reads back as 20, 20, D0.
        auto p = v.Pixel(948, 528);
        return p && (*p)[0] == 0x20 && (*p)[1] == 0x20 && (*p)[2] == 0xD0;
      },
      10s));
  x_->Recolour(w, 0x20D020);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto p = v.Pixel(948, 528);
        return p && (*p)[0] == 0x20 && (*p)[1] == 0xD0 && (*p)[2] == 0x20;
      },
      10s));
  // Red was seen before green was drawn, so the two changes cannot have merged into one delta.
  EXPECT_GE(v.Stats().DeltasTotal, 2u);
}

// A terminal-like scroll (the server moves the window's content, the client
// draws only the exposed rows) reaches the viewer as copy tiles, and the
// viewer's picture is exact there (the page is lossless content). With a
// second viewer that did not announce copy tiles in the session, both get
// plain frames (the relay passes one frame to all), and exact pictures.
class EndToEndScroll : public EndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(EndToEndScroll, CopyTilesOnlyWhenEveryViewerAnnouncedThem) {
  const bool mixed = GetParam();
  // Cell-aligned and away from the pointer (the screen's centre), which the
  // host draws and the test's grab does not.
  constexpr int kX = 832, kY = 320, kW = 320, kH = 320, kStep = 40;
  Viewer& v = ConnectAndWatch("alice");
  Viewer* plain = nullptr;
  if (mixed) {
    // Bob differs from alice only in not announcing copy tiles, which is enough to turn them off
    // for both.
    plain = sys_->Connect("bob", kPin, 0, [](viewer::Config& c) { c.CopyTiles = false; });
    ASSERT_TRUE(plain->WaitState(viewer::State::kConnected, 15s));
    ASSERT_TRUE(waitUntil([&] { return !plain->Frames().empty(); }, 15s));
  }
  auto win = x_->Paint(kX, kY, kW, kH, 0xFFFFFF);
  int top = 0;
  x_->DrawPage(win, kW, kH, top);
  // Builds a check for one viewer to hand to waitUntil. Each call grabs the screen and the picture
  // anew, so it can be false while frames are on their way and turn true later.
  auto exact = [&](Viewer& who) {
    return [&] {
      int sw = 0, sh = 0, fw = 0, fh = 0;
      auto screen = x_->Grab(sw, sh);
      auto fb = who.Picture(fw, fh);
      // The sizes are compared first because mismatchedPixels uses one row width for both buffers.
      return fw == sw && fh == sh && mismatchedPixels(screen, fb, sw, kX, kY, kX + kW, kY + kH) == 0;
    };
  };
  // The viewer must hold the exact page before the scroll, since copy tiles reuse pixels it
  // already has.
  ASSERT_TRUE(waitUntil(exact(v), 10s)) << "the page, refined once the screen settled";
  const std::uint64_t before = v.Stats().CopyTilesTotal;
  for (int i = 0; i < 6; ++i) {
    x_->ScrollPage(win, kW, kH, top, kStep);
    // ScrollPage gets the offset before the step, so top moves on afterwards. Six steps of 40
    // scroll 240 of the 320 rows, which leaves part of the first page in view.
    top += kStep;
    // Spaces the steps out so that they do not all fall together into one big jump.
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_TRUE(waitUntil(exact(v), 10s));
  if (mixed) {
    EXPECT_TRUE(waitUntil(exact(*plain), 10s));
    EXPECT_EQ(v.Stats().CopyTilesTotal, before) << "bob did not announce copy tiles";
    EXPECT_EQ(plain->Stats().CopyTilesTotal, 0u);
  } else {
    EXPECT_GT(v.Stats().CopyTilesTotal, before) << "the scroll moved pixels the viewer already had";
  }
}

// Bool runs the test with false, alice alone, and then with true, where bob joins.
INSTANTIATE_TEST_SUITE_P(Viewers, EndToEndScroll, ::testing::Bool());

TEST_F(EndToEnd, ControllerInputLandsOnHost) {
  Viewer& v = ConnectAndWatch("alice");
  auto target = sys_->Demo().WaitForLine("target", 1s);
  ASSERT_TRUE(target);
  int tx = 0, ty = 0, tw = 0, th = 0;
  ASSERT_EQ(std::sscanf(target->c_str(), "target %d %d %d %d", &tx, &ty, &tw, &th), 4);
  // Mouse positions travel as fractions of the screen, so the target's middle is divided by the
  // screen size of the fixture.
  const double nx = (tx + tw / 2.0) / 1280.0, ny = (ty + th / 2.0) / 720.0;
  ASSERT_TRUE(v.client->SendMouseButton("left", true, nx, ny));
  ASSERT_TRUE(v.client->SendMouseButton("left", false, nx, ny));
  auto click = sys_->Demo().WaitForLine("click", 10s);
  ASSERT_TRUE(click) << "the click did not reach the host's desktop";
  int cx = 0, cy = 0, button = 0;
  ASSERT_EQ(std::sscanf(click->c_str(), "click %d %d %d", &cx, &cy, &button), 3);
  EXPECT_EQ(button, 1);
  // Going to a fraction and back to whole pixels can round, hence two pixels of tolerance.
  EXPECT_NEAR(cx, tx + tw / 2, 2);
  EXPECT_NEAR(cy, ty + th / 2, 2);
  // The target turned green and the viewer sees it.
  EXPECT_TRUE(waitUntil(
      [&] {
        // Near the corner, because the pointer now rests on the middle and the host draws it into
        // the picture. Blue first again: red 40, green 200, blue 60.
        auto p = v.Pixel(tx + 5, ty + 5);
        return p && (*p)[0] == 60 && (*p)[1] == 200 && (*p)[2] == 40;
      },
      10s));

  // Keys: "k", "v" (virtual keys 0x4B, 0x56).
  for (std::uint16_t vk : {std::uint16_t{0x4B}, std::uint16_t{0x56}}) {
    // Each key is pressed and released before the next. No shift is sent, so the letter keys type
    // small letters.
    ASSERT_TRUE(v.client->SendRawKey(true, vk, 0, false));
    ASSERT_TRUE(v.client->SendRawKey(false, vk, 0, false));
  }
  EXPECT_TRUE(sys_->Demo().WaitForLine("text \"kv\"", 10s)) << "typed keys did not reach the host";
}

TEST_F(EndToEnd, ViewOnlyViewerInputIsIgnored) {
  Viewer& alice = ConnectAndWatch("alice");
  Viewer& bob = ConnectAndWatch("bob");
  // The order of joining decides the modes: alice came first and has control, bob only watches.
  EXPECT_EQ(alice.Stats().Mode, "control");
  EXPECT_EQ(bob.Stats().Mode, "view_only");
  ASSERT_TRUE(waitUntil([&] { return alice.Stats().RoomCount == 2; }, 5s));
  (void)bob.client->SendMouseButton("left", true, 0.5, 0.5);
  (void)bob.client->SendMouseButton("left", false, 0.5, 0.5);
  (void)bob.client->SendRawKey(true, 0x51, 0, false);
  (void)bob.client->SendRawKey(false, 0x51, 0, false);
  // A click of the controller afterwards proves the path is live.
  ASSERT_TRUE(alice.client->SendMouseButton("right", true, 0.25, 0.25));
  ASSERT_TRUE(alice.client->SendMouseButton("right", false, 0.25, 0.25));
  ASSERT_TRUE(sys_->Demo().WaitForLine("click", 10s));
  // The one click is alice's; had bob's press and release been passed on, there would be a second.
  EXPECT_EQ(sys_->Demo().CountLines("click"), 1);
  EXPECT_EQ(sys_->Demo().CountLines("key "), 0);
  auto line = sys_->Demo().WaitForLine("click", 0ms);
  EXPECT_NE(line->find(" 3"), std::string::npos) << *line;
}

TEST_F(EndToEnd, QualityChangeIsAcknowledgedToEveryViewer) {
  Viewer& alice = ConnectAndWatch("alice");
  Viewer& bob = ConnectAndWatch("bob");
  ASSERT_TRUE(alice.client->SendQuality("crisp"));
  // Alice asks, but bob's value has to change as well, so a setting that only alice's own client
  // took over would not pass.
  EXPECT_TRUE(waitUntil([&] { return alice.Stats().Preset == "crisp" && bob.Stats().Preset == "crisp"; }, 10s))
      << alice.Stats().Preset << " / " << bob.Stats().Preset;
}

TEST_F(EndToEnd, StalledViewerDoesNotHoldBackOthers) {
  Viewer& alice = ConnectAndWatch("alice");
  // A raw viewer that joins and reads nothing, so it never acknowledges.
  net::DialOptions opts;
  // A bare socket is used because the viewer client would read and acknowledge frames by itself.
  auto stalled = net::DialWebSocket("ws://127.0.0.1:" + std::to_string(sys_->Port()) + "/ws/viewer?code=" + kCode +
                                        "&pin=" + kPin + "&viewer=stalled",
                                    opts, core::Context::Background());
  ASSERT_TRUE(stalled) << stalled.error().Message();
  protocol::ControlMessage hello;
  hello.Type = "hello";
  hello.Code = kCode;
  ASSERT_TRUE((*stalled)->WriteText(protocol::MarshalControlMessage(hello), 5s));
  // The count of two proves that the stalled viewer has joined before the measurement starts.
  ASSERT_TRUE(waitUntil([&] { return alice.Stats().RoomCount == 2; }, 10s));

  auto w = x_->Paint(200, 450, 128, 128, 0x101010);
  const auto before = alice.Stats().FramesTotal;
  for (int i = 0; i < 40; ++i) {
    // Each step adds 3, 2 and 1 to red, green and blue; step 39 gives 0x855E37, so no channel
    // spills into the next. Step 0 repeats the painted colour, which leaves 39 real changes.
    x_->Recolour(w, 0x101010 + static_cast<unsigned long>(i) * 0x030201);
    std::this_thread::sleep_for(50ms);
  }
  const auto after = alice.Stats().FramesTotal;
  // The changes last about two seconds. Ten frames is a low bar for a viewer that keeps up, but
  // one that waits for the stalled viewer would miss it.
  EXPECT_GE(after - before, 10u) << "the acknowledging viewer kept receiving frames";
  (*stalled)->Close();
}

// Deltas dropped on the way are repaired: the host's relay link stalls
// (its writer drops deltas) while squares are drawn once each, between
// large JPEG deltas that fill every queue; a second viewer reads through a
// slow link. Once the screen is still, both pictures equal the screen.
TEST(EndToEndSlowLinks, DroppedDeltasAreRepaired) {
  if (!testsupport::HaveXvfb()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  System sys;
  // The reference planner's deltas are large enough to fill the queues
  // every time; the adaptive planner's smaller ones left nothing dropped
  // in one run of four, which proves nothing about the repair.
  sys.SetHostEnv("KAVO_PLANNER", "specified");
  std::unique_ptr<testsupport::ThrottleProxy> hostLink;
  sys.SetHostRelayPort([&](int relayPort) {
    auto p = testsupport::ThrottleProxy::Start(relayPort, 64u << 20, testsupport::ThrottleProxy::Slow::kToServer);
    if (!p) return relayPort;
    hostLink = std::move(*p);
    return hostLink->Port();
  });
  auto err = sys.Start(1280, 720);
  ASSERT_FALSE(err.has_value()) << *err;
  ASSERT_TRUE(hostLink);
  XClient x(sys.Display());
  ASSERT_TRUE(x.ok());
  auto viewerLink = testsupport::ThrottleProxy::Start(sys.Port(), 256u << 10);  // 2 Mbit/s
  ASSERT_TRUE(viewerLink) << viewerLink.error().Message();
  Viewer* fastMade = sys.Connect("fast");
  Viewer* slowMade = sys.Connect("slow", kPin, (*viewerLink)->Port());
  ASSERT_TRUE(fastMade && slowMade);
  for (Viewer* v : {fastMade, slowMade}) {
    ASSERT_TRUE(v->WaitState(viewer::State::kConnected, 15s));
    ASSERT_TRUE(waitUntil([&] { return !v->Frames().empty(); }, 30s));
  }

  hostLink->SetPaused(true);
  auto cover = x.Paint(480, 60, 800, 240, 0x406080);
  for (int i = 0; i < 48; ++i) {
    x.Paint(40 + (i % 12) * 100, 440 + (i / 12) * 56, 48, 48, 0x203040 + static_cast<unsigned long>(i) * 0x050301);
    x.Show(cover, i % 2 == 0);
    std::this_thread::sleep_for(80ms);
  }
  x.Show(cover, false);
  hostLink->SetPaused(false);
  const auto settledAt = core::Clock::now();

  auto equalsScreen = [&](Viewer& v) {
    int sw = 0, sh = 0, fw = 0, fh = 0;
    auto screen = x.Grab(sw, sh);
    auto fb = v.Picture(fw, fh);
    return fw == sw && fh == sh && mismatchedPixels(screen, fb, sw, 40, 440, 1240, 664) == 0;
  };
  for (Viewer* v : {fastMade, slowMade}) {
    EXPECT_TRUE(waitUntil([&] { return equalsScreen(*v); }, 20s)) << "picture stayed wrong";
    std::fprintf(stderr, "viewer equal to the screen %.1f s after the last change\n",
                 std::chrono::duration<double>(core::Clock::now() - settledAt).count());
    // It did miss frames: its sequence numbers have a gap.
    auto frames = v->Frames();
    bool gap = false;
    for (std::size_t i = 1; i < frames.size(); ++i) {
      gap = gap || frames[i].Seq > frames[i - 1].Seq + 1;
    }
    EXPECT_TRUE(gap) << "no delta was dropped; the test proves nothing";
  }
}

// Exactly one delta is lost on the way to the viewer (a proxy drops that
// message): the next frame shows the gap, the viewer is repaired with a
// keyframe and its picture equals the screen. Without the repair the first
// square would stay missing, as nothing later paints that area again.
TEST(EndToEndLostDelta, OneDroppedDeltaIsRepaired) {
  if (!testsupport::HaveXvfb()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  System sys;
  auto err = sys.Start(1280, 720);
  ASSERT_FALSE(err.has_value()) << *err;
  XClient x(sys.Display());
  ASSERT_TRUE(x.ok());
  testsupport::ThrottleProxy::Options lossy;
  lossy.InspectToClient = true;
  auto link = testsupport::ThrottleProxy::Start(sys.Port(), lossy);
  ASSERT_TRUE(link) << link.error().Message();
  Viewer* v = sys.Connect("lossy", kPin, (*link)->Port());
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->WaitState(viewer::State::kConnected, 15s));
  ASSERT_TRUE(waitUntil([&] { return v->Stats().CrispsTotal >= 1; }, 15s)) << "a settled picture";
  // Still: no frame for half a second, so the next delta is the first square's.
  std::size_t seen = v->Frames().size();
  auto lastFrame = core::Clock::now();
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::size_t n = v->Frames().size();
        if (n != seen) {
          seen = n;
          lastFrame = core::Clock::now();
        }
        return core::Clock::now() - lastFrame > 500ms;
      },
      10s));
  const auto keyframes = v->Stats().KeyframesTotal;
  (*link)->DropNextToClient([](std::span<const std::uint8_t> p) { return protocol::IsDroppableVideoPacket(p); });
  x.Paint(200, 450, 64, 64, 0xC03020);
  ASSERT_TRUE(waitUntil([&] { return (*link)->DroppedToClient() == 1; }, 10s)) << "the first square's delta";
  x.Paint(900, 450, 64, 64, 0x2060C0);
  EXPECT_TRUE(waitUntil(
      [&] {
        int sw = 0, sh = 0, fw = 0, fh = 0;
        auto screen = x.Grab(sw, sh);
        auto fb = v->Picture(fw, fh);
        return fw == sw && fh == sh && mismatchedPixels(screen, fb, sw, 40, 440, 1240, 560) == 0;
      },
      10s))
      << "the picture stayed without the lost square";
  EXPECT_GT(v->Stats().KeyframesTotal, keyframes) << "repaired with a keyframe";
}

// The X server under the host ends and comes back on the same display, once
// at the same size and once at another: each time the host keeps its viewer
// and the stream resumes with a keyframe of the new screen. On the new
// server the viewer's click and keys land and the clipboard syncs both ways.
TEST_F(EndToEnd, RestartedDisplayResumesWithKeyframe) {
  Viewer& v = ConnectAndWatch("alice");
  x_.reset();
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1024, 600}}) {
    const auto keyframes = v.Stats().KeyframesTotal;
    auto err = sys_->RestartX(w, h);
    ASSERT_FALSE(err.has_value()) << *err;
    const auto back = core::Clock::now();
    EXPECT_TRUE(waitUntil([&] { return v.Stats().KeyframesTotal > keyframes; }, 10s)) << w << "x" << h;
    std::fprintf(stderr, "keyframe of %dx%d %.1f s after the display came back\n", w, h,
                 std::chrono::duration<double>(core::Clock::now() - back).count());
    EXPECT_EQ(v.Stats().RemoteWidth, w);
    EXPECT_EQ(v.Stats().RemoteHeight, h);
    EXPECT_EQ(v.Stats().State, viewer::State::kConnected);
  }
  // The new screen reaches the viewer: the whole picture equals it.
  XClient x(sys_->Display());
  ASSERT_TRUE(x.ok());
  x.Paint(100, 100, 64, 64, 0x30C060);
  EXPECT_TRUE(waitUntil(
      [&] {
        auto p = v.Pixel(132, 132);
        return p && (*p)[0] == 0x60 && (*p)[1] == 0xC0 && (*p)[2] == 0x30;
      },
      10s));
  EXPECT_GE(sys_->Host().CountLines("Host screen capture warning") + sys_->Host().CountLines("capture error"), 1);

  ASSERT_FALSE(sys_->StartDemo().has_value());
  auto target = sys_->Demo().WaitForLine("target", 1s);
  ASSERT_TRUE(target);
  int tx = 0, ty = 0, tw = 0, th = 0;
  ASSERT_EQ(std::sscanf(target->c_str(), "target %d %d %d %d", &tx, &ty, &tw, &th), 4);
  const double nx = (tx + tw / 2.0) / 1024.0, ny = (ty + th / 2.0) / 600.0;
  // The host's injector reconnects on its own schedule: clicks until one lands.
  EXPECT_TRUE(waitUntil(
      [&] {
        (void)v.client->SendMouseButton("left", true, nx, ny);
        (void)v.client->SendMouseButton("left", false, nx, ny);
        return sys_->Demo().WaitForLine("click", 200ms).has_value();
      },
      10s))
      << "no click reached the restarted display";
  auto click = sys_->Demo().WaitForLine("click", 0ms);
  ASSERT_TRUE(click);
  int cx = 0, cy = 0, button = 0;
  ASSERT_EQ(std::sscanf(click->c_str(), "click %d %d %d", &cx, &cy, &button), 3);
  EXPECT_NEAR(cx, tx + tw / 2, 2);
  EXPECT_NEAR(cy, ty + th / 2, 2);
  for (std::uint16_t vk : {std::uint16_t{0x4B}, std::uint16_t{0x56}}) {
    ASSERT_TRUE(v.client->SendRawKey(true, vk, 0, false));
    ASSERT_TRUE(v.client->SendRawKey(false, vk, 0, false));
  }
  EXPECT_TRUE(sys_->Demo().WaitForLine("text \"kv\"", 10s)) << "typed keys did not reach the restarted display";

  // The clipboard, with another application on the restarted display.
  ClipboardApp app(sys_->Display());
  ASSERT_TRUE(app.ok());
  ASSERT_TRUE(app.Copy("copied after the restart"));
  EXPECT_TRUE(waitUntil([&] { return v.Stats().LastClipboard == "copied after the restart"; }, 10s))
      << "the restarted display's clipboard did not reach the viewer";
  ASSERT_TRUE(v.client->SendClipboard("pasted from the viewer"));
  std::string got;
  EXPECT_TRUE(waitUntil(
      [&] {
        got = app.Paste();
        return got == "pasted from the viewer";
      },
      10s))
      << "the viewer's clipboard did not reach the restarted display: " << got;
}

TEST_F(EndToEnd, DisconnectAndRelayRestart) {
  Viewer& alice = ConnectAndWatch("alice");
  alice.client->Disconnect();
  EXPECT_TRUE(alice.client->Done().WaitFor(5s));
  // Waits until the relay has dropped alice, so that bob joins an empty room.
  EXPECT_TRUE(waitUntil([&] { return sys_->RelayViewerCount() == 0; }, 5s));

  Viewer& bob = ConnectAndWatch("bob");
  // The port is remembered because the host goes on dialling the same one; a relay on another port
  // would never be found.
  const int port = sys_->Port();
  sys_->KillRelay();
  EXPECT_TRUE(waitUntil(
      [&] { return bob.Stats().State == viewer::State::kEnded || bob.Stats().State == viewer::State::kError; }, 10s));
  EXPECT_EQ(bob.Stats().StatusText, "Connection closed.") << bob.Stats().ErrorText;
  // The host has already logged this line for its first registration, so only a higher count shows
  // a new one.
  const int before = sys_->Host().CountLines("online!");
  ASSERT_FALSE(sys_->StartRelay(port).has_value());
  EXPECT_TRUE(waitUntil([&] { return sys_->Host().CountLines("online!") > before; }, 30s))
      << "the host registered again";
}

TEST(EndToEndWide, BalancedOverRelayNeverWiderThan1280) {
  if (!testsupport::HaveXvfb()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  System sys;
  auto err = sys.Start(1920, 1080);
  ASSERT_FALSE(err.has_value()) << *err;
  Viewer* made = sys.Connect("alice");
  ASSERT_NE(made, nullptr);
  Viewer& v = *made;
  ASSERT_TRUE(v.WaitState(viewer::State::kConnected, 15s));
  // Waiting for a refinement means the loop below checks that kind of frame too, and not just the
  // first keyframe.
  ASSERT_TRUE(waitUntil([&] { return v.Stats().CrispsTotal >= 1; }, 15s));
  for (const auto& h : v.Frames()) {
    // 1920x1080 scaled by two thirds, which keeps the shape of the picture.
    EXPECT_EQ(h.FullW, 1280);
    EXPECT_EQ(h.FullH, 720);
  }
  EXPECT_EQ(v.Stats().RemoteWidth, 1280);
}

TEST(EndToEndTwoMonitors, SelectMonitorSwitchesThePicture) {
  if (!testsupport::HaveXvfb()) {
    GTEST_SKIP() << "Xvfb is not installed";
  }
  System sys;
  bool split = false;
  // The screen is split while Start runs, by a client that lives only in this callback. The
  // callback returns nothing, so the outcome is kept in split and checked afterwards.
  auto err = sys.Start(2560, 720, {}, [&](const std::string& display) {
    XClient x(display);
    split = x.ok() && x.SplitIntoTwoMonitors();
  });
  ASSERT_FALSE(err.has_value()) << *err;
  ASSERT_TRUE(split);
  XClient x(sys.Display());
  ASSERT_TRUE(x.ok());
  // The right-hand monitor starts at x = 1280, so the square sits at x = 200 in that monitor's own
  // picture and its middle at (248, 548).
  x.Paint(1280 + 200, 500, 96, 96, 0x2040E0);  // only on the right-hand monitor
  Viewer* made = sys.Connect("alice");
  ASSERT_NE(made, nullptr);
  Viewer& v = *made;
  ASSERT_TRUE(v.WaitState(viewer::State::kConnected, 15s));
  ASSERT_TRUE(waitUntil([&] { return !v.Frames().empty(); }, 15s));
  ASSERT_EQ(v.Stats().Monitors.size(), 2u);
  EXPECT_EQ(v.Stats().ActiveMonitor, 0);
  // Half of the 2560-wide screen: one monitor is sent, not both side by side.
  EXPECT_EQ(v.Frames()[0].FullW, 1280);

  // Read before the switch, so the keyframe waited for below is one that came after it.
  const auto keyframes = v.Stats().KeyframesTotal;
  ASSERT_TRUE(v.client->SelectMonitor(1));
  EXPECT_TRUE(waitUntil([&] { return v.Stats().ActiveMonitor == 1; }, 10s)) << "monitors_update names monitor 1";
  EXPECT_TRUE(waitUntil([&] { return v.Stats().KeyframesTotal > keyframes; }, 10s));
  EXPECT_TRUE(waitUntil(
      [&] {
        // The coordinates are those of the second monitor. The same point on the first one lies
        // outside the square, so the old picture cannot pass.
        auto p = v.Pixel(248, 548);
        return p && (*p)[0] == 0xE0 && (*p)[1] == 0x40 && (*p)[2] == 0x20;
      },
      10s))
      << "the picture shows the right-hand monitor";
}

}  // namespace
}  // namespace kavo::e2e
