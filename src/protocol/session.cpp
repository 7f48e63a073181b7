/*
 * Turns loosely typed codes, preset names and mode names into fixed forms and formats codes for
 * display. The functions share nothing but one constant preset table. A preset is first picked by
 * name with ResolvePreset, and EffectivePreset then returns a copy of it fitted to the route
 * label, leaving the table as it was.
 */
#include "protocol/session.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"

namespace kavo::protocol {

core::Result<std::string> NormalizeCode(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // A seventh digit ends the scan at once, however long the text is; "12-34 56" gives
      // "123456".
      if (digits.size() == 6) return core::Error("session code must contain exactly 6 digits");
      digits.push_back(c);
    }
  }
  if (digits.size() != 6) return core::Error("session code must contain exactly 6 digits");
  return digits;
}

core::Result<std::string> GenerateRandomCode() {
  const std::uint64_t n = core::RandomUniform(900000);
  return fmt::format("{:06d}", n + 100000);
}

std::string FormatCode(std::string_view code) {
  if (code.size() != 6) return std::string(code);
  return fmt::format("{}-{}", code.substr(0, 3), code.substr(3));
}

std::string FormatCodeSpaced(std::string_view code) {
  if (code.size() != 6) return std::string(code);
  return fmt::format("{} {}", code.substr(0, 3), code.substr(3));
}

const std::array<QualityPreset, 3>& PresetTable() {
  static const std::array<QualityPreset, 3> table = {{
      {std::string(kPresetSaver), 1152, 45, 20, false},
      {std::string(kPresetBalanced), 1600, 65, 30, false},
      {std::string(kPresetCrisp), 3840, 82, 35, true},
  }};
  return table;
}

QualityPreset ResolvePreset(std::string_view name) {
  std::string lower(core::TrimSpace(name));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  for (const auto& p : PresetTable()) {
    if (p.Name == lower) return p;
  }
  // Index 1 is the balanced row, so the order of the table decides this fallback.
  return PresetTable()[1];
}

std::string_view NormalizeMode(std::string_view mode) { return mode == kModeControl ? kModeControl : kModeViewOnly; }

bool IsFastRoute(std::string_view route) {
  return route == kRouteLAN || route == kRouteP2PLAN || route == kRouteP2PUDP;
}

QualityPreset EffectivePreset(const QualityPreset& preset, std::string_view route) {
  QualityPreset p = preset;
  const bool fast = IsFastRoute(route);
  const bool lanLike = route == kRouteLAN || route == kRouteP2PLAN;
  if (p.Name == kPresetCrisp) {
    if (lanLike) {
      p.FPS = 55;
    } else if (!fast) {
      // min only lowers a value: the crisp row 3840/82/35 becomes 1600/70/28 on a relay route,
      // while P2P-UDP leaves it unchanged.
      p.MaxWidth = std::min(p.MaxWidth, 1600);
      p.Quality = std::min(p.Quality, 70);
      p.FPS = std::min(p.FPS, 28);
    }
  } else if (p.Name == kPresetBalanced) {
    if (fast) {
      // The balanced row 1600/65/30 gets width 1920 with 50 frames on a LAN or 38 on P2P-UDP.
      p.MaxWidth = std::max(p.MaxWidth, 1920);
      p.FPS = std::max(p.FPS, lanLike ? 50 : 38);
    } else {
      p.MaxWidth = std::min(p.MaxWidth, 1280);
      p.Quality = std::min(p.Quality, 52);
    }
  }
  return p;
}

}  // namespace kavo::protocol
