#pragma once

// The viewer window's chrome as pure functions of its state: the control-bar
// buttons, the tab strip, the status card, the toast and the window title.

#include <string>
#include <vector>

#include "nativeui/kit.h"
#include "viewer/client.h"

namespace kavo::nativeui {

struct TabView {
  std::string CodeSpaced;
  viewer::Stats Stats;
};

struct ViewerState {
  std::vector<TabView> Tabs;
  int ActiveTab = 0;
  bool BarVisible = true;
  bool Fullscreen = false;
  bool KeysPaused = false;
  std::string HoverID;
  std::string ToastText;
  bool ToastIsError = false;
};

// s(28) and s(34).
int TabBarHeight(int dpi);
int ControlBarHeight(int dpi);
// 0 with the chrome hidden; the bar alone with fewer than two tabs.
int ChromeHeight(const ViewerState& st, int dpi);

bool IsFinished(viewer::State s);
// The session preset in lower case, "balanced" when empty.
std::string SessionPreset(const viewer::Stats& s);
bool IsAndroidControl(const viewer::Stats& s);

struct BarButton {
  std::string Id;
  std::string Label;
  Rect R;
  ButtonVariant Variant;
  bool Active = false;
  bool Separator = false;
};
// The control-bar buttons of the active tab laid out right to left in a bar
// whose top is barTop.
std::vector<BarButton> LayoutControlBar(const ViewerState& st, int width, int barTop, int dpi);

// Paints the video background of the area below the chrome; returns the area.
Rect VideoArea(const ViewerState& st, int w, int h, int dpi);
// Paints status card (unless presented), chrome and toast; returns the hit boxes.
std::vector<HitBox> PaintViewerOverlay(Canvas& c, const ViewerState& st, int w, int h, int dpi, bool presented);

// The window title for the active tab.
std::string ViewerTitle(const ViewerState& st);

}  // namespace kavo::nativeui
