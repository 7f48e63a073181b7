#include "nativeui/kit.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kavo::nativeui {

const FontSpec& FontFor(Font f) {
  // Indexed by the enum value, so rows must follow the order of Font. A row left out at the end
  // would silently become a default FontSpec.
  static const std::array<FontSpec, static_cast<std::size_t>(Font::kCount)> table = {{
      {false, 700, 12},   // brand
      {false, 700, 8},    // section
      {false, 400, 9.5},  // body
      {false, 600, 9.5},  // bodySemi
      {false, 400, 8.5},  // small
      {false, 600, 9},    // button
      {true, 700, 32},    // kavoCode
      {true, 700, 13.5},  // monoLg
      {true, 400, 10},    // monoStd
      {true, 400, 8.5},   // monoSmall
      {true, 700, 8.5},   // monoBold
      {false, 600, 9},    // barHost
      {false, 600, 8.5},  // barTab
      {true, 400, 8.5},   // barMono
      {true, 700, 8.5},   // barBadge
      {false, 600, 13},   // statusLg
      {false, 400, 9.5},  // statusSm
      {false, 600, 8.5},  // toast
  }};
  return table[static_cast<std::size_t>(f)];
}

int FontPixelHeight(double points, int dpi) {
  if (dpi < 1) {
    dpi = 96;
  }
  // A point is 1/72 inch: 9.5 points at 96 dpi is 12.67, which rounds to 13 pixels.
  return static_cast<int>(std::lround(points * dpi / 72.0));
}

int Scale::operator()(double v) const {
  const int d = Dpi < 1 ? 96 : Dpi;
  return static_cast<int>(std::lround(v * d / 96.0));
}

int SaneDpi(int dpi) { return dpi < 72 || dpi > 480 ? 96 : dpi; }

std::string HitTest(const std::vector<HitBox>& hits, int x, int y) {
  for (const HitBox& h : hits) {
    if (h.R.Contains(x, y)) {
      return h.Id;
    }
  }
  return {};
}

void DrawButton(Canvas& c, Font f, Rect r, std::string_view label, int variant, bool hovered, bool active, int radius) {
  Color text = clr::kTextSoft;
  switch (static_cast<ButtonVariant>(variant)) {
    case ButtonVariant::kPrimary:
      c.FillRoundRect(r, radius, hovered ? clr::kPrimaryHover : clr::kPrimary, 0, 0);
      text = clr::kPrimaryText;
      break;
    case ButtonVariant::kDanger:
      c.FillRoundRect(r, radius, hovered ? clr::kDangerHover : clr::kDanger, 0, 0);
      text = clr::kText;
      break;
    case ButtonVariant::kGhost:
      // Active outranks hovered. An idle ghost button paints no background, so whatever is behind
      // it shows through.
      if (active) {
        c.FillRoundRect(r, radius, clr::kSelected, 0, 0);
        text = clr::kText;
      } else if (hovered) {
        c.FillRoundRect(r, radius, clr::kSubtle, 0, 0);
        text = clr::kText;
      } else {
        text = clr::kTextMuted;
      }
      break;
    case ButtonVariant::kTab:
      if (active) {
        c.FillRoundRect(r, radius, clr::kSelected, 0, 0);
        // A two-pixel underline, inset by four pixels on both sides, marks the active tab. It is
        // drawn after the fill, which would otherwise cover it.
        c.FillRect({r.Left + 4, r.Bottom - 2, r.Right - 4, r.Bottom}, clr::kPrimary);
        text = clr::kText;
      } else if (hovered) {
        c.FillRoundRect(r, radius, clr::kPanel, 0, 0);
        text = clr::kTextSoft;
      } else {
        text = clr::kTextSecondary;
      }
      break;
    case ButtonVariant::kSecondary:
    default:
      c.FillRoundRect(r, radius, hovered ? clr::kButtonHover : clr::kButton, clr::kButtonBorder, 1);
      text = clr::kTextSoft;
      break;
  }
  c.DrawText(f, text, label, r, kTextCenter | kTextLine);
}

void DrawAppMark(Canvas& c, Rect r) {
  const int u = std::max(r.W() / 8, 1);
  c.FillRoundRect(r, u + u / 2, clr::kAccent, 0, 0);
  Rect screen{r.Left + u + u / 2, r.Top + 2 * u, r.Right - u - u / 2, r.Bottom - 3 * u};
  c.FillRoundRect(screen, u / 2 + 1, clr::kBackground, 0, 0);
  c.FillRect({r.Left + 3 * u, r.Bottom - 2 * u, r.Right - 3 * u, r.Bottom - 2 * u + std::max(u / 2, 1)},
             clr::kBackground);
  c.FillCircle((screen.Left + screen.Right) / 2, (screen.Top + screen.Bottom) / 2, std::max(u - u / 4, 1),
               clr::kAccent);
}

Rect ComputeVideoDestRect(int x, int y, int w, int h, int srcW, int srcH) {
  if (w < 1 || h < 1 || srcW < 1 || srcH < 1) {
    return {};
  }
  const double aspect = static_cast<double>(srcW) / srcH;
  int dw = w;
  int dh = h;
  // An area wider than the source keeps its full height and narrows the width; otherwise the width
  // is kept. A 1920x1080 source in an 800x600 area at the origin becomes 800x450, placed from y 75
  // to 525.
  if (static_cast<double>(w) / h > aspect) {
    dw = static_cast<int>(std::lround(h * aspect));
  } else {
    dh = static_cast<int>(std::lround(w / aspect));
  }
  // Rounding can give 0 for an extremely thin source: 1000x1 in 100x100 has a height of 0.1. One
  // pixel is kept so the result is never empty.
  dw = std::max(dw, 1);
  dh = std::max(dh, 1);
  const int left = x + (w - dw) / 2;
  const int top = y + (h - dh) / 2;
  return {left, top, left + dw, top + dh};
}

// Ok is false for an empty dest, even with clamping, which also avoids a division by zero. With
// dest from 0 to 200, x 50 gives 0.25 and a clamped x 250 gives 1. A point inside stays below 1,
// since the last pixel gives 199/200.
NormPoint MapClientToNorm(int px, int py, Rect dest, bool clampOutside) {
  if (dest.W() < 1 || dest.H() < 1) {
    return {};
  }
  if (!clampOutside && !dest.Contains(px, py)) {
    return {};
  }
  auto clamp01 = [](double v) { return v < 0 ? 0.0 : (v > 1 ? 1.0 : v); };
  return {true, clamp01(static_cast<double>(px - dest.Left) / dest.W()),
          clamp01(static_cast<double>(py - dest.Top) / dest.H())};
}

}  // namespace kavo::nativeui
