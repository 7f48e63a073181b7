// The GDI drawing kit and the DIB video surface, read back pixel by pixel,
// and the key messages as the viewer's rules receive them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nativeui/win32/win32_backend.h"
#include "nativeui/win32/win32_canvas.h"

namespace kavo::nativeui::win32 {
namespace {

// A top-down 32-bit DIB selected into a memory DC, for reading back.
class Target {
 public:
  Target(int w, int h) : w_(w), h_(h) {
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP bmp = CreateTopDownDIB(dc, w, h, &bits);
    bits_ = static_cast<std::uint32_t*>(bits);
    ok_ = surf_.Adopt(dc, bmp) && bits_ != nullptr;
  }
  ~Target() { surf_.Release(); }
  bool Ok() const { return ok_; }
  HDC DC() const { return surf_.dc; }
  // 0xRRGGBB
  Color At(int x, int y) {
    GdiFlush();
    return bits_[static_cast<std::size_t>(y) * w_ + x] & 0xFFFFFF;
  }
  int Count(Rect r, Color c) {
    int n = 0;
    for (int y = r.Top; y < r.Bottom; ++y) {
      for (int x = r.Left; x < r.Right; ++x) {
        n += At(x, y) == c ? 1 : 0;
      }
    }
    return n;
  }

 private:
  int w_, h_;
  SelectedBitmap surf_;
  std::uint32_t* bits_ = nullptr;
  bool ok_ = false;
};

TEST(Win32Kit, FillsCoverExactlyTheirRectangle) {
  Target t(64, 64);
  ASSERT_TRUE(t.Ok());
  FontSet fonts(96, FaceNames{L"Tahoma", L"Courier New"});
  GdiCanvas c(t.DC(), fonts, nullptr);
  c.FillRect({0, 0, 64, 64}, clr::kBackground);
  // A rounded rectangle without a border fills to its right and bottom edge
  // (GDI leaves those lines out when there is no pen).
  c.FillRoundRect({10, 10, 30, 20}, 0, clr::kPrimary, 0, 0);
  EXPECT_EQ(t.Count({10, 10, 30, 20}, clr::kPrimary), 20 * 10);
  EXPECT_EQ(t.Count({0, 0, 64, 64}, clr::kPrimary), 20 * 10);
  // With a border: the frame in the border colour, the inside filled.
  c.FillRoundRect({34, 34, 54, 50}, 0, clr::kInputBg, clr::kBorder, 1);
  EXPECT_EQ(t.At(34, 40), clr::kBorder);
  EXPECT_EQ(t.At(53, 40), clr::kBorder);
  EXPECT_EQ(t.At(44, 42), clr::kInputBg);
  EXPECT_EQ(t.At(54, 40), clr::kBackground);
}

TEST(Win32Kit, MarkIconIsTheMarkOnATransparentGround) {
  HICON icon = MakeMarkIcon(32);
  ASSERT_NE(icon, nullptr);
  Target t(32, 32);
  ASSERT_TRUE(t.Ok());
  FontSet fonts(96, FaceNames{L"Tahoma", L"Courier New"});
  GdiCanvas c(t.DC(), fonts, nullptr);
  c.FillRect({0, 0, 32, 32}, clr::kPanel);
  ASSERT_TRUE(DrawIconEx(t.DC(), 0, 0, icon, 32, 32, 0, nullptr, DI_NORMAL));
  EXPECT_EQ(t.At(0, 0), clr::kPanel) << "the rounded corner is transparent";
  EXPECT_EQ(t.At(16, 2), clr::kAccent);
  EXPECT_EQ(t.At(8, 10), clr::kBackground);  // the screen
  DestroyIcon(icon);
}

TEST(Win32Kit, TextIsDrawnAndMeasuredInTheRequestedFont) {
  Target t(200, 40);
  ASSERT_TRUE(t.Ok());
  FontSet fonts(96, ResolveFaces());
  GdiCanvas c(t.DC(), fonts, nullptr);
  c.FillRect({0, 0, 200, 40}, clr::kBackground);
  EXPECT_EQ(c.MeasureText(Font::kBody, ""), 0);
  const int small = c.MeasureText(Font::kSmall, "123 456");
  const int large = c.MeasureText(Font::kKavoCode, "123 456");
  EXPECT_GT(small, 0);
  EXPECT_GT(large, 2 * small);
  c.DrawText(Font::kBody, clr::kText, "Connect", {0, 0, 100, 40}, kTextCenter | kTextLine);
  EXPECT_GT(t.Count({0, 0, 100, 40}, clr::kText), 10);
  EXPECT_EQ(t.Count({100, 0, 200, 40}, clr::kText), 0);  // clipped to its rectangle
}

TEST(Win32Kit, FontHeightFollowsPointsAndDpi) {
  EXPECT_EQ(-FontPixelHeight(9.5, 144), -19);
  EXPECT_EQ(-FontPixelHeight(9.5, 0), -13);
  HFONT f = CreateFontPt(144, 400, L"Tahoma", 9.5);
  ASSERT_NE(f, nullptr);
  LOGFONTW lf{};
  ASSERT_EQ(GetObjectW(f, sizeof lf, &lf), static_cast<int>(sizeof lf));
  EXPECT_EQ(lf.lfHeight, -19);
  EXPECT_EQ(lf.lfCharSet, DEFAULT_CHARSET);
  EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
  DeleteObject(f);
}

std::vector<std::uint8_t> picture(int w, int h, std::uint8_t base) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = static_cast<std::uint8_t>(base + i / 4);    // B
    px[i + 1] = base;                                   // G
    px[i + 2] = static_cast<std::uint8_t>(255 - base);  // R
  }
  return px;
}

TEST(Win32Kit, VideoCopiesTheDirtyBandAndBlitsUnscaled) {
  constexpr int kW = 16, kH = 8;
  Target t(kW, kH);
  ASSERT_TRUE(t.Ok());
  FontSet fonts(96, FaceNames{L"Tahoma", L"Courier New"});
  GdiCanvas c(t.DC(), fonts, nullptr);
  DibVideo v;
  EXPECT_FALSE(v.Present(c, {0, 0, kW, kH}, false)) << "nothing uploaded yet";
  const auto a = picture(kW, kH, 10);
  EXPECT_FALSE(v.Upload(kW, kH, std::span(a).first(a.size() - 4), false, 0, 0)) << "short buffer";
  ASSERT_TRUE(v.Upload(kW, kH, a, false, 0, 0));  // new size: everything
  ASSERT_TRUE(v.Present(c, {0, 0, kW, kH}, false));
  auto pixel = [](const std::vector<std::uint8_t>& px, int x, int y) {
    const std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kW + x) * 4];
    return static_cast<Color>(p[2]) << 16 | static_cast<Color>(p[1]) << 8 | p[0];
  };
  EXPECT_EQ(t.At(3, 5), pixel(a, 3, 5));
  // Only rows 2..3 are copied from the next picture.
  const auto b = picture(kW, kH, 90);
  ASSERT_TRUE(v.Upload(kW, kH, b, false, 2, 2));
  ASSERT_TRUE(v.Present(c, {0, 0, kW, kH}, true));
  EXPECT_EQ(t.At(7, 1), pixel(a, 7, 1));
  EXPECT_EQ(t.At(7, 2), pixel(b, 7, 2));
  EXPECT_EQ(t.At(7, 3), pixel(b, 7, 3));
  EXPECT_EQ(t.At(7, 4), pixel(a, 7, 4));
  // A full copy takes all of it; a scaled present fills the destination.
  ASSERT_TRUE(v.Upload(kW, kH, b, true, 0, 0));
  c.FillRect({0, 0, kW, kH}, clr::kBackground);
  ASSERT_TRUE(v.Present(c, {0, 0, kW / 2, kH / 2}, false));
  EXPECT_NE(t.At(kW / 2 - 1, kH / 2 - 1), clr::kBackground);
  EXPECT_EQ(t.At(kW / 2, kH / 2), clr::kBackground);
  v.Release();
  EXPECT_FALSE(v.Present(c, {0, 0, kW, kH}, false));
}

TEST(Win32Keys, MessagesBecomeKeyEvents) {
  struct Case {
    KeyMessage m;
    std::uint32_t vk;
    std::int64_t lParam;
    bool ctrl, shift, alt;
    KeyEvent want;
  };
  const Case cases[] = {
      // Right Ctrl: scan 0x1D with the extended bit.
      {KeyMessage::kDown, VK_CONTROL, 0x011D0001, true, false, false, {true, false, VK_CONTROL, 0x1D, true, true}},
      // Right Shift (scan 0x36), auto-repeated.
      {KeyMessage::kDown, VK_SHIFT, 0x40360001, false, true, false, {true, true, VK_SHIFT, 0x36, false, false, true}},
      // Alt+F4 as a system key-up.
      {KeyMessage::kSysUp,
       VK_F4,
       0xE03E0001,
       false,
       false,
       true,
       {false, false, VK_F4, 0x3E, false, false, false, true}},
      // Ctrl+Alt+Pause arrives as Break and is reported as Pause.
      {KeyMessage::kDown,
       VK_CANCEL,
       0x01460001,
       true,
       false,
       true,
       {true, false, VK_PAUSE, 0x46, true, true, false, true}},
      // Ctrl+Break without Alt stays Break.
      {KeyMessage::kDown, VK_CANCEL, 0x01460001, true, false, false, {true, false, VK_CANCEL, 0x46, true, true}},
  };
  for (const Case& c : cases) {
    const KeyEvent k = KeyFromMessage(c.m, c.vk, c.lParam, c.ctrl, c.shift, c.alt);
    SCOPED_TRACE(c.vk);
    EXPECT_EQ(k.Down, c.want.Down);
    EXPECT_EQ(k.Repeat, c.want.Repeat);
    EXPECT_EQ(k.VK, c.want.VK);
    EXPECT_EQ(k.Scan, c.want.Scan);
    EXPECT_EQ(k.Extended, c.want.Extended);
    EXPECT_EQ(k.Ctrl, c.want.Ctrl);
    EXPECT_EQ(k.Shift, c.want.Shift);
    EXPECT_EQ(k.Alt, c.want.Alt);
    // What the keyboard hook posts comes back unchanged.
    const KeyEvent r = UnpackKey(PackKey(k));
    EXPECT_EQ(r.VK, k.VK);
    EXPECT_EQ(r.Scan, k.Scan);
    EXPECT_EQ(r.Down, k.Down);
    EXPECT_EQ(r.Repeat, k.Repeat);
    EXPECT_EQ(r.Extended, k.Extended);
    EXPECT_EQ(r.Ctrl, k.Ctrl);
    EXPECT_EQ(r.Shift, k.Shift);
    EXPECT_EQ(r.Alt, k.Alt);
  }
}

}  // namespace
}  // namespace kavo::nativeui::win32
