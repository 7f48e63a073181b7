/*
 * Copies screen pixels into memory bitmaps with GDI, stretches them and paints the cursor on top.
 * Each Ensure builds a DC and a bitmap and passes both to adopt, which takes them over until
 * Release. A surface is reused while its size stays the same, so handles and pixel pointers taken
 * from it hold only until the next resize or Release. Failures come back as a Status carrying the
 * system's error text.
 */
#include "platform/windows/gdi.h"

#include <algorithm>

#include "platform/windows/win_procs.h"

namespace kavo::platform::win {

void MemorySurface::adopt(HDC dc, HBITMAP bmp, std::int64_t w, std::int64_t h) {
  Release();
  dc_ = dc;
  bmp_ = bmp;
  // The DC's previous bitmap is kept because Release has to select it back in.
  oldBmp_ = procs::SelectObject(dc, bmp);
  w_ = w;
  h_ = h;
}

// Null handles are skipped and every field is reset, so a second call does nothing.
// DibSurface::Bits() returns null afterwards because it checks Ready().
void MemorySurface::Release() {
  if (dc_ != nullptr) {
    // GDI does not delete a bitmap that is still selected into a DC, so the old one goes back
    // first.
    if (oldBmp_ != nullptr) procs::SelectObject(dc_, oldBmp_);
    procs::DeleteDC(dc_);
  }
  if (bmp_ != nullptr) procs::DeleteObject(bmp_);
  dc_ = nullptr;
  bmp_ = nullptr;
  oldBmp_ = nullptr;
  w_ = h_ = 0;
}

core::Status DibSurface::Ensure(HDC screen, std::int64_t w, std::int64_t h) {
  if (sameSize(w, h)) return core::Ok();
  // The old surface goes before the new one exists: if a step below fails, the surface is left
  // empty at 0 x 0 and the next Ensure tries again.
  Release();
  HDC dc = procs::CreateCompatibleDC(screen);
  if (dc == nullptr) return core::Error("CreateCompatibleDC(dst) failed: " + LastErrorText());
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  bi.bmiHeader.biWidth = static_cast<LONG>(w);
  bi.bmiHeader.biHeight = -static_cast<LONG>(h);  // top-down rows
  bi.bmiHeader.biPlanes = 1;
  // At 32 bits a row needs no padding: 1366 pixels take exactly 5464 bytes.
  bi.bmiHeader.biBitCount = 32;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bmp = procs::CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bmp == nullptr || bits == nullptr) {
    // The error text is read before the cleanup calls, which could replace the last error.
    std::string err = LastErrorText();
    if (bmp != nullptr) procs::DeleteObject(bmp);
    procs::DeleteDC(dc);
    return core::Error("CreateDIBSection failed: " + err);
  }
  adopt(dc, bmp, w, h);
  bits_ = static_cast<std::uint8_t*>(bits);
  return core::Ok();
}

core::Status CompatSurface::Ensure(HDC screen, std::int64_t w, std::int64_t h) {
  if (sameSize(w, h)) return core::Ok();
  Release();
  HDC dc = procs::CreateCompatibleDC(screen);
  if (dc == nullptr) return core::Error("CreateCompatibleDC(src) failed: " + LastErrorText());
  HBITMAP bmp = procs::CreateCompatibleBitmap(screen, static_cast<int>(w), static_cast<int>(h));
  if (bmp == nullptr) {
    std::string err = LastErrorText();
    procs::DeleteDC(dc);
    return core::Error("CreateCompatibleBitmap(src) failed: " + err);
  }
  adopt(dc, bmp, w, h);
  return core::Ok();
}

// A null window means the whole screen. The result can be null, so callers check Get().
ScreenDC::ScreenDC() : dc_(procs::GetDC(nullptr)) {}
ScreenDC::~ScreenDC() {
  if (dc_ != nullptr) procs::ReleaseDC(nullptr, dc_);
}

// x and y are the source position; the copy lands at 0, 0 of dst. An error describes the second
// attempt.
core::Status BitBltSafe(HDC dst, HDC src, int x, int y, int w, int h) {
  if (procs::BitBlt(dst, 0, 0, w, h, src, x, y, SRCCOPY | CAPTUREBLT)) return core::Ok();
  if (procs::BitBlt(dst, 0, 0, w, h, src, x, y, SRCCOPY)) return core::Ok();
  return core::Error("BitBlt failed: " + LastErrorText());
}

core::Status StretchBltOntoDC(HDC dst, int w, int h, HDC src, int srcW, int srcH, bool smooth) {
  if (smooth) {
    procs::SetStretchBltMode(dst, HALFTONE);
    procs::SetBrushOrgEx(dst, 0, 0, nullptr);  // required after choosing HALFTONE
    if (procs::StretchBlt(dst, 0, 0, w, h, src, 0, 0, srcW, srcH, SRCCOPY)) return core::Ok();
  }
  // Reached when smooth is false or when the halftone stretch failed.
  procs::SetStretchBltMode(dst, COLORONCOLOR);
  if (procs::StretchBlt(dst, 0, 0, w, h, src, 0, 0, srcW, srcH, SRCCOPY)) return core::Ok();
  return core::Error("StretchBlt failed: " + LastErrorText());
}

CursorDraw DrawCursorOnDC(HDC dc, std::int64_t left, std::int64_t top, std::int64_t monW, std::int64_t monH,
                          std::int64_t w, std::int64_t h) {
  CURSORINFO ci{};
  ci.cbSize = sizeof(ci);
  if (!procs::GetCursorInfo(&ci) || (ci.flags & CURSOR_SHOWING) == 0 || ci.hCursor == nullptr) return {};
  // From here x and y are relative to the monitor, so they can be negative when the pointer is on
  // a neighbour to the left or above.
  std::int64_t x = ci.ptScreenPos.x - left, y = ci.ptScreenPos.y - top;
  if (x < -kCursorMargin || x >= monW + kCursorMargin || y < -kCursorMargin || y >= monH + kCursorMargin) return {};
  ICONINFO ii{};
  if (procs::GetIconInfo(ci.hCursor, &ii)) {
    // The hotspot is the pixel that points; the image starts that far up and left of it.
    x -= ii.xHotspot;
    y -= ii.yHotspot;
    // GetIconInfo creates both bitmaps for the caller, so skipping this would leak GDI objects on
    // every capture.
    if (ii.hbmMask != nullptr) procs::DeleteObject(ii.hbmMask);
    if (ii.hbmColor != nullptr) procs::DeleteObject(ii.hbmColor);
  }
  std::int64_t cw = procs::GetSystemMetrics(SM_CXCURSOR), ch = procs::GetSystemMetrics(SM_CYCURSOR);
  if (cw == 0) cw = 32;
  if (ch == 0) ch = 32;
  int drawW = 0, drawH = 0;  // 0: the cursor's own size
  // Position and size scale by output over monitor. From 3840 to 1920 wide, x = 1000 becomes 500
  // and a 32 pixel cursor becomes 16, or kMinScaledCursor if that is larger.
  if (w != monW || h != monH) {
    x = w * x / monW;
    y = h * y / monH;
    cw = std::max(kMinScaledCursor, w * cw / monW);
    ch = std::max(kMinScaledCursor, h * ch / monH);
    drawW = static_cast<int>(cw);
    drawH = static_cast<int>(ch);
  }
  procs::DrawIconEx(dc, static_cast<int>(x), static_cast<int>(y), ci.hCursor, drawW, drawH, 0, nullptr, DI_NORMAL);
  // The rectangle is padded by 16 pixels, assumes a cursor of at least 48 and is clipped to the
  // output. For x = 100 and cw = 32 it runs from 84 to 164.
  CoveredRect r{std::max<std::int64_t>(0, x - 16), std::max<std::int64_t>(0, y - 16),
                std::min(w, x + std::max<std::int64_t>(cw, 48) + 16),
                std::min(h, y + std::max<std::int64_t>(ch, 48) + 16)};
  return {!r.Empty(), r};
}

}  // namespace kavo::platform::win
