#pragma once

// GDI routines shared by the two capturers: memory surfaces, copies that
// include layered windows, stretching and the cursor overlay. The caller
// serialises use of one surface.

#include <cstdint>

#include "core/error.h"
#include "platform/cursor.h"
#include "platform/windows/win_api.h"

namespace kavo::platform::win {

// A memory DC with one bitmap selected into it; released together.
class MemorySurface {
 public:
  MemorySurface() = default;
  MemorySurface(const MemorySurface&) = delete;
  MemorySurface& operator=(const MemorySurface&) = delete;
  ~MemorySurface() { Release(); }

  void Release();
  bool Ready() const { return dc_ != nullptr; }
  HDC DC() const { return dc_; }
  std::int64_t W() const { return w_; }
  std::int64_t H() const { return h_; }

 protected:
  bool sameSize(std::int64_t w, std::int64_t h) const {
    return dc_ != nullptr && bmp_ != nullptr && w == w_ && h == h_;
  }
  // Takes ownership of dc and bmp and selects bmp.
  void adopt(HDC dc, HBITMAP bmp, std::int64_t w, std::int64_t h);

 private:
  std::int64_t w_ = 0, h_ = 0;
  HDC dc_ = nullptr;
  HBITMAP bmp_ = nullptr;
  HGDIOBJ oldBmp_ = nullptr;
};

// A 32-bit top-down DIB section (Bits: W * H * 4 bytes).
class DibSurface : public MemorySurface {
 public:
  // Keeps the surface when it already has this size; otherwise builds a new
  // one compatible with screen.
  core::Status Ensure(HDC screen, std::int64_t w, std::int64_t h);
  std::uint8_t* Bits() const { return Ready() ? bits_ : nullptr; }

 private:
  std::uint8_t* bits_ = nullptr;
};

// A bitmap compatible with the screen (the native-size source of a scaled
// capture).
class CompatSurface : public MemorySurface {
 public:
  core::Status Ensure(HDC screen, std::int64_t w, std::int64_t h);
};

// The screen DC for the scope of one capture.
class ScreenDC {
 public:
  ScreenDC();
  ~ScreenDC();
  ScreenDC(const ScreenDC&) = delete;
  ScreenDC& operator=(const ScreenDC&) = delete;
  HDC Get() const { return dc_; }

 private:
  HDC dc_ = nullptr;
};

// SRCCOPY | CAPTUREBLT (layered windows included), retried with SRCCOPY alone.
core::Status BitBltSafe(HDC dst, HDC src, int x, int y, int w, int h);
// Halftone when smooth (falling back to colour-on-colour), else colour-on-colour.
core::Status StretchBltOntoDC(HDC dst, int w, int h, HDC src, int srcW, int srcH, bool smooth);
// Draws the system cursor onto a w x h output of the monitor (left, top,
// monW x monH); returns what it covered.
CursorDraw DrawCursorOnDC(HDC dc, std::int64_t left, std::int64_t top, std::int64_t monW, std::int64_t monH,
                          std::int64_t w, std::int64_t h);

}  // namespace kavo::platform::win
