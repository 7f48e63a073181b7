#include "nativeui/win32/win32_backend.h"
// windows.h first (with the kit's names kept free of its macros).
#include "nativeui/win32/win32_canvas.h"
#include "nativeui/win32/win32_edit.h"
// clang-format off
#include <commctrl.h>
#include <commdlg.h>
#include <windowsx.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <bitset>
#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"

namespace kavo::nativeui::win32 {

namespace {

using platform::win::Proc;

constexpr wchar_t kStudioClass[] = L"KavoStudioWin32";
constexpr wchar_t kViewerClass[] = L"KavoViewerWin32";

// Private messages in the application range.
constexpr UINT kMsgHostChanged = WM_APP + 1;
constexpr UINT kMsgViewerState = WM_APP + 3;
constexpr UINT kMsgViewerToast = WM_APP + 4;
constexpr UINT kMsgUpdateState = WM_APP + 5;
constexpr UINT kMsgInvalidate = WM_APP + 6;  // a new video frame
constexpr UINT kMsgHookedKey = WM_APP + 7;   // wParam: PackKey

// Main window edit boxes get the control ids 2001, 2002, 2003 in creation order.
constexpr int kFirstEditID = 2001;

// Optional procedures: missing ones are skipped.
const Proc<UINT(WINAPI*)(HWND)> getDpiForWindow{L"user32.dll", "GetDpiForWindow"};
const Proc<HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD)> dwmSetWindowAttribute{L"dwmapi.dll", "DwmSetWindowAttribute"};

// GetDpiForWindow when it answers 72..480, else the screen's LOGPIXELSX, else 96.
int getWindowDPI(HWND hwnd) {
  if (hwnd != nullptr && getDpiForWindow.Exists()) {
    const int d = static_cast<int>(getDpiForWindow(hwnd));
    if (d >= 72 && d <= 480) {
      return d;
    }
  }
  HDC dc = GetDC(nullptr);
  const int d = dc != nullptr ? GetDeviceCaps(dc, LOGPIXELSX) : 0;
  if (dc != nullptr) {
    ReleaseDC(nullptr, dc);
  }
  return SaneDpi(d);
}

void enableDarkTitleBar(HWND hwnd) {
  if (!dwmSetWindowAttribute.Exists()) {
    return;
  }
  const BOOL on = TRUE;
  // 20: immersive dark mode; 19: the same attribute on older Windows 10 builds.
  if (FAILED(dwmSetWindowAttribute(hwnd, 20, &on, sizeof on))) {
    (void)dwmSetWindowAttribute(hwnd, 19, &on, sizeof on);
  }
}

UINT messageFor(UIMessage m) {
  switch (m) {
    case UIMessage::kHostChanged:
      return kMsgHostChanged;
    case UIMessage::kViewerState:
      return kMsgViewerState;
    case UIMessage::kViewerToast:
      return kMsgViewerToast;
    case UIMessage::kUpdateState:
      return kMsgUpdateState;
    case UIMessage::kInvalidate:
      return kMsgInvalidate;
    case UIMessage::kClose:
    default:
      return WM_CLOSE;
  }
}

class Win32Mailbox : public Mailbox {
 public:
  explicit Win32Mailbox(HWND hwnd) : hwnd_(hwnd) {}
  bool Post(UIMessage m, std::int64_t param) override {
    std::lock_guard lock(mu_);
    if (hwnd_ == nullptr) {
      return false;
    }
    // A repaint already queued covers the next one.
    if (m == UIMessage::kInvalidate && invalidatePending_.exchange(true)) {
      return true;
    }
    return PostMessageW(hwnd_, messageFor(m), static_cast<WPARAM>(param), 0) != 0;
  }
  void Detach() {
    std::lock_guard lock(mu_);
    hwnd_ = nullptr;
  }
  // UI thread, before the repaint.
  void InvalidateTaken() { invalidatePending_.store(false); }

 private:
  std::mutex mu_;
  HWND hwnd_;
  std::atomic<bool> invalidatePending_{false};
};

class Win32Backend;
class Win32Window;

// The low-level keyboard hook: process-wide by nature (one per process, run
// on the thread that installed it, the UI thread). While installed, keys of a
// non-injected source for the capturing window, when it is the foreground
// window, are taken from the system and posted to it, so Alt+Tab, the
// Windows keys and Alt+Esc reach the remote machine.
struct KeyHook {
  HHOOK hook = nullptr;
  HWND target = nullptr;
  std::bitset<256> down;  // keys taken down and not yet up, by specific virtual key
};
KeyHook gKeyHook;

std::uint16_t genericVK(DWORD vk) {
  switch (vk) {
    case VK_LSHIFT:
    case VK_RSHIFT:
      return VK_SHIFT;
    case VK_LCONTROL:
    case VK_RCONTROL:
      return VK_CONTROL;
    case VK_LMENU:
    case VK_RMENU:
      return VK_MENU;
    default:
      return static_cast<std::uint16_t>(vk);
  }
}

LRESULT CALLBACK lowLevelKeyboardProc(int code, WPARAM wParam, LPARAM lParam) {
  const auto* kb = reinterpret_cast<const KBDLLHOOKSTRUCT*>(lParam);
  if (code == HC_ACTION && gKeyHook.target != nullptr && (kb->flags & LLKHF_INJECTED) == 0 &&
      GetForegroundWindow() == gKeyHook.target && kb->vkCode < 256) {
    KeyEvent k;
    k.Down = wParam == WM_KEYDOWN || wParam == WM_SYSKEYDOWN;
    k.Repeat = k.Down && gKeyHook.down.test(kb->vkCode);
    gKeyHook.down.set(kb->vkCode, k.Down);
    k.VK = genericVK(kb->vkCode);
    k.Scan = static_cast<std::uint16_t>(kb->scanCode & 0xFF);
    k.Extended = (kb->flags & LLKHF_EXTENDED) != 0;
    const auto& d = gKeyHook.down;
    k.Ctrl = d.test(VK_LCONTROL) || d.test(VK_RCONTROL);
    k.Shift = d.test(VK_LSHIFT) || d.test(VK_RSHIFT);
    k.Alt = d.test(VK_LMENU) || d.test(VK_RMENU);
    if (k.VK == VK_CANCEL && k.Ctrl && k.Alt) {
      k.VK = VK_PAUSE;
    }
    PostMessageW(gKeyHook.target, kMsgHookedKey, static_cast<WPARAM>(PackKey(k)), 0);
    return 1;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

class Win32Window : public nativeui::Window {
 public:
  Win32Window(Win32Backend& be, WindowEvents* ev, const WindowSpec& spec);
  ~Win32Window() override;

  // Backend side.
  core::Status Create(const WindowSpec& spec);
  HWND Hwnd() const { return hwnd_; }
  WindowKind Kind() const { return kind_; }
  void Attach(HWND h) { hwnd_ = h; }
  void Detached() { hwnd_ = nullptr; }
  LRESULT WndProc(UINT msg, WPARAM wParam, LPARAM lParam);

  // nativeui::Window
  void SetTitle(std::string_view title) override;
  void Show() override;
  void Activate() override;
  void FocusSelf() override;
  bool HasFocus() const override;
  bool SetFullscreen(bool on) override;
  void Invalidate() override;
  int ClientWidth() const override { return clientSize().first; }
  int ClientHeight() const override { return clientSize().second; }
  int Dpi() const override { return dpi_; }
  void SetTimer(int id, int ms) override;
  void KillTimer(int id) override;
  void SetCursor(Cursor c) override;
  void CaptureMouse(bool on) override;
  void CaptureKeyboard(bool on) override;
  void FlashAlert() override;
  std::unique_ptr<EditBox> CreateEdit(const EditSpec& spec) override;
  std::unique_ptr<VideoSurface> CreateVideoSurface() override { return std::make_unique<DibVideo>(); }
  std::shared_ptr<Mailbox> GetMailbox() override { return mailbox_; }
  void Destroy() override;

 private:
  std::pair<int, int> clientSize() const;
  void paint();
  void onDestroyed();
  bool key(const KeyEvent& k);
  void unhookKeyboard();

  Win32Backend& be_;
  WindowEvents* ev_;
  const WindowKind kind_;
  const int minWidthDIP_;
  const int minHeightDIP_;
  HWND hwnd_ = nullptr;
  bool ready_ = false;  // CreateWindowExW returned: events go to the core
  bool alive_ = true;
  int dpi_ = 96;
  std::unique_ptr<FontSet> fonts_;
  DoubleBuffer buf_;
  std::shared_ptr<Win32Mailbox> mailbox_ = std::make_shared<Win32Mailbox>(nullptr);
  std::vector<NativeEdit*> edits_;
  int nextEditID_ = kFirstEditID;
  Cursor cursor_ = Cursor::kArrow;
  bool trackingLeave_ = false;
  bool fullscreen_ = false;
  LONG_PTR savedStyle_ = 0;
  WINDOWPLACEMENT savedPlacement_{};
};

class Win32Backend : public Backend {
 public:
  explicit Win32Backend(const BackendOptions& opts) : opts_(opts) {
    // Version 6 of the edit class (the manifest asks for it) draws cue banners.
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX), ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&icc);
    hinst_ = GetModuleHandleW(nullptr);
    arrow_ = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    hand_ = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_HAND));
    iconLg_ = static_cast<HICON>(LoadImageW(hinst_, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                            GetSystemMetrics(SM_CYICON), LR_SHARED));
    iconSm_ = static_cast<HICON>(LoadImageW(hinst_, MAKEINTRESOURCEW(1), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                            GetSystemMetrics(SM_CYSMICON), LR_SHARED));
    // Without an icon resource the windows show the mark.
    if (iconLg_ == nullptr) {
      iconLg_ = ownedLg_ = MakeMarkIcon(GetSystemMetrics(SM_CXICON));
    }
    if (iconSm_ == nullptr) {
      iconSm_ = ownedSm_ = MakeMarkIcon(GetSystemMetrics(SM_CXSMICON));
    }
    dpi_ = getWindowDPI(nullptr);
    faces_ = ResolveFaces();
    inputBg_ = CreateSolidBrush(ToColorRef(clr::kInputBg));
  }

  ~Win32Backend() override {
    for (const wchar_t* cls : registered_) {
      UnregisterClassW(cls, hinst_);
    }
    if (inputBg_ != nullptr) {
      DeleteObject(inputBg_);
    }
    for (HICON i : {ownedLg_, ownedSm_}) {
      if (i != nullptr) {
        DestroyIcon(i);
      }
    }
  }

  core::Status RegisterClasses() {
    for (const auto& [cls, what] : {std::pair{kStudioClass, "studio"}, std::pair{kViewerClass, "viewer"}}) {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.style = CS_HREDRAW | CS_VREDRAW;
      wc.lpfnWndProc = windowProc;
      wc.hInstance = hinst_;
      wc.hIcon = iconLg_;
      wc.hIconSm = iconSm_;
      wc.hCursor = arrow_;
      wc.lpszClassName = cls;
      if (RegisterClassExW(&wc) == 0) {
        return core::Error(fmt::format("RegisterClassExW({}) failed: {}", what, platform::win::LastErrorText()));
      }
      registered_.push_back(cls);
    }
    return {};
  }

  core::Result<std::unique_ptr<nativeui::Window>> CreateWindow(const WindowSpec& spec, WindowEvents* ev) override {
    auto w = std::make_unique<Win32Window>(*this, ev, spec);
    if (auto st = w->Create(spec); !st) {
      return st.error();
    }
    windows_[w->Hwnd()] = w.get();
    return std::unique_ptr<nativeui::Window>(std::move(w));
  }

  int SystemDpi() override { return dpi_; }

  Rect PrimaryWorkArea() override {
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    HMONITOR mon = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONEAREST);
    if (mon != nullptr && GetMonitorInfoW(mon, &mi)) {
      return {mi.rcWork.left, mi.rcWork.top, mi.rcWork.right, mi.rcWork.bottom};
    }
    const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
    return {0, 0, w > 0 ? w : 1280, h > 0 ? h : 720};
  }

  void SetKeyFilter(std::function<bool(nativeui::Window*, const KeyEvent&)> filter) override {
    filter_ = std::move(filter);
  }

  core::Status RunLoop() override {
    MSG msg;
    for (;;) {
      const BOOL r = GetMessageW(&msg, nullptr, 0, 0);
      if (r == 0) {
        return {};
      }
      if (r == -1) {
        return core::Error("GetMessageW failed: " + platform::win::LastErrorText());
      }
      Win32Window* target = windowOf(msg.hwnd);
      if (msg.message == WM_KEYDOWN && filter_) {
        const KeyEvent k =
            KeyFromMessage(KeyMessage::kDown, static_cast<std::uint32_t>(msg.wParam), msg.lParam,
                           GetKeyState(VK_CONTROL) < 0, GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_MENU) < 0);
        if (filter_(target, k)) {
          continue;
        }
      }
      // The viewer window works on raw key messages: no generated characters.
      if (target == nullptr || target->Kind() != WindowKind::kViewer || msg.hwnd != target->Hwnd()) {
        TranslateMessage(&msg);
      }
      DispatchMessageW(&msg);
    }
  }

  void Quit() override { PostQuitMessage(0); }

  std::optional<std::string> OpenFileDialog(nativeui::Window* owner, std::string_view title) override {
    std::vector<wchar_t> path(4096, L'\0');
    const std::wstring t = platform::win::Widen(title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    auto* ow = dynamic_cast<Win32Window*>(owner);
    ofn.hwndOwner = ow != nullptr ? ow->Hwnd() : nullptr;
    ofn.lpstrFilter = L"All Files (*.*)\0*.*\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = path.data();
    ofn.nMaxFile = static_cast<DWORD>(path.size());
    ofn.lpstrTitle = t.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&ofn)) {
      return std::nullopt;
    }
    return platform::win::Narrow(path.data());
  }

  // For the windows.
  HINSTANCE Instance() const { return hinst_; }
  HCURSOR CursorFor(Cursor c) const { return c == Cursor::kHand ? hand_ : arrow_; }
  // The executable's own icon (null when it has none: the mark is drawn).
  HICON Icon() const { return ownedLg_ == nullptr ? iconLg_ : nullptr; }
  HBRUSH InputBrush() const { return inputBg_; }
  const FaceNames& Faces() const { return faces_; }
  const BackendOptions& Opts() const { return opts_; }
  bool Filter(nativeui::Window* w, const KeyEvent& k) { return filter_ && filter_(w, k); }
  void Forget(HWND h) { windows_.erase(h); }

 private:
  // The window object of a window or of one of its children; null for
  // windows of others (dialogs, the console).
  Win32Window* windowOf(HWND h) {
    if (h == nullptr) {
      return nullptr;
    }
    auto it = windows_.find(GetAncestor(h, GA_ROOT));
    return it == windows_.end() ? nullptr : it->second;
  }

  BackendOptions opts_;
  HINSTANCE hinst_ = nullptr;
  HCURSOR arrow_ = nullptr;
  HCURSOR hand_ = nullptr;
  HICON iconLg_ = nullptr;
  HICON iconSm_ = nullptr;
  HICON ownedLg_ = nullptr;  // made here (the resource ones are shared)
  HICON ownedSm_ = nullptr;
  HBRUSH inputBg_ = nullptr;
  int dpi_ = 96;
  FaceNames faces_;
  std::vector<const wchar_t*> registered_;
  std::map<HWND, Win32Window*> windows_;
  std::function<bool(nativeui::Window*, const KeyEvent&)> filter_;
};

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<Win32Window*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->Attach(hwnd);
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (self == nullptr) {
    return DefWindowProcW(hwnd, msg, wParam, lParam);
  }
  const LRESULT r = self->WndProc(msg, wParam, lParam);
  if (msg == WM_NCDESTROY) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    self->Detached();
  }
  return r;
}

// ---- Win32Window ----

Win32Window::Win32Window(Win32Backend& be, WindowEvents* ev, const WindowSpec& spec)
    : be_(be),
      ev_(ev),
      kind_(spec.Kind),
      minWidthDIP_(spec.MinWidthDIP),
      minHeightDIP_(spec.MinHeightDIP),
      dpi_(be.SystemDpi()),
      fonts_(std::make_unique<FontSet>(be.SystemDpi(), be.Faces())) {}

Win32Window::~Win32Window() {
  Destroy();
  for (NativeEdit* e : edits_) {
    e->Detach();
  }
}

core::Status Win32Window::Create(const WindowSpec& spec) {
  const bool studio = kind_ == WindowKind::kStudio;
  const DWORD style = studio ? WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN : WS_OVERLAPPEDWINDOW;
  const std::wstring title = platform::win::Widen(spec.Title);
  HWND h =
      CreateWindowExW(0, studio ? kStudioClass : kViewerClass, title.c_str(), style, spec.Outer.Left, spec.Outer.Top,
                      std::max(spec.Outer.W(), 1), std::max(spec.Outer.H(), 1), nullptr, nullptr, be_.Instance(), this);
  if (h == nullptr) {
    alive_ = false;
    return core::Error(platform::win::LastErrorText());
  }
  hwnd_ = h;
  mailbox_ = std::make_shared<Win32Mailbox>(h);
  const int dpi = getWindowDPI(h);
  if (dpi != dpi_) {
    dpi_ = dpi;
    fonts_ = std::make_unique<FontSet>(dpi, be_.Faces());
  }
  enableDarkTitleBar(h);
  ready_ = true;
  return {};
}

std::pair<int, int> Win32Window::clientSize() const {
  RECT rc{};
  if (hwnd_ == nullptr || !GetClientRect(hwnd_, &rc)) {
    return {0, 0};
  }
  return {rc.right - rc.left, rc.bottom - rc.top};
}

void Win32Window::Destroy() {
  if (!alive_) {
    return;
  }
  if (hwnd_ != nullptr) {
    DestroyWindow(hwnd_);  // WM_DESTROY runs onDestroyed
  }
  if (alive_) {
    onDestroyed();
  }
}

void Win32Window::onDestroyed() {
  if (!alive_) {
    return;
  }
  alive_ = false;
  mailbox_->Detach();
  unhookKeyboard();
  // The system destroys the child controls with the window.
  for (NativeEdit* e : edits_) {
    e->Detach();
  }
  edits_.clear();
  buf_.Release();
  be_.Forget(hwnd_);
  if (ready_) {
    ev_->OnDestroyed();
  }
}

void Win32Window::SetTitle(std::string_view title) {
  if (hwnd_ != nullptr) {
    SetWindowTextW(hwnd_, platform::win::Widen(title).c_str());
  }
}

void Win32Window::Show() {
  if (hwnd_ != nullptr) {
    ShowWindow(hwnd_, SW_SHOW);
    UpdateWindow(hwnd_);
  }
}

void Win32Window::Activate() {
  if (hwnd_ == nullptr) {
    return;
  }
  if (IsIconic(hwnd_)) {
    ShowWindow(hwnd_, SW_RESTORE);
  }
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  SetFocus(hwnd_);
}

void Win32Window::FocusSelf() {
  if (hwnd_ != nullptr) {
    SetFocus(hwnd_);
  }
}

bool Win32Window::HasFocus() const {
  HWND f = GetFocus();
  return hwnd_ != nullptr && f != nullptr && (f == hwnd_ || IsChild(hwnd_, f));
}

bool Win32Window::SetFullscreen(bool on) {
  if (hwnd_ == nullptr) {
    return false;
  }
  if (on == fullscreen_) {
    return true;
  }
  if (on) {
    savedStyle_ = GetWindowLongPtrW(hwnd_, GWL_STYLE);
    savedPlacement_ = WINDOWPLACEMENT{};
    savedPlacement_.length = sizeof savedPlacement_;
    MONITORINFO mi{};
    mi.cbSize = sizeof mi;
    if (!GetWindowPlacement(hwnd_, &savedPlacement_) ||
        !GetMonitorInfoW(MonitorFromWindow(hwnd_, MONITOR_DEFAULTTONEAREST), &mi)) {
      return false;
    }
    SetWindowLongPtrW(hwnd_, GWL_STYLE, savedStyle_ & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW));
    SetWindowPos(hwnd_, HWND_TOP, mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right - mi.rcMonitor.left,
                 mi.rcMonitor.bottom - mi.rcMonitor.top, SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  } else {
    SetWindowLongPtrW(hwnd_, GWL_STYLE, savedStyle_ | WS_OVERLAPPEDWINDOW);
    SetWindowPlacement(hwnd_, &savedPlacement_);
    SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0,
                 SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER | SWP_FRAMECHANGED);
  }
  fullscreen_ = on;
  return true;
}

void Win32Window::Invalidate() {
  if (hwnd_ != nullptr) {
    InvalidateRect(hwnd_, nullptr, FALSE);
  }
}

void Win32Window::SetTimer(int id, int ms) {
  if (hwnd_ != nullptr) {
    ::SetTimer(hwnd_, static_cast<UINT_PTR>(id), static_cast<UINT>(std::max(ms, 1)), nullptr);
  }
}

void Win32Window::KillTimer(int id) {
  if (hwnd_ != nullptr) {
    ::KillTimer(hwnd_, static_cast<UINT_PTR>(id));
  }
}

void Win32Window::SetCursor(Cursor c) {
  cursor_ = c;
  POINT p{};
  if (hwnd_ != nullptr && GetCursorPos(&p) && WindowFromPoint(p) == hwnd_) {
    ::SetCursor(be_.CursorFor(c));
  }
}

void Win32Window::CaptureMouse(bool on) {
  if (hwnd_ == nullptr) {
    return;
  }
  if (on) {
    SetCapture(hwnd_);
  } else if (GetCapture() == hwnd_) {
    ReleaseCapture();
  }
}

void Win32Window::CaptureKeyboard(bool on) {
  if (!on) {
    unhookKeyboard();
    return;
  }
  if (hwnd_ == nullptr || gKeyHook.target == hwnd_) {
    return;
  }
  unhookKeyboard();
  gKeyHook.hook = SetWindowsHookExW(WH_KEYBOARD_LL, lowLevelKeyboardProc, be_.Instance(), 0);
  if (gKeyHook.hook == nullptr) {
    core::Logf("[kavo] keyboard hook not installed: {}", platform::win::LastErrorText());
    return;
  }
  gKeyHook.target = hwnd_;
  gKeyHook.down.reset();
  // Modifiers already held when the capture starts.
  for (int vk : {VK_LSHIFT, VK_RSHIFT, VK_LCONTROL, VK_RCONTROL, VK_LMENU, VK_RMENU}) {
    gKeyHook.down.set(static_cast<std::size_t>(vk), GetAsyncKeyState(vk) < 0);
  }
}

void Win32Window::unhookKeyboard() {
  if (gKeyHook.target != hwnd_ || gKeyHook.hook == nullptr) {
    return;
  }
  UnhookWindowsHookEx(gKeyHook.hook);
  gKeyHook = KeyHook{};
}

void Win32Window::FlashAlert() {
  if (hwnd_ == nullptr) {
    return;
  }
  FLASHWINFO fi{};
  fi.cbSize = sizeof fi;
  fi.hwnd = hwnd_;
  fi.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
  fi.uCount = 5;
  FlashWindowEx(&fi);
  if (IsIconic(hwnd_)) {
    ShowWindow(hwnd_, SW_RESTORE);
  }
  SetForegroundWindow(hwnd_);
}

std::unique_ptr<EditBox> Win32Window::CreateEdit(const EditSpec& spec) {
  auto e = std::make_unique<NativeEdit>(hwnd_, nextEditID_++, spec, fonts_->Get(spec.Face),
                                        [this](NativeEdit* ed) { std::erase(edits_, ed); });
  if (e->Ok()) {
    edits_.push_back(e.get());
  }
  return e;
}

void Win32Window::paint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd_, &ps);
  if (dc == nullptr) {
    return;
  }
  const auto [w, h] = clientSize();
  const auto t0 = std::chrono::steady_clock::now();
  if (HDC mem = buf_.Ensure(dc, w, h); mem != nullptr) {
    GdiCanvas canvas(mem, *fonts_, be_.Icon());
    ev_->OnPaint(canvas);
    const auto t1 = std::chrono::steady_clock::now();
    if (alive_) {
      BitBlt(dc, 0, 0, w, h, mem, 0, 0, SRCCOPY);
    }
    if (be_.Opts().PaintTrace) {
      using Ms = std::chrono::duration<double, std::milli>;
      core::Logf("[kavo] paint {} {}x{}: draw {:.3f} ms, present {:.3f} ms",
                 kind_ == WindowKind::kViewer ? "viewer" : "main", w, h, Ms(t1 - t0).count(),
                 Ms(std::chrono::steady_clock::now() - t1).count());
    }
  }
  EndPaint(hwnd_, &ps);
}

bool Win32Window::key(const KeyEvent& k) { return ev_->OnKey(k); }

LRESULT Win32Window::WndProc(UINT msg, WPARAM wParam, LPARAM lParam) {
  const HWND h = hwnd_;
  if (!ready_ || !alive_) {
    if (msg == WM_GETMINMAXINFO) {
      const Scale s{dpi_};
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
      mmi->ptMinTrackSize = POINT{s(minWidthDIP_), s(minHeightDIP_)};
      return 0;
    }
    if (msg == WM_DESTROY) {
      onDestroyed();
      return 0;
    }
    return DefWindowProcW(h, msg, wParam, lParam);
  }
  const int x = GET_X_LPARAM(lParam), y = GET_Y_LPARAM(lParam);
  switch (msg) {
    case WM_GETMINMAXINFO: {
      const Scale s{dpi_};
      auto* mmi = reinterpret_cast<MINMAXINFO*>(lParam);
      mmi->ptMinTrackSize = POINT{s(minWidthDIP_), s(minHeightDIP_)};
      return 0;
    }
    case WM_SIZE:
      ev_->OnSize();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT:
      paint();
      return 0;
    case WM_SETCURSOR:
      if (LOWORD(lParam) == HTCLIENT && reinterpret_cast<HWND>(wParam) == h) {
        ::SetCursor(be_.CursorFor(cursor_));
        return TRUE;
      }
      break;
    case WM_MOUSEMOVE:
      if (!trackingLeave_) {
        TRACKMOUSEEVENT tme{};
        tme.cbSize = sizeof tme;
        tme.dwFlags = TME_LEAVE;
        tme.hwndTrack = h;
        trackingLeave_ = TrackMouseEvent(&tme) != 0;
      }
      ev_->OnMouseMove(x, y);
      return 0;
    case WM_MOUSELEAVE:
      trackingLeave_ = false;
      ev_->OnMouseLeave();
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
      ev_->OnMouseButton(MouseButton::kLeft, msg == WM_LBUTTONDOWN, x, y);
      return 0;
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
      ev_->OnMouseButton(MouseButton::kRight, msg == WM_RBUTTONDOWN, x, y);
      return 0;
    case WM_MBUTTONDOWN:
    case WM_MBUTTONUP:
      ev_->OnMouseButton(MouseButton::kMiddle, msg == WM_MBUTTONDOWN, x, y);
      return 0;
    case WM_MOUSEWHEEL:
      ev_->OnWheel(GET_WHEEL_DELTA_WPARAM(wParam));
      return 0;
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP: {
      const KeyMessage km = msg == WM_KEYDOWN      ? KeyMessage::kDown
                            : msg == WM_KEYUP      ? KeyMessage::kUp
                            : msg == WM_SYSKEYDOWN ? KeyMessage::kSysDown
                                                   : KeyMessage::kSysUp;
      const KeyEvent k = KeyFromMessage(km, static_cast<std::uint32_t>(wParam), lParam, GetKeyState(VK_CONTROL) < 0,
                                        GetKeyState(VK_SHIFT) < 0, GetKeyState(VK_MENU) < 0);
      if (key(k)) {
        return 0;
      }
      break;
    }
    case kMsgHookedKey: {
      const KeyEvent k = UnpackKey(static_cast<std::uint64_t>(wParam));
      if (!(k.Down && be_.Filter(this, k)) && alive_) {
        (void)key(k);
      }
      return 0;
    }
    case WM_SETFOCUS:
      ev_->OnFocus(true);
      return 0;
    case WM_KILLFOCUS:
      ev_->OnFocus(false);
      return 0;
    case WM_CAPTURECHANGED:
      ev_->OnCaptureLost();
      return 0;
    case WM_TIMER:
      ev_->OnTimer(static_cast<int>(wParam));
      return 0;
    case WM_COMMAND:
      if (HIWORD(wParam) == EN_SETFOCUS || HIWORD(wParam) == EN_KILLFOCUS) {
        ev_->OnEditFocus();
        return 0;
      }
      break;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
      HDC dc = reinterpret_cast<HDC>(wParam);
      SetTextColor(dc, ToColorRef(clr::kText));
      SetBkColor(dc, ToColorRef(clr::kInputBg));
      SetBkMode(dc, OPAQUE);
      return reinterpret_cast<LRESULT>(be_.InputBrush());
    }
    case WM_DPICHANGED: {
      const int dpi = LOWORD(wParam);
      if (dpi < 72 || dpi > 480 || dpi == dpi_) {
        return 0;
      }
      dpi_ = dpi;
      fonts_ = std::make_unique<FontSet>(dpi, be_.Faces());
      for (NativeEdit* e : edits_) {
        e->SetFont(fonts_->Get(e->Face()));
      }
      const auto* r = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top, SWP_NOZORDER | SWP_NOACTIVATE);
      ev_->OnDpiChanged(dpi);
      Invalidate();
      return 0;
    }
    case kMsgHostChanged:
      ev_->OnMessage(UIMessage::kHostChanged, static_cast<std::int64_t>(wParam));
      return 0;
    case kMsgViewerState:
      ev_->OnMessage(UIMessage::kViewerState, static_cast<std::int64_t>(wParam));
      return 0;
    case kMsgViewerToast:
      ev_->OnMessage(UIMessage::kViewerToast, static_cast<std::int64_t>(wParam));
      return 0;
    case kMsgUpdateState:
      ev_->OnMessage(UIMessage::kUpdateState, static_cast<std::int64_t>(wParam));
      return 0;
    case kMsgInvalidate:
      mailbox_->InvalidateTaken();
      Invalidate();
      return 0;
    case WM_CLOSE:
      ev_->OnCloseRequest();
      return 0;
    case WM_DESTROY:
      onDestroyed();
      return 0;
    default:
      break;
  }
  return DefWindowProcW(h, msg, wParam, lParam);
}

}  // namespace

KeyEvent KeyFromMessage(KeyMessage m, std::uint32_t vk, std::int64_t lParam, bool ctrl, bool shift, bool alt) {
  KeyEvent k;
  k.Down = m == KeyMessage::kDown || m == KeyMessage::kSysDown;
  k.Repeat = k.Down && ((lParam >> 30) & 1) != 0;
  k.VK = static_cast<std::uint16_t>(vk);
  k.Scan = static_cast<std::uint16_t>((lParam >> 16) & 0xFF);
  k.Extended = ((lParam >> 24) & 1) != 0;
  k.Ctrl = ctrl;
  k.Shift = shift;
  k.Alt = alt;
  if (k.VK == VK_CANCEL && ctrl && alt) {
    k.VK = VK_PAUSE;
  }
  return k;
}

std::uint64_t PackKey(const KeyEvent& k) {
  return static_cast<std::uint64_t>(k.VK) | static_cast<std::uint64_t>(k.Scan) << 16 |
         static_cast<std::uint64_t>(k.Down) << 32 | static_cast<std::uint64_t>(k.Repeat) << 33 |
         static_cast<std::uint64_t>(k.Extended) << 34 | static_cast<std::uint64_t>(k.Ctrl) << 35 |
         static_cast<std::uint64_t>(k.Shift) << 36 | static_cast<std::uint64_t>(k.Alt) << 37;
}

KeyEvent UnpackKey(std::uint64_t v) {
  KeyEvent k;
  k.VK = static_cast<std::uint16_t>(v & 0xFFFF);
  k.Scan = static_cast<std::uint16_t>((v >> 16) & 0xFFFF);
  k.Down = (v >> 32) & 1;
  k.Repeat = (v >> 33) & 1;
  k.Extended = (v >> 34) & 1;
  k.Ctrl = (v >> 35) & 1;
  k.Shift = (v >> 36) & 1;
  k.Alt = (v >> 37) & 1;
  return k;
}

core::Result<std::unique_ptr<Backend>> NewWin32Backend(const BackendOptions& opts) {
  auto be = std::make_unique<Win32Backend>(opts);
  if (auto st = be->RegisterClasses(); !st) {
    return st.error();
  }
  return std::unique_ptr<Backend>(std::move(be));
}

}  // namespace kavo::nativeui::win32
