#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace kavo::protocol {

// ---- Session code (the 6-digit ID) ----

// Keeps the ASCII digits of text in order; exactly six must remain, else
// "session code must contain exactly 6 digits".
core::Result<std::string> NormalizeCode(std::string_view text);

// A uniformly random code 100000..999999 from the system's secure source.
core::Result<std::string> GenerateRandomCode();

// "123456" -> "123-456"; text of any other length is returned unchanged.
std::string FormatCode(std::string_view code);
// "123456" -> "123 456"; text of any other length is returned unchanged.
std::string FormatCodeSpaced(std::string_view code);

// ---- Quality presets ----

struct QualityPreset {
  std::string Name{};
  int MaxWidth = 0;  // widest picture sent, pixels
  int Quality = 0;   // JPEG quality 1..100
  int FPS = 0;       // frame-rate cap
  bool AggressiveLossless = false;

  bool operator==(const QualityPreset&) const = default;
};

inline constexpr std::string_view kPresetSaver = "saver";
inline constexpr std::string_view kPresetBalanced = "balanced";
inline constexpr std::string_view kPresetCrisp = "crisp";
inline constexpr std::string_view kDefaultPreset = kPresetBalanced;

// The fixed table: saver, balanced, crisp.
const std::array<QualityPreset, 3>& PresetTable();

// Trims white space, lowers the case and looks the name up; unknown or empty
// names give "balanced". Never fails.
QualityPreset ResolvePreset(std::string_view name);

// ---- Viewer modes ----

inline constexpr std::string_view kModeControl = "control";
inline constexpr std::string_view kModeViewOnly = "view_only";

// Exactly "control" stays "control"; anything else is "view_only".
std::string_view NormalizeMode(std::string_view mode);
inline bool ModeCanControl(std::string_view mode) { return mode == kModeControl; }

// ---- Route labels ----

inline constexpr std::string_view kRouteRelay = "RELAY";
inline constexpr std::string_view kRouteLAN = "LAN";
inline constexpr std::string_view kRouteP2PLAN = "P2P-LAN";
inline constexpr std::string_view kRouteP2PUDP = "P2P-UDP";
inline constexpr std::string_view kRouteAFRRelay = "AFR-RELAY";

// "LAN", "P2P-LAN" and "P2P-UDP": the direct, low-latency routes.
bool IsFastRoute(std::string_view route);

// The active preset adjusted to the route the session's traffic takes.
QualityPreset EffectivePreset(const QualityPreset& preset, std::string_view route);

}  // namespace kavo::protocol
