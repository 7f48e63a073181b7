// The portable UI core without a window system: layout, hit boxes, texts
// and the input rules, at a few window sizes and DPI scales.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "nativeui/input_rules.h"
#include "nativeui/kit.h"
#include "nativeui/main_view.h"
#include "nativeui/recents_source.h"
#include "nativeui/viewer_view.h"
#include "recording_canvas.h"

namespace kavo::nativeui {
namespace {

using testing::FindHit;
using testing::Ids;
using testing::RecordingCanvas;

// Sizes are given for 96 DPI: 22 * 120 / 96 = 27.5, and a DPI of 0 counts as 96. Fonts are in
// points, so 9.5 * 144 / 72 = 19 and 9.5 * 96 / 72 = 12.67, rounded to 13.
TEST(Kit, ScaleFontsAndVideoRects) {
  EXPECT_EQ(Scale{120}(22), 28);  // 27.5 rounds away from zero
  EXPECT_EQ(Scale{0}(22), 22);
  EXPECT_EQ(FontPixelHeight(9.5, 144), 19);
  EXPECT_EQ(FontPixelHeight(9.5, 0), 13);
  EXPECT_EQ(SaneDpi(500), 96);
  EXPECT_EQ(SaneDpi(144), 144);

  // The picture keeps its shape and is centred. Here the height limits it: 500 * 1920 / 1080 gives
  // a width of 889, and (1000 - 889) / 2 leaves 55 on the left. In the next case the width does:
  // 281 rows, starting at (1000 - 281) / 2 = 359.
  EXPECT_EQ(ComputeVideoDestRect(0, 0, 1000, 500, 1920, 1080), (Rect{55, 0, 944, 500}));
  EXPECT_EQ(ComputeVideoDestRect(0, 0, 500, 1000, 1920, 1080), (Rect{0, 359, 500, 640}));
  EXPECT_EQ(ComputeVideoDestRect(0, 34, 1280, 686, 1280, 686), (Rect{0, 34, 1280, 720}));
  // A zero-sized area or picture gives an empty rectangle instead of a division by zero.
  EXPECT_TRUE(ComputeVideoDestRect(0, 0, 0, 500, 1920, 1080).Empty());
  EXPECT_TRUE(ComputeVideoDestRect(0, 0, 100, 100, 1920, 0).Empty());

  // The last argument of MapClientToNorm clamps points outside the picture instead of refusing
  // them. X = 200 gives (200 - 100) / 100 = 1.0 when clamped; an empty rectangle is refused either
  // way, having no width to divide by.
  const Rect d{100, 50, 200, 150};
  EXPECT_FALSE(MapClientToNorm(200, 100, d, false).Ok);  // one pixel right of it
  NormPoint p = MapClientToNorm(200, 100, d, true);
  EXPECT_TRUE(p.Ok);
  EXPECT_DOUBLE_EQ(p.X, 1.0);
  EXPECT_DOUBLE_EQ(p.Y, 0.5);
  EXPECT_FALSE(MapClientToNorm(0, 0, Rect{}, true).Ok);
}

TEST(Kit, ButtonVariantsAndHitOrder) {
  RecordingCanvas a, b;
  // 7 is no known variant; it must draw just like the secondary one, in fills and in text colour.
  DrawButton(a, Font::kButton, {0, 0, 10, 10}, "x", 7, false, false, 3);
  DrawButton(b, Font::kButton, {0, 0, 10, 10}, "x", ButtonVariant::kSecondary, false, false, 3);
  EXPECT_EQ(a.fills, b.fills);
  EXPECT_EQ(a.texts[0].C, b.texts[0].C);
  RecordingCanvas g;
  DrawButton(g, Font::kButton, {0, 0, 10, 10}, "x", ButtonVariant::kGhost, true, true, 3);
  ASSERT_FALSE(g.fills.empty());
  EXPECT_EQ(g.fills[0].second, clr::kSelected);  // active wins over hover

  // The boxes overlap at (5, 5), and the earlier entry wins. Painters rely on this order: a small
  // box inside a larger one has to be added first, as the close box of a tab is.
  std::vector<HitBox> hits = {{"first", {0, 0, 10, 10}}, {"second", {0, 0, 20, 20}}};
  EXPECT_EQ(HitTest(hits, 5, 5), "first");
  EXPECT_EQ(HitTest(hits, 15, 15), "second");
  EXPECT_EQ(HitTest(hits, 20, 5), "");  // right edge is outside
}

// One window size with the rectangles expected for it, all in real pixels at the given DPI rather
// than in 96 DPI units.
struct LayoutCase {
  int w, h, dpi;
  bool hasPin;
  int left;
  Rect hostPin, remoteID, remotePin;
};

// The left panel is 310 units wide, so 465 pixels at 144 DPI and 387.5, rounded to 388, at 120. A
// window 600 wide limits it to half, 300. The 1380x840 case is the 920x560 one times 1.5, so its
// rectangles can be checked against the first row: 342 becomes 513 and 664 becomes 996.
TEST(MainLayout, FramesAtSizesAndScales) {
  // A set PIN narrows the host's PIN box from 202 to 138 pixels, as the first two rows show; the
  // other rectangles stay put.
  const LayoutCase cases[] = {
      {920, 560, 96, false, 310, {22, 202, 224, 234}, {342, 98, 664, 138}, {672, 98, 780, 138}},
      {920, 560, 96, true, 310, {22, 202, 160, 234}, {342, 98, 664, 138}, {672, 98, 780, 138}},
      {780, 480, 96, false, 310, {22, 202, 224, 234}, {342, 98, 524, 138}, {532, 98, 640, 138}},
      // Narrower than 620 DIP: the half-width limit and the minimum ID width.
      {600, 480, 96, false, 300, {22, 202, 214, 234}, {332, 98, 452, 138}, {460, 98, 568, 138}},
      {1380, 840, 144, false, 465, {33, 303, 336, 351}, {513, 147, 996, 207}, {1008, 147, 1170, 207}},
      {1170, 700, 120, false, 388, {28, 253, 279, 293}, {428, 123, 850, 173}, {860, 123, 995, 173}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << "@" << c.dpi << (c.hasPin ? " pin" : ""));
    const MainLayout l = ComputeMainLayout(c.w, c.h, c.dpi, c.hasPin);
    EXPECT_EQ(l.Left, c.left);
    EXPECT_EQ(l.HostPinBox, c.hostPin);
    EXPECT_EQ(l.RemoteIDBox, c.remoteID);
    EXPECT_EQ(l.RemotePinBox, c.remotePin);
  }
  // Edits are inset by 10 on each side and centred vertically. In the 32-pixel PIN box an 18-pixel
  // edit starts 7 down, at 209; in the 40-pixel ID box a 24-pixel one starts 8 down, at 106.
  const EditPlacement p = PlaceEdits(ComputeMainLayout(920, 560, 96, false), 96);
  EXPECT_EQ(p.HostPin, (Rect{32, 209, 214, 227}));
  EXPECT_EQ(p.RemoteID, (Rect{352, 106, 654, 130}));
  // A frame too low for the wanted height gets frame - s(6).
  EXPECT_EQ(PlaceEditInside({0, 0, 100, 20}, 24, 96), (Rect{10, 3, 90, 17}));
}

// The baseline of the main-window tests: online, with an ID but no PIN, viewers, requests or
// recents. Each test then changes just what it is about.
MainState idleState() {
  MainState st;
  st.Snap.Code = "135790";
  st.Snap.Connected = true;
  st.Snap.Hostname = "desk";
  return st;
}

// The list of IDs is compared in order, since the order decides which box wins a click. The second
// case is the first at 1.5 times the scale, so the Connect button's centre moves from (838, 118)
// to (1257, 177).
TEST(MainPaint, HitBoxesOfTheMainView) {
  struct Case {
    int w, h, dpi;
    std::pair<int, int> connectCentre;
  };
  for (const Case& c : {Case{920, 560, 96, {838, 118}}, Case{1380, 840, 144, {1257, 177}}}) {
    SCOPED_TRACE(c.dpi);
    RecordingCanvas cv;
    auto hits = PaintMain(cv, idleState(), c.w, c.h, c.dpi);
    EXPECT_EQ(Ids(hits), (std::vector<std::string>{"toggle_settings", "copy_id", "set_pin", "connect_kavo",
                                                   "preset_saver", "preset_balanced", "preset_crisp"}));
    EXPECT_EQ(HitTest(hits, c.connectCentre.first, c.connectCentre.second), "connect_kavo");
    ASSERT_NE(cv.Find("135 790"), nullptr);
    EXPECT_NE(cv.Find("Ready to connect"), nullptr);
    EXPECT_NE(cv.Find("Recent connections appear here"), nullptr);
  }
  RecordingCanvas cv;
  auto hits = PaintMain(cv, idleState(), 920, 560, 96);
  EXPECT_EQ(FindHit(hits, "copy_id")->R, (Rect{224, 118, 288, 146}));
  EXPECT_EQ(FindHit(hits, "toggle_settings")->R, (Rect{822, 9, 900, 35}));
  // Starts at 152, which is 14 below the ID box that ends at 138, and is 28 high. The desktop test
  // adds up the same distances to find the banner.
  EXPECT_EQ(FindHit(hits, "preset_balanced")->R, (Rect{456, 152, 512, 180}));

  // Without an ID yet, a placeholder in the same grouping is shown.
  MainState empty = idleState();
  empty.Snap.Code.clear();
  RecordingCanvas cv2;
  PaintMain(cv2, empty, 920, 560, 96);
  EXPECT_NE(cv2.Find("--- ---"), nullptr);
}

TEST(MainPaint, ViewersRequestsAndRecents) {
  MainState st = idleState();
  // More viewers than the low window below can list, so that the row limit is put to the test.
  for (int i = 0; i < 6; ++i) {
    st.Snap.ActiveViewers.push_back({fmt::format("v{}", i), fmt::format("viewer {}", i), "view_only", "RELAY"});
  }
  {
    RecordingCanvas cv;
    auto hits = PaintMain(cv, st, 920, 470, 96);  // room for three rows
    int batons = 0;
    for (const auto& id : Ids(hits)) {
      batons += id.starts_with("baton:") ? 1 : 0;
    }
    EXPECT_EQ(batons, 3);
    // The button and the heading count all six viewers, not just the three rows that fit.
    EXPECT_NE(cv.Find("End All (6)"), nullptr);
    EXPECT_NE(cv.Find("CONNECTED (6)"), nullptr);
    EXPECT_NE(cv.Find("Relay"), nullptr);
  }
  st.Snap.Pending.push_back({"p1", "alice", false, ""});
  st.Snap.Pending.push_back({"p2", "bob", false, ""});
  // The request card needs space. At 560 pixels both the card and the session button fit; at 420
  // the button is dropped, while allow and deny stay, since a waiting request must be answerable
  // at either height.
  for (const auto& [h, strip] : {std::pair{560, true}, std::pair{420, false}}) {
    SCOPED_TRACE(h);
    RecordingCanvas cv;
    auto hits = PaintMain(cv, st, 920, h, 96);
    EXPECT_NE(cv.Find("alice wants to connect"), nullptr);
    EXPECT_NE(FindHit(hits, "allow_control"), nullptr);
    EXPECT_NE(FindHit(hits, "deny_viewer"), nullptr);
    EXPECT_EQ(FindHit(hits, "kill_session") != nullptr, strip);
  }
  MainState rec = idleState();
  for (int i = 0; i < 12; ++i) {
    rec.Recents.push_back({std::to_string(100000 + i), "host " + std::to_string(i), ""});
  }
  RecordingCanvas cv;
  auto hits = PaintMain(cv, rec, 920, 560, 96);
  int rows = 0;
  for (const auto& h : hits) {
    if (h.Id.starts_with("recent_")) {
      ++rows;
      // Rows must end above the 48-pixel footer band, so above 512 here.
      EXPECT_LT(h.R.Bottom, 560 - 48);
    }
  }
  EXPECT_EQ(rows, 6);  // rows that end above the footer band
  EXPECT_NE(cv.Find("100 000"), nullptr);
}

// The first two cases both have the error flag off and differ only in text, so the green must come
// from the banner's wording. Changing how a connected banner begins can therefore change its
// colour.
TEST(MainPaint, BannerColoursAndSettings) {
  struct Case {
    std::string text;
    bool err;
    Color want;
  };
  for (const Case& c : {Case{"Connected · desk · 135 790 · AFR-RELAY", false, clr::kAccent},
                        Case{"Connecting to 135 790...", false, clr::kTextMuted},
                        Case{"Enter a 6-digit Kavo ID", true, clr::kDanger}}) {
    MainState st = idleState();
    st.ViewerBanner = c.text;
    st.ViewerBannerErr = c.err;
    RecordingCanvas cv;
    PaintMain(cv, st, 920, 560, 96);
    ASSERT_NE(cv.Find(c.text), nullptr);
    EXPECT_EQ(cv.Find(c.text)->C, c.want) << c.text;
  }
  MainState st = idleState();
  st.Update.Avail = true;
  st.Update.AvailVersion = "1.1.0";
  RecordingCanvas closed;
  auto hits = PaintMain(closed, st, 920, 560, 96);
  // The plain button is 78 wide, from 822 to 900, as the hit-box test has it; an available update
  // adds 10 for the dot.
  EXPECT_EQ(FindHit(hits, "toggle_settings")->R.W(), 56 + 22 + 10);  // with the dot
  st.SettingsOpen = true;
  // ActiveMonitor counts from 0, so 2 out of three is shown as "Display 3/3".
  st.Snap.Monitors.resize(3);
  st.Snap.ActiveMonitor = 2;
  RecordingCanvas open;
  hits = PaintMain(open, st, 920, 560, 96);
  EXPECT_NE(open.Find("Done"), nullptr);
  EXPECT_NE(open.Find("Display 3/3"), nullptr);
  EXPECT_NE(open.Find("Kavo 1.0.0 · Version 1.1.0 available"), nullptr);
  EXPECT_NE(FindHit(hits, "install_update"), nullptr);
  // Open settings take the place of the normal content, so its boxes must not stay clickable
  // underneath.
  EXPECT_EQ(FindHit(hits, "copy_id"), nullptr);
  // With a single monitor there is nothing to switch to, and the button is left out.
  st.Snap.Monitors.resize(1);
  RecordingCanvas one;
  hits = PaintMain(one, st, 920, 560, 96);
  EXPECT_EQ(FindHit(hits, "switch_host_monitor"), nullptr);
}

// A single tab in the given state with hostname, mode and preset left empty. Tests fill in only
// what they are about.
ViewerState oneTab(viewer::State s) {
  ViewerState st;
  TabView t;
  t.CodeSpaced = "135 790";
  t.Stats.State = s;
  st.Tabs.push_back(t);
  return st;
}

// LayoutControlBar lists buttons from the right edge leftwards. The seven base buttons come first
// and the extras follow, so extras appear on the left without moving the others.
TEST(ViewerChrome, ControlBarButtons) {
  struct Case {
    std::string name;
    ViewerState st;
    std::vector<std::string> ids;
  };
  ViewerState connected = oneTab(viewer::State::kConnected);
  connected.Tabs[0].Stats.Mode = "view_only";
  connected.Tabs[0].Stats.Monitors.resize(3);
  connected.Tabs[0].Stats.ActiveMonitor = 1;
  ViewerState android = oneTab(viewer::State::kConnected);
  android.Tabs[0].Stats.Mode = "control";
  android.Tabs[0].Stats.RemoteOS = "Android 14";
  // With two tabs the tab strip has its own "+", so the bar is expected without add_kavo.
  ViewerState two = oneTab(viewer::State::kConnecting);
  two.Tabs.push_back(two.Tabs[0]);
  const std::vector<std::string> base = {"disconnect",   "fullscreen",      "send_file",   "sync_clip",
                                         "preset_crisp", "preset_balanced", "preset_saver"};
  auto with = [&](std::vector<std::string> extra) {
    auto v = base;
    v.insert(v.end(), extra.begin(), extra.end());
    return v;
  };
  const Case cases[] = {
      {"connecting", oneTab(viewer::State::kConnecting), with({"add_kavo"})},
      {"view only, 3 monitors", connected, with({"switch_monitor", "req_control", "add_kavo"})},
      {"android with control", android, with({"android_recents", "android_home", "android_back", "add_kavo"})},
      {"two tabs", two, base},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const auto& b : LayoutControlBar(c.st, 1280, 0, 96)) {
      ids.push_back(b.Id);
    }
    EXPECT_EQ(ids, c.ids);
  }
  // Buttons start 10 in from the right edge: 1280 - 10 = 1270, less a width of 44, gives 1226. The
  // separator takes a gap of 10, while neighbours within a group are 3 apart.
  auto bar = LayoutControlBar(connected, 1280, 0, 96);
  EXPECT_EQ(bar[0].R, (Rect{1226, 5, 1270, 29}));
  EXPECT_EQ(bar[1].R, (Rect{1176, 5, 1216, 29}));  // after the separator gap
  EXPECT_EQ(bar[2].R, (Rect{1135, 5, 1173, 29}));
  // Index 7 is the first extra after the base buttons. ActiveMonitor is 1 and counts from 0, hence
  // "2/3".
  EXPECT_EQ(bar[7].Label, "Mon 2/3");
  EXPECT_TRUE(bar[5].Active);  // "Auto" for an empty preset
  // At 144 DPI the margin of 10 becomes 15, the width 66 and the height 36. The top offset is 7,
  // in line with (51 - 36) / 2 in whole pixels for a bar of 34 * 1.5 = 51.
  auto big = LayoutControlBar(connected, 1920, 42, 144);
  EXPECT_EQ(big[0].R, (Rect{1920 - 15 - 66, 42 + 7, 1920 - 15, 42 + 7 + 36}));
}

TEST(ViewerChrome, StatusCardsTitlesAndTabs) {
  struct Case {
    viewer::State s;
    std::string title;
    std::string sub;
    bool buttons;
  };
  // Reconnect is offered only in the three states where the attempt is over; while connecting or
  // waiting the card has no such button.
  const Case cases[] = {
      {viewer::State::kConnecting, "Connecting · 135 790", "Opening session...", false},
      {viewer::State::kWaiting, "Waiting for Approval", "Request sent to 135 790", false},
      {viewer::State::kDenied, "Access Declined", "Connection declined by host.", true},
      {viewer::State::kEnded, "Session Ended", "Host ended the session.", true},
      {viewer::State::kError, "Connection Failed", "Unable to reach remote device.", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    RecordingCanvas cv;
    auto hits = PaintViewerOverlay(cv, oneTab(c.s), 1280, 720, 96, false);
    EXPECT_NE(cv.Find(c.title), nullptr);
    EXPECT_NE(cv.Find(c.sub), nullptr);
    EXPECT_EQ(FindHit(hits, "reconnect_tab") != nullptr, c.buttons);
  }
  // A presented picture hides the card.
  RecordingCanvas cv;
  PaintViewerOverlay(cv, oneTab(viewer::State::kConnected), 1280, 720, 96, true);
  EXPECT_EQ(cv.Find("Receiving first frame..."), nullptr);

  ViewerState st = oneTab(viewer::State::kConnected);
  st.Tabs[0].Stats.RemoteHostname = "desk";
  EXPECT_EQ(ViewerTitle(st), "desk · 135 790 - Kavo");
  st.Tabs.push_back(st.Tabs[0]);
  // ActiveTab counts from 0, the title from 1. The tab count appears only while the active tab is
  // live: the ended and declined titles below put the status in its place.
  st.ActiveTab = 1;
  EXPECT_EQ(ViewerTitle(st), "[2/2] desk · 135 790 - Kavo");
  st.Tabs[1].Stats.State = viewer::State::kEnded;
  EXPECT_EQ(ViewerTitle(st), "Session Ended · desk · 135 790 - Kavo");
  // The hostname is still set in this tab, yet a declined title leaves it out and shows only the
  // ID.
  st.Tabs[1].Stats.State = viewer::State::kDenied;
  EXPECT_EQ(ViewerTitle(st), "Access Declined · 135 790 - Kavo");

  // Two tabs: a strip with close boxes before tabs, and "+" at its end.
  st.Tabs[1].Stats.State = viewer::State::kConnected;
  RecordingCanvas strip;
  auto hits = PaintViewerOverlay(strip, st, 1280, 720, 96, true);
  auto ids = Ids(hits);
  ASSERT_GE(ids.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(ids.begin(), ids.begin() + 5),
            (std::vector<std::string>{"closetab_0", "tab_0", "closetab_1", "tab_1", "add_kavo"}));
  // A 28-pixel tab strip plus the 34-pixel control bar. Full screen reserves nothing, so there the
  // video starts at 0.
  EXPECT_EQ(ChromeHeight(st, 96), 28 + 34);
  EXPECT_EQ(VideoArea(st, 1280, 720, 96).Top, 62);
  st.Fullscreen = true;
  EXPECT_EQ(VideoArea(st, 1280, 720, 96).Top, 0);
}

// Writes each call as one line into a single log, so a test checks the calls, their arguments and
// their order across all kinds of input with one comparison.
class FakeSink : public InputSink {
 public:
  std::vector<std::string> log;
  bool android = false;
  void SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext) override {
    log.push_back(fmt::format("key {} {:#x} {:#x}{}", down ? "down" : "up", vk, scan, ext ? " ext" : ""));
  }
  void SendMouseButton(const std::string& b, bool down, double x, double y) override {
    log.push_back(fmt::format("button {} {} {:.2f} {:.2f}", b, down ? "down" : "up", x, y));
  }
  void SendMouseMove(double x, double y) override { log.push_back(fmt::format("move {:.2f} {:.2f}", x, y)); }
  void SendMouseWheel(int amount) override { log.push_back(fmt::format("wheel {}", amount)); }
  void SwitchTabBy(int d) override { log.push_back(fmt::format("tab {}", d)); }
  void ToggleFullscreenShortcut() override { log.push_back("fullscreen"); }
  void KeysPausedChanged(bool p) override { log.push_back(p ? "paused" : "resumed"); }
  void SetCapture(bool on) override { log.push_back(on ? "capture" : "release"); }
  bool IsAndroidRemote() const override { return android; }
};

// Builds a bare event. The Ctrl, Alt, Shift and Repeat flags are separate fields which the tests
// set by hand, because shortcuts are recognised by the flags on the event itself.
KeyEvent key(std::uint16_t v, bool down, std::uint16_t scan = 0, bool ext = false) {
  KeyEvent k;
  k.VK = v;
  k.Down = down;
  k.Scan = scan;
  k.Extended = ext;
  return k;
}

// The second argument of HandleKey is the number of open tabs, and a true result means the key was
// taken and must not act locally. Generic modifier codes are turned into left or right ones: the
// extended flag makes Ctrl 0xa3, scan code 0x36 makes Shift 0xa1.
TEST(InputRules, KeysShortcutsAndRelease) {
  FakeSink sink;
  InputRules r(sink);
  EXPECT_TRUE(r.HandleKey(key(vk::kControl, true, 0x1D, true), 1));  // right Ctrl
  EXPECT_TRUE(r.HandleKey(key(vk::kShift, true, 0x36, false), 1));   // right Shift
  KeyEvent tab = key(vk::kTab, true, 0x0F);
  tab.Ctrl = true;
  EXPECT_TRUE(r.HandleKey(tab, 1));  // one tab: goes to the remote
  EXPECT_TRUE(r.HandleKey(key(vk::kF11, true, 0x57), 1));
  EXPECT_EQ(sink.log, (std::vector<std::string>{"key down 0xa3 0x1d ext", "key down 0xa1 0x36", "key down 0x9 0xf",
                                                "fullscreen"}));
  sink.log.clear();
  // With three tabs Ctrl+Tab is a local shortcut, and Shift turns the step to -1. Nothing goes to
  // the remote this time.
  tab.Shift = true;
  EXPECT_TRUE(r.HandleKey(tab, 3));
  EXPECT_EQ(sink.log, (std::vector<std::string>{"tab -1"}));

  // Ctrl+Alt+Pause: releases what is held, then local keys until resumed.
  sink.log.clear();
  r.HandleKey(key(vk::kMenu, true, 0x38), 1);
  KeyEvent pause = key(vk::kPause, true, 0x45);
  pause.Ctrl = pause.Alt = true;
  EXPECT_TRUE(r.HandleKey(pause, 1));
  // Held keys are released in ascending key code, not in the order they were pressed, and before
  // "paused" is reported, so that nothing stays stuck on the remote. F11 and Pause are missing
  // because they were not sent in the first place.
  EXPECT_EQ(sink.log, (std::vector<std::string>{"key down 0xa4 0x38", "key up 0x9 0xf", "key up 0xa1 0x36",
                                                "key up 0xa3 0x1d ext", "key up 0xa4 0x38", "paused"}));
  EXPECT_TRUE(r.Pressed().empty());
  EXPECT_FALSE(r.HandleKey(key(0x73, true, 0x3E), 1));  // F4 acts locally
  EXPECT_TRUE(r.HandleKey(pause, 1));
  EXPECT_FALSE(r.KeysPaused());
  KeyEvent repeat = pause;
  repeat.Repeat = true;
  EXPECT_TRUE(r.HandleKey(repeat, 1));
  EXPECT_FALSE(r.KeysPaused());  // an auto-repeat does not toggle again
}

TEST(InputRules, MouseAndWheel) {
  FakeSink sink;
  InputRules r(sink);
  // A 1280x720 picture below a 34-pixel bar, so (640, 394) is its centre: 640 / 1280 and (394 -
  // 34) / 720 are both 0.5.
  const Rect dest{0, 34, 1280, 754};
  r.MouseButton(MouseButton::kLeft, true, 10, 10, dest);  // in the letterbox: ignored
  EXPECT_TRUE(sink.log.empty());
  r.MouseButton(MouseButton::kLeft, true, 640, 394, dest);
  r.MouseMove(2000, 394, dest);  // dragged outside: clamped
  // A release outside the picture is still sent, clamped to the corner; otherwise the button would
  // stay down on the remote. Capture brackets the drag: it is taken before the press is sent and
  // given up before the release is.
  r.MouseButton(MouseButton::kLeft, false, 2000, 900, dest);
  EXPECT_EQ(sink.log, (std::vector<std::string>{"capture", "button left down 0.50 0.50", "move 1.00 0.50", "release",
                                                "button left up 1.00 1.00"}));
  sink.log.clear();
  sink.android = true;
  r.MouseMove(640, 394, dest);
  EXPECT_TRUE(sink.log.empty());  // no hover moves on Android
  // A full notch of 120 becomes 100 with the sign turned round, and 60 becomes half of that. A
  // delta of 1 would come to zero by that rule, so it counts as a whole step, while a true 0 stays
  // 0.
  for (const auto& [delta, amount] : {std::pair{120, -100}, {-120, 100}, {60, -50}, {1, -100}, {-1, 100}, {0, 0}}) {
    EXPECT_EQ(InputRules::WheelAmount(delta), amount) << delta;
  }
}

// The recents store's shapes: entries with more fields, and a record of the
// new list with the save's status.
TEST(RecentsSource, AdaptsTheStore) {
  // These types are local to the test, which shows that RecentsFrom goes by the members of what
  // the functions return and not by fixed types.
  struct Entry {
    std::string Code, Hostname, Pin, LastUsed;
  };
  struct Recorded {
    std::vector<Entry> List;
    core::Status Status;
  };
  // Captured by reference below, so setting it later makes the already built source fail its next
  // save.
  bool failSave = false;
  auto src = RecentsFrom(
      [] {
        return std::vector<Entry>{{"111111", "one", "", "t"}};
      },
      [&](const std::string& c, const std::string& h, const std::string& p) {
        Recorded r{{{c, h, p, "t"}, {"111111", "one", "", "t"}}, {}};
        if (failSave) {
          r.Status = core::Error("disk full");
        }
        return r;
      });
  ASSERT_EQ(src->Load().size(), 1u);
  EXPECT_EQ(src->Load()[0].Hostname, "one");
  auto ok = src->RecordWithPin("222222", "two", "1234");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Code, "222222");
  EXPECT_EQ((*ok)[0].Pin, "1234");
  failSave = true;
  // The record still carries a full list here, but an error status must win over it, so that a
  // failed save is not taken for a stored entry.
  EXPECT_FALSE(src->RecordWithPin("222222", "two", ""));
}

}  // namespace
}  // namespace kavo::nativeui
