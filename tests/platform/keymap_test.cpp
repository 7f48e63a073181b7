/*
 * Pins the platform-independent input rules with tables of inputs and exact results: key lookup
 * and dispatch, wheel amounts, pointer coordinates and key combinations. The lookups feed
 * ResolveVK, which in turn serves PlanKeyDispatch when a modifier is held. Two helpers carry state
 * between calls, the wheel remainder and the failure log limiter, so their tests depend on call
 * order. The rest checks how relaunch arguments and the consent text are built.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/keymap.h"
#include "platform/services.h"

namespace kavo::platform {
namespace {

// The totals are fixed on purpose: adding or removing a table entry must come with a change here,
// while the samples below check the contents.
TEST(KeyTables, SizesAndSampleEntries) {
  EXPECT_EQ(CodeTableSize(), 105u);
  EXPECT_EQ(KeyNameTableSize(), 38u);
  struct C {
    const char* code;
    std::uint16_t vk;
    bool ext;
  };
  // Some keys share a virtual key and differ only in the extended flag: Enter and NumpadEnter are
  // both 13, so losing the flag would make them the same key.
  for (const C& c :
       {C{"NumpadEnter", 13, true}, C{"Enter", 13, false}, C{"ControlRight", 163, true}, C{"AltRight", 165, true},
        C{"KeyZ", 90, false}, C{"Digit0", 48, false}, C{"Numpad9", 105, false}, C{"NumpadSubtract", 109, false},
        C{"NumpadDivide", 111, true}, C{"F12", 123, false}, C{"NumLock", 144, true}, C{"Quote", 222, false},
        C{"IntlBackslash", 226, false}, C{"ContextMenu", 93, true}}) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(LookupCode(c.code));
    EXPECT_EQ(*LookupCode(c.code), (KeyCodeEntry{c.vk, c.ext}));
  }
  EXPECT_FALSE(LookupCode("keya"));  // exact case
  EXPECT_EQ(*LookupKeyName(" "), (KeyCodeEntry{32, false}));
  EXPECT_EQ(*LookupKeyName("del"), (KeyCodeEntry{46, true}));
  EXPECT_EQ(*LookupKeyName("os"), (KeyCodeEntry{91, true}));
  EXPECT_EQ(*LookupKeyName("f1"), (KeyCodeEntry{112, false}));
}

// The physical code is tried first, then the key name, then a single letter or digit. Letters
// resolve to their upper-case ASCII value, so "c" and "C" both give 67. With no match at any stage
// the result is empty.
TEST(ResolveVK, Order) {
  EXPECT_EQ(ResolveVK("x", "KeyA")->VK, 65);  // code wins
  EXPECT_EQ(ResolveVK("Escape", "")->VK, 27);
  EXPECT_EQ(ResolveVK("c", "")->VK, 67);
  EXPECT_EQ(ResolveVK("C", "")->VK, 67);
  EXPECT_EQ(ResolveVK("7", "")->VK, 55);
  EXPECT_FALSE(ResolveVK("?", ""));
  EXPECT_FALSE(ResolveVK("ab", "Nope"));
}

// A row with vk at -1 and an empty text means the key event is dropped altogether.
struct PlanCase {
  const char* name;
  const char* key;
  const char* code;
  bool ctrl, alt, meta;
  int vk;            // -1: no virtual key
  const char* text;  // "" : no text
};

// Text outside ASCII beats the physical code unless ctrl is held, since a shortcut needs the key
// and not the character. "Dead" is only four characters long and would pass the short-text rule
// that types "abcd", so it needs its own exclusion; with a known code it still presses that key.
TEST(PlanKeyDispatch, Table) {
  const PlanCase cases[] = {
      {"letter by code", "a", "KeyA", false, false, false, 65, ""},
      {"non-ascii on a physical key is typed", "\xC3\xA4", "KeyQ", false, false, false, -1, "\xC3\xA4"},
      {"non-ascii with ctrl replays the key", "\xC3\xA4", "KeyQ", true, false, false, 81, ""},
      {"euro without code typed", "\xE2\x82\xAC", "", false, false, false, -1, "\xE2\x82\xAC"},
      {"space from name table", " ", "", false, false, false, 32, ""},
      {"dead key dropped", "Dead", "", false, false, false, -1, ""},
      {"dead key on Quote", "Dead", "Quote", false, false, false, 222, ""},
      {"unidentified dropped", "Unidentified", "", false, false, false, -1, ""},
      {"four characters typed", "abcd", "", false, false, false, -1, "abcd"},
      {"five characters dropped", "abcde", "", false, false, false, -1, ""},
      {"ctrl+c through ResolveVK", "c", "", true, false, false, 67, ""},
      {"meta+x through ResolveVK", "x", "", false, false, true, 88, ""},
      {"alt blocks typing of text", "\xE2\x82\xAC", "", false, true, false, -1, ""},
      {"DEL char reaches the short-text rule", "\x7F", "", false, false, false, -1, "\x7F"},
      {"name table ignores case", "ArrowLeft", "", false, false, false, 37, ""},
      {"unknown code falls through to text", "q", "Unknown", false, false, false, -1, "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyPlan p = PlanKeyDispatch(c.key, c.code, c.ctrl, c.alt, false, c.meta);
    EXPECT_EQ(p.UseVK, c.vk >= 0);
    if (c.vk >= 0) {
      EXPECT_EQ(p.Key.VK, c.vk);
    }
    // Text only counts when no virtual key is used, so it is compared as empty in the other case.
    EXPECT_EQ(p.UseVK ? std::string() : p.Text, std::string(c.text));
  }
}

// The sign flips and the amount is scaled by 1.2, so 75 gives -90. Small nonzero amounts are
// raised to a full 120, as 30 shows, while 50 is already scaled to -60. The result is capped at
// 1200: 5000 would give 6000. NaN and both infinities give 0 rather than the cap.
TEST(ComputeWheelDelta, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, int> cases[] = {{100, -120}, {-240, 288},   {30, -120},     {75, -90},     {5000, -1200},
                                          {-30, 120},  {0, 0},        {nan, 0},       {inf, 0},      {-inf, 0},
                                          {50, -60},   {-5000, 1200}, {5e-324, -120}, {-5e-324, 120}};
  for (auto [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ComputeWheelDelta(in), want);
  }
}

// Sequences of wheel amounts and the notches each gives.
TEST(TakeWheelNotches, RemainderKeepsDirectionOnly) {
  // One notch is 120. Amounts in the same direction add up across calls, but a change of direction
  // discards the remainder first: after 288 leaves 48, an amount of -120 gives a whole notch back,
  // where a plain sum of -72 would give none.
  struct Case {
    const char* name;
    std::vector<std::pair<std::int32_t, std::int32_t>> steps;  // amount, notches
  };
  const std::vector<Case> cases = {
      {"whole notches", {{120, 1}, {-240, -2}}},
      {"remainder adds up", {{288, 2}, {72, 1}}},  // 48 left, then 120
      {"small amounts gather", {{60, 0}, {60, 1}, {-60, 0}, {-60, -1}}},
      {"reversal after a remainder gives a notch", {{288, 2}, {-120, -1}}},  // up 240, then 30 down
      {"reversal both ways", {{-90, 0}, {90, 0}, {30, 1}}},
  };
  for (const auto& c : cases) {
    // The function updates this remainder in place, so each case starts from zero and its steps
    // must run in order.
    std::int32_t rem = 0;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(TakeWheelNotches(rem, c.steps[i].first), c.steps[i].second) << c.name << " step " << i;
    }
  }
}

// A normalised 1 means the last pixel of the monitor, not the one after it. The spans are
// therefore width - 1 and height - 1, here 1919 of 3839 columns for the right edge of the
// secondary monitor.
TEST(MapMonitorNormToVirtualAbs, SecondaryLeftOfPrimary) {
  // Desktop -1920..1919 wide, primary at 0, secondary at -1920.
  const MonitorInfo primary{0, "Display 1", 0, 0, 1920, 1080, true};
  const MonitorInfo secondary{1, "Display 2", -1920, 0, 1920, 1080, false};
  EXPECT_EQ(MapMonitorNormToVirtualAbs(primary, -1920, 0, 3840, 1080, 1, 1), std::make_pair(65535, 65535));
  auto [x0, y0] = MapMonitorNormToVirtualAbs(secondary, -1920, 0, 3840, 1080, 0, 0);
  EXPECT_EQ(x0, 0);
  EXPECT_EQ(y0, 0);
  auto [x1, y1] = MapMonitorNormToVirtualAbs(secondary, -1920, 0, 3840, 1080, 1, 0.5);
  EXPECT_EQ(x1, 32759);  // round(1919 * 65535 / 3839)
  EXPECT_EQ(y1, 32768);  // round(539.5 * 65535 / 1079)
  // Back to desktop pixels: first and last column of the secondary monitor.
  EXPECT_EQ(AbsToPixel(x0, -1920, 3840), -1920);
  // Column -1 is the last one on the secondary monitor. Landing one further would put the pointer
  // on the primary, which starts at 0.
  EXPECT_EQ(AbsToPixel(x1, -1920, 3840), -1);
  // Out-of-range and NaN inputs are clamped, never garbage.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // -3 clamps to 0 and NaN counts as 0, so both axes end at the start of the secondary monitor,
  // which is also the start of the desktop.
  EXPECT_EQ(MapMonitorNormToVirtualAbs(secondary, -1920, 0, 3840, 1080, -3, nan), std::make_pair(0, 0));
  EXPECT_EQ(MapMonitorNormToVirtualAbs(primary, -1920, 0, 3840, 1080, 7, 2), std::make_pair(65535, 65535));
  // Degenerate sizes do not divide by zero.
  EXPECT_EQ(MapMonitorNormToVirtualAbs(MonitorInfo{0, "", 0, 0, 1, 1, true}, 0, 0, 1, 1, 1, 1),
            std::make_pair(65535, 65535));
}

TEST(MapMonitorNormToVirtualAbs, RoundTripsEveryColumnOfAMonitor) {
  const MonitorInfo mon{1, "", 1920, 0, 1280, 720, false};
  for (std::int64_t px = 0; px < 1280; ++px) {
    // Dividing by 1279 makes the last column exactly 1. The 65535 steps spread over 3199 column
    // gaps leave about 20 steps for each, enough for rounding to recover every pixel.
    const double x = static_cast<double>(px) / 1279.0;
    auto [ax, ay] = MapMonitorNormToVirtualAbs(mon, 0, 0, 3200, 1080, x, 0);
    ASSERT_EQ(AbsToPixel(ax, 0, 3200), 1920 + px) << px;
    (void)ay;
  }
}

// Finite values outside 0 to 1 are clamped to the nearer end, but positive infinity gives 0,
// unlike 9, which gives 65535.
TEST(NormTo65535, Table) {
  EXPECT_EQ(NormTo65535(0), 0);
  EXPECT_EQ(NormTo65535(1), 65535);
  EXPECT_EQ(NormTo65535(0.5), 32768);  // 32767.5 rounds away from zero
  EXPECT_EQ(NormTo65535(-1), 0);
  EXPECT_EQ(NormTo65535(9), 65535);
  EXPECT_EQ(NormTo65535(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(NormTo65535(std::numeric_limits<double>::infinity()), 0);
}

// Names are trimmed, compared without case and accepted in short and long forms, so the refusal
// cannot depend on spelling. A refused plan has an empty press list, which keeps a caller from
// sending part of the combination.
TEST(PlanCombo, CtrlAltDelRefusedOthersPressedInOrder) {
  ComboPlan refused = PlanCombo({"Ctrl", "  alt  ", "Del"});
  EXPECT_EQ(refused.Refusal, kCtrlAltDelRefusal);
  EXPECT_TRUE(refused.Press.empty());
  EXPECT_FALSE(PlanCombo({"control", "ALT", "delete"}).Refusal.empty());

  ComboPlan ok = PlanCombo({"ctrl", "shift", "bogus", "esc"});
  EXPECT_TRUE(ok.Refusal.empty());
  ASSERT_EQ(ok.Press.size(), 3u);  // the unknown name is skipped
  EXPECT_EQ(ok.Press[0].VK, 162);
  EXPECT_EQ(ok.Press[1].VK, 160);
  EXPECT_EQ(ok.Press[2].VK, 27);
  // Two of the three keys are not enough for a refusal.
  EXPECT_TRUE(PlanCombo({"ctrl", "alt"}).Refusal.empty());
}

TEST(FailureLogLimiter, OneLinePerThreeSecondsAcrossThreads) {
  FailureLogLimiter lim;
  // Times are nanoseconds supplied by the caller, so no test has to sleep. The interval ends
  // inclusively: 2,999,999,999 later is still quiet, 3,000,000,000 later logs again.
  const std::int64_t t0 = 1'700'000'000'000'000'000;
  EXPECT_TRUE(lim.ShouldLog(t0));
  EXPECT_FALSE(lim.ShouldLog(t0 + 2'999'999'999));
  EXPECT_TRUE(lim.ShouldLog(t0 + 3'000'000'000));

  FailureLogLimiter shared;
  // All 8000 calls carry the same time, so exactly one may win. Checking the last time and storing
  // the new one must be a single atomic step, or two threads could both log.
  std::atomic<int> logged{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k)
        if (shared.ShouldLog(t0)) ++logged;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(logged.load(), 1);
}

// Outer spaces are trimmed, but any other non-digit rejects the whole code. Nothing is filtered
// out, so "12a456" never turns into a different, shorter code.
TEST(RelaunchArgs, OnlyDigitsArePassed) {
  EXPECT_EQ(RelaunchArgs("  123456 "), (std::vector<std::string>{"-code", "123456"}));
  EXPECT_TRUE(RelaunchArgs("123 456").empty());
  EXPECT_TRUE(RelaunchArgs("12a456").empty());
  EXPECT_TRUE(RelaunchArgs("1; rm -rf /").empty());
  EXPECT_TRUE(RelaunchArgs("   ").empty());
}

TEST(ConsentText, FiveLines) {
  EXPECT_EQ(ConsentText("Alice"),
            "Alice is requesting access to your PC via Kavo.\n\n"
            "Click YES to Allow Full Control (mouse + keyboard)\n"
            "Click NO to allow View Only (screen only)\n"
            "Click CANCEL to Deny connection");
}

}  // namespace
}  // namespace kavo::platform
