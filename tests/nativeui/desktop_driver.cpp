#include "desktop_driver.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "nativeui/main_view.h"
#include "recording_canvas.h"
#include "subprocess.h"

// Last: Xlib defines macros (Status, None) that the headers above use as names.
#include <X11/Xlib.h>

namespace kavo::nativeui::driver {

using namespace std::chrono_literals;

std::array<int, 3> RgbAt(const std::vector<std::uint8_t>& pic, int w, int x, int y) {
  const std::uint8_t* p = &pic[(static_cast<std::size_t>(y) * w + x) * 4];
  return {p[2], p[1], p[0]};
}

bool Near(std::array<int, 3> got, Color want, int tol) {
  const int r = (want >> 16) & 0xFF, g = (want >> 8) & 0xFF, b = want & 0xFF;
  return std::abs(got[0] - r) <= tol && std::abs(got[1] - g) <= tol && std::abs(got[2] - b) <= tol;
}

std::vector<unsigned char> Crop(const std::vector<std::uint8_t>& pic, int w, Rect r) {
  std::vector<unsigned char> out;
  out.reserve(static_cast<std::size_t>(r.W()) * r.H() * 4);
  for (int y = r.Top; y < r.Bottom; ++y) {
    const auto* row = &pic[(static_cast<std::size_t>(y) * w + r.Left) * 4];
    out.insert(out.end(), row, row + static_cast<std::size_t>(r.W()) * 4);
  }
  return out;
}

bool HaveXdotool() { return access("/usr/bin/xdotool", X_OK) == 0; }

// Returns the output lines only when xdotool started, ended within 10 s and exited with 0;
// otherwise nothing. A command that prints nothing still succeeds, with an empty list.
std::optional<std::vector<std::string>> Xdo(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  auto p = testsupport::Subprocess::Start(args, testsupport::Subprocess::Options{{{"DISPLAY", display}}, false, false});
  if (!p) {
    return std::nullopt;
  }
  auto st = (*p)->Wait(10s);
  if (!st || *st != 0) {
    return std::nullopt;
  }
  return (*p)->Lines();
}

// Takes the first match if several windows fit the pattern. The shell format prints lines such as
// X=100 and WIDTH=640, which give a left edge of 100 and a right edge of 740.
std::optional<WindowGeometry> FindWindow(const std::string& display, const std::string& pattern) {
  auto ids = Xdo(display, {"search", "--name", pattern});
  if (!ids || ids->empty()) {
    return std::nullopt;
  }
  auto geo = Xdo(display, {"getwindowgeometry", "--shell", ids->front()});
  if (!geo) {
    return std::nullopt;
  }
  std::map<std::string, int> v;
  for (const auto& line : *geo) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0) {
      try {
        // A value that is not a number makes stoi throw; the line is skipped, as only the numeric
        // ones are needed.
        v[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
      } catch (...) {
      }
    }
  }
  return WindowGeometry{ids->front(), {v["X"], v["Y"], v["X"] + v["WIDTH"], v["Y"] + v["HEIGHT"]}};
}

std::string WindowName(const std::string& display, const std::string& id) {
  auto n = Xdo(display, {"getwindowname", id});
  return n && !n->empty() ? n->front() : std::string();
}

bool Click(const std::string& display, int x, int y) {
  // `mousemove --sync` waits for a motion event, which never comes when the
  // pointer is already there: step beside the target first.
  const int beside = x > 0 ? x - 1 : x + 1;
  return Xdo(display, {"mousemove", std::to_string(beside), std::to_string(y), "mousemove", "--sync", std::to_string(x),
                       std::to_string(y), "click", "1"})
      .has_value();
}

// Sends the window manager's polite close message, so the program can run its own shutdown. The id
// is decimal, as FindWindow returns it.
bool RequestClose(const std::string& display, const std::string& id) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    return false;
  }
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = std::stoul(id);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  const bool ok = XSendEvent(d, e.xclient.window, False, NoEventMask, &e) != 0;
  XCloseDisplay(d);
  return ok;
}

// Paints the main view onto a recording canvas and looks up the hit box by id. The viewer and
// pending counts and hasPin must match the real window, since the painting works from them. The
// result is in screen coordinates, or an empty rectangle if there is no such box.
Rect MainHitRect(const WindowGeometry& main, const std::string& id, bool hasPin, int activeViewers, int pending) {
  MainState st;
  st.Snap.Code = "000000";
  st.Snap.HasPin = hasPin;
  for (int i = 0; i < activeViewers; ++i) {
    st.Snap.ActiveViewers.push_back({fmt::format("v{}", i), "viewer", "control", "RELAY"});
  }
  for (int i = 0; i < pending; ++i) {
    st.Snap.Pending.push_back({fmt::format("p{}", i), "viewer", false, ""});
  }
  testing::RecordingCanvas cv;
  auto hits = PaintMain(cv, st, main.R.W(), main.R.H(), 96);
  const HitBox* h = testing::FindHit(hits, id);
  if (h == nullptr) {
    return {};
  }
  return {h->R.Left + main.R.Left, h->R.Top + main.R.Top, h->R.Right + main.R.Left, h->R.Bottom + main.R.Top};
}

// Fills in the ID, then the PIN and preset if given, and presses connect. Each click on a box
// gives it the focus before the typing starts, so the order matters. It stops with false at the
// first step that xdotool cannot carry out.
bool ConnectFromMainWindow(const std::string& display, const WindowGeometry& main, const std::string& code,
                           const std::string& pin, const std::string& presetHit) {
  const MainLayout l = ComputeMainLayout(main.R.W(), main.R.H(), 96, false);
  // Layout boxes are relative to the window and need this offset. The rectangles from MainHitRect
  // already include it, so the later clicks use them unchanged.
  const int ox = main.R.Left, oy = main.R.Top;
  auto centre = [](Rect r) { return std::pair{(r.Left + r.Right) / 2, (r.Top + r.Bottom) / 2}; };
  auto [ix, iy] = centre(l.RemoteIDBox);
  auto [px, py] = centre(l.RemotePinBox);
  if (!Click(display, ox + ix, oy + iy) || !Xdo(display, {"type", "--delay", "20", code})) {
    return false;
  }
  if (!pin.empty() && (!Click(display, ox + px, oy + py) || !Xdo(display, {"type", "--delay", "20", pin}))) {
    return false;
  }
  if (!presetHit.empty()) {
    auto [qx, qy] = centre(MainHitRect(main, presetHit, false, 0));
    if (!Click(display, qx, qy)) {
      return false;
    }
  }
  auto [cx, cy] = centre(MainHitRect(main, "connect_kavo", false, 0));
  return Click(display, cx, cy);
}

bool ShowsViewerInControl(const WindowGeometry& hostMain, const GrabFn& grab, std::chrono::milliseconds timeout) {
  const Rect baton = MainHitRect(hostMain, "baton:v0", true, 1);
  if (baton.Empty()) {
    return false;
  }
  return WaitUntil(
      [&] {
        int w = 0;
        const auto shot = grab(w);
        return !shot.empty() && Near(RgbAt(shot, w, baton.Left + 3, (baton.Top + baton.Bottom) / 2), clr::kPrimary, 8);
      },
      timeout);
}

}  // namespace kavo::nativeui::driver
