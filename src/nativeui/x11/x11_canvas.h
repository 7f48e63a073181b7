#pragma once

// The drawing kit over a Cairo image surface (the window's back buffer), with
// Pango for text. UI thread only.

#include <cairo.h>
#include <pango/pangocairo.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "nativeui/kit.h"

namespace kavo::nativeui::x11 {

// Font descriptions for one DPI, shared by the canvas and the edit boxes.
class FontSet {
 public:
  explicit FontSet(int dpi);
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;
  PangoFontDescription* Get(Font f) const { return fonts_[static_cast<std::size_t>(f)]; }
  int Dpi() const { return dpi_; }

 private:
  int dpi_;
  std::array<PangoFontDescription*, static_cast<std::size_t>(Font::kCount)> fonts_{};
};

class CairoCanvas : public Canvas {
 public:
  // Draws into surface (RGB24); pixels/stride give the raw rows for video.
  CairoCanvas(cairo_surface_t* surface, const FontSet& fonts);
  ~CairoCanvas() override;
  CairoCanvas(const CairoCanvas&) = delete;
  CairoCanvas& operator=(const CairoCanvas&) = delete;

  void FillRect(Rect r, Color c) override;
  void FillRoundRect(Rect r, int radius, Color fill, Color border, int borderWidth) override;
  void FillCircle(int cx, int cy, int r, Color c) override;
  void DrawLine(int x1, int y1, int x2, int y2, Color c, int width) override;
  void DrawText(Font f, Color c, std::string_view text, Rect r, unsigned flags) override;
  int MeasureText(Font f, std::string_view text) override;
  bool DrawAppIcon(Rect r) override;
  bool HasAppIcon() const override { return true; }

  cairo_t* Cr() { return cr_; }
  cairo_surface_t* Surface() { return surface_; }
  PangoLayout* Layout(Font f);
  const FontSet& Fonts() const { return fonts_; }

 private:
  void setColor(Color c);
  cairo_surface_t* surface_;
  cairo_t* cr_;
  PangoLayout* layout_;
  const FontSet& fonts_;
};

}  // namespace kavo::nativeui::x11
