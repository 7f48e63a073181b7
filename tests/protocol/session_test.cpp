/*
 * Fixes the rules for session codes, quality presets, and the mode and route names. Codes are
 * reduced to six digits and grouped only for display. A preset is first resolved by name and then
 * adapted to the route it will run over, so the tests chain ResolvePreset into EffectivePreset.
 * Unknown presets, modes and routes do not fail but fall back to a fixed choice, while a bad code
 * is an error.
 */
#include "protocol/session.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kavo::protocol {
namespace {

TEST(SessionCode, Normalize) {
  struct Case {
    std::string in;
    std::string want;  // empty: error
  };
  // ASCII digits are collected and everything else is skipped, so "ID: 12a34b56" is valid; what
  // counts is that exactly six remain.
  const std::vector<Case> cases = {
      {"123456", "123456"},
      {"123-456", "123456"},
      {"123 456", "123456"},
      {"  1 2 3 4 5 6  ", "123456"},
      {"ID: 12a34b56", "123456"},
      {"12345", ""},
      {"1234567", ""},
      {"", ""},
      // Arabic-Indic digits are not ASCII digits.
      {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", ""},
  };
  for (const auto& c : cases) {
    auto r = NormalizeCode(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Message(), "session code must contain exactly 6 digits");
    } else {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(SessionCode, RandomCodesAreSixDigitsWithoutLeadingZero) {
  bool sawLow = false, sawHigh = false;
  // The low and the high band below each cover 100000 of the 900000 possible codes. With evenly
  // spread draws, 2000 tries miss a given band with a chance of (8/9)^2000, which is practically
  // zero.
  for (int i = 0; i < 2000; ++i) {
    auto r = GenerateRandomCode();
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 6u);
    ASSERT_NE((*r)[0], '0');
    // Six characters that normalise to six digits are all digits, so std::stoi reads the whole
    // string.
    ASSERT_TRUE(NormalizeCode(*r).ok());
    const int n = std::stoi(*r);
    ASSERT_GE(n, 100000);
    ASSERT_LE(n, 999999);
    sawLow |= n < 200000;
    sawHigh |= n >= 900000;
  }
  // The whole range is used, not only part of it.
  EXPECT_TRUE(sawLow && sawHigh);
}

TEST(SessionCode, Formats) {
  EXPECT_EQ(FormatCode("123456"), "123-456");
  EXPECT_EQ(FormatCodeSpaced("123456"), "123 456");
  // Text that is not six characters long is returned unchanged, not grouped or refused.
  EXPECT_EQ(FormatCode("12345"), "12345");
  EXPECT_EQ(FormatCodeSpaced(""), "");
}

TEST(Presets, Resolve) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Outer blanks and letter case are ignored, but a blank inside the word makes it unknown, and
  // unknown names give balanced.
  const std::vector<Case> cases = {
      {"saver", "saver"}, {"balanced", "balanced"}, {"  CRISP \t", "crisp"}, {"Saver", "saver"},
      {"", "balanced"},   {"ultra", "balanced"},    {"cris p", "balanced"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePreset(c.in).Name, c.want) << c.in;
  EXPECT_EQ(ResolvePreset("saver"), (QualityPreset{"saver", 1152, 45, 20, false}));
  EXPECT_EQ(ResolvePreset("x"), (QualityPreset{"balanced", 1600, 65, 30, false}));
  EXPECT_EQ(ResolvePreset("crisp"), (QualityPreset{"crisp", 3840, 82, 35, true}));
}

TEST(Presets, EffectiveByRoute) {
  struct Case {
    std::string preset;
    std::string route;
    QualityPreset want;
  };
  // Compared with the resolved presets, crisp on LAN goes from 35 to 55 in the fourth field, while
  // on RELAY 3840, 82, 35 drop to 1600, 70, 28. Saver stays the same on both. Route names are
  // case-sensitive: "lan" is treated like the relay.
  const std::vector<Case> cases = {
      {"crisp", "LAN", {"crisp", 3840, 82, 55, true}},
      {"crisp", "P2P-LAN", {"crisp", 3840, 82, 55, true}},
      {"crisp", "P2P-UDP", {"crisp", 3840, 82, 35, true}},
      {"crisp", "RELAY", {"crisp", 1600, 70, 28, true}},
      {"crisp", "AFR-RELAY", {"crisp", 1600, 70, 28, true}},
      {"crisp", "", {"crisp", 1600, 70, 28, true}},
      {"balanced", "LAN", {"balanced", 1920, 65, 50, false}},
      {"balanced", "P2P-LAN", {"balanced", 1920, 65, 50, false}},
      {"balanced", "P2P-UDP", {"balanced", 1920, 65, 38, false}},
      {"balanced", "RELAY", {"balanced", 1280, 52, 30, false}},
      {"balanced", "lan", {"balanced", 1280, 52, 30, false}},
      {"saver", "LAN", {"saver", 1152, 45, 20, false}},
      {"saver", "RELAY", {"saver", 1152, 45, 20, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EffectivePreset(ResolvePreset(c.preset), c.route), c.want) << c.preset << " on " << c.route;
  }
  // Bounds are "at most"/"at least", not fixed values.
  EXPECT_EQ(EffectivePreset({"crisp", 1000, 50, 20, true}, "RELAY"), (QualityPreset{"crisp", 1000, 50, 20, true}));
  // Already above the floors of 1920 and 38, so nothing is lowered.
  EXPECT_EQ(EffectivePreset({"balanced", 2560, 65, 60, false}, "P2P-UDP"),
            (QualityPreset{"balanced", 2560, 65, 60, false}));
}

TEST(Vocabulary, ModesAndRoutes) {
  EXPECT_EQ(NormalizeMode("control"), "control");
  // Only the exact word "control" grants control; a different case or a stray blank falls back to
  // viewing, the lesser right.
  for (const char* m : {"view_only", "Control", "CONTROL", " control", "admin", ""}) {
    EXPECT_EQ(NormalizeMode(m), "view_only") << m;
    EXPECT_FALSE(ModeCanControl(m));
  }
  for (const char* r : {"LAN", "P2P-LAN", "P2P-UDP"}) EXPECT_TRUE(IsFastRoute(r)) << r;
  for (const char* r : {"RELAY", "AFR-RELAY", "", "lan"}) EXPECT_FALSE(IsFastRoute(r)) << r;
}

}  // namespace
}  // namespace kavo::protocol
