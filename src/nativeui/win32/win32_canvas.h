#pragma once

// The drawing kit over GDI: a back buffer per window, fonts per DPI, and the
// viewer's picture in a top-down 32-bit DIB section. UI thread only.

#include <array>
#include <cstdint>
#include <span>
#include <string>

// windows.h first: the kit's DrawText and CreateWindow are no macros here.
#include "platform/windows/win_api.h"
#undef DrawText
#undef CreateWindow
#include "nativeui/kit.h"

namespace kavo::nativeui::win32 {

// The installed faces the fonts use: the first of each list that exists.
struct FaceNames {
  std::wstring Sans;
  std::wstring Mono;
};
FaceNames ResolveFaces();

// One window's fonts for its DPI; rebuilt when the DPI changes.
class FontSet {
 public:
  FontSet(int dpi, const FaceNames& faces);
  ~FontSet();
  FontSet(const FontSet&) = delete;
  FontSet& operator=(const FontSet&) = delete;
  HFONT Get(Font f) const { return fonts_[static_cast<std::size_t>(f)]; }
  int Dpi() const { return dpi_; }

 private:
  int dpi_;
  std::array<HFONT, static_cast<std::size_t>(Font::kCount)> fonts_{};
};

// CreateFontIndirectW with height -round(points * dpi / 72), the face cut to
// 31 UTF-16 units; null when GDI cannot make it.
HFONT CreateFontPt(int dpi, int weight, const std::wstring& face, double points);

// A top-down 32-bit DIB section of w x h (rows in BGRA order, as the viewer's
// framebuffer), its pixels in *bits; null when GDI cannot make it.
HBITMAP CreateTopDownDIB(HDC dc, int w, int h, void** bits);

// A memory DC with one bitmap selected into it, freed together.
struct SelectedBitmap {
  HDC dc = nullptr;
  HBITMAP bmp = nullptr;
  HGDIOBJ old = nullptr;
  // Takes both; when either is null both are freed and false is returned.
  bool Adopt(HDC d, HBITMAP b);
  void Release();
};

// A memory DC with a compatible bitmap, kept between paints and re-created
// only on a size change.
class DoubleBuffer {
 public:
  DoubleBuffer() = default;
  ~DoubleBuffer() { Release(); }
  DoubleBuffer(const DoubleBuffer&) = delete;
  DoubleBuffer& operator=(const DoubleBuffer&) = delete;
  // The memory DC for w x h, or null.
  HDC Ensure(HDC ref, int w, int h);
  void Release();

 private:
  SelectedBitmap mem_;
  int w_ = 0;
  int h_ = 0;
};

inline COLORREF ToColorRef(Color c) { return RGB((c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF); }

class GdiCanvas : public Canvas {
 public:
  // icon: the executable's icon for DrawAppIcon; null: the mark is drawn.
  GdiCanvas(HDC dc, const FontSet& fonts, HICON icon) : dc_(dc), fonts_(fonts), icon_(icon) {}

  void FillRect(Rect r, Color c) override;
  void FillRoundRect(Rect r, int radius, Color fill, Color border, int borderWidth) override;
  void FillCircle(int cx, int cy, int r, Color c) override;
  void DrawLine(int x1, int y1, int x2, int y2, Color c, int width) override;
  void DrawText(Font f, Color c, std::string_view text, Rect r, unsigned flags) override;
  int MeasureText(Font f, std::string_view text) override;
  bool DrawAppIcon(Rect r) override;
  bool HasAppIcon() const override { return true; }

  HDC DC() const { return dc_; }

 private:
  HDC dc_;
  const FontSet& fonts_;
  HICON icon_;
};

// An icon of size x size pixels showing the application's mark, with a
// transparent background; null when GDI cannot make it.
HICON MakeMarkIcon(int size);

// The viewer's picture: BGRA rows copied into a DIB section, drawn with one
// BitBlt when unscaled, else StretchBlt (HALFTONE when smooth).
class DibVideo : public VideoSurface {
 public:
  DibVideo() = default;
  ~DibVideo() override { Release(); }
  bool Upload(int w, int h, std::span<const std::uint8_t> bgra, bool fullCopy, int dirtyMinY, int dirtyRows) override;
  bool Present(Canvas& target, Rect dest, bool smooth) override;
  void Release() override;

 private:
  // (ok, recreated)
  std::pair<bool, bool> ensure(int w, int h);

  SelectedBitmap surf_;
  std::span<std::uint8_t> bits_;
  int w_ = 0;
  int h_ = 0;
};

}  // namespace kavo::nativeui::win32
