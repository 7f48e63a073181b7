#pragma once

// The seam between the portable UI core and a window system. The core paints
// with a Canvas, shows video through a VideoSurface, asks a Window for timers,
// focus and full screen, and receives input as WindowEvents. A back-end (X11 +
// Cairo/Pango here, Win32 GDI later) implements Backend, Window, Canvas,
// VideoSurface, EditBox and Mailbox; the core never names a window system.
//
// Threads: everything here belongs to the UI thread, except Mailbox::Post,
// which any thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace kavo::nativeui {

// Client pixels; a point is inside when Left <= x < Right and Top <= y < Bottom.
struct Rect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int W() const { return Right - Left; }
  int H() const { return Bottom - Top; }
  bool Empty() const { return Right <= Left || Bottom <= Top; }
  bool Contains(int x, int y) const { return Left <= x && x < Right && Top <= y && y < Bottom; }
  bool operator==(const Rect&) const = default;
};

// 0xRRGGBB.
using Color = std::uint32_t;

namespace clr {
inline constexpr Color kBackground = 0x09090B;
inline constexpr Color kPanel = 0x18181B;
inline constexpr Color kInputBg = 0x0C0C0E;
inline constexpr Color kVideoBg = 0x09090B;
inline constexpr Color kBorder = 0x27272A;
inline constexpr Color kSubtle = 0x1F1F23;
inline constexpr Color kButton = 0x232327;
inline constexpr Color kButtonHover = 0x2C2C32;
inline constexpr Color kButtonBorder = 0x323238;
inline constexpr Color kRowHover = 0x18181B;
inline constexpr Color kSelected = 0x27272A;
inline constexpr Color kHeading = 0xE7C888;
inline constexpr Color kPrimary = 0xFAFAFA;
inline constexpr Color kPrimaryHover = 0xE4E4E7;
inline constexpr Color kPrimaryText = 0x09090B;
inline constexpr Color kText = 0xFAFAFA;
inline constexpr Color kTextSoft = 0xE4E4E7;
inline constexpr Color kTextMuted = 0xA1A1AA;
inline constexpr Color kTextSecondary = 0xAEAEB2;
inline constexpr Color kTextFaint = 0x95959D;
inline constexpr Color kAccent = 0x43D9A5;
inline constexpr Color kAccentTint = 0x0D261A;
inline constexpr Color kWarn = 0xF59E0B;
inline constexpr Color kDanger = 0xDC2626;
inline constexpr Color kDangerHover = 0xB91C1C;
inline constexpr Color kDangerTint = 0x261214;
}  // namespace clr

// The fonts of both windows. A back-end maps the families to its faces
// (Segoe UI / Consolas on Windows, DejaVu Sans / DejaVu Sans Mono on Linux).
enum class Font {
  // main window
  kBrand,
  kSection,
  kBody,
  kBodySemi,
  kSmall,
  kButton,
  kKavoCode,
  kMonoLg,
  kMonoStd,
  kMonoSmall,
  kMonoBold,
  // viewer window
  kBarHost,
  kBarTab,
  kBarMono,
  kBarBadge,
  kStatusLg,
  kStatusSm,
  kToast,
  kCount
};

struct FontSpec {
  bool Mono = false;
  int Weight = 400;
  double Points = 9;
};
const FontSpec& FontFor(Font f);

// Pixel height of a font of points at dpi (below 1 counts as 96).
int FontPixelHeight(double points, int dpi);

// Text layout flags.
enum TextFlags : unsigned {
  kTextLeft = 0,
  kTextCenter = 1,
  kTextRight = 2,
  kTextVCenter = 4,
  kTextSingleLine = 8,
  kTextEllipsis = 16,
  kTextWordWrap = 32,
};
inline constexpr unsigned kTextLine = kTextVCenter | kTextSingleLine;

// The drawing kit, bound to one window's back buffer and DPI.
class Canvas {
 public:
  virtual ~Canvas() = default;
  virtual void FillRect(Rect r, Color c) = 0;
  // Corner radius in pixels; the border is drawn when borderWidth >= 1.
  virtual void FillRoundRect(Rect r, int radius, Color fill, Color border, int borderWidth) = 0;
  virtual void FillCircle(int cx, int cy, int r, Color c) = 0;
  virtual void DrawLine(int x1, int y1, int x2, int y2, Color c, int width) = 0;
  virtual void DrawText(Font f, Color c, std::string_view text, Rect r, unsigned flags) = 0;
  virtual int MeasureText(Font f, std::string_view text) = 0;
  // The application icon scaled into r; false when there is none.
  virtual bool DrawAppIcon(Rect r) = 0;
  virtual bool HasAppIcon() const = 0;
};

// The viewer window's picture: BGRA rows in, letterboxed out.
class VideoSurface {
 public:
  virtual ~VideoSurface() = default;
  // Copies the whole picture (new size or fullCopy) or the dirty band; runs
  // inside the viewer client's framebuffer lock and must not call the client.
  virtual bool Upload(int w, int h, std::span<const std::uint8_t> bgra, bool fullCopy, int dirtyMinY,
                      int dirtyRows) = 0;
  // Draws the surface into dest of the canvas; smooth selects high-quality scaling.
  virtual bool Present(Canvas& target, Rect dest, bool smooth) = 0;
  virtual void Release() = 0;
};

// A native or kit-drawn single-line text input.
struct EditSpec {
  Font Face = Font::kMonoStd;
  int Limit = 0;  // characters
  bool Password = false;
  std::string Cue;  // hint shown while empty, also when focused
  std::string Text;
};

class EditBox {
 public:
  virtual ~EditBox() = default;
  virtual std::string Text() const = 0;
  virtual void SetText(std::string_view text) = 0;
  virtual void Move(Rect r) = 0;
  virtual void SetVisible(bool visible) = 0;
  virtual void Focus() = 0;
  virtual bool HasFocus() const = 0;
};

// Private messages other threads post to the UI thread.
enum class UIMessage {
  kHostChanged,  // main window
  kViewerState,  // viewer window; param = tab id
  kViewerToast,  // viewer window
  kUpdateState,  // main window; param 1 = a note that must expire
  kInvalidate,   // repaint (a new video frame)
  kClose,        // as if the user closed the window
};

// Thread-safe posting to one window; posts nothing once the window is gone.
class Mailbox {
 public:
  virtual ~Mailbox() = default;
  virtual bool Post(UIMessage m, std::int64_t param) = 0;
};

enum class MouseButton { kLeft = 1, kRight = 2, kMiddle = 4 };
enum class Cursor { kArrow, kHand };

// A key as the core's rules consume it: Windows virtual-key numbering, the
// scan code (set 1) and the extended flag; modifiers as held at the event.
struct KeyEvent {
  bool Down = true;
  bool Repeat = false;
  std::uint16_t VK = 0;
  std::uint16_t Scan = 0;
  bool Extended = false;
  bool Ctrl = false;
  bool Shift = false;
  bool Alt = false;
};

// Windows virtual keys the core names.
namespace vk {
inline constexpr std::uint16_t kTab = 0x09;
inline constexpr std::uint16_t kReturn = 0x0D;
inline constexpr std::uint16_t kShift = 0x10;
inline constexpr std::uint16_t kControl = 0x11;
inline constexpr std::uint16_t kMenu = 0x12;
inline constexpr std::uint16_t kPause = 0x13;
inline constexpr std::uint16_t kEscape = 0x1B;
inline constexpr std::uint16_t kF11 = 0x7A;
inline constexpr std::uint16_t kLShift = 0xA0;
inline constexpr std::uint16_t kRShift = 0xA1;
inline constexpr std::uint16_t kLControl = 0xA2;
inline constexpr std::uint16_t kRControl = 0xA3;
inline constexpr std::uint16_t kLMenu = 0xA4;
inline constexpr std::uint16_t kRMenu = 0xA5;
}  // namespace vk

// What a window tells its core object. Called on the UI thread only.
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual void OnPaint(Canvas& c) = 0;
  virtual void OnSize() {}
  virtual void OnMouseMove(int x, int y) { (void)x, (void)y; }
  virtual void OnMouseLeave() {}
  virtual void OnMouseButton(MouseButton b, bool down, int x, int y) { (void)b, (void)down, (void)x, (void)y; }
  // Wheel delta in 1/120 notches, positive away from the user.
  virtual void OnWheel(int delta) { (void)delta; }
  // True when handled; otherwise the system's default applies.
  virtual bool OnKey(const KeyEvent& k) { return (void)k, false; }
  virtual void OnFocus(bool gained) { (void)gained; }
  virtual void OnCaptureLost() {}
  virtual void OnTimer(int id) { (void)id; }
  virtual void OnMessage(UIMessage m, std::int64_t param) { (void)m, (void)param; }
  // The user (or UIMessage::kClose) asks the window to close.
  virtual void OnCloseRequest() = 0;
  // The window is gone; no further events.
  virtual void OnDestroyed() {}
  virtual void OnDpiChanged(int dpi) { (void)dpi; }
  // An edit box gained or lost the focus.
  virtual void OnEditFocus() {}
};

enum class WindowKind { kStudio, kViewer };

struct WindowSpec {
  WindowKind Kind = WindowKind::kStudio;
  std::string Title;
  Rect Outer;       // position and size in pixels
  int MinWidthDIP;  // minimum tracking size
  int MinHeightDIP;
};

class Window {
 public:
  virtual ~Window() = default;
  virtual void SetTitle(std::string_view title) = 0;
  virtual void Show() = 0;
  // Restore if minimised, raise, and take the keyboard focus.
  virtual void Activate() = 0;
  // Keyboard focus to the window itself (out of any edit).
  virtual void FocusSelf() = 0;
  virtual bool HasFocus() const = 0;
  // Over the whole monitor without frame, or back; false when not possible.
  virtual bool SetFullscreen(bool on) = 0;
  virtual void Invalidate() = 0;
  virtual int ClientWidth() const = 0;
  virtual int ClientHeight() const = 0;
  virtual int Dpi() const = 0;
  // Starting a running timer restarts it.
  virtual void SetTimer(int id, int ms) = 0;
  virtual void KillTimer(int id) = 0;
  virtual void SetCursor(Cursor c) = 0;
  virtual void CaptureMouse(bool on) = 0;
  // Every key to this window, system shortcuts included (grab or hook).
  virtual void CaptureKeyboard(bool on) = 0;
  // Ask for the user's attention (flash), restore and raise.
  virtual void FlashAlert() = 0;
  virtual std::unique_ptr<EditBox> CreateEdit(const EditSpec& spec) = 0;
  virtual std::unique_ptr<VideoSurface> CreateVideoSurface() = 0;
  virtual std::shared_ptr<Mailbox> GetMailbox() = 0;
  // Destroys the window now; OnDestroyed follows.
  virtual void Destroy() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A hidden window; events go to ev, which must outlive it.
  virtual core::Result<std::unique_ptr<Window>> CreateWindow(const WindowSpec& spec, WindowEvents* ev) = 0;
  virtual int SystemDpi() = 0;
  virtual Rect PrimaryWorkArea() = 0;
  // Offered every key-down of the UI thread before its window sees it (with
  // the window it is addressed to); true consumes it.
  virtual void SetKeyFilter(std::function<bool(Window*, const KeyEvent&)> filter) = 0;
  // Pumps events until Quit.
  virtual core::Status RunLoop() = 0;
  virtual void Quit() = 0;
  // One existing file, or nothing when cancelled.
  virtual std::optional<std::string> OpenFileDialog(Window* owner, std::string_view title) = 0;
};

// s(v) = round(v * dpi / 96), half away from zero; dpi below 1 counts as 96.
struct Scale {
  int Dpi = 96;
  int operator()(double v) const;
};

// DPI values outside 72..480 are never used: 96 stands in.
int SaneDpi(int dpi);

struct HitBox {
  std::string Id;
  Rect R;
};
// First box in list order containing the point; empty id if none.
std::string HitTest(const std::vector<HitBox>& hits, int x, int y);

enum class ButtonVariant { kPrimary = 0, kSecondary = 1, kDanger = 2, kGhost = 3, kTab = 4 };
// Any other value draws as kSecondary.
void DrawButton(Canvas& c, Font f, Rect r, std::string_view label, int variant, bool hovered, bool active, int radius);
inline void DrawButton(Canvas& c, Font f, Rect r, std::string_view label, ButtonVariant v, bool hovered, bool active,
                       int radius) {
  DrawButton(c, f, r, label, static_cast<int>(v), hovered, active, radius);
}

// The application's mark scaled into r (a screen with a dot, in the accent
// colour): what a back-end's DrawAppIcon and window icons show.
void DrawAppMark(Canvas& c, Rect r);

// The largest rectangle of the source's aspect ratio inside the area, centred.
Rect ComputeVideoDestRect(int x, int y, int w, int h, int srcW, int srcH);
struct NormPoint {
  bool Ok = false;
  double X = 0;
  double Y = 0;
};
NormPoint MapClientToNorm(int px, int py, Rect dest, bool clampOutside);

}  // namespace kavo::nativeui
