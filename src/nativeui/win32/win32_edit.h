#pragma once

// A native single-line "EDIT" control: font, length limit, password masking
// and a cue banner that stays while the box is focused and empty. UI thread
// only.

#include <functional>
#include <string>

#include "nativeui/win32/win32_canvas.h"

namespace kavo::nativeui::win32 {

class NativeEdit : public EditBox {
 public:
  // Creates the control as a child of parent with the control id; onGone
  // runs when the box is destroyed while its window still exists.
  NativeEdit(HWND parent, int id, const EditSpec& spec, HFONT font, std::function<void(NativeEdit*)> onGone);
  ~NativeEdit() override;
  NativeEdit(const NativeEdit&) = delete;
  NativeEdit& operator=(const NativeEdit&) = delete;

  std::string Text() const override;
  void SetText(std::string_view text) override;
  void Move(Rect r) override;
  void SetVisible(bool visible) override;
  void Focus() override;
  bool HasFocus() const override;

  bool Ok() const { return hwnd_ != nullptr; }
  HWND Hwnd() const { return hwnd_; }
  Font Face() const { return face_; }
  // WM_SETFONT with a redraw (after a DPI change).
  void SetFont(HFONT f);
  // The window is going away and destroys the control with it.
  void Detach();

 private:
  HWND hwnd_ = nullptr;
  Font face_;
  std::function<void(NativeEdit*)> onGone_;
};

// The edit's text as UTF-8; empty for no control.
std::string GetEditText(HWND edit);
// EM_SETCUEBANNER with wParam 1: the hint stays while the box is focused.
void SetEditCueBanner(HWND edit, std::string_view text);

}  // namespace kavo::nativeui::win32
