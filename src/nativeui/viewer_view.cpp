/*
 * Computes the layout of the viewer window's bars, paints everything that lies over the remote
 * picture, and builds the window title. All of it works from a ViewerState passed in and keeps
 * nothing between calls. LayoutControlBar and VideoArea hold the geometry, and the painter uses
 * the same functions, so what is drawn and what is measured agree. A paint goes from status card
 * to tab strip, control bar and toast, and returns the hit boxes whose ids also drive the hover
 * look.
 */
#include "nativeui/viewer_view.h"

#include <algorithm>

#include <fmt/format.h>

namespace kavo::nativeui {

using viewer::State;

int TabBarHeight(int dpi) { return Scale{dpi}(28); }
int ControlBarHeight(int dpi) { return Scale{dpi}(34); }

// Height taken by the bars above the video. The tab strip appears only from two tabs on: unscaled
// that is 34 for one tab, 28 + 34 = 62 for two, and 0 while the bar is hidden.
int ChromeHeight(const ViewerState& st, int dpi) {
  if (!st.BarVisible) {
    return 0;
  }
  return st.Tabs.size() < 2 ? ControlBarHeight(dpi) : TabBarHeight(dpi) + ControlBarHeight(dpi);
}

// States with no live session left. They put the card over the picture even if a frame was
// presented, and add its Reconnect and Close buttons.
bool IsFinished(State s) { return s == State::kDenied || s == State::kEnded || s == State::kError; }

namespace {

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Falls back to a shared default record when the index is outside the tabs, so callers can read
// fields without a check. The reference otherwise points into st and lives no longer than it.
const viewer::Stats& activeStats(const ViewerState& st) {
  static const viewer::Stats none;
  if (st.ActiveTab < 0 || st.ActiveTab >= static_cast<int>(st.Tabs.size())) {
    return none;
  }
  return st.Tabs[static_cast<std::size_t>(st.ActiveTab)].Stats;
}

Color stateDot(State s) {
  switch (s) {
    case State::kConnected:
      return clr::kAccent;
    case State::kEnded:
      return clr::kWarn;
    case State::kDenied:
    case State::kError:
      return clr::kDanger;
    default:
      return clr::kTextSecondary;
  }
}

}  // namespace

// Lower case lets the result be compared with the literal preset names in the control bar; an
// empty preset counts as balanced.
std::string SessionPreset(const viewer::Stats& s) { return s.Preset.empty() ? "balanced" : lower(s.Preset); }

// Decides whether the Apps, Home and Back buttons appear. The prefix test accepts names with a
// version behind them, such as "Android 14".
bool IsAndroidControl(const viewer::Stats& s) {
  return s.State == State::kConnected && lower(s.RemoteOS).starts_with("android") && s.Mode == "control";
}

// Places the buttons from the right edge leftwards, so the first entry of the table is the
// rightmost button. Hidden entries are skipped without leaving a gap. Unscaled at width 800, End
// spans 746 to 790, Full 696 to 736 and File 655 to 693.
std::vector<BarButton> LayoutControlBar(const ViewerState& st, int width, int barTop, int dpi) {
  const Scale s{dpi};
  const viewer::Stats& stats = activeStats(st);
  const std::string preset = SessionPreset(stats);
  const bool connected = stats.State == State::kConnected;
  struct Spec {
    const char* id;
    std::string label;
    int w;
    ButtonVariant v;
    bool active;
    bool sep;
    bool shown;
  };
  const bool android = IsAndroidControl(stats);
  const int mons = static_cast<int>(stats.Monitors.size());
  // Table order is screen order from right to left. The sep flag asks for a wider gap and a line
  // on the button's left side, which closes a group.
  const std::vector<Spec> specs = {
      {"disconnect", "End", 44, ButtonVariant::kDanger, false, true, true},
      {"fullscreen", st.Fullscreen ? "Exit" : "Full", 40, ButtonVariant::kGhost, st.Fullscreen, false, true},
      {"send_file", "File", 38, ButtonVariant::kGhost, false, false, true},
      {"sync_clip", "Clip", 40, ButtonVariant::kGhost, false, true, true},
      {"preset_crisp", "High", 40, ButtonVariant::kTab, preset == "crisp", false, true},
      {"preset_balanced", "Auto", 40, ButtonVariant::kTab, preset == "balanced", false, true},
      {"preset_saver", "Low", 38, ButtonVariant::kTab, preset == "saver", false, true},
      {"android_recents", "Apps", 42, ButtonVariant::kGhost, false, true, android},
      {"android_home", "Home", 46, ButtonVariant::kGhost, false, false, android},
      {"android_back", "Back", 42, ButtonVariant::kGhost, false, false, android},
      {"switch_monitor", fmt::format("Mon {}/{}", stats.ActiveMonitor + 1, mons), 62, ButtonVariant::kGhost, false,
       true, connected && mons > 1},
      {"req_control", "Req Ctrl", 66, ButtonVariant::kSecondary, false, true, connected && stats.Mode != "control"},
      {"add_kavo", "+Tab", 44, ButtonVariant::kGhost, false, true, st.Tabs.size() < 2},
  };
  std::vector<BarButton> out;
  const int barH = ControlBarHeight(dpi);
  const int bh = s(24);
  const int top = barTop + (barH - bh) / 2;
  int right = width - s(10);
  for (const Spec& sp : specs) {
    if (!sp.shown) {
      continue;
    }
    Rect r{right - s(sp.w), top, right, top + bh};
    out.push_back({sp.id, sp.label, r, sp.v, sp.active, sp.sep});
    // The wide gap of 10 leaves room for the separator, which controlBar draws 5 to the left of
    // the button, in its middle.
    right = r.Left - (sp.sep ? s(10) : s(3));
  }
  return out;
}

// Fullscreen gives the video the whole window, so a visible bar lies over the picture instead of
// pushing it down. The height never drops below 1: with bars of 62 in a window 50 high, the area
// runs from 62 to 63.
Rect VideoArea(const ViewerState& st, int w, int h, int dpi) {
  const int top = (!st.BarVisible || st.Fullscreen) ? 0 : ChromeHeight(st, dpi);
  return {0, top, w, top + std::max(h - top, 1)};
}

namespace {

// Lives for one paint. It holds references to the canvas and the state, so both must outlast it,
// and gathers hit boxes as it draws.
class ViewerPainter {
 public:
  ViewerPainter(Canvas& c, const ViewerState& st, int w, int h, int dpi)
      : c_(c), st_(st), s_{dpi}, dpi_(dpi), w_(w), h_(h) {}

  // Later steps paint over earlier ones, which puts the toast on top. The hit boxes are moved out
  // at the end, so a painter is good for one Run.
  std::vector<HitBox> Run(bool presented) {
    const viewer::Stats& stats = activeStats(st_);
    // The card covers two cases: a session that is over, and one whose picture has not been
    // presented yet.
    if (IsFinished(stats.State) || !presented) {
      statusCard(stats, VideoArea(st_, w_, h_, dpi_));
    }
    if (st_.BarVisible) {
      if (st_.Tabs.size() >= 2) {
        tabStrip();
        controlBar(TabBarHeight(dpi_));
      } else {
        controlBar(0);
      }
    }
    toast();
    return std::move(hits_);
  }

 private:
  // An empty HoverID means nothing is hovered; the first test keeps an empty id from matching it.
  bool hovered(std::string_view id) const { return !id.empty() && st_.HoverID == id; }

  void statusCard(const viewer::Stats& stats, Rect area) {
    const bool finished = IsFinished(stats.State);
    // Keeps a margin of 16 on each side in narrow windows: an area 300 wide gives a card of 268. A
    // finished session needs the taller card for its button row.
    const int cw = std::min(s_(400), area.W() - s_(32));
    const int ch = finished ? s_(156) : s_(108);
    const int x = area.Left + (area.W() - cw) / 2;
    const int y = area.Top + (area.H() - ch) / 2;
    Rect card{x, y, x + cw, y + ch};
    const std::string& code =
        st_.Tabs.empty() ? stats.Code : st_.Tabs[static_cast<std::size_t>(st_.ActiveTab)].CodeSpaced;
    Color outline = clr::kBorder;
    Color titleCol = clr::kText;
    std::string title;
    std::string sub;
    switch (stats.State) {
      case State::kWaiting:
        outline = clr::kPrimary;
        title = "Waiting for Approval";
        sub = fmt::format("Request sent to {}", code);
        break;
      // Connected gets here only when no frame has been presented, hence the waiting text.
      case State::kConnected:
        title = stats.RemoteHostname;
        sub = "Receiving first frame...";
        break;
      case State::kDenied:
        outline = titleCol = clr::kDanger;
        title = "Access Declined";
        sub = stats.ErrorText.empty() ? "Connection declined by host." : stats.ErrorText;
        break;
      case State::kEnded:
        outline = titleCol = clr::kWarn;
        title = "Session Ended";
        sub = stats.StatusText.empty() ? "Host ended the session." : stats.StatusText;
        break;
      case State::kError:
        outline = titleCol = clr::kDanger;
        title = "Connection Failed";
        sub = stats.ErrorText.empty() ? "Unable to reach remote device." : stats.ErrorText;
        break;
      default:
        title = fmt::format("Connecting · {}", code);
        sub = "Opening session...";
        break;
    }
    c_.FillRoundRect(card, s_(4), clr::kPanel, outline, 1);
    c_.DrawText(Font::kStatusLg, titleCol, title,
                {card.Left + s_(18), card.Top + s_(20), card.Right - s_(18), card.Top + s_(46)},
                kTextCenter | kTextLine | kTextEllipsis);
    c_.DrawText(Font::kStatusSm, clr::kTextMuted, sub,
                {card.Left + s_(18), card.Top + s_(52), card.Right - s_(18), card.Top + s_(90)},
                kTextCenter | kTextWordWrap);
    if (finished) {
      const int bw = s_(112);
      const int bh = s_(32);
      const int gap = s_(10);
      // Centers the two buttons and their gap as one block. Unscaled that is 2 * 112 + 10 = 234,
      // so in a card of 400 the row starts 83 from its left edge.
      const int bx = card.Left + (card.W() - (2 * bw + gap)) / 2;
      const int by = card.Bottom - s_(18) - bh;
      Rect rc{bx, by, bx + bw, by + bh};
      Rect cl{bx + bw + gap, by, bx + 2 * bw + gap, by + bh};
      DrawButton(c_, Font::kBarTab, rc, "Reconnect", ButtonVariant::kPrimary, hovered("reconnect_tab"), false, s_(4));
      hits_.push_back({"reconnect_tab", rc});
      // Shares its id with the End button of the control bar, so both trigger the same action and
      // both light up when either is hovered.
      DrawButton(c_, Font::kBarTab, cl, "Close", ButtonVariant::kSecondary, hovered("disconnect"), false, s_(4));
      hits_.push_back({"disconnect", cl});
    }
  }

  void tabStrip() {
    const int th = TabBarHeight(dpi_);
    c_.FillRect({0, 0, w_, th}, clr::kPanel);
    c_.DrawLine(0, th - 1, w_, th - 1, clr::kBorder, 1);
    const int n = static_cast<int>(st_.Tabs.size());
    const int left = s_(8);
    // Width kept free at the right end, so the plus button still fits after the last tab.
    const int reserved = s_(28) + s_(4);
    const int avail = w_ - left - reserved;
    const int gap = s_(4);
    int tw = s_(188);
    // Tabs shrink evenly once they no longer fit, but not below 90. Unscaled at width 800, 760 is
    // available; five tabs would need 956, so each becomes (760 - 16) / 5 = 148.
    if (n > 0 && n * tw + (n - 1) * gap > avail) {
      tw = std::max((avail - (n - 1) * gap) / n, s_(90));
    }
    // Starts one gap before the first tab, so the plus button still has a position if no tab fits.
    int lastRight = left - gap;
    for (int i = 0; i < n; ++i) {
      const int x0 = left + i * (tw + gap);
      // At the minimum width some tabs may not fit; they are neither drawn nor clickable. At width
      // 400 with five tabs of 90, the fourth would end at 380, past the limit of 368, so three
      // show.
      if (x0 + tw > w_ - reserved) {
        break;
      }
      const auto& tab = st_.Tabs[static_cast<std::size_t>(i)];
      Rect r{x0, s_(3), x0 + tw, th - s_(1)};
      const std::string tabID = "tab_" + std::to_string(i);
      const std::string closeID = "closetab_" + std::to_string(i);
      const bool active = i == st_.ActiveTab;
      Color fill = clr::kPanel;
      if (active) {
        // Hovering the close box lights the tab too, since the box lies inside it.
        fill = clr::kBackground;
      } else if (hovered(tabID) || hovered(closeID)) {
        fill = clr::kButton;
      }
      c_.FillRect(r, fill);
      if (active) {
        c_.FillRect({r.Left, r.Top, r.Right, r.Top + s_(2)}, clr::kPrimary);
      }
      c_.DrawLine(r.Right - 1, r.Top + s_(4), r.Right - 1, r.Bottom - s_(4), clr::kBorder, 1);
      const int mid = (r.Top + r.Bottom) / 2;
      c_.FillCircle(r.Left + s_(11), mid, s_(3), stateDot(tab.Stats.State));
      const int cs = s_(18);
      // The bottom is top plus cs instead of mid plus half, so the box keeps its full height when
      // cs is odd.
      Rect close{r.Right - s_(4) - cs, mid - cs / 2, r.Right - s_(4), mid - cs / 2 + cs};
      if (hovered(closeID)) {
        c_.FillRoundRect(close, s_(3), clr::kBorder, 0, 0);
      }
      c_.DrawText(Font::kBarMono, clr::kTextMuted, "x", close, kTextCenter | kTextLine);
      const std::string label = tab.Stats.RemoteHostname.empty() ? tab.CodeSpaced : tab.Stats.RemoteHostname;
      c_.DrawText(Font::kBarTab, active ? clr::kText : clr::kTextMuted, label,
                  {r.Left + s_(19), r.Top, close.Left - s_(3), r.Bottom}, kTextLeft | kTextLine | kTextEllipsis);
      // The close box lies wholly inside the tab's box, so a point on the x is in both; the close
      // box is listed first.
      hits_.push_back({closeID, close});
      hits_.push_back({tabID, r});
      lastRight = r.Right;
    }
    Rect plus{lastRight + s_(6), s_(4), lastRight + s_(6) + s_(24), th - s_(4)};
    DrawButton(c_, Font::kBarTab, plus, "+", ButtonVariant::kGhost, hovered("add_kavo"), false, s_(3));
    hits_.push_back({"add_kavo", plus});
  }

  // Draws the buttons first, because the status text on the left may only use the space they
  // leave.
  void controlBar(int top) {
    const int bh = ControlBarHeight(dpi_);
    c_.FillRect({0, top, w_, top + bh}, clr::kBackground);
    c_.DrawLine(0, top + bh - 1, w_, top + bh - 1, clr::kBorder, 1);
    const auto buttons = LayoutControlBar(st_, w_, top, dpi_);
    int leftmost = w_ - s_(10);
    for (const BarButton& b : buttons) {
      DrawButton(c_, Font::kBarTab, b.R, b.Label, b.Variant, hovered(b.Id), b.Active, s_(3));
      hits_.push_back({b.Id, b.R});
      if (b.Separator) {
        const int x = b.R.Left - s_(5);
        c_.DrawLine(x, b.R.Top + s_(4), x, b.R.Bottom - s_(4), clr::kBorder, 1);
      }
      // Buttons run from right to left, so after the loop this holds the left edge of the last
      // one, which bounds the text. With no buttons it stays at the right margin.
      leftmost = b.R.Left;
    }
    const viewer::Stats& stats = activeStats(st_);
    const int mid = top + bh / 2;
    c_.FillCircle(s_(14), mid, s_(3), stateDot(stats.State));

    struct Piece {
      Font f;
      Color c;
      std::string t;
    };
    // The text is gathered as pieces with their own font and color and drawn in one pass below, so
    // clipping is handled in a single place.
    std::vector<Piece> pieces;
    pieces.push_back({Font::kBarHost, clr::kText,
                      stats.RemoteHostname.empty() ? viewer::StateString(stats.State) : stats.RemoteHostname});
    const std::string code =
        st_.Tabs.empty() ? std::string() : st_.Tabs[static_cast<std::size_t>(st_.ActiveTab)].CodeSpaced;
    pieces.push_back({Font::kBarMono, clr::kTextFaint, "  ·  "});
    pieces.push_back({Font::kBarMono, clr::kTextMuted, code});
    pieces.push_back({Font::kBarMono, clr::kTextFaint, "  ·  "});
    switch (stats.State) {
      case State::kDenied:
        pieces.push_back({Font::kBarBadge, clr::kDanger, "Declined"});
        break;
      case State::kEnded:
        pieces.push_back({Font::kBarBadge, clr::kWarn, "Ended"});
        break;
      case State::kError:
        pieces.push_back({Font::kBarBadge, clr::kDanger, "Error"});
        break;
      default: {
        // These three routes read "Direct"; any other value, an empty one included, reads "Relay".
        const bool direct = stats.Route == "LAN" || stats.Route == "P2P-LAN" || stats.Route == "P2P-UDP";
        pieces.push_back({Font::kBarBadge, direct ? clr::kAccent : clr::kTextMuted, direct ? "Direct" : "Relay"});
        if (stats.RoomCount > 1) {
          pieces.push_back({Font::kBarMono, clr::kTextSecondary, fmt::format("  ·  {} connected", stats.RoomCount)});
        }
        // The view-only note needs a live session, as the mode says nothing useful before that. It
        // and the keys note are left out for finished sessions, which show their end state
        // instead.
        if (stats.State == State::kConnected && stats.Mode != "control") {
          pieces.push_back({Font::kBarMono, clr::kWarn, "  ·  View Only"});
        }
        if (st_.KeysPaused) {
          pieces.push_back({Font::kBarMono, clr::kDanger, "  ·  Keys Paused"});
        }
      }
    }
    // Draws pieces until the space runs out. The first one that would cross the limit is cut with
    // an ellipsis and ends the row: with a limit of 200, a piece of 60 starting at 164 is drawn in
    // the 36 that remain.
    const int limit = leftmost - s_(8);
    int x = s_(24);
    for (const Piece& p : pieces) {
      if (x >= limit) {
        break;
      }
      const int pw = c_.MeasureText(p.f, p.t);
      if (x + pw > limit) {
        c_.DrawText(p.f, p.c, p.t, {x, top, limit, top + bh}, kTextLeft | kTextLine | kTextEllipsis);
        break;
      }
      // The box is one pixel wider than the measured text, but x advances by the measured width
      // alone, so pieces stay tight.
      c_.DrawText(p.f, p.c, p.t, {x, top, x + pw + 1, top + bh}, kTextLeft | kTextLine);
      x += pw;
    }
  }

  void toast() {
    if (st_.ToastText.empty()) {
      return;
    }
    // At most 380 wide, with 16 kept free on each side in narrow windows. The toast hangs from the
    // bottom edge, so the bars above do not affect its place.
    const int tw = std::min(s_(380), w_ - s_(32));
    const int th = s_(30);
    const int x = (w_ - tw) / 2;
    const int y = h_ - s_(16) - th;
    Rect r{x, y, x + tw, y + th};
    c_.FillRoundRect(r, s_(4), st_.ToastIsError ? clr::kDangerTint : clr::kPanel,
                     st_.ToastIsError ? clr::kDanger : clr::kBorder, 1);
    c_.DrawText(Font::kToast, clr::kText, st_.ToastText, {r.Left + s_(12), r.Top, r.Right - s_(12), r.Bottom},
                kTextCenter | kTextLine | kTextEllipsis);
  }

  Canvas& c_;
  const ViewerState& st_;
  Scale s_;
  int dpi_;
  int w_;
  int h_;
  std::vector<HitBox> hits_;
};

}  // namespace

// A window without area, as when minimized, paints nothing and returns no hit boxes.
std::vector<HitBox> PaintViewerOverlay(Canvas& c, const ViewerState& st, int w, int h, int dpi, bool presented) {
  if (w <= 0 || h <= 0) {
    return {};
  }
  return ViewerPainter(c, st, w, h, dpi).Run(presented);
}

// The end states are handled first and put their outcome in front. Otherwise the title grows with
// what is known: the code alone, then hostname and code, then a position once there are several
// tabs.
std::string ViewerTitle(const ViewerState& st) {
  if (st.Tabs.empty()) {
    return "Kavo";
  }
  const TabView& t = st.Tabs[static_cast<std::size_t>(st.ActiveTab)];
  const std::string& C = t.CodeSpaced;
  const std::string& N = t.Stats.RemoteHostname;
  switch (t.Stats.State) {
    case State::kDenied:
      return fmt::format("Access Declined · {} - Kavo", C);
    case State::kEnded:
      return fmt::format("Session Ended · {} · {} - Kavo", N.empty() ? C : N, C);
    case State::kError:
      return fmt::format("Disconnected · {} - Kavo", C);
    default:
      break;
  }
  if (N.empty()) {
    return fmt::format("{} - Kavo", C);
  }
  if (st.Tabs.size() < 2) {
    return fmt::format("{} · {} - Kavo", N, C);
  }
  // The index starts at zero, so the second of three tabs gives "[2/3]" before the name.
  return fmt::format("[{}/{}] {} · {} - Kavo", st.ActiveTab + 1, st.Tabs.size(), N, C);
}

}  // namespace kavo::nativeui
