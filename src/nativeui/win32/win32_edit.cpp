#include "nativeui/win32/win32_edit.h"
// After windows.h.
#include <commctrl.h>

#include <vector>

namespace kavo::nativeui::win32 {

std::string GetEditText(HWND edit) {
  if (edit == nullptr) {
    return {};
  }
  const int n = GetWindowTextLengthW(edit);
  if (n <= 0) {
    return {};
  }
  std::vector<wchar_t> buf(static_cast<std::size_t>(n) + 1);
  const int got = GetWindowTextW(edit, buf.data(), n + 1);
  return platform::win::Narrow(std::wstring_view(buf.data(), static_cast<std::size_t>(std::max(got, 0))));
}

void SetEditCueBanner(HWND edit, std::string_view text) {
  const std::wstring w = platform::win::Widen(text);
  SendMessageW(edit, EM_SETCUEBANNER, 1, reinterpret_cast<LPARAM>(w.c_str()));
}

NativeEdit::NativeEdit(HWND parent, int id, const EditSpec& spec, HFONT font, std::function<void(NativeEdit*)> onGone)
    : face_(spec.Face), onGone_(std::move(onGone)) {
  DWORD style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_AUTOHSCROLL;
  if (spec.Password) {
    style |= ES_PASSWORD;
  }
  const std::wstring text = platform::win::Widen(spec.Text);
  hwnd_ = CreateWindowExW(0, L"EDIT", text.c_str(), style, 0, 0, 100, 24, parent,
                          reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  if (hwnd_ == nullptr) {
    return;
  }
  SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  if (spec.Limit > 0) {
    SendMessageW(hwnd_, EM_LIMITTEXT, static_cast<WPARAM>(spec.Limit), 0);
  }
  if (!spec.Cue.empty()) {
    SetEditCueBanner(hwnd_, spec.Cue);
  }
}

NativeEdit::~NativeEdit() {
  if (hwnd_ != nullptr) {
    DestroyWindow(hwnd_);
    hwnd_ = nullptr;
  }
  if (onGone_) {
    onGone_(this);
  }
}

void NativeEdit::Detach() {
  hwnd_ = nullptr;
  onGone_ = {};
}

std::string NativeEdit::Text() const { return GetEditText(hwnd_); }

void NativeEdit::SetText(std::string_view text) {
  if (hwnd_ != nullptr) {
    SetWindowTextW(hwnd_, platform::win::Widen(text).c_str());
  }
}

void NativeEdit::Move(Rect r) {
  if (hwnd_ != nullptr) {
    MoveWindow(hwnd_, r.Left, r.Top, r.W(), r.H(), TRUE);
  }
}

void NativeEdit::SetVisible(bool visible) {
  if (hwnd_ != nullptr) {
    ShowWindow(hwnd_, visible ? SW_SHOW : SW_HIDE);
  }
}

void NativeEdit::Focus() {
  if (hwnd_ != nullptr) {
    SetFocus(hwnd_);
  }
}

bool NativeEdit::HasFocus() const { return hwnd_ != nullptr && GetFocus() == hwnd_; }

void NativeEdit::SetFont(HFONT f) {
  if (hwnd_ != nullptr) {
    SendMessageW(hwnd_, WM_SETFONT, reinterpret_cast<WPARAM>(f), TRUE);
  }
}

}  // namespace kavo::nativeui::win32
