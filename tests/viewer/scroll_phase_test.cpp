// One-line scrolls of real text on a picture scaled 1920 -> 1280, sent the
// way the host sends them (capture with scroll phases, delta with copy
// tiles) and painted by the viewer's framebuffer.
#include "platform/scroll_phase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "codec/encoder.h"
#include "codec/motion.h"
#include "corpus.h"
#include "protocol/frame.h"
#include "viewer/framebuffer.h"

namespace kavo {
namespace {

constexpr int kSrcW = 1920, kSrcH = 1080, kW = 1280, kH = 720;
constexpr int kStep = 13;   // one terminal line
constexpr int kSteps = 17;  // ends at a phase other than 0
// The text column that scrolls; the sidebar at its left stays.
constexpr platform::PixelRect kArea{340, 40, 1560, 1000};

using Pixels = std::vector<std::uint8_t>;

// The corpus text screen, or the generated desktop when the corpus is absent.
const codecbench::Frame& textScreen() {
  static const codecbench::Frame f = [] {
    codecbench::Frame png = codecbench::LoadPNG(std::string(KAVO_CORPUS_DIR) + "/text-1920x1080.png");
    return png.W == kSrcW && png.H == kSrcH ? png : codecbench::MakeDesktop(1);
  }();
  return f;
}

// The screen after `scrolled` rows: the area shows the page `scrolled` rows
// further down (the page wraps).
Pixels screenAt(int scrolled) {
  const codecbench::Frame& t = textScreen();
  Pixels s(t.Pix.begin(), t.Pix.end());
  for (std::int64_t y = kArea.Y; y < kArea.Y + kArea.Height; ++y) {
    const std::int64_t from = kArea.Y + (y - kArea.Y + scrolled) % kArea.Height;
    std::memcpy(&s[(y * kSrcW + kArea.X) * 4], &t.Pix[from * t.Stride + kArea.X * 4], kArea.Width * 4);
  }
  return s;
}

Pixels scaled(const Pixels& screen, bool smooth) {
  Pixels out(std::size_t(kW) * kH * 4);
  platform::ScaleInto(screen.data(), kSrcW, kSrcH, kSrcW * 4, out.data(), kW, kH, smooth);
  return out;
}

double psnr(const Pixels& a, const Pixels& b) {
  double sse = 0;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    for (int k = 0; k < 3; ++k) {
      const double d = double(a[i + k]) - double(b[i + k]);
      sse += d * d;
    }
  }
  const double mse = sse / (3.0 * double(a.size() / 4));
  return 10 * std::log10(255.0 * 255.0 / std::max(mse, 1e-9));
}

// The host side (capturer with its kept scaled picture, the loop's
// reference) and a viewer's framebuffer.
struct Stream {
  Stream(codec::PlannerKind p, bool on) : planner(p), phases(on) {}
  codec::PlannerKind planner;
  bool phases;
  codec::Encoder enc{4};
  platform::PhasedScaler phaser;
  Pixels screen, picture, reference, scratch;
  viewer::Framebuffer fb;
  std::uint32_t seq = 0;
  std::size_t copies = 0;

  codec::DirtyOptions options() const {
    codec::DirtyOptions o;
    o.MotionJPEG = true;  // over the relay
    o.Planner = planner;
    o.Quality = 52;
    return o;
  }

  std::size_t send(std::uint8_t flags, const Pixels& source, const std::vector<codec::CopyRect>& cp,
                   const std::vector<codec::PlannedRect>& rects, int quality) {
    std::vector<protocol::TileRect> tiles;
    for (const codec::CopyRect& c : cp) tiles.push_back(codec::CopyTile(c));
    auto coded = enc.EncodePlanned(source, kW * 4, rects, codec::TileCodingFor(planner, quality, flags != 0));
    EXPECT_TRUE(coded);
    std::move(coded->begin(), coded->end(), std::back_inserter(tiles));
    const protocol::FrameExtensions ext{!cp.empty()};
    auto msg = protocol::EncodeFrameV3({3, flags, ++seq, kW, kH, 0}, tiles, ext);
    EXPECT_TRUE(msg);
    auto f = protocol::DecodeFrameV3(*msg, ext);
    EXPECT_TRUE(f);
    auto decoded = viewer::DecodeV3Tiles(f->Tiles);
    EXPECT_TRUE(decoded);
    EXPECT_TRUE(fb.CompositeV3(3, flags, seq, kW, kH, int(decoded->size()), *decoded));
    copies += cp.size();
    return msg->size();
  }

  void start(const Pixels& s) {
    screen = s;
    phaser.Resize(kSrcW, kSrcH, kW, kH);
    phaser.Enable(phases);
    picture.assign(std::size_t(kW) * kH * 4, 0);
    phaser.ScaleAll(screen.data(), kSrcW * 4, picture.data());
    send(1, picture, {}, enc.PlanKeyframeRects(picture, kW, kH, kW * 4, options()), 52);
    reference = picture;
  }

  // The screen changed to `next` in `damage`; the delta's bytes.
  std::size_t step(const Pixels& next, std::span<const platform::PixelRect> damage = {&kArea, 1}) {
    const std::span<const platform::PixelRect> area = damage;
    phaser.Remember(screen.data(), kSrcW * 4, area);
    screen = next;
    std::vector<platform::PixelRect> written;
    phaser.Update(screen.data(), kSrcW * 4, picture.data(), area, written);
    codec::MotionPlan plan = codec::PlanDeltaWithMotion(enc, reference, picture, kW, kH, kW * 4, options(), scratch);
    const std::size_t bytes = send(0, picture, plan.Copies, plan.Delta.Rects, 52);
    auto take = [&](const codec::Rect& r) {
      for (int y = r.MinY; y < r.MaxY; ++y)
        std::memcpy(&reference[(y * kW + r.MinX) * 4], &picture[(y * kW + r.MinX) * 4], r.Width() * 4);
    };
    for (const codec::CopyRect& c : plan.Copies) take(c.Dst);
    for (const codec::Rect& r : plan.Lossy) take(r);
    for (const codec::PlannedRect& r : plan.Delta.Rects) take(r.Rect);
    return bytes;
  }
};

// The picture rows and columns of the area.
constexpr std::int64_t kI0 = (kArea.Y * kH + kSrcH - 1) / kSrcH,
                       kI1 = ((kArea.Y + kArea.Height) * kH + kSrcH - 1) / kSrcH;
constexpr std::int64_t kJ0 = (kArea.X * kW + kSrcW - 1) / kSrcW,
                       kJ1 = ((kArea.X + kArea.Width) * kW + kSrcW - 1) / kSrcW;

// The downscale of the screen with the area's sample rows at phase A:
// (1080 i + A) / 720 (nearest: its floor; smooth: bilinear at it), edge
// rows whose sample would leave the area at phase 0.
Pixels atPhase(const Pixels& screen, int phase, bool smooth) {
  Pixels out = scaled(screen, smooth);
  for (std::int64_t i = kI0; i < kI1; ++i) {
    std::int64_t fy8 = static_cast<std::int64_t>(std::floor((double(kSrcH) * i + phase) * 256.0 / kH));
    if ((fy8 >> 8) < kArea.Y || (fy8 >> 8) >= kArea.Y + kArea.Height) fy8 = kSrcH * i * 256 / kH;
    const std::int64_t y0 = fy8 >> 8, y1 = std::min<std::int64_t>(y0 + 1, kSrcH - 1), fy = smooth ? fy8 & 255 : 0;
    for (std::int64_t j = kJ0; j < kJ1; ++j) {
      const std::int64_t fx8 = kSrcW * j * 256 / kW, x0 = fx8 >> 8, x1 = std::min<std::int64_t>(x0 + 1, kSrcW - 1);
      const std::int64_t fx = smooth ? fx8 & 255 : 0;
      for (int k = 0; k < 3; ++k) {
        auto p = [&](std::int64_t x, std::int64_t y) { return std::int64_t(screen[(y * kSrcW + x) * 4 + k]); };
        const std::int64_t v = p(x0, y0) * (256 - fx) * (256 - fy) + p(x1, y0) * fx * (256 - fy) +
                               p(x0, y1) * (256 - fx) * fy + p(x1, y1) * fx * fy;
        out[(i * kW + j) * 4 + k] = std::uint8_t((v + 32768) >> 16);
      }
    }
  }
  return out;
}

// The phase A (within half a row of the plain downscale's mean position,
// -360 <= A <= 720) at which the picture is the nearest downscale of the
// screen, or nothing.
std::optional<int> phaseOf(const Pixels& picture, const Pixels& screen) {
  for (int phase = -360; phase <= 720; phase += 360) {
    if (atPhase(screen, phase, false) == picture) return phase;
  }
  return std::nullopt;
}

TEST(ScrollPhases, OneLineScrollsOfTextAtOneAndAHalfMoveWholeRows) {
  for (const codec::PlannerKind planner : {codec::PlannerKind::kSpecified, codec::PlannerKind::kAdaptive}) {
    SCOPED_TRACE(planner == codec::PlannerKind::kAdaptive ? "adaptive" : "specified");
    Stream with{planner, true}, without{planner, false};
    with.start(screenAt(0));
    without.start(screenAt(0));
    std::size_t bytesWith = 0, bytesWithout = 0;
    double psnrWith = 0, psnrWithout = 0, psnrSamePhase = 0;
    for (int k = 1; k <= kSteps; ++k) {
      const Pixels next = screenAt(k * kStep);
      bytesWith += with.step(next);
      bytesWithout += without.step(next);
      const std::optional<int> phase = phaseOf(with.picture, next);
      ASSERT_TRUE(phase) << "step " << k << ": not a downscale of the screen";
      // Against the screen at the same size: as it is, and sampled where
      // the phased picture shows it.
      const Pixels truth = scaled(next, true);
      psnrWith += psnr(with.fb.BGRA, truth) / kSteps;
      psnrWithout += psnr(without.fb.BGRA, truth) / kSteps;
      psnrSamePhase += psnr(with.fb.BGRA, atPhase(next, *phase, true)) / kSteps;
    }
    std::printf(
        "1-line scrolls at 1920 -> 1280: %zu bytes a step with phases, %zu without (%.3fx); "
        "PSNR against the smooth downscale %.2f dB vs %.2f dB (%.2f dB against it at the same phase)\n",
        bytesWith / kSteps, bytesWithout / kSteps, double(bytesWith) / double(bytesWithout), psnrWith, psnrWithout,
        psnrSamePhase);
    EXPECT_GT(with.copies, std::size_t(kSteps - 1));
    EXPECT_LT(bytesWith * 2, bytesWithout) << "the exposed rows only";
    // Sharper (the text stays lossless) but up to half a row off its place
    // on some steps: within 1.5 dB of the plain stream as the screen is,
    // as good (within 0.1 dB) sampled where it shows it.
    EXPECT_GE(psnrWith, psnrWithout - 1.5);
    EXPECT_GE(psnrSamePhase, psnrWithout - 0.1);
    // Settling: the area back to phase 0 is the plain downscale again.
    std::vector<platform::PixelRect> reset;
    with.phaser.ResetPhases(with.screen.data(), kSrcW * 4, with.picture.data(), reset);
    EXPECT_FALSE(reset.empty());
    EXPECT_TRUE(with.phaser.PhasedRects().empty());
    EXPECT_TRUE(with.picture == scaled(with.screen, false));
  }
}

// A window (a piece of the text capture) dragged over the desktop capture:
// its region keeps a row and a column phase and moves with it, so every
// step is a copy of the old picture and the pixels it uncovers.
constexpr int kDragSteps = 12;
constexpr platform::PixelRect kWindow{200, 150, 640, 480};  // where it starts

const codecbench::Frame& desktopScreen() {
  static const codecbench::Frame f = [] {
    codecbench::Frame png = codecbench::LoadPNG(std::string(KAVO_CORPUS_DIR) + "/desktop-1920x1080.png");
    return png.W == kSrcW && png.H == kSrcH ? png : codecbench::MakeDesktop(1);
  }();
  return f;
}

Pixels windowAt(const platform::PixelRect& w) {
  const codecbench::Frame& d = desktopScreen();
  const codecbench::Frame& t = textScreen();
  Pixels s(d.Pix.begin(), d.Pix.end());
  for (std::int64_t y = 0; y < w.Height; ++y)
    std::memcpy(&s[((w.Y + y) * kSrcW + w.X) * 4], &t.Pix[(300 + y) * t.Stride + 400 * 4], w.Width * 4);
  return s;
}

// The damage of a window moved from a to b: their bounds, or the bands X
// reports (rows split where either edge is, each band's covered columns).
std::vector<platform::PixelRect> damageOf(const platform::PixelRect& a, const platform::PixelRect& b, bool bands) {
  const std::int64_t x0 = std::min(a.X, b.X), y0 = std::min(a.Y, b.Y);
  if (!bands)
    return {{x0, y0, std::max(a.X + a.Width, b.X + b.Width) - x0, std::max(a.Y + a.Height, b.Y + b.Height) - y0}};
  std::vector<std::int64_t> ys = {a.Y, a.Y + a.Height, b.Y, b.Y + b.Height};
  std::sort(ys.begin(), ys.end());
  std::vector<platform::PixelRect> out;
  for (std::size_t k = 0; k + 1 < ys.size(); ++k) {
    if (ys[k] == ys[k + 1]) continue;
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
    for (const platform::PixelRect& r : {a, b}) {
      if (r.Y <= ys[k] && ys[k + 1] <= r.Y + r.Height) spans.emplace_back(r.X, r.X + r.Width);
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      auto [s0, s1] = spans[i];
      while (i + 1 < spans.size() && spans[i + 1].first <= s1) s1 = std::max(s1, spans[++i].second);
      out.push_back({s0, ys[k], s1 - s0, ys[k + 1] - ys[k]});
    }
  }
  return out;
}

// The nearest downscale with the window's samples at phases (ax, ay):
// column j samples (1920 j + ax) / 1280, row i (1080 i + ay) / 720, each
// at phase 0 where that leaves the window.
Pixels atPhases(const Pixels& screen, const platform::PixelRect& w, int ax, int ay) {
  Pixels out = scaled(screen, false);
  auto sample = [](std::int64_t k, int phase, std::int64_t srcLen, std::int64_t len, std::int64_t lo, std::int64_t n) {
    const std::int64_t s = static_cast<std::int64_t>(std::floor((double(srcLen) * k + phase) / double(len)));
    return s >= lo && s < lo + n ? s : srcLen * k / len;
  };
  for (std::int64_t i = (w.Y * kH + kSrcH - 1) / kSrcH; i < ((w.Y + w.Height) * kH + kSrcH - 1) / kSrcH; ++i) {
    const std::int64_t sy = sample(i, ay, kSrcH, kH, w.Y, w.Height);
    for (std::int64_t j = (w.X * kW + kSrcW - 1) / kSrcW; j < ((w.X + w.Width) * kW + kSrcW - 1) / kSrcW; ++j) {
      const std::int64_t sx = sample(j, ax, kSrcW, kW, w.X, w.Width);
      std::memcpy(&out[(i * kW + j) * 4], &screen[(sy * kSrcW + sx) * 4], 3);
    }
  }
  return out;
}

// The phases (within half a pixel of the plain downscale's mean position
// on each axis) at which the picture is the nearest downscale of the
// screen with the window there.
std::optional<std::pair<int, int>> phasesOf(const Pixels& picture, const Pixels& screen, const platform::PixelRect& w) {
  for (int ay = -360; ay <= 720; ay += 360) {
    for (int ax = -640; ax <= 1280; ax += 640) {
      if (atPhases(screen, w, ax, ay) == picture) return std::pair{ax, ay};
    }
  }
  return std::nullopt;
}

TEST(ScrollPhases, DraggedWindowAtOneAndAHalfMovesAsACopy) {
  struct Case {
    int dx, dy;
    codec::PlannerKind planner;
    bool bands;  // damage in bands (a desktop below that repaints only what it must), not the bounds
  };
  const Case cases[] = {
      {8, 5, codec::PlannerKind::kAdaptive, false},  // diagonal, neither a whole number of picture pixels
      {8, 5, codec::PlannerKind::kSpecified, false},  {8, 5, codec::PlannerKind::kAdaptive, true},
      {-13, 7, codec::PlannerKind::kAdaptive, false},  // left and down
      {20, 0, codec::PlannerKind::kAdaptive, false},   // sideways only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.dx << ", " << c.dy << ")"
                                    << (c.planner == codec::PlannerKind::kAdaptive ? " adaptive" : " specified")
                                    << (c.bands ? " in bands" : ""));
    Stream with{c.planner, true}, without{c.planner, false};
    with.start(windowAt(kWindow));
    without.start(windowAt(kWindow));
    std::size_t bytesWith = 0, bytesWithout = 0;
    double psnrWith = 0, psnrWithout = 0;
    int phased = 0;
    platform::PixelRect w = kWindow;
    for (int k = 1; k <= kDragSteps; ++k) {
      const platform::PixelRect last = w;
      w.X += c.dx;
      w.Y += c.dy;
      const Pixels next = windowAt(w);
      const std::vector<platform::PixelRect> damage = damageOf(last, w, c.bands);
      bytesWith += with.step(next, damage);
      bytesWithout += without.step(next, damage);
      const auto phases = phasesOf(with.picture, next, w);
      ASSERT_TRUE(phases) << "step " << k << ": not a downscale of the screen";
      phased += *phases != std::pair{0, 0};
      const Pixels truth = scaled(next, true);
      psnrWith += psnr(with.fb.BGRA, truth) / kDragSteps;
      psnrWithout += psnr(without.fb.BGRA, truth) / kDragSteps;
    }
    std::printf(
        "window dragged (%d, %d) a step at 1920 -> 1280%s: %zu bytes a step with phases, %zu without (%.3fx), "
        "%zu copies; PSNR against the smooth downscale %.2f dB vs %.2f dB\n",
        c.dx, c.dy, c.bands ? " (damage in bands)" : "", bytesWith / kDragSteps, bytesWithout / kDragSteps,
        double(bytesWith) / double(bytesWithout), with.copies, psnrWith, psnrWithout);
    EXPECT_GT(phased, 0);
    EXPECT_GE(with.copies, std::size_t(kDragSteps));
    EXPECT_LT(bytesWith * 2, bytesWithout) << "the uncovered pixels only";
    EXPECT_GE(psnrWith, psnrWithout - 1.5);
    std::vector<platform::PixelRect> reset;
    with.phaser.ResetPhases(with.screen.data(), kSrcW * 4, with.picture.data(), reset);
    EXPECT_TRUE(with.phaser.PhasedRects().empty());
    EXPECT_TRUE(with.picture == scaled(with.screen, false));
  }
}

// FindMove on the native screen (all of it damaged, as when the desktop
// below repaints): the moved window's rectangle exactly, whatever it uncovers.
TEST(ScrollPhases, FindMoveFindsTheMovedRectangle) {
  struct Case {
    const char* name;
    int dx, dy;
    bool flatStrip;  // part of the uncovered strip is one colour (so it matches there)
    bool sideways;   // the content moves inside a pane that stays
    bool found;
  };
  const Case cases[] = {
      {"drag", 8, 5, false, false, true},
      {"drag uncovering a flat strip", 8, 5, true, false, true},
      {"drag up and left", -13, -7, false, false, true},
      {"sideways scroll", -20, 0, false, true, true},
      {"further than it looks", platform::kMaxShift + 8, 0, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pixels before(std::size_t(kSrcW) * kSrcH * 4);
    std::uint64_t r = 11;
    for (std::uint8_t& b : before) {
      r ^= r << 13;
      r ^= r >> 7;
      r ^= r << 17;
      b = std::uint8_t(r);
    }
    platform::PixelRect w = kWindow;
    if (c.flatStrip) {
      // The first probe row inside the window crosses the flat part: the
      // segment at the strip's edge votes first.
      w.Y = 180;
      for (std::int64_t y = w.Y + 40; y < w.Y + 300; ++y)
        for (std::int64_t x = w.X - 20; x < w.X + 20; ++x) std::memcpy(&before[(y * kSrcW + x) * 4], "\x36\x34\x2e", 3);
    }
    Pixels now = before;
    const codecbench::Frame& t = textScreen();
    auto put = [&](Pixels& s, const platform::PixelRect& at, std::int64_t from) {
      for (std::int64_t y = 0; y < at.Height; ++y)
        std::memcpy(&s[((at.Y + y) * kSrcW + at.X) * 4], &t.Pix[(300 + y) * t.Stride + (from + 400) * 4], at.Width * 4);
    };
    platform::PixelRect want{w.X + c.dx, w.Y + c.dy, w.Width, w.Height};
    if (c.sideways) {
      put(before, w, 0);
      put(now, w, -c.dx);
      // Rows of the pane that read the same after the scroll (blank) are
      // left out at its ends.
      auto still = [&](std::int64_t y) {
        return std::memcmp(&before[(y * kSrcW + w.X) * 4], &now[(y * kSrcW + w.X) * 4], w.Width * 4) == 0;
      };
      std::int64_t y0 = w.Y, y1 = w.Y + w.Height;
      while (still(y0)) ++y0;
      while (still(y1 - 1)) --y1;
      want = {w.X, y0, w.Width + c.dx, y1 - y0};
    } else {
      put(before, w, 0);
      put(now, want, 0);
    }
    const auto mv = platform::FindMove(before.data(), kSrcW * 4, now.data(), kSrcW * 4, kSrcW, kSrcH, 64, 48);
    ASSERT_EQ(mv.has_value(), c.found);
    if (!mv) continue;
    EXPECT_EQ(mv->Dx, c.dx);
    EXPECT_EQ(mv->Dy, c.dy);
    EXPECT_EQ(mv->Dst, want) << mv->Dst.X << "," << mv->Dst.Y << " " << mv->Dst.Width << "x" << mv->Dst.Height;
  }
}

// Scaling only the changed regions with phases gives what scaling all of
// the screen with the same phases gives; without phases, the plain scale.
TEST(ScrollPhases, RegionScalingMatchesScalingEverything) {
  struct Case {
    int srcW, srcH, w, h, dx, dy;
    bool phased;  // a phase is expected after the move
  };
  const Case cases[] = {
      {1920, 1080, 1280, 720, 0, 13, true},   {1920, 1080, 1280, 720, 0, 39, false},  // 26 rows exactly: phase 0
      {3840, 2160, 1280, 720, 0, 28, true},                                           // 3.0
      {1200, 1000, 640, 384, 0, 13, true},                                            // any ratio
      {1920, 1080, 1920, 1080, 0, 13, false},                                         // native: nothing to keep
      {1920, 1080, 1280, 720, 8, 5, true},                                            // both ways
      {1920, 1080, 1280, 720, 13, 0, true},                                           // sideways
      {1200, 1000, 640, 384, 7, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.srcW << "x" << c.srcH << " -> " << c.w << "x" << c.h << ", (" << c.dx << ", "
                                    << c.dy << ")");
    Pixels src(std::size_t(c.srcW) * c.srcH * 4);
    std::uint64_t s = 7;
    auto next = [&] {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      return std::uint8_t(s);
    };
    // Rows of distinct content.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = next();
    platform::PhasedScaler ph;
    ph.Resize(c.srcW, c.srcH, c.w, c.h);
    ph.Enable(true);
    Pixels dst(std::size_t(c.w) * c.h * 4);
    ph.ScaleAll(src.data(), c.srcW * 4, dst.data());
    const platform::PixelRect area{c.srcW / 8, c.srcH / 10, c.srcW / 2, c.srcH * 6 / 10};
    const platform::PixelRect regions[] = {area};
    ph.Remember(src.data(), c.srcW * 4, regions);
    for (std::int64_t y = area.Y; y < area.Y + area.Height - c.dy; ++y)
      std::memmove(&src[(y * c.srcW + area.X) * 4], &src[((y + c.dy) * c.srcW + area.X + c.dx) * 4],
                   (area.Width - c.dx) * 4);
    std::vector<platform::PixelRect> written;
    ph.Update(src.data(), c.srcW * 4, dst.data(), regions, written);
    EXPECT_EQ(!ph.PhasedRects().empty(), c.phased);
    // More changes across the area's edges, scaled region by region.
    const platform::PixelRect more[] = {{area.X - 7, area.Y - 5, 40, 30},
                                        {area.X + 30, area.Y + area.Height - 3, 90, 9},
                                        {area.X + area.Width - 11, area.Y + 50, 25, 17}};
    for (const platform::PixelRect& r : more) {
      for (std::int64_t y = r.Y; y < r.Y + r.Height; ++y)
        for (std::int64_t x = r.X; x < r.X + r.Width; ++x) src[(y * c.srcW + x) * 4 + 1] = next();
      EXPECT_GT(ph.ScaleRegion(src.data(), c.srcW * 4, dst.data(), r).Width, 0);
    }
    Pixels all(dst.size());
    ph.ScaleAll(src.data(), c.srcW * 4, all.data());
    EXPECT_TRUE(all == dst);
    ph.ResetPhases(src.data(), c.srcW * 4, dst.data(), written);
    Pixels plain(dst.size());
    platform::ScaleInto(src.data(), c.srcW, c.srcH, c.srcW * 4, plain.data(), c.w, c.h, false);
    EXPECT_TRUE(plain == dst);
  }
}

}  // namespace
}  // namespace kavo

namespace kavo {
namespace {

// An area that keeps changing without moving (an animation) rests: a
// scroll that starts there is found within kRetryEvery frames, not at once.
// Damage without a change (the pointer above it) and a small animation
// inside a larger scroll do not make it rest.
TEST(ScrollPhases, AnAnimatedAreaIsLookedAtOnlyNowAndThen) {
  struct Case {
    const char* name;
    platform::PixelRect rested;  // damaged before the scroll
    bool change;                 // and changed (a column flickers)
    bool rests;
  };
  const Case cases[] = {
      {"animated", kArea, true, true},
      {"damaged, unchanged", kArea, false, false},
      {"small animation inside", {kArea.X + 100, kArea.Y + 100, 200, 100}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pixels src = screenAt(0), dst(std::size_t(kW) * kH * 4);
    platform::PhasedScaler ph;
    ph.Resize(kSrcW, kSrcH, kW, kH);
    ph.Enable(true);
    ph.ScaleAll(src.data(), kSrcW * 4, dst.data());
    auto frame = [&](const Pixels& next, const platform::PixelRect& r) {
      const platform::PixelRect regions[] = {r};
      ph.Remember(src.data(), kSrcW * 4, regions);
      src = next;
      std::vector<platform::PixelRect> written;
      ph.Update(src.data(), kSrcW * 4, dst.data(), regions, written);
    };
    // An even number of flickers: the screen ends as it was.
    for (int k = 0; k < 2 * ((platform::PhasedScaler::kMissesBeforeRest + 1) / 2); ++k) {
      Pixels next = src;
      const platform::PixelRect& r = c.rested;
      for (std::int64_t y = r.Y; y < r.Y + r.Height && c.change; ++y) next[(y * kSrcW + r.X + 5) * 4] ^= 0x40;
      frame(next, r);
      ASSERT_TRUE(ph.PhasedRects().empty());
    }
    int found = 0;
    for (int k = 1; k <= platform::PhasedScaler::kRetryEvery && found == 0; ++k) {
      frame(screenAt(k * kStep), kArea);
      if (!ph.PhasedRects().empty()) found = k;
    }
    EXPECT_GT(found, 0) << "found within the retry interval";
    EXPECT_EQ(found > 1, c.rests) << "found at step " << found;
  }
}

}  // namespace
}  // namespace kavo
