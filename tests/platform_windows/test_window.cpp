/*
 * Provides a real top-level window of one solid colour that tests can capture or send input to.
 * The constructor creates and paints it, proc appends input messages to the list in the object,
 * and PumpUntil dispatches messages and shows that list to the caller's predicate. Messages are
 * handled on the creating thread, so PumpUntil must be called there.
 */
#include "test_window.h"

namespace kavo::platform::win::testing {

namespace {
constexpr wchar_t kClass[] = L"KavoTestWindow";
}

TestWindow::TestWindow(int x, int y, int w, int h, COLORREF colour) : brush_(CreateSolidBrush(colour)) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  RegisterClassW(&wc);  // fails harmlessly when already registered
  hwnd_ = CreateWindowExW(WS_EX_TOPMOST, kClass, L"kavo test", WS_POPUP | WS_VISIBLE, x, y, w, h, nullptr, nullptr,
                          wc.hInstance, nullptr);
  // Messages sent during creation arrive before this pointer is stored, which is why proc checks
  // self for null. The repaint requested below then has the brush available.
  SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetForegroundWindow(hwnd_);
  SetFocus(hwnd_);
  InvalidateRect(hwnd_, nullptr, TRUE);
  UpdateWindow(hwnd_);
}

TestWindow::~TestWindow() {
  if (hwnd_ != nullptr) DestroyWindow(hwnd_);
  if (brush_ != nullptr) DeleteObject(brush_);
}

// The predicate runs after each drain of the queue, so it is tried at least once even with a zero
// deadline. Waits are capped at 50 ms because it may depend on things that post no message here,
// such as a captured frame.
bool TestWindow::PumpUntil(const std::function<bool(const std::vector<Msg>&)>& pred,
                           std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      // This turns key presses into the WM_CHAR messages that tests look for.
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    if (pred(msgs_)) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<long long>(left, 50)), QS_ALLINPUT);
  }
}

LRESULT CALLBACK TestWindow::proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto* self = reinterpret_cast<TestWindow*>(GetWindowLongPtrW(h, GWLP_USERDATA));
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      if (self != nullptr) FillRect(dc, &r, self->brush_);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN:
    case WM_KEYUP:
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
    case WM_CHAR:
      if (self != nullptr) self->msgs_.push_back({msg, w, l});
      return 0;
    default:
      return DefWindowProcW(h, msg, w, l);
  }
}

}  // namespace kavo::platform::win::testing
