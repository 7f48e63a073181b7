#include "nativeui/win32/win32_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavo::nativeui::win32 {

namespace {

bool faceInstalled(HDC dc, const wchar_t* face) {
  LOGFONTW lf{};
  lf.lfCharSet = DEFAULT_CHARSET;
  wcsncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  bool found = false;
  EnumFontFamiliesExW(
      dc, &lf,
      [](const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM p) -> int {
        *reinterpret_cast<bool*>(p) = true;
        return 0;
      },
      reinterpret_cast<LPARAM>(&found), 0);
  return found;
}

std::wstring firstInstalled(HDC dc, std::initializer_list<const wchar_t*> faces) {
  for (const wchar_t* f : faces) {
    if (faceInstalled(dc, f)) {
      return f;
    }
  }
  // The font mapper picks something close.
  return *faces.begin();
}

// The three text alignments and the other layout flags in DrawTextW terms.
UINT drawTextFlags(unsigned flags) {
  UINT f = DT_NOPREFIX;
  if (flags & kTextCenter) {
    f |= DT_CENTER;
  } else if (flags & kTextRight) {
    f |= DT_RIGHT;
  } else {
    f |= DT_LEFT;
  }
  if (flags & kTextVCenter) {
    f |= DT_VCENTER;
  }
  if (flags & kTextSingleLine) {
    f |= DT_SINGLELINE;
  }
  if (flags & kTextEllipsis) {
    f |= DT_END_ELLIPSIS;
  }
  if (flags & kTextWordWrap) {
    f |= DT_WORDBREAK;
  }
  return f;
}

RECT toRECT(Rect r) { return RECT{r.Left, r.Top, r.Right, r.Bottom}; }

}  // namespace

FaceNames ResolveFaces() {
  HDC dc = GetDC(nullptr);
  // Wine has neither face; it finds the system's fonts through fontconfig.
  FaceNames f{firstInstalled(dc, {L"Segoe UI", L"DejaVu Sans", L"Tahoma"}),
              firstInstalled(dc, {L"Consolas", L"DejaVu Sans Mono", L"Courier New"})};
  ReleaseDC(nullptr, dc);
  return f;
}

HFONT CreateFontPt(int dpi, int weight, const std::wstring& face, double points) {
  LOGFONTW lf{};
  lf.lfHeight = -FontPixelHeight(points, dpi);
  lf.lfWeight = weight;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = CLEARTYPE_QUALITY;
  const std::size_t n = std::min<std::size_t>(face.size(), LF_FACESIZE - 1);
  std::memcpy(lf.lfFaceName, face.data(), n * sizeof(wchar_t));
  return CreateFontIndirectW(&lf);
}

FontSet::FontSet(int dpi, const FaceNames& faces) : dpi_(dpi) {
  for (std::size_t i = 0; i < fonts_.size(); ++i) {
    const FontSpec& spec = FontFor(static_cast<Font>(i));
    fonts_[i] = CreateFontPt(dpi, spec.Weight, spec.Mono ? faces.Mono : faces.Sans, spec.Points);
  }
}

FontSet::~FontSet() {
  for (HFONT f : fonts_) {
    if (f != nullptr) {
      DeleteObject(f);
    }
  }
}

HBITMAP CreateTopDownDIB(HDC dc, int w, int h, void** bits) {
  BITMAPINFO bmi{};
  bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bmi.bmiHeader.biWidth = w;
  bmi.bmiHeader.biHeight = -h;  // negative: top-down
  bmi.bmiHeader.biPlanes = 1;
  bmi.bmiHeader.biBitCount = 32;
  bmi.bmiHeader.biCompression = BI_RGB;
  *bits = nullptr;
  HBITMAP bmp = CreateDIBSection(dc, &bmi, DIB_RGB_COLORS, bits, nullptr, 0);
  if (bmp != nullptr && *bits == nullptr) {
    DeleteObject(bmp);
    return nullptr;
  }
  return bmp;
}

bool SelectedBitmap::Adopt(HDC d, HBITMAP b) {
  Release();
  if (d == nullptr || b == nullptr) {
    if (b != nullptr) {
      DeleteObject(b);
    }
    if (d != nullptr) {
      DeleteDC(d);
    }
    return false;
  }
  dc = d;
  bmp = b;
  old = SelectObject(d, b);
  return true;
}

void SelectedBitmap::Release() {
  if (dc != nullptr) {
    SelectObject(dc, old);
    DeleteObject(bmp);
    DeleteDC(dc);
  }
  dc = nullptr;
  bmp = nullptr;
  old = nullptr;
}

HDC DoubleBuffer::Ensure(HDC ref, int w, int h) {
  if (w <= 0 || h <= 0) {
    return nullptr;
  }
  if (mem_.dc != nullptr && w == w_ && h == h_) {
    return mem_.dc;
  }
  Release();
  HDC dc = CreateCompatibleDC(ref);
  if (!mem_.Adopt(dc, dc != nullptr ? CreateCompatibleBitmap(ref, w, h) : nullptr)) {
    return nullptr;
  }
  w_ = w;
  h_ = h;
  return mem_.dc;
}

void DoubleBuffer::Release() {
  mem_.Release();
  w_ = h_ = 0;
}

void GdiCanvas::FillRect(Rect r, Color c) {
  if (r.Empty()) {
    return;
  }
  HBRUSH b = CreateSolidBrush(ToColorRef(c));
  if (b == nullptr) {
    return;
  }
  const RECT rc = toRECT(r);
  ::FillRect(dc_, &rc, b);
  DeleteObject(b);
}

void GdiCanvas::FillRoundRect(Rect r, int radius, Color fill, Color border, int borderWidth) {
  if (r.Empty()) {
    return;
  }
  HBRUSH b = CreateSolidBrush(ToColorRef(fill));
  if (b == nullptr) {
    return;
  }
  HPEN pen = borderWidth >= 1 ? CreatePen(PS_SOLID, borderWidth, ToColorRef(border)) : nullptr;
  if (borderWidth >= 1 && pen == nullptr) {
    DeleteObject(b);
    return;
  }
  HGDIOBJ oldB = SelectObject(dc_, b);
  HGDIOBJ oldP = SelectObject(dc_, pen != nullptr ? static_cast<HGDIOBJ>(pen) : GetStockObject(NULL_PEN));
  // Without a pen GDI leaves the right and bottom lines out of the fill.
  const int grow = pen != nullptr ? 0 : 1;
  RoundRect(dc_, r.Left, r.Top, r.Right + grow, r.Bottom + grow, 2 * radius, 2 * radius);
  SelectObject(dc_, oldP);
  SelectObject(dc_, oldB);
  if (pen != nullptr) {
    DeleteObject(pen);
  }
  DeleteObject(b);
}

void GdiCanvas::FillCircle(int cx, int cy, int r, Color c) {
  HBRUSH b = CreateSolidBrush(ToColorRef(c));
  if (b == nullptr) {
    return;
  }
  HGDIOBJ oldB = SelectObject(dc_, b);
  HGDIOBJ oldP = SelectObject(dc_, GetStockObject(NULL_PEN));
  Ellipse(dc_, cx - r, cy - r, cx + r + 1, cy + r + 1);
  SelectObject(dc_, oldP);
  SelectObject(dc_, oldB);
  DeleteObject(b);
}

void GdiCanvas::DrawLine(int x1, int y1, int x2, int y2, Color c, int width) {
  HPEN pen = CreatePen(PS_SOLID, std::max(width, 1), ToColorRef(c));
  if (pen == nullptr) {
    return;
  }
  HGDIOBJ oldP = SelectObject(dc_, pen);
  MoveToEx(dc_, x1, y1, nullptr);
  LineTo(dc_, x2, y2);
  SelectObject(dc_, oldP);
  DeleteObject(pen);
}

void GdiCanvas::DrawText(Font f, Color c, std::string_view text, Rect r, unsigned flags) {
  if (text.empty()) {
    return;
  }
  std::wstring w = platform::win::Widen(text);
  RECT rc = toRECT(r);
  SetBkMode(dc_, TRANSPARENT);
  SetTextColor(dc_, ToColorRef(c));
  HGDIOBJ old = SelectObject(dc_, fonts_.Get(f));
  ::DrawTextW(dc_, w.data(), static_cast<int>(w.size()), &rc, drawTextFlags(flags));
  SelectObject(dc_, old);
}

int GdiCanvas::MeasureText(Font f, std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  std::wstring w = platform::win::Widen(text);
  RECT rc{0, 0, 0, 0};
  HGDIOBJ old = SelectObject(dc_, fonts_.Get(f));
  ::DrawTextW(dc_, w.data(), static_cast<int>(w.size()), &rc, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc_, old);
  return rc.right - rc.left;
}

bool GdiCanvas::DrawAppIcon(Rect r) {
  if (icon_ != nullptr && DrawIconEx(dc_, r.Left, r.Top, icon_, r.W(), r.H(), 0, nullptr, DI_NORMAL) != 0) {
    return true;
  }
  DrawAppMark(*this, r);
  return true;
}

HICON MakeMarkIcon(int size) {
  if (size <= 0) {
    return nullptr;
  }
  // The mark on a key colour, then the key colour made transparent.
  constexpr Color kKey = 0xFF00FF;
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  SelectedBitmap colour;
  if (!colour.Adopt(dc, dc != nullptr ? CreateTopDownDIB(dc, size, size, &bits) : nullptr)) {
    return nullptr;
  }
  {
    const FontSet fonts(96, FaceNames{L"Tahoma", L"Courier New"});
    GdiCanvas c(colour.dc, fonts, nullptr);
    c.FillRect({0, 0, size, size}, kKey);
    DrawAppMark(c, {0, 0, size, size});
  }
  GdiFlush();
  auto* px = static_cast<std::uint32_t*>(bits);
  const std::size_t n = static_cast<std::size_t>(size) * size;
  for (std::size_t i = 0; i < n; ++i) {
    px[i] = (px[i] & 0xFFFFFF) == kKey ? 0 : (px[i] | 0xFF000000u);
  }
  // The alpha channel decides; the mask only has to exist.
  HBITMAP mask = CreateBitmap(size, size, 1, 1, nullptr);
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = colour.bmp;
  ii.hbmMask = mask;
  HICON icon = mask != nullptr ? CreateIconIndirect(&ii) : nullptr;
  if (mask != nullptr) {
    DeleteObject(mask);
  }
  colour.Release();
  return icon;
}

std::pair<bool, bool> DibVideo::ensure(int w, int h) {
  if (w <= 0 || h <= 0) {
    return {false, false};
  }
  if (surf_.dc != nullptr && w == w_ && h == h_ && bits_.size() == static_cast<std::size_t>(w) * h * 4) {
    return {true, false};
  }
  Release();
  void* bits = nullptr;
  HDC dc = CreateCompatibleDC(nullptr);
  if (!surf_.Adopt(dc, dc != nullptr ? CreateTopDownDIB(dc, w, h, &bits) : nullptr)) {
    return {false, false};
  }
  bits_ = {static_cast<std::uint8_t*>(bits), static_cast<std::size_t>(w) * h * 4};
  w_ = w;
  h_ = h;
  return {true, true};
}

bool DibVideo::Upload(int w, int h, std::span<const std::uint8_t> bgra, bool fullCopy, int dirtyMinY, int dirtyRows) {
  if (w <= 0 || h <= 0 || bgra.size() < static_cast<std::size_t>(w) * h * 4) {
    return false;
  }
  const auto [ok, recreated] = ensure(w, h);
  if (!ok) {
    return false;
  }
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  if (recreated || fullCopy) {
    std::memcpy(bits_.data(), bgra.data(), std::min(bits_.size(), bgra.size()));
    GdiFlush();
  } else if (dirtyRows > 0) {
    const int y0 = std::max(dirtyMinY, 0);
    const int y1 = std::min(h, dirtyMinY + dirtyRows);
    if (y1 > y0) {
      std::memcpy(bits_.data() + y0 * row, bgra.data() + y0 * row, (y1 - y0) * row);
    }
    GdiFlush();
  }
  return true;
}

bool DibVideo::Present(Canvas& target, Rect dest, bool smooth) {
  auto* gc = dynamic_cast<GdiCanvas*>(&target);
  if (dest.Empty() || surf_.dc == nullptr || gc == nullptr) {
    return false;
  }
  HDC out = gc->DC();
  if (dest.W() == w_ && dest.H() == h_) {
    return BitBlt(out, dest.Left, dest.Top, w_, h_, surf_.dc, 0, 0, SRCCOPY) != 0;
  }
  if (smooth) {
    SetStretchBltMode(out, HALFTONE);
    SetBrushOrgEx(out, 0, 0, nullptr);
    if (StretchBlt(out, dest.Left, dest.Top, dest.W(), dest.H(), surf_.dc, 0, 0, w_, h_, SRCCOPY) != 0) {
      return true;
    }
  }
  SetStretchBltMode(out, COLORONCOLOR);
  return StretchBlt(out, dest.Left, dest.Top, dest.W(), dest.H(), surf_.dc, 0, 0, w_, h_, SRCCOPY) != 0;
}

void DibVideo::Release() {
  bits_ = {};
  surf_.Release();
  w_ = h_ = 0;
}

}  // namespace kavo::nativeui::win32
