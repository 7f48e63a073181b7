#include <gtest/gtest.h>

#include <algorithm>

#include "platform/linux/x11_capture.h"
#include "platform/linux/x11_clipboard.h"
#include "platform/linux/x11_common.h"
#include "platform/linux/x11_input.h"
#include "poll_until.h"
#include "x11_helpers.h"

namespace kavo::platform::x11 {
namespace {

using namespace std::chrono_literals;

using platform::testing::FillRoot;

struct RGB {
  int r, g, b;
  bool operator==(const RGB&) const = default;
};
std::ostream& operator<<(std::ostream& os, const RGB& c) {
  return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

RGB at(const BGRAFrame& f, std::int64_t x, std::int64_t y) {
  const auto* p = &f.Pix[static_cast<std::size_t>(y * f.Stride + 4 * x)];
  return {p[2], p[1], p[0]};
}

DisplayPtr openOrDie(const std::string& name) {
  auto d = OpenDisplay(name);
  EXPECT_TRUE(d) << (d ? "" : d.error().Message());
  return d ? std::move(*d) : DisplayPtr();
}

// Left half red, right half blue, a 10 x 10 green square at (100, 50).
void drawScene(Display* d) {
  FillRoot(d, 0, 0, 320, 480, 0xFF0000);
  FillRoot(d, 320, 0, 320, 480, 0x0000FF);
  FillRoot(d, 100, 50, 10, 10, 0x00FF00);
}

TEST(X11Capture, NativeAndScaledThroughShmAndXGetImage) {
  KAVO_START_XVFB(xvfb, 640, 480);
  DisplayPtr client = openOrDie(xvfb->Display());
  ASSERT_TRUE(client);
  for (bool shm : {true, false}) {
    SCOPED_TRACE(shm ? "MIT-SHM" : "XGetImage");
    drawScene(client.get());
    auto cap = X11Capturer::Open({xvfb->Display(), shm, /*DrawCursor=*/false});
    ASSERT_TRUE(cap) << cap.error().Message();
    EXPECT_EQ((*cap)->Size(), (Size2{640, 480}));

    auto f = (*cap)->CaptureBGRA(0, false);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ((*cap)->LastCaptureUsedShm(), shm);
    ASSERT_EQ(f->Width, 640);
    ASSERT_EQ(f->Height, 480);
    EXPECT_EQ(f->Stride, 640 * 4);
    ASSERT_TRUE(f->Usable());
    EXPECT_EQ(at(*f, 0, 0), (RGB{255, 0, 0}));
    EXPECT_EQ(at(*f, 319, 479), (RGB{255, 0, 0}));
    EXPECT_EQ(at(*f, 320, 0), (RGB{0, 0, 255}));
    EXPECT_EQ(at(*f, 639, 479), (RGB{0, 0, 255}));
    EXPECT_EQ(at(*f, 100, 50), (RGB{0, 255, 0}));
    EXPECT_EQ(at(*f, 109, 59), (RGB{0, 255, 0}));
    EXPECT_EQ(at(*f, 110, 60), (RGB{255, 0, 0}));
    const std::uint8_t* first = f->Pix.data();

    // Fast: 320 x 240, nearest samples.
    auto fast = (*cap)->CaptureBGRA(320, false);
    ASSERT_TRUE(fast);
    EXPECT_NE(fast->Pix.data(), first);  // alternate buffer: the first frame stays intact
    EXPECT_EQ(at(*f, 100, 50), (RGB{0, 255, 0}));
    ASSERT_EQ(fast->Width, 320);
    ASSERT_EQ(fast->Height, 240);
    EXPECT_EQ(at(*fast, 50, 25), (RGB{0, 255, 0}));
    EXPECT_EQ(at(*fast, 54, 29), (RGB{0, 255, 0}));
    EXPECT_EQ(at(*fast, 55, 30), (RGB{255, 0, 0}));
    EXPECT_EQ(at(*fast, 159, 100), (RGB{255, 0, 0}));
    EXPECT_EQ(at(*fast, 160, 100), (RGB{0, 0, 255}));
    EXPECT_EQ(fast->Pix[3], 255);

    // Smooth: 201 wide -> 200 x 150; uniform areas exact, the red/blue seam blended.
    auto smooth = (*cap)->CaptureBGRA(201, true);
    ASSERT_TRUE(smooth);
    ASSERT_EQ(smooth->Width, 200);
    ASSERT_EQ(smooth->Height, 150);  // 201 * 480 / 640 = 150
    EXPECT_EQ(at(*smooth, 10, 140), (RGB{255, 0, 0}));
    EXPECT_EQ(at(*smooth, 190, 10), (RGB{0, 0, 255}));
    // Column 99: fx8 = 640 * 99 * 256 / 200 = 81100 -> x0 = 316, x1 = 317: still red.
    // Column 100: x0 = 320: blue. The seam column 99.x never mixes beyond these.
    EXPECT_EQ(at(*smooth, 99, 75), (RGB{255, 0, 0}));
    EXPECT_EQ(at(*smooth, 100, 75), (RGB{0, 0, 255}));
    // Column 31 covers x 99.2..: x0 = 99, x1 = 100 with fx = 51: red mixed with green.
    const RGB mixed = at(*smooth, 31, 15);  // y0 = 48, y1 = 49 (red rows above the square)
    EXPECT_EQ(mixed, (RGB{255, 0, 0}));
    const RGB edge = at(*smooth, 31, 16);  // fy8 = 480 * 16 * 256 / 150 = 13107 -> y0 = 51 (square rows)
    EXPECT_GT(edge.g, 0);
    EXPECT_GT(edge.r, 0);

    // Two native frames in a row: the first keeps its pixels while the second is taken.
    auto n1 = (*cap)->CaptureBGRA(0, false);
    ASSERT_TRUE(n1);
    FillRoot(client.get(), 0, 0, 10, 10, 0xFFFFFF);
    auto n2 = (*cap)->CaptureBGRA(0, false);
    ASSERT_TRUE(n2);
    EXPECT_NE(n1->Pix.data(), n2->Pix.data());
    EXPECT_EQ(at(*n1, 0, 0), (RGB{255, 0, 0}));
    EXPECT_EQ(at(*n2, 0, 0), (RGB{255, 255, 255}));

    (void)(*cap)->Close();
    EXPECT_FALSE((*cap)->CaptureBGRA(0, false));
  }
}

TEST(X11Capture, TwoMonitorsOrderedAndCapturedSeparately) {
  KAVO_START_XVFB(xvfb, 3200, 1080);
  DisplayPtr client = openOrDie(xvfb->Display());
  ASSERT_TRUE(client);
  ASSERT_TRUE(platform::testing::DefineTwoMonitors(client.get()));
  FillRoot(client.get(), 0, 0, 1280, 1080, 0x112233);
  FillRoot(client.get(), 1280, 0, 1920, 1080, 0x445566);

  auto cap = X11Capturer::Open({xvfb->Display(), true, false});
  ASSERT_TRUE(cap);
  auto mons = (*cap)->Monitors();
  ASSERT_EQ(mons.size(), 2u);
  EXPECT_EQ(mons[0], (MonitorInfo{0, "Display 1", 1280, 0, 1920, 1080, true}));
  EXPECT_EQ(mons[1], (MonitorInfo{1, "Display 2", 0, 0, 1280, 720, false}));
  EXPECT_EQ(VirtualDesktopBounds(client.get()), (DesktopBounds{0, 0, 3200, 1080}));

  auto f = (*cap)->CaptureBGRA(0, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Width, 1920);
  EXPECT_EQ(at(*f, 0, 0), (RGB{0x44, 0x55, 0x66}));

  EXPECT_FALSE((*cap)->SetMonitor(2));
  EXPECT_FALSE((*cap)->SetMonitor(-1));
  EXPECT_EQ((*cap)->ActiveMonitor(), 0);
  auto sel = (*cap)->SetMonitor(1);
  ASSERT_TRUE(sel);
  // A frame taken before the switch stays readable until the next capture.
  EXPECT_EQ(at(*f, 1919, 1079), (RGB{0x44, 0x55, 0x66}));
  EXPECT_EQ(sel->Left, 0);
  EXPECT_EQ((*cap)->Size(), (Size2{1280, 720}));
  f = (*cap)->CaptureBGRA(640, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Width, 640);
  EXPECT_EQ(f->Height, 360);
  EXPECT_EQ(at(*f, 0, 0), (RGB{0x11, 0x22, 0x33}));
  EXPECT_EQ(at(*f, 639, 359), (RGB{0x11, 0x22, 0x33}));

  // The selected monitor disappears: back to monitor 0.
  XRRDeleteMonitor(client.get(), DefaultRootWindow(client.get()), XInternAtom(client.get(), "KAVO-LEFT", False));
  XSync(client.get(), False);
  EXPECT_EQ((*cap)->ActiveMonitor(), 0);
  f = (*cap)->CaptureBGRA(0, false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Width, 1920);
  EXPECT_EQ(at(*f, 5, 5), (RGB{0x44, 0x55, 0x66}));
}

bool anyNotBlack(const BGRAFrame& f, std::int64_t x0, std::int64_t y0, std::int64_t x1, std::int64_t y1) {
  for (std::int64_t y = std::max<std::int64_t>(0, y0); y < std::min(f.Height, y1); ++y)
    for (std::int64_t x = std::max<std::int64_t>(0, x0); x < std::min(f.Width, x1); ++x)
      if (!(at(f, x, y) == RGB{0, 0, 0})) return true;
  return false;
}

TEST(X11Capture, CursorDrawnWhereWarpedAndNotWhenHidden) {
  KAVO_START_XVFB(xvfb, 640, 480);
  DisplayPtr client = openOrDie(xvfb->Display());
  ASSERT_TRUE(client);
  Display* d = client.get();
  FillRoot(d, 0, 0, 640, 480, 0x000000);
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, 200, 100);
  XSync(d, False);

  auto cap = X11Capturer::Open({xvfb->Display(), true, true});
  ASSERT_TRUE(cap);
  auto f = (*cap)->CaptureBGRA(0, false);
  ASSERT_TRUE(f);
  EXPECT_TRUE(anyNotBlack(*f, 184, 84, 216, 116));
  EXPECT_FALSE(anyNotBlack(*f, 0, 0, 640, 80));  // nothing elsewhere (the screen itself is black)
  EXPECT_FALSE(anyNotBlack(*f, 0, 120, 640, 480));

  // Scaled to half: the cursor follows to (100, 50).
  f = (*cap)->CaptureBGRA(320, false);
  ASSERT_TRUE(f);
  EXPECT_TRUE(anyNotBlack(*f, 88, 38, 112, 62));
  EXPECT_FALSE(anyNotBlack(*f, 0, 70, 320, 240));

  // An application hides the pointer with an invisible cursor.
  Pixmap empty = XCreatePixmap(d, DefaultRootWindow(d), 1, 1, 1);
  XColor black{};
  Cursor invisible = XCreatePixmapCursor(d, empty, empty, &black, &black, 0, 0);
  XDefineCursor(d, DefaultRootWindow(d), invisible);
  XSync(d, False);
  f = (*cap)->CaptureBGRA(0, false);
  ASSERT_TRUE(f);
  EXPECT_FALSE(anyNotBlack(*f, 0, 0, 640, 480));
  XFreeCursor(d, invisible);
  XFreePixmap(d, empty);
}

TEST(X11Capture, LostServerFailsCallsWithoutEndingTheProcess) {
  KAVO_START_XVFB(xvfb, 320, 240);
  auto cap = X11Capturer::Open({xvfb->Display(), true, true});
  ASSERT_TRUE(cap);
  auto inj = X11Injector::Open(xvfb->Display());
  ASSERT_TRUE(inj);
  X11Clipboard::Options o;
  o.DisplayName = xvfb->Display();
  auto clip = X11Clipboard::Open(o);
  ASSERT_TRUE(clip);
  ASSERT_TRUE((*cap)->CaptureBGRA(0, false));
  ASSERT_TRUE((*clip)->SetText("before"));
  auto hold = testsupport::StopAndHold(std::move(xvfb));  // the server goes away
  ASSERT_TRUE(hold);
  EXPECT_FALSE((*cap)->CaptureBGRA(0, false));
  auto again = (*cap)->CaptureBGRA(0, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "X connection lost");
  EXPECT_EQ((*cap)->Monitors().size(), 1u);
  EXPECT_FALSE((*inj)->MouseMove(0.5, 0.5) && (*inj)->MouseMove(0.5, 0.5));
  EXPECT_FALSE((*clip)->GetText() && (*clip)->GetText());
  EXPECT_TRUE((*cap)->Close());
  (*inj)->Close();
  (*clip)->Close();  // joins the serving thread
}

// An X server that ends and comes back on the same display, at another
// size: capture, input and the clipboard fail while it is gone and then
// resume on their own.
TEST(X11Capture, RestartedServerIsReopened) {
  KAVO_START_XVFB(xvfb, 320, 240);
  const std::string display = xvfb->Display();
  auto cap = X11Capturer::Open({display, true, true});
  ASSERT_TRUE(cap);
  auto inj = X11Injector::Open(display);
  ASSERT_TRUE(inj);
  X11Clipboard::Options o;
  o.DisplayName = display;
  auto clip = X11Clipboard::Open(o);
  ASSERT_TRUE(clip);
  ASSERT_TRUE((*cap)->CaptureBGRA(0, false));
  ASSERT_TRUE((*inj)->MouseMove(0.5, 0.5));
  ASSERT_TRUE((*clip)->SetText("before"));
  auto hold = testsupport::StopAndHold(std::move(xvfb));
  ASSERT_TRUE(hold);
  EXPECT_FALSE((*cap)->CaptureBGRA(0, false));
  EXPECT_FALSE((*cap)->CaptureBGRA(0, false));  // still gone: no server to reopen
  EXPECT_FALSE((*inj)->MouseMove(0.5, 0.5));
  EXPECT_FALSE((*clip)->GetText());
  hold.reset();
  auto back = testsupport::XvfbServer::Start(400, 300, display);
  ASSERT_TRUE(back) << back.error().Message();
  std::int64_t width = 0;
  EXPECT_TRUE(testsupport::PollUntil(
      [&] {
        auto f = (*cap)->CaptureBGRA(0, false);
        width = f ? f->Width : 0;
        return f.ok();
      },
      10s));
  EXPECT_EQ(width, 400);
  EXPECT_EQ((*cap)->Size().Height, 300);

  // Damage is tracked on the new server: a still screen waits, a change
  // is reported as its own rectangle.
  DamageSource* src = (*cap)->AsDamageSource();
  ASSERT_NE(src, nullptr);
  const core::Context bg = core::Context::Background();
  (void)src->TakeDamage();  // what came with the new server (full)
  EXPECT_FALSE(src->WaitForDamage(bg, 100ms)) << "no damage tracking on the new server";
  auto painter = OpenDisplay(display);
  ASSERT_TRUE(painter);
  platform::testing::FillRoot(painter->get(), 200, 100, 20, 10, 0x00FF00);
  ASSERT_TRUE(src->WaitForDamage(bg, 5s));
  const Damage dmg = src->TakeDamage();
  EXPECT_FALSE(dmg.Full);
  EXPECT_TRUE(std::ranges::find(dmg.Rects, PixelRect{200, 100, 20, 10}) != dmg.Rects.end());

  // The pointer moves on the new server, mapped to its size.
  auto probe = OpenDisplay(display);
  ASSERT_TRUE(probe);
  Display* d = probe->get();
  auto pointerAt = [&](int x, int y) {
    Window r = 0, c = 0;
    int rx = -1, ry = -1, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, DefaultRootWindow(d), &r, &c, &rx, &ry, &wx, &wy, &mask);
    return std::abs(rx - x) <= 1 && std::abs(ry - y) <= 1;
  };
  EXPECT_TRUE(testsupport::PollUntil([&] { return (*inj)->MouseMove(0.25, 0.5) && pointerAt(100, 150); }, 10s));

  // The clipboard both ways, with another client on the new server.
  auto other = X11Clipboard::Open(o);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->SetText("from the new server"));
  std::string got;
  EXPECT_TRUE(testsupport::PollUntil(
      [&] {
        auto t = (*clip)->GetText();
        got = t ? *t : "";
        return got == "from the new server";
      },
      10s))
      << got;
  ASSERT_TRUE((*clip)->SetText("to the new server"));
  auto read = (*other)->GetText();
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(*read, "to the new server");
}

}  // namespace
}  // namespace kavo::platform::x11
