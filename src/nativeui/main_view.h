#pragma once

// The main window's picture as a pure function of its state: layout of the
// three edit frames, the paint of the header, the main view and the settings
// view, and the hit boxes the paint leaves behind.

#include <string>
#include <vector>

#include "agent/agent.h"
#include "nativeui/kit.h"

namespace kavo::nativeui {

// One remembered device as the main window lists it.
struct RecentEntry {
  std::string Code;
  std::string Hostname;
  std::string Pin;
};

// The update fields, copied under their mutex before a paint.
struct UpdateView {
  bool Avail = false;
  std::string AvailVersion;
  bool Checking = false;
  bool Installing = false;
  int Pct = 0;
  std::string Note;
  bool NoteErr = false;
};

enum class EditId { kNone, kHostPin, kRemoteID, kRemotePin };

struct MainLayout {
  int W = 0;
  int H = 0;
  int Header = 0;
  int Left = 0;  // left panel width
  Rect HostPinBox;
  Rect RemoteIDBox;
  Rect RemotePinBox;
};
MainLayout ComputeMainLayout(int w, int h, int dpi, bool hasPin);
// The edit inside its frame: padding s(10), wanted height or frame - s(6).
Rect PlaceEditInside(Rect frame, int wantedHeight, int dpi);
// Edit rectangles for the three frames of a layout, in EditId order.
struct EditPlacement {
  Rect HostPin;
  Rect RemoteID;
  Rect RemotePin;
};
EditPlacement PlaceEdits(const MainLayout& l, int dpi);

struct MainState {
  agent::Snapshot Snap;
  std::vector<RecentEntry> Recents;
  std::string SelectedPreset = "balanced";
  bool AutoStart = false;
  bool SettingsOpen = false;
  bool CopiedFlash = false;
  std::string PinFeedback;
  bool PinFeedbackErr = false;
  std::string ViewerBanner;
  bool ViewerBannerErr = false;
  std::string HoverID;
  UpdateView Update;
  EditId Focused = EditId::kNone;
  std::string Version = "1.0.0";
  std::string Credit = "Kavo · remote desktop for your own devices";
};

// Paints the whole client area and returns the hit boxes in drawing order.
std::vector<HitBox> PaintMain(Canvas& c, const MainState& st, int w, int h, int dpi);

// "Connected" / "Reconnecting" / "Connecting" of the header.
std::string HeaderStatusLabel(const agent::Snapshot& s);
// "Direct" for LAN and WebRTC routes, else "Relay".
bool IsDirectRoute(std::string_view route);

}  // namespace kavo::nativeui
