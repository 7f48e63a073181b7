/*
 * Turns key names, wheel deltas and pointer fractions from a viewer into the numbers an injector
 * sends. A key is looked up by physical code first and then by lower-case name; PlanKeyDispatch
 * chooses between a virtual key and typed text, and PlanCombo applies the same lookup to a whole
 * chord. Wheel input passes through ComputeWheelDelta, and TakeWheelNotches splits an amount into
 * whole notches with a remainder the caller keeps. The shared state is two tables, built on first
 * use and then constant, and the atomic timestamp in the log limiter.
 */
#include "platform/keymap.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace kavo::platform {
namespace {

using Table = std::map<std::string, KeyCodeEntry, std::less<>>;

Table buildCodeTable() {
  Table t;
  // emplace keeps the first entry under a name, so adding a name twice does not replace the
  // earlier value.
  auto add = [&t](std::string name, std::uint16_t vk, bool ext = false) {
    t.emplace(std::move(name), KeyCodeEntry{vk, ext});
  };
  add("Backspace", 8);
  add("Tab", 9);
  add("Enter", 13);
  // Shares virtual key 13 with Enter; the extended flag is the only difference between the two.
  add("NumpadEnter", 13, true);
  add("ShiftLeft", 160);
  add("ShiftRight", 161);
  add("ControlLeft", 162);
  add("ControlRight", 163, true);
  add("AltLeft", 164);
  add("AltRight", 165, true);
  add("Pause", 19);
  add("CapsLock", 20);
  add("Escape", 27);
  add("Space", 32);
  add("PageUp", 33, true);
  add("PageDown", 34, true);
  add("End", 35, true);
  add("Home", 36, true);
  add("ArrowLeft", 37, true);
  add("ArrowUp", 38, true);
  add("ArrowRight", 39, true);
  add("ArrowDown", 40, true);
  add("PrintScreen", 44, true);
  add("Insert", 45, true);
  add("Delete", 46, true);
  add("MetaLeft", 91, true);
  add("MetaRight", 92, true);
  add("ContextMenu", 93, true);
  // The virtual keys of digits and letters equal their ASCII codes: Digit7 gives 48 + 7 = 55 and
  // KeyC gives 65 + 2 = 67.
  for (int i = 0; i < 10; ++i) add(fmt::format("Digit{}", i), static_cast<std::uint16_t>(48 + i));
  for (int i = 0; i < 26; ++i)
    add(fmt::format("Key{}", static_cast<char>('A' + i)), static_cast<std::uint16_t>(65 + i));
  for (int i = 0; i < 10; ++i) add(fmt::format("Numpad{}", i), static_cast<std::uint16_t>(96 + i));
  add("NumpadMultiply", 106);
  add("NumpadAdd", 107);
  add("NumpadSubtract", 109);
  add("NumpadDecimal", 110);
  add("NumpadDivide", 111, true);
  // Counts from 1, so F1 is 112 and F12 is 123.
  for (int i = 1; i <= 12; ++i) add(fmt::format("F{}", i), static_cast<std::uint16_t>(111 + i));
  add("NumLock", 144, true);
  add("ScrollLock", 145);
  add("Semicolon", 186);
  add("Equal", 187);
  add("Comma", 188);
  add("Minus", 189);
  add("Period", 190);
  add("Slash", 191);
  add("Backquote", 192);
  add("BracketLeft", 219);
  add("Backslash", 220);
  add("BracketRight", 221);
  add("Quote", 222);
  add("IntlBackslash", 226);
  return t;
}

Table buildKeyNameTable() {
  Table t;
  auto add = [&t](std::string name, std::uint16_t vk, bool ext = false) {
    t.emplace(std::move(name), KeyCodeEntry{vk, ext});
  };
  add("backspace", 8);
  add("tab", 9);
  add("enter", 13);
  // Names that do not tell left from right, such as shift, control, alt and meta, map to the
  // left-hand key.
  add("shift", 160);
  add("control", 162);
  add("ctrl", 162);
  add("alt", 164);
  add("escape", 27);
  add("esc", 27);
  add(" ", 32);
  add("space", 32);
  add("pageup", 33, true);
  add("pagedown", 34, true);
  add("end", 35, true);
  add("home", 36, true);
  add("arrowleft", 37, true);
  add("arrowup", 38, true);
  add("arrowright", 39, true);
  add("arrowdown", 40, true);
  add("insert", 45, true);
  add("delete", 46, true);
  add("del", 46, true);
  add("meta", 91, true);
  add("win", 91, true);
  add("os", 91, true);
  add("capslock", 20);
  for (int i = 1; i <= 12; ++i) add(fmt::format("f{}", i), static_cast<std::uint16_t>(111 + i));
  return t;
}

// The static is initialised once even when threads race for the first call, and nothing changes it
// later, so lookups need no lock.
const Table& codeTable() {
  static const Table t = buildCodeTable();
  return t;
}

const Table& keyNameTable() {
  static const Table t = buildKeyNameTable();
  return t;
}

// The transparent comparator of Table lets a string_view be searched without building a
// std::string.
std::optional<KeyCodeEntry> find(const Table& t, std::string_view k) {
  auto it = t.find(k);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

// Rounds half away from zero.
double roundAway(double v) { return std::round(v); }

std::string_view trimSpace(std::string_view s) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<KeyCodeEntry> LookupCode(std::string_view code) { return find(codeTable(), code); }
std::optional<KeyCodeEntry> LookupKeyName(std::string_view lowerName) { return find(keyNameTable(), lowerName); }
std::size_t CodeTableSize() { return codeTable().size(); }
std::size_t KeyNameTableSize() { return keyNameTable().size(); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Decodes all or nothing: one malformed sequence discards the code points already read. An empty
// result therefore means empty or malformed input. For example, C3 A9 gives (0x03 << 6) | 0x29 =
// 0xE9.
std::vector<char32_t> Utf8Decode(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      len = 1;
      cp = b0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return {};
    }
    // Checked before the continuation bytes are read, since a sequence cut off at the end would
    // otherwise be read past the view.
    if (i + static_cast<std::size_t>(len) > s.size()) return {};
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((b & 0xC0) != 0x80) return {};
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. It rejects overlong forms: C0
    // AF decodes to 0x2F, which is below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    out.push_back(cp);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

std::int64_t Utf8Length(std::string_view s) {
  // Answered before decoding, because an empty decode result is taken as malformed below.
  if (s.empty()) return 0;
  auto cps = Utf8Decode(s);
  return cps.empty() ? -1 : static_cast<std::int64_t>(cps.size());
}

std::optional<char32_t> Utf8Single(std::string_view s) {
  auto cps = Utf8Decode(s);
  if (cps.size() != 1) return std::nullopt;
  return cps[0];
}

// An unknown code is no failure; the search goes on with key. Without a code, "a" gives 65, the
// same as KeyA, while ";" gives nothing.
std::optional<KeyCodeEntry> ResolveVK(std::string_view key, std::string_view code) {
  if (!code.empty()) {
    if (auto v = LookupCode(code)) return v;
  }
  if (auto v = LookupKeyName(AsciiLower(key))) return v;
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'a' && c <= 'z') return KeyCodeEntry{static_cast<std::uint16_t>(c - 'a' + 'A'), false};
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return KeyCodeEntry{static_cast<std::uint16_t>(c), false};
  }
  return std::nullopt;
}

KeyPlan PlanKeyDispatch(std::string_view key, std::string_view code, bool ctrl, bool alt, bool /*shift*/, bool meta) {
  // Shift does not block typing, but Ctrl, Alt or Meta makes the event a shortcut, which has to go
  // out as a virtual key.
  const bool canType = !ctrl && !alt && !meta;
  const auto single = Utf8Single(key);
  KeyPlan plan;
  auto vk = [&plan](KeyCodeEntry s) {
    plan.UseVK = true;
    plan.Key = s;
    return plan;
  };
  auto text = [&plan, key] {
    plan.Text = std::string(key);
    return plan;
  };
  if (!code.empty()) {
    if (auto entry = LookupCode(code)) {
      // A non-ASCII character is typed even when its code is known: "é" on Digit2 is sent as text,
      // but with Ctrl held it becomes virtual key 50.
      if (canType && single && *single >= 128) return text();
      return vk(*entry);
    }
  }
  // Comes before the text rule so that named keys such as "Enter" are pressed and not typed.
  if (auto entry = LookupKeyName(AsciiLower(key))) return vk(*entry);
  if (canType && single && *single > 32 && *single != 127) return text();
  // Both table lookups have failed by now, so only the single letter or digit step can still
  // match, as for Ctrl with "a" and no code.
  if (auto entry = ResolveVK(key, code)) return vk(*entry);
  // Lets short sequences through, such as a letter with a combining mark. "Dead" has four code
  // points and would pass the length test, so it is excluded by name; malformed input has length
  // -1 and is dropped.
  if (canType && !key.empty() && !key.starts_with("Dead") && key != "Unidentified") {
    const auto n = Utf8Length(key);
    if (n > 0 && n <= 4) return text();
  }
  return plan;
}

// A delta of 100 is one notch of 120, and the result stays within ±1200. A delta of 250 gives
// -300; 30 is under half a notch and is raised to a full one, -120.
std::int32_t ComputeWheelDelta(double delta) {
  if (std::isnan(delta) || std::isinf(delta) || delta == 0) return 0;
  double r = -delta / 100.0;
  r = std::clamp(r, -10.0, 10.0);
  if (r > 0 && r < 0.5) r = 1;
  if (r < 0 && r > -0.5) r = -1;
  const auto amount = static_cast<std::int32_t>(roundAway(r * 120.0));
  // Reached only when a tiny delta underflows to zero in the division; the direction still counts.
  if (amount == 0) return delta > 0 ? -120 : 120;
  return amount;
}

std::int32_t TakeWheelNotches(std::int32_t& remainder, std::int32_t amount) {
  if ((amount > 0 && remainder < 0) || (amount < 0 && remainder > 0)) {
    remainder = 0;
  }
  remainder += amount;
  // Division truncates toward zero, so the remainder keeps the sign of the movement and stays
  // under 120. Three amounts of 72 give 0, 1 and 0 notches and leave 72, 24 and 96.
  const std::int32_t notches = remainder / 120;
  remainder -= notches * 120;
  return notches;
}

namespace {
double clampUnit(double v) {
  // std::clamp would pass NaN through, and converting NaN to an integer is undefined.
  if (std::isnan(v)) return 0;
  return std::clamp(v, 0.0, 1.0);
}
std::int32_t clampAbs(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, 0.0, 65535.0));
}
}  // namespace

// Uses sizes minus one so that both edges are hit exactly. With a 1920-wide monitor at 1920 on a
// 3840-wide desktop, x = 0 gives 1920 * 65535 / 3839 = 32776 and x = 1 gives 65535.
std::pair<std::int32_t, std::int32_t> MapMonitorNormToVirtualAbs(const MonitorInfo& mon, std::int64_t vx,
                                                                 std::int64_t vy, std::int64_t vw, std::int64_t vh,
                                                                 double x, double y) {
  x = clampUnit(x);
  y = clampUnit(y);
  // Keeps the divisors above zero for an extent of one pixel or less.
  auto atLeastOne = [](std::int64_t v) { return v <= 0 ? std::int64_t{1} : v; };
  const double w1 = static_cast<double>(atLeastOne(mon.Width - 1));
  const double h1 = static_cast<double>(atLeastOne(mon.Height - 1));
  const double vw1 = static_cast<double>(atLeastOne(vw - 1));
  const double vh1 = static_cast<double>(atLeastOne(vh - 1));
  const double ax = roundAway((x * w1 + static_cast<double>(mon.Left - vx)) * 65535.0 / vw1);
  const double ay = roundAway((y * h1 + static_cast<double>(mon.Top - vy)) * 65535.0 / vh1);
  return {clampAbs(ax), clampAbs(ay)};
}

std::int32_t NormTo65535(double v) {
  if (std::isnan(v) || std::isinf(v)) return 0;
  return static_cast<std::int32_t>(roundAway(std::clamp(v, 0.0, 1.0) * 65535.0));
}

std::int64_t AbsToPixel(std::int32_t abs, std::int64_t origin, std::int64_t extent) {
  const std::int64_t span = extent > 1 ? extent - 1 : 0;
  const auto a = std::clamp<std::int64_t>(abs, 0, 65535);
  // Adding 32767, half the divisor, rounds to the nearest pixel: 32776 over an extent of 3840 at
  // origin 0 gives 1920. An extent of 1 or less gives the origin.
  return origin + (a * span + 32767) / 65535;
}

ComboPlan PlanCombo(const std::vector<std::string>& names) {
  ComboPlan plan;
  bool ctrl = false, alt = false, del = false;
  for (const auto& raw : names) {
    // Trimming turns " " into an empty name that resolves to nothing, so a combo has to spell it
    // "space".
    const std::string name = AsciiLower(trimSpace(raw));
    ctrl = ctrl || name == "ctrl" || name == "control";
    alt = alt || name == "alt";
    del = del || name == "del" || name == "delete";
    // Names that do not resolve are skipped, and the others are still pressed in the given order.
    if (auto vk = ResolveVK(name, "")) plan.Press.push_back(*vk);
  }
  // Tested after the loop, so the order of the names and extra keys between them make no
  // difference.
  if (ctrl && alt && del) {
    plan.Press.clear();
    plan.Refusal = std::string(kCtrlAltDelRefusal);
  }
  return plan;
}

bool FailureLogLimiter::ShouldLog(std::int64_t nowNs) {
  std::int64_t last = last_.load();
  if (nowNs - last <= 2'999'999'999) return false;
  // Of several threads that read the same old time, one wins the exchange and logs. The strong
  // form is needed because a spurious failure would lose that line.
  return last_.compare_exchange_strong(last, nowNs);
}

}  // namespace kavo::platform
