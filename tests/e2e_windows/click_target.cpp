// A window for the cross-platform stage: shows an orange rectangle and prints
// "target X Y W H", then "click X Y" (screen pixels) for each left click and
// "key VK" for each key press, one line each, flushed. Ends after the first
// key or after 60 s.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace {

constexpr int kX = 400, kY = 200, kW = 300, kH = 200;

LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      RECT r;
      GetClientRect(h, &r);
      HBRUSH b = CreateSolidBrush(RGB(240, 140, 20));
      FillRect(dc, &r, b);
      DeleteObject(b);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      POINT p{static_cast<short>(LOWORD(l)), static_cast<short>(HIWORD(l))};
      ClientToScreen(h, &p);
      std::printf("click %ld %ld\n", p.x, p.y);
      std::fflush(stdout);
      return 0;
    }
    case WM_KEYDOWN:
      std::printf("key %u\n", static_cast<unsigned>(w));
      std::fflush(stdout);
      PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      PostQuitMessage(1);
      return 0;
    default:
      return DefWindowProcW(h, msg, w, l);
  }
}

}  // namespace

int main() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"KavoClickTarget";
  RegisterClassW(&wc);
  HWND h = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"target", WS_POPUP | WS_VISIBLE, kX, kY, kW, kH, nullptr,
                           nullptr, wc.hInstance, nullptr);
  if (h == nullptr) return 2;
  UpdateWindow(h);
  SetTimer(h, 1, 60000, nullptr);
  std::printf("target %d %d %d %d\n", kX, kY, kW, kH);
  std::fflush(stdout);
  MSG m;
  int rc;
  while ((rc = GetMessageW(&m, nullptr, 0, 0)) > 0) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
  return rc < 0 ? 3 : static_cast<int>(m.wParam);
}
