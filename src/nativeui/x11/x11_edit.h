#pragma once

// A single-line edit box drawn with the kit: caret, selection with the mouse
// and Shift+arrows, Ctrl+A, Ctrl+C/X/V through the clipboard, UTF-8 text from
// the input method, a length limit in characters, password masking and a cue
// banner. UI thread only.

#include <functional>
#include <string>

#include "nativeui/kit.h"
#include "platform/platform.h"

namespace kavo::nativeui::x11 {

class CairoCanvas;

class KitEdit : public EditBox {
 public:
  KitEdit(const EditSpec& spec, std::function<void(KitEdit*, bool)> onFocus, std::function<void(KitEdit*)> onGone,
          std::function<void()> onChange);
  ~KitEdit() override;

  std::string Text() const override { return text_; }
  void SetText(std::string_view text) override;
  void Move(Rect r) override;
  void SetVisible(bool visible) override;
  void Focus() override;
  bool HasFocus() const override { return focused_; }

  void SetFocusedFlag(bool f);
  // The window is going away: no more callbacks into it.
  void DetachWindow();
  bool Visible() const { return visible_; }
  Rect Frame() const { return rect_; }
  bool Dragging() const { return dragging_; }
  void Press(int x, bool extend);
  void Drag(int x);
  void Release() { dragging_ = false; }
  void Paint(CairoCanvas& c);
  // keysym: what the key produces; text: its UTF-8 characters, if any.
  void HandleKey(unsigned long keysym, bool ctrl, bool shift, const std::string& text, platform::Clipboard* clip);

 private:
  std::string shown() const;
  std::size_t indexAt(int x);
  void insert(std::string_view s);
  void eraseSelection();
  void changed();

  EditSpec spec_;
  std::function<void(KitEdit*, bool)> onFocus_;
  std::function<void(KitEdit*)> onGone_;
  std::function<void()> onChange_;
  std::string text_;
  std::size_t caret_ = 0;   // byte offset, on a character boundary
  std::size_t anchor_ = 0;  // other end of the selection
  Rect rect_;
  bool visible_ = true;
  bool focused_ = false;
  bool dragging_ = false;
  CairoCanvas* lastCanvas_ = nullptr;  // valid during a paint only; used for hit tests
  std::vector<int> caretX_;            // x of each character boundary at the last paint
};

// Character boundaries of UTF-8 text (byte offsets, 0 and size included).
std::vector<std::size_t> Utf8Boundaries(std::string_view s);

}  // namespace kavo::nativeui::x11
