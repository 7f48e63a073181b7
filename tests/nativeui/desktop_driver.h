#pragma once

// Drives the desktop application as a user would: xdotool for the pointer
// and keyboard, the UI core's own layout to know where the controls are.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nativeui/kit.h"

namespace kavo::nativeui::driver {

// Polls pred every 50 ms until it holds or timeout passes; its last answer.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// The colour at x, y of a packed BGRA picture w pixels wide, as R, G, B.
std::array<int, 3> RgbAt(const std::vector<std::uint8_t>& pic, int w, int x, int y);
// Every channel within tol of want (0xRRGGBB).
bool Near(std::array<int, 3> got, Color want, int tol = 24);
// A crop of a packed BGRA picture w pixels wide.
std::vector<unsigned char> Crop(const std::vector<std::uint8_t>& pic, int w, Rect r);

bool HaveXdotool();
// Runs xdotool on a display; its output lines, or nothing when it failed.
std::optional<std::vector<std::string>> Xdo(const std::string& display, std::vector<std::string> args);

struct WindowGeometry {
  std::string Id;
  Rect R;
};
// The first window whose name matches pattern, with its position and size.
std::optional<WindowGeometry> FindWindow(const std::string& display, const std::string& pattern);
std::string WindowName(const std::string& display, const std::string& id);
bool Click(const std::string& display, int x, int y);
// Asks a window to close as a window manager would (WM_DELETE_WINDOW).
bool RequestClose(const std::string& display, const std::string& id);

// Types code and pin (if any) into the main window's connect box, picks the
// preset ("" keeps the default) and presses Connect.
bool ConnectFromMainWindow(const std::string& display, const WindowGeometry& main, const std::string& code,
                           const std::string& pin, const std::string& presetHit = "");

// Where a main-window hit box is on the screen, in a state with so many
// active viewers and pending requests.
Rect MainHitRect(const WindowGeometry& main, const std::string& id, bool hasPin, int activeViewers, int pending = 0);

// The screen as packed BGRA, its width in w.
using GrabFn = std::function<std::vector<std::uint8_t>(int& w)>;
// Waits until the host's main window lists its one viewer as admitted with
// control: the "Control" button (primary fill) rather than "Allow".
bool ShowsViewerInControl(const WindowGeometry& hostMain, const GrabFn& grab, std::chrono::milliseconds timeout);

}  // namespace kavo::nativeui::driver
