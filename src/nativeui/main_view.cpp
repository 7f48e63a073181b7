/*
 * Lays out and paints the main window, and reports where it can be clicked. ComputeMainLayout
 * turns the client size into shared rectangles, which both the painter and PlaceEdits use, so the
 * painted frames and the edit fields inside them stay aligned. PaintMain builds a short-lived
 * painter that draws the header and then either the settings page or the two panels. While
 * drawing, it appends a named hit box for each clickable area and returns that list to the caller.
 * All state is read from MainState and none is kept between paints, so hover, focus and feedback
 * changes show up on the next call.
 */
#include "nativeui/main_view.h"

#include <algorithm>

#include <fmt/format.h>

#include "protocol/session.h"

namespace kavo::nativeui {

// Pure geometry, so the same arguments give the same rectangles. hasPin matters because the Clear
// button takes width from the host PIN box; callers that place the edit fields must pass the same
// value as the painter, or the field and its frame drift apart.
MainLayout ComputeMainLayout(int w, int h, int dpi, bool hasPin) {
  const Scale s{dpi};
  MainLayout l;
  l.W = w;
  l.H = h;
  l.Header = s(44);
  // The left panel is capped at half the window so that a narrow window still leaves space for the
  // right side.
  l.Left = std::min(s(310), w / 2);
  // What remains after both margins, the Save button and its gap. Unscaled, a 310 wide panel gives
  // 310 - 44 - 58 - 6 = 202. With a PIN set, Clear and its gap take 64 more, leaving 138. Either
  // way the last button ends at 288, the panel's right margin. leftPanel places the buttons with
  // the same 58 and 6, so change them together.
  int pinW = l.Left - 2 * s(22) - s(58) - s(6);
  if (hasPin) {
    pinW -= s(58) + s(6);
  }
  // The floor keeps the box usable in a very narrow panel, at the price of pushing the buttons
  // beyond the margin.
  pinW = std::max(pinW, s(80));
  l.HostPinBox = {s(22), l.Header + s(158), s(22) + pinW, l.Header + s(158) + s(32)};
  const int r = std::max(w - l.Left - s(64), s(300));
  // Reserves 108 for the PIN box, 100 for the Connect button and two gaps of 8. Unscaled with w =
  // 1000, r is 1000 - 310 - 64 = 626 and the ID box gets 402. rightArea then stretches Connect
  // over the reserved 100.
  const int idW = std::max(r - s(108) - s(100) - 2 * s(8), s(120));
  const int idLeft = l.Left + s(32);
  const int idTop = l.Header + s(54);
  l.RemoteIDBox = {idLeft, idTop, idLeft + idW, idTop + s(40)};
  l.RemotePinBox = {l.RemoteIDBox.Right + s(8), idTop, l.RemoteIDBox.Right + s(8) + s(108), idTop + s(40)};
  return l;
}

// Returns the rectangle for an edit field centred vertically in its painted frame, inset so that
// the frame's border and rounded corners stay visible around it.
Rect PlaceEditInside(Rect frame, int wantedHeight, int dpi) {
  const Scale s{dpi};
  const int pad = s(10);
  // The floor of 20 is in raw pixels, not scaled; it keeps the width positive even when the
  // padding exceeds the frame.
  const int w = std::max(frame.W() - 2 * pad, 20);
  int h = wantedHeight;
  // Leaves at least 3 scaled units above and below. Unscaled, a height of 18 in a 32 high frame
  // fits and gets dy = 7; a height of 40 would be cut to 26 with dy = 3.
  if (h > frame.H() - s(6)) {
    h = frame.H() - s(6);
  }
  const int dy = std::max((frame.H() - h) / 2, s(3));
  return {frame.Left + pad, frame.Top + dy, frame.Left + pad + w, frame.Top + dy + h};
}

// The results are positional: host PIN, remote ID, remote PIN. Pass the dpi that the layout was
// computed with, since the padding is scaled here separately.
EditPlacement PlaceEdits(const MainLayout& l, int dpi) {
  const Scale s{dpi};
  return {PlaceEditInside(l.HostPinBox, s(18), dpi), PlaceEditInside(l.RemoteIDBox, s(24), dpi),
          PlaceEditInside(l.RemotePinBox, s(18), dpi)};
}

// Connected wins over Status, and a status other than reconnecting falls back to "Connecting", so
// an unfamiliar value still gets a label.
std::string HeaderStatusLabel(const agent::Snapshot& snap) {
  if (snap.Connected) {
    return "Connected";
  }
  return snap.Status == agent::kStatusReconnecting ? "Reconnecting" : "Connecting";
}

// Exact, case-sensitive match. Any other route, including an empty one, makes viewerList show
// "Relay".
bool IsDirectRoute(std::string_view route) { return route == "LAN" || route == "P2P-LAN" || route == "P2P-UDP"; }

namespace {

// One paint: the canvas, the scale and the growing hit list.
class MainPainter {
 public:
  // Holds the canvas and state by reference, so both must outlive the painter; PaintMain meets
  // this by using it as a temporary within one call. The PIN flag for the layout comes from the
  // same snapshot that leftPanel later reads to decide whether to draw Clear.
  MainPainter(Canvas& c, const MainState& st, int w, int h, int dpi)
      : c_(c), st_(st), s_{dpi}, dpi_(dpi), l_(ComputeMainLayout(w, h, dpi, st.Snap.HasPin)) {}

  std::vector<HitBox> Run() {
    // A window with no area is skipped before the canvas is touched, and the caller gets an empty
    // hit list.
    if (l_.W <= 0 || l_.H <= 0) {
      return {};
    }
    c_.FillRect({0, 0, l_.W, l_.H}, clr::kBackground);
    c_.DrawLine(0, l_.Header - 1, l_.W, l_.Header - 1, clr::kBorder, 1);
    header();
    // The settings page replaces both panels, so their hit boxes do not exist while it is open.
    // The header is drawn in both cases, which keeps its toggle reachable.
    if (st_.SettingsOpen) {
      settings();
    } else {
      leftPanel();
      rightArea();
    }
    // Moving a member out avoids copying the list, but makes Run a one-shot call for this painter.
    return std::move(hits_);
  }

 private:
  // The empty check stops an unnamed area from matching an empty HoverID, which would light it up
  // when nothing is hovered.
  bool hovered(std::string_view id) const { return !id.empty() && st_.HoverID == id; }
  void hit(std::string id, Rect r) { hits_.push_back({std::move(id), r}); }
  // Draws and registers the same rectangle, so what is seen and what is clickable cannot differ.
  // Drawing has to come first: the hover lookup needs the id, which is moved away into the hit
  // list afterwards.
  void button(std::string id, Font f, Rect r, std::string_view label, ButtonVariant v, bool active, int radius) {
    DrawButton(c_, f, r, label, v, hovered(id), active, radius);
    hit(std::move(id), r);
  }
  void text(Font f, Color col, std::string_view t, Rect r, unsigned flags = kTextLeft | kTextLine) {
    c_.DrawText(f, col, t, r, flags);
  }

  void header() {
    const int h = l_.Header;
    const int W = l_.W;
    // Brand: icon + "KAVO", centred together.
    const int textW = c_.MeasureText(Font::kBrand, "KAVO");
    const bool icon = c_.HasAppIcon();
    const int iconSz = s_(32);
    // Without an icon the text alone is centred. Unscaled with a text width of 60, the total is 32
    // + 6 + 60 = 98, so in a 1000 wide window the icon starts at 451 and the text at 489.
    const int total = icon ? iconSz + s_(6) + textW : textW;
    const int bx = (W - total) / 2;
    int tx = bx;
    if (icon) {
      const int iy = (h - iconSz) / 2;
      c_.DrawAppIcon({bx, iy, bx + iconSz, iy + iconSz});
      tx = bx + iconSz + s_(6);
    }
    text(Font::kBrand, clr::kText, "KAVO", {tx, 0, tx + textW + 2, h});

    // Settings / Done.
    const bool open = st_.SettingsOpen;
    const std::string label = open ? "Done" : "Settings";
    const int lw = c_.MeasureText(Font::kSmall, label);
    // The dot announces an available or running update. It is dropped while settings are open,
    // where the Updates row shows the same state.
    const bool dot = !open && (st_.Update.Avail || st_.Update.Installing);
    int bw = lw + s_(22) + (dot ? s_(10) : 0);
    const int bh = s_(26);
    Rect br{W - s_(20) - bw, (h - bh) / 2, W - s_(20), (h - bh) / 2 + bh};
    // Drawn by hand because the label must shift right to make room for the dot. Unscaled, the dot
    // covers 7 to 13 from the left edge and the label area starts at 16. The id matches the plain
    // button's, so clicks are handled alike.
    if (dot) {
      c_.FillRoundRect(br, s_(4), hovered("toggle_settings") ? clr::kButtonHover : clr::kButton, clr::kBorder, 1);
      c_.FillCircle(br.Left + s_(10), (br.Top + br.Bottom) / 2, s_(3), clr::kAccent);
      text(Font::kSmall, clr::kText, label, {br.Left + s_(16), br.Top, br.Right, br.Bottom}, kTextCenter | kTextLine);
      hit("toggle_settings", br);
    } else {
      button("toggle_settings", Font::kSmall, br, label, open ? ButtonVariant::kPrimary : ButtonVariant::kSecondary,
             false, s_(4));
    }

    // Relay status at the left, only when it fits left of the brand.
    const std::string status = HeaderStatusLabel(st_.Snap);
    const int sw = c_.MeasureText(Font::kSmall, status);
    // bx is the left edge of the centred brand, so a narrow window drops the status instead of
    // drawing it over the icon or name.
    if (sw + s_(32) < bx) {
      c_.FillCircle(s_(32) - s_(10), h / 2, s_(3), st_.Snap.Connected ? clr::kAccent : clr::kTextSecondary);
      text(Font::kSmall, clr::kTextMuted, status, {s_(32), 0, s_(32) + sw + s_(4), h}, kTextRight | kTextLine);
    }
  }

  // Paints just the surround and adds no hit box; the field itself sits inside, at the rectangle
  // from PlaceEdits.
  void editFrame(Rect r, bool focused) {
    c_.FillRoundRect(r, s_(4), clr::kInputBg, focused ? clr::kPrimary : clr::kBorder, 1);
  }

  void leftPanel() {
    const int h = l_.Header;
    const int L = l_.Left;
    const int H = l_.H;
    const int p = s_(22);
    const int R = L - p;
    const auto& snap = st_.Snap;
    c_.FillRect({0, h, L, H}, clr::kPanel);
    c_.DrawLine(L, h, L, H, clr::kBorder, 1);
    text(Font::kSection, clr::kHeading, "SHARE THIS COMPUTER", {p, h + s_(22), R, h + s_(38)});
    text(Font::kSection, clr::kTextFaint, "YOUR KAVO ID", {p, h + s_(48), R, h + s_(62)});
    // The placeholder has the shape of a spaced code, and is shown until the snapshot carries one.
    const std::string code = snap.Code.empty() ? "--- ---" : protocol::FormatCodeSpaced(snap.Code);
    text(Font::kKavoCode, clr::kText, code, {p, h + s_(64), R - s_(72), h + s_(112)});
    const int rowMid = h + s_(64) + s_(48) / 2;
    Rect copy{R - s_(64), rowMid - s_(14), R, rowMid - s_(14) + s_(28)};
    button("copy_id", Font::kButton, copy, st_.CopiedFlash ? "Copied" : "Copy",
           st_.CopiedFlash ? ButtonVariant::kPrimary : ButtonVariant::kSecondary, false, s_(4));
    c_.DrawLine(p, h + s_(124), R, h + s_(124), clr::kBorder, 1);
    text(Font::kSection, clr::kTextSecondary, "UNATTENDED PIN", {p, h + s_(136), R, h + s_(152)});
    text(Font::kMonoSmall, snap.HasPin ? clr::kAccent : clr::kTextFaint, snap.HasPin ? "Active" : "Off",
         {R - s_(64), h + s_(136), R, h + s_(152)}, kTextRight | kTextLine);
    // Save and Clear are chained from the box's right edge, so they follow whatever width
    // ComputeMainLayout chose.
    const Rect pin = l_.HostPinBox;
    editFrame(pin, st_.Focused == EditId::kHostPin);
    Rect save{pin.Right + s_(6), pin.Top, pin.Right + s_(6) + s_(58), pin.Bottom};
    button("set_pin", Font::kButton, save, "Save", ButtonVariant::kSecondary, false, s_(4));
    if (snap.HasPin) {
      Rect clear{save.Right + s_(6), pin.Top, save.Right + s_(6) + s_(58), pin.Bottom};
      button("clear_pin", Font::kButton, clear, "Clear", ButtonVariant::kGhost, false, s_(4));
    }
    // The message takes the band from 6 to 22 below the PIN box. requestCard and viewerList
    // measure from 26 below it to keep clear of this text.
    if (!st_.PinFeedback.empty()) {
      text(Font::kSmall, st_.PinFeedbackErr ? clr::kDanger : clr::kTextMuted, st_.PinFeedback,
           {p, pin.Bottom + s_(6), R, pin.Bottom + s_(22)});
    }

    // G is the bottom edge for the request card and the viewer list, both of which are built
    // upwards from it.
    const int G = H - p;
    // A waiting request takes the bottom area ahead of connected viewers, because it needs an
    // answer; requestCard then adds a compact strip for those viewers if it fits. The idle line
    // appears when both lists are empty.
    if (!snap.Pending.empty()) {
      requestCard(p, R, G);
    } else if (!snap.ActiveViewers.empty()) {
      viewerList(p, R, G);
    } else {
      const int div = H - s_(54);
      c_.DrawLine(p, div, R, div, clr::kBorder, 1);
      c_.FillCircle(p + s_(4), div + s_(27), s_(3), snap.Connected ? clr::kAccent : clr::kTextSecondary);
      text(Font::kSmall, clr::kTextSecondary, snap.Connected ? "Ready to connect" : "Connecting...",
           {p + s_(14), div + s_(16), R, div + s_(38)}, kTextLeft | kTextLine | kTextEllipsis);
    }
  }

  // Precondition: Pending is not empty, since front() is read without a check; leftPanel tests
  // this. One request is shown at a time, and its button ids carry no viewer ID, unlike the
  // "baton:" and "kick:" ids in viewerList.
  void requestCard(int p, int R, int G) {
    const auto& snap = st_.Snap;
    const int L = l_.Left;
    Rect card{p, G - s_(114), R, G};
    c_.FillRoundRect(card, s_(4), clr::kBackground, clr::kPrimary, 1);
    const int pad = s_(12);
    text(Font::kSection, clr::kTextMuted, "INCOMING REQUEST",
         {card.Left + pad, card.Top + s_(10), card.Right - pad, card.Top + s_(24)});
    text(Font::kBodySemi, clr::kText, fmt::format("{} wants to connect", snap.Pending.front().ViewerName),
         {card.Left + pad, card.Top + s_(28), card.Right - pad, card.Top + s_(62)}, kTextLeft | kTextWordWrap);
    // A third of the card's inner width after two gaps. Unscaled with L = 310, q = (310 - 44 - 24
    // - 12) / 3 = 76, so Allow is 82 wide and View 73. Deny runs to the card's inner edge and so
    // absorbs the rounding, here 75.
    const int q = (L - 2 * s_(22) - 2 * s_(12) - 2 * s_(6)) / 3;
    const int by1 = card.Bottom - s_(12);
    const int by0 = by1 - s_(30);
    const int x0 = card.Left + pad;
    Rect allow{x0, by0, x0 + q + s_(6), by1};
    Rect view{allow.Right + s_(6), by0, allow.Right + s_(6) + q - s_(3), by1};
    Rect deny{view.Right + s_(6), by0, card.Right - pad, by1};
    button("allow_control", Font::kButton, allow, "Allow", ButtonVariant::kPrimary, false, s_(4));
    button("allow_view", Font::kButton, view, "View", ButtonVariant::kSecondary, false, s_(4));
    button("deny_viewer", Font::kButton, deny, "Deny", ButtonVariant::kDanger, false, s_(4));

    if (!snap.ActiveViewers.empty()) {
      const int stripBottom = card.Top - s_(8);
      const int stripTop = stripBottom - s_(36);
      // The strip is left out when it would run into the PIN box or the feedback line under it,
      // which happens in short windows.
      if (stripTop >= l_.HostPinBox.Bottom + s_(26)) {
        c_.DrawLine(p, stripTop - s_(8), R, stripTop - s_(8), clr::kBorder, 1);
        const int mid = (stripTop + stripBottom) / 2;
        c_.FillCircle(p + s_(4), mid, s_(3), clr::kAccent);
        Rect end{R - s_(62), mid - s_(13), R, mid - s_(13) + s_(26)};
        text(Font::kSmall, clr::kTextSoft, fmt::format("Connected ({})", snap.ActiveViewers.size()),
             {p + s_(12), stripTop, end.Left - s_(6), stripBottom}, kTextLeft | kTextLine | kTextEllipsis);
        button("kill_session", Font::kSmall, end, "End All", ButtonVariant::kDanger, false, s_(4));
      }
    } else {
      c_.DrawLine(p, card.Top - s_(14), R, card.Top - s_(14), clr::kBorder, 1);
    }
  }

  // Expects at least one active viewer, as checked by leftPanel. The block is anchored to the
  // bottom: the row count is settled first, then the positions are worked out upwards from the end
  // button.
  void viewerList(int p, int R, int G) {
    const auto& snap = st_.Snap;
    const int n = static_cast<int>(snap.ActiveViewers.size());
    const int rowH = s_(28);
    // Height left for rows after the PIN area, heading, end button and spacing. Unscaled with H =
    // 500, G is 478 and the PIN area ends at 260, so room is 478 - 260 - 86 = 132, which gives 132
    // / 28 = 4 rows.
    const int room = G - (l_.HostPinBox.Bottom + s_(26)) - s_(36) - s_(32) - s_(18);
    int rows = room / rowH;
    // The clamp keeps one row even when room is negative, and stops at four. The second limit must
    // follow it, so that rows never exceeds n and the loop stays inside the list. Viewers without
    // a row still count in the heading and in the "End All" label.
    rows = std::clamp(rows, 1, 4);
    rows = std::min(rows, n);
    Rect end{p, G - s_(32), R, G};
    const int rowsTop = end.Top - s_(10) - rows * rowH;
    const int top = rowsTop - s_(38);
    c_.DrawLine(p, top, R, top, clr::kBorder, 1);
    c_.FillCircle(p + s_(4), top + s_(19), s_(4), clr::kAccent);
    text(Font::kSection, clr::kTextSoft, n == 1 ? std::string("CONNECTED") : fmt::format("CONNECTED ({})", n),
         {p + s_(14), top + s_(11), R - s_(62), top + s_(27)});
    const bool direct = IsDirectRoute(snap.Route);
    text(Font::kMonoSmall, direct ? clr::kAccent : clr::kTextMuted, direct ? "Direct" : "Relay",
         {R - s_(62), top + s_(11), R, top + s_(27)}, kTextRight | kTextLine);
    for (int i = 0; i < rows; ++i) {
      const auto& v = snap.ActiveViewers[static_cast<std::size_t>(i)];
      const int y0 = top + s_(38) + i * rowH;
      const int mid = y0 + rowH / 2;
      const bool control = v.Mode == "control";
      // The dot and the button below follow the same order of cases: control first, then a pending
      // control request, then plain viewing.
      c_.FillCircle(p + s_(4), mid, s_(3),
                    control ? clr::kAccent : (v.ControlRequested ? clr::kWarn : clr::kTextSecondary));
      Rect rowBtn{R - s_(28) - s_(56), mid - s_(11), R - s_(28), mid - s_(11) + s_(22)};
      text(Font::kSmall, clr::kTextSoft, v.ViewerName, {p + s_(12), y0, rowBtn.Left - s_(6), y0 + rowH},
           kTextLeft | kTextLine | kTextEllipsis);
      // The id is the same in all three states, so whoever handles the click must look at the
      // viewer's state to know what it means. Using the viewer's ID instead of the row number
      // keeps the target right if the list changes order.
      const std::string baton = "baton:" + v.ViewerID;
      if (control) {
        button(baton, Font::kSmall, rowBtn, "Control", ButtonVariant::kPrimary, false, s_(3));
      } else if (v.ControlRequested) {
        // Drawn by hand to get the warning-coloured border and text; the hit box therefore has to
        // be added explicitly.
        c_.FillRoundRect(rowBtn, s_(3), hovered(baton) ? clr::kButtonHover : clr::kInputBg, clr::kWarn, 1);
        text(Font::kMonoSmall, clr::kWarn, "Allow!", rowBtn, kTextCenter | kTextLine);
        hit(baton, rowBtn);
      } else {
        button(baton, Font::kSmall, rowBtn, "Allow", ButtonVariant::kSecondary, false, s_(3));
      }
      Rect kick{R - s_(24), mid - s_(11), R, mid - s_(11) + s_(22)};
      button("kick:" + v.ViewerID, Font::kSmall, kick, "x", ButtonVariant::kGhost, false, s_(3));
    }
    button("kill_session", Font::kButton, end, n > 1 ? fmt::format("End All ({})", n) : std::string("End Session"),
           ButtonVariant::kDanger, false, s_(4));
  }

  void rightArea() {
    const int h = l_.Header;
    const int X = l_.Left + s_(32);
    // This floor is 260, while ComputeMainLayout uses 300 for the input row, so in narrow windows
    // the two edges differ and E should not be taken as the end of that row.
    const int Wr = std::max(l_.W - l_.Left - s_(64), s_(260));
    const int E = X + Wr;
    const int H = l_.H;
    text(Font::kSection, clr::kHeading, "CONNECT TO A DEVICE", {X, h + s_(26), E, h + s_(42)});
    editFrame(l_.RemoteIDBox, st_.Focused == EditId::kRemoteID);
    editFrame(l_.RemotePinBox, st_.Focused == EditId::kRemotePin);
    // Connect normally stretches to E, but keeps a width of 76 when the inputs leave less, even if
    // it then passes E.
    Rect connect{l_.RemotePinBox.Right + s_(8), l_.RemoteIDBox.Top, std::max(E, l_.RemotePinBox.Right + s_(8) + s_(76)),
                 l_.RemoteIDBox.Bottom};
    button("connect_kavo", Font::kButton, connect, "Connect", ButtonVariant::kPrimary, false, s_(4));

    const int qy = l_.RemoteIDBox.Bottom + s_(14);
    text(Font::kSmall, clr::kTextSecondary, "Quality", {X, qy, X + s_(54), qy + s_(28)});
    struct P {
      const char* label;
      int w;
      const char* preset;
      const char* id;
    };
    // The preset strings are compared with SelectedPreset, and the ids are what a click reports;
    // the labels are display text. If no preset matches, no tab is marked active.
    const P presets[] = {{"Low", 52, "saver", "preset_saver"},
                         {"Auto", 56, "balanced", "preset_balanced"},
                         {"High", 56, "crisp", "preset_crisp"}};
    int x = X + s_(58);
    for (const P& pr : presets) {
      Rect r{x, qy, x + s_(pr.w), qy + s_(28)};
      button(pr.id, Font::kSmall, r, pr.label, ButtonVariant::kTab, st_.SelectedPreset == pr.preset, s_(3));
      x = r.Right + s_(4);
    }
    // This space is kept even without a banner, so the device list does not jump when a message
    // appears or goes away.
    const int bannerTop = qy + s_(28) + s_(10);
    if (!st_.ViewerBanner.empty()) {
      Color col = clr::kTextMuted;
      // The error flag wins. Otherwise the colour depends on the wording: text beginning with
      // "Connected" gets the accent colour, so rewording that message also changes how it looks.
      if (st_.ViewerBannerErr) {
        col = clr::kDanger;
      } else if (st_.ViewerBanner.starts_with("Connected")) {
        col = clr::kAccent;
      }
      text(Font::kSmall, col, st_.ViewerBanner, {X, bannerTop, E, bannerTop + s_(18)},
           kTextLeft | kTextLine | kTextEllipsis);
    }
    const int div = bannerTop + s_(28);
    c_.DrawLine(X, div, E, div, clr::kSubtle, 1);
    text(Font::kSection, clr::kTextSecondary, "RECENT DEVICES", {X, div + s_(16), E, div + s_(32)});
    if (st_.Recents.empty()) {
      text(Font::kSmall, clr::kTextFaint, "Recent connections appear here", {X, div + s_(44), E, div + s_(66)});
    }
    const int rowH = s_(40);
    for (std::size_t i = 0; i < st_.Recents.size(); ++i) {
      const int y0 = div + s_(40) + static_cast<int>(i) * rowH;
      // Stops before a row reaches the credit line, which owns the bottom 48. Unscaled with H =
      // 500, rows start at 258 and must end above 452, so four fit. Entries that do not fit get no
      // hit box.
      if (y0 + rowH >= H - s_(48)) {
        break;
      }
      const auto& e = st_.Recents[i];
      // The id holds the position in Recents, so it has meaning only against the same list, in the
      // same order, as was painted.
      const std::string id = "recent_" + std::to_string(i);
      Rect row{X, y0, E, y0 + rowH};
      const bool hov = hovered(id);
      if (hov) {
        c_.FillRoundRect(row, s_(4), clr::kRowHover, 0, 0);
      }
      // Drawn after the hover fill, which would otherwise cover the separator.
      if (i > 0) {
        c_.DrawLine(X, y0, E, y0, clr::kSubtle, 1);
      }
      // The 200 set aside holds the code column and the button. Unscaled with Wr = 626, the name
      // gets 426, the code ends at X + 538 and the button starts at X + 544.
      const int nameW = std::max(Wr - s_(200), s_(80));
      text(Font::kBodySemi, clr::kTextSoft, e.Hostname, {X + s_(8), y0, X + s_(8) + nameW, y0 + rowH},
           kTextLeft | kTextLine | kTextEllipsis);
      const int cx = X + s_(8) + nameW + s_(8);
      text(Font::kMonoStd, clr::kTextMuted, protocol::FormatCodeSpaced(e.Code), {cx, y0, cx + s_(96), y0 + rowH});
      const int mid = y0 + rowH / 2;
      Rect btn{E - s_(6) - s_(76), mid - s_(13), E - s_(6), mid - s_(13) + s_(26)};
      // Calls DrawButton directly because the whole row is the click target. The button takes the
      // row's hover state and registers no hit box of its own.
      DrawButton(c_, Font::kSmall, btn, "Connect", ButtonVariant::kSecondary, hov, false, s_(4));
      hit(id, row);
    }
    text(Font::kSmall, clr::kTextFaint, st_.Credit, {X, H - s_(48), E, H}, kTextCenter | kTextLine | kTextEllipsis);
  }

  void settings() {
    const int h = l_.Header;
    const int W = l_.W;
    const int H = l_.H;
    const auto& snap = st_.Snap;
    // The content column is centred, at most 540 wide, and keeps a margin of 24 on both sides in
    // smaller windows.
    const int d = std::min(W - 2 * s_(24), s_(540));
    const int C = (W - d) / 2;
    const int E = C + d;
    const int ty = h + s_(28);
    text(Font::kSection, clr::kTextSecondary, "SETTINGS", {C, ty, E, ty + s_(18)});
    button("close_settings", Font::kSmall, {E - s_(68), ty - s_(4), E, ty - s_(4) + s_(26)}, "Back",
           ButtonVariant::kGhost, false, s_(4));
    const bool multi = snap.Monitors.size() > 1;
    // Must equal the number of rowFrame calls below, because the card is painted before its rows.
    // The Shared Display row is the optional fifth, and both places test multi.
    const int rows = multi ? 5 : 4;
    const int rowH = s_(64);
    Rect card{C, ty + s_(18) + s_(30), E, ty + s_(18) + s_(30) + rows * rowH};
    c_.FillRoundRect(card, s_(6), clr::kPanel, clr::kBorder, 1);
    int row = 0;
    // Draws the row's texts and advances the counter, so the order of calls is the order on
    // screen. It returns the row's top edge, which control needs to place the widget on the right.
    auto rowFrame = [&](std::string_view title, std::string_view sub) {
      const int top = card.Top + row * rowH;
      if (row > 0) {
        c_.DrawLine(card.Left + s_(18), top, card.Right - s_(18), top, clr::kSubtle, 1);
      }
      text(Font::kBodySemi, clr::kText, title, {card.Left + s_(18), top + s_(13), card.Right - s_(162), top + s_(31)});
      text(Font::kSmall, clr::kTextSecondary, sub,
           {card.Left + s_(18), top + s_(34), card.Right - s_(162), top + s_(50)},
           kTextLeft | kTextLine | kTextEllipsis);
      ++row;
      return top;
    };
    // Right-aligned, vertically centred slot in the row starting at top. The row texts stop 162
    // short of the card's right edge, which leaves room for the widest slot used here: 112 plus
    // the 18 margin.
    auto control = [&](int top, int width) {
      const int mid = top + rowH / 2;
      return Rect{card.Right - s_(18) - width, mid - s_(14), card.Right - s_(18), mid - s_(14) + s_(28)};
    };
    // Paints without registering a hit box. Callers add one where a click makes sense, so "Active"
    // and "Updating" are plain indicators.
    auto badge = [&](Rect r, std::string_view label, Font f, Color col, Color fill, Color border) {
      c_.FillRoundRect(r, s_(4), fill, border, 1);
      text(f, col, label, r, kTextCenter | kTextLine);
    };

    int top = rowFrame("Start with Windows", "Launch Kavo automatically when you sign in");
    {
      Rect r = control(top, s_(76));
      const bool hov = hovered("toggle_autostart");
      if (st_.AutoStart) {
        badge(r, "On", Font::kButton, clr::kAccent, hov ? clr::kButtonHover : clr::kAccentTint, clr::kAccent);
      } else {
        badge(r, "Off", Font::kButton, clr::kTextMuted, hov ? clr::kButtonHover : clr::kButton, clr::kBorder);
      }
      hit("toggle_autostart", r);
    }
    top = rowFrame("Administrator Mode", "Required to control Task Manager and admin dialogs");
    if (snap.IsElevated) {
      badge(control(top, s_(84)), "Active", Font::kButton, clr::kAccent, clr::kAccentTint, clr::kAccent);
    } else {
      Rect r = control(top, s_(112));
      badge(r, "Run as Admin", Font::kSmall, clr::kText, hovered("elevate_admin") ? clr::kButtonHover : clr::kButton,
            clr::kBorder);
      hit("elevate_admin", r);
    }
    if (multi) {
      const int n = static_cast<int>(snap.Monitors.size());
      // ActiveMonitor counts from zero, so index 0 of two monitors reads "Display 1 of 2".
      top = rowFrame("Shared Display", fmt::format("Currently sharing Display {} of {}", snap.ActiveMonitor + 1, n));
      button("switch_host_monitor", Font::kSmall, control(top, s_(112)),
             fmt::format("Display {}/{}", snap.ActiveMonitor + 1, n), ButtonVariant::kSecondary, false, s_(4));
    }
    std::string sub = fmt::format("Kavo {}", st_.Version);
    // A note replaces the available-version text, so the row carries one message at a time.
    if (!st_.Update.Note.empty()) {
      sub = fmt::format("Kavo {} · {}", st_.Version, st_.Update.Note);
    } else if (st_.Update.Avail) {
      sub = fmt::format("Kavo {} · Version {} available", st_.Version, st_.Update.AvailVersion);
    }
    top = rowFrame("Updates", sub);
    {
      Rect r = control(top, s_(112));
      // Installing is tested before Avail, so a running update shows its progress in place of the
      // install button and cannot be clicked.
      if (st_.Update.Installing) {
        badge(r, fmt::format("Updating {}%", st_.Update.Pct), Font::kMonoSmall, clr::kAccent, clr::kAccentTint,
              clr::kAccent);
      } else if (st_.Update.Avail) {
        badge(r, "Install Update", Font::kButton, clr::kAccent,
              hovered("install_update") ? clr::kButtonHover : clr::kAccentTint, clr::kAccent);
        hit("install_update", r);
      } else {
        button("check_update", Font::kSmall, r, st_.Update.Checking ? "Checking..." : "Check Updates",
               ButtonVariant::kSecondary, false, s_(4));
      }
    }
    top = rowFrame("This Computer", "Shown to people who connect to your Kavo ID");
    text(Font::kMonoSmall, clr::kTextMuted, snap.Hostname,
         {card.Right - s_(18) - s_(160), top, card.Right - s_(18), top + rowH}, kTextRight | kTextLine | kTextEllipsis);

    // The feedback line is skipped when the card leaves too little space below it.
    if (card.Bottom + s_(26) < H) {
      Rect fb{C, card.Bottom + s_(10), E, card.Bottom + s_(28)};
      // The PIN message is shown here too, since the left panel is not painted while settings are
      // open, and it comes before an update error. Update notes that are not errors appear just in
      // the Updates row.
      if (!st_.PinFeedback.empty()) {
        text(Font::kSmall, st_.PinFeedbackErr ? clr::kDanger : clr::kAccent, st_.PinFeedback, fb);
      } else if (!st_.Update.Note.empty() && st_.Update.NoteErr) {
        text(Font::kSmall, clr::kDanger, st_.Update.Note, fb);
      }
    }
  }

  Canvas& c_;
  const MainState& st_;
  Scale s_;
  int dpi_;
  MainLayout l_;
  // Filled in paint order, in the same coordinates as the drawing calls.
  std::vector<HitBox> hits_;
};

}  // namespace

// The returned boxes describe this paint alone, so replace the previous list with them; old boxes
// may point at controls that have moved or gone.
std::vector<HitBox> PaintMain(Canvas& c, const MainState& st, int w, int h, int dpi) {
  return MainPainter(c, st, w, h, dpi).Run();
}

}  // namespace kavo::nativeui
