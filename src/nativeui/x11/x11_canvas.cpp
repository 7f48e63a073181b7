#include "nativeui/x11/x11_canvas.h"

#include <cmath>
#include <string>

namespace kavo::nativeui::x11 {

FontSet::FontSet(int dpi) : dpi_(dpi) {
  for (std::size_t i = 0; i < fonts_.size(); ++i) {
    const FontSpec& spec = FontFor(static_cast<Font>(i));
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, spec.Mono ? "DejaVu Sans Mono" : "DejaVu Sans");
    pango_font_description_set_weight(d, static_cast<PangoWeight>(spec.Weight));
    // The em height in pixels, as a GDI font of negative height would have.
    pango_font_description_set_absolute_size(d, FontPixelHeight(spec.Points, dpi) * PANGO_SCALE);
    fonts_[i] = d;
  }
}

FontSet::~FontSet() {
  for (auto* d : fonts_) {
    pango_font_description_free(d);
  }
}

CairoCanvas::CairoCanvas(cairo_surface_t* surface, const FontSet& fonts)
    : surface_(surface), cr_(cairo_create(surface)), layout_(pango_cairo_create_layout(cr_)), fonts_(fonts) {
  cairo_font_options_t* fo = cairo_font_options_create();
  cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
  cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
  pango_cairo_context_set_font_options(pango_layout_get_context(layout_), fo);
  cairo_font_options_destroy(fo);
  pango_layout_context_changed(layout_);
}

// The layout was made from cr_, so it goes first. The surface belongs to the caller and is not
// released here.
CairoCanvas::~CairoCanvas() {
  g_object_unref(layout_);
  cairo_destroy(cr_);
}

void CairoCanvas::setColor(Color c) {
  cairo_set_source_rgb(cr_, ((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, (c & 0xFF) / 255.0);
}

void CairoCanvas::FillRect(Rect r, Color c) {
  if (r.Empty()) {
    return;
  }
  setColor(c);
  cairo_rectangle(cr_, r.Left, r.Top, r.W(), r.H());
  cairo_fill(cr_);
}

void CairoCanvas::FillRoundRect(Rect r, int radius, Color fill, Color border, int borderWidth) {
  if (r.Empty()) {
    return;
  }
  // A stroke is centred on its path, so the path moves in by half the border to stay inside r:
  // with a border of 2 and a left edge of 0, it runs at 1 and the stroke covers 0 to 2.
  const double inset = borderWidth >= 1 ? borderWidth / 2.0 : 0;
  const double x0 = r.Left + inset, y0 = r.Top + inset, x1 = r.Right - inset, y1 = r.Bottom - inset;
  // Larger radii would make the corner arcs overlap; a radius of 20 in a borderless box 24 high
  // becomes 12.
  const double rad = std::min<double>(radius, std::min(x1 - x0, y1 - y0) / 2);
  // Without a fresh sub-path, Cairo would join a leftover current point to the first arc.
  cairo_new_sub_path(cr_);
  cairo_arc(cr_, x1 - rad, y0 + rad, rad, -M_PI / 2, 0);
  cairo_arc(cr_, x1 - rad, y1 - rad, rad, 0, M_PI / 2);
  cairo_arc(cr_, x0 + rad, y1 - rad, rad, M_PI / 2, M_PI);
  cairo_arc(cr_, x0 + rad, y0 + rad, rad, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr_);
  setColor(fill);
  if (borderWidth >= 1) {
    cairo_fill_preserve(cr_);
    setColor(border);
    cairo_set_line_width(cr_, borderWidth);
    cairo_stroke(cr_);
  } else {
    cairo_fill(cr_);
  }
}

void CairoCanvas::FillCircle(int cx, int cy, int r, Color c) {
  setColor(c);
  // The half-pixel offsets make the circle span 2r + 1 whole pixels: cx = 10 and r = 3 reach from
  // 7 to 14.
  cairo_arc(cr_, cx + 0.5, cy + 0.5, r + 0.5, 0, 2 * M_PI);
  cairo_fill(cr_);
}

void CairoCanvas::DrawLine(int x1, int y1, int x2, int y2, Color c, int width) {
  if (x1 == x2 || y1 == y2) {
    // Axis-aligned lines as pixel-exact rectangles.
    const int w = std::max(width, 1);
    if (y1 == y2) {
      FillRect({std::min(x1, x2), y1, std::max(x1, x2), y1 + w}, c);
    } else {
      FillRect({x1, std::min(y1, y2), x1 + w, std::max(y1, y2)}, c);
    }
    return;
  }
  setColor(c);
  cairo_set_line_width(cr_, std::max(width, 1));
  cairo_move_to(cr_, x1 + 0.5, y1 + 0.5);
  cairo_line_to(cr_, x2 + 0.5, y2 + 0.5);
  cairo_stroke(cr_);
}

PangoLayout* CairoCanvas::Layout(Font f) {
  pango_layout_set_font_description(layout_, fonts_.Get(f));
  return layout_;
}

void CairoCanvas::DrawText(Font f, Color c, std::string_view text, Rect r, unsigned flags) {
  if (text.empty() || r.Empty()) {
    return;
  }
  PangoLayout* l = Layout(f);
  pango_layout_set_text(l, text.data(), static_cast<int>(text.size()));
  const bool wrap = (flags & kTextWordWrap) != 0;
  pango_layout_set_width(l, r.W() * PANGO_SCALE);
  pango_layout_set_wrap(l, PANGO_WRAP_WORD);
  pango_layout_set_ellipsize(l, (flags & kTextEllipsis) ? PANGO_ELLIPSIZE_END : PANGO_ELLIPSIZE_NONE);
  pango_layout_set_single_paragraph_mode(l, !wrap);
  // A plain line gets no width limit: it is laid out at full length and the clip below cuts it.
  if (!wrap && !(flags & kTextEllipsis)) {
    pango_layout_set_width(l, -1);
  }
  int tw = 0, th = 0;
  pango_layout_get_pixel_size(l, &tw, &th);
  double x = r.Left;
  if (flags & kTextCenter) {
    x = r.Left + (r.W() - tw) / 2.0;
  } else if (flags & kTextRight) {
    x = r.Right - tw;
  }
  // With a width set, Pango aligns within it, so x returns to the left edge; keeping the offset
  // from above would shift the text twice.
  if (wrap || (flags & kTextEllipsis)) {
    pango_layout_set_alignment(l, (flags & kTextCenter)  ? PANGO_ALIGN_CENTER
                                  : (flags & kTextRight) ? PANGO_ALIGN_RIGHT
                                                         : PANGO_ALIGN_LEFT);
    x = r.Left;
  }
  double y = r.Top;
  if ((flags & kTextVCenter) && !wrap) {
    y = r.Top + (r.H() - th) / 2.0;
  }
  cairo_save(cr_);
  cairo_rectangle(cr_, r.Left, r.Top, r.W(), r.H());
  cairo_clip(cr_);
  setColor(c);
  // Whole pixels keep the glyphs sharp: a text 51 pixels wide centred in 200 gives 74.5 and starts
  // at 74.
  cairo_move_to(cr_, std::floor(x), std::floor(y));
  pango_cairo_show_layout(cr_, l);
  cairo_restore(cr_);
  // Other users of the shared layout do not set the alignment, so it is put back.
  pango_layout_set_alignment(l, PANGO_ALIGN_LEFT);
}

int CairoCanvas::MeasureText(Font f, std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  PangoLayout* l = Layout(f);
  // DrawText may have left a width or an ellipsis on the layout, which would falsify the measured
  // width.
  pango_layout_set_width(l, -1);
  pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_NONE);
  pango_layout_set_text(l, text.data(), static_cast<int>(text.size()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(l, &w, &h);
  return w;
}

bool CairoCanvas::DrawAppIcon(Rect r) {
  DrawAppMark(*this, r);
  return true;
}

}  // namespace kavo::nativeui::x11
