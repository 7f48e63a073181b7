/*
 * Keeps a line of UTF-8 text with a caret and an anchor, the two ends of the selection, as byte
 * offsets on character boundaries. Keys, paste and the mouse change them, and changed() then tells
 * the owner through onChange_. Paint measures the x of each boundary and stores it in caretX_,
 * which a later Press or Drag uses to turn a mouse position into an offset, so hit tests depend on
 * the last paint.
 */
#include "nativeui/x11/x11_edit.h"

#include <X11/keysym.h>

#include <algorithm>

#include "nativeui/x11/x11_canvas.h"

namespace kavo::nativeui::x11 {

// Skips continuation bytes (10xxxxxx), so "aé" gives 0, 1, 3 and empty text gives just 0. The size
// minus one is therefore the number of characters, which the limit checks rely on.
std::vector<std::size_t> Utf8Boundaries(std::string_view s) {
  std::vector<std::size_t> b;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      b.push_back(i);
    }
  }
  b.push_back(s.size());
  return b;
}

KitEdit::KitEdit(const EditSpec& spec, std::function<void(KitEdit*, bool)> onFocus,
                 std::function<void(KitEdit*)> onGone, std::function<void()> onChange)
    : spec_(spec), onFocus_(std::move(onFocus)), onGone_(std::move(onGone)), onChange_(std::move(onChange)) {
  SetText(spec.Text);
}

KitEdit::~KitEdit() {
  if (onGone_) {
    onGone_(this);
  }
}

void KitEdit::SetText(std::string_view text) {
  // Keep whole characters up to the limit.
  const auto b = Utf8Boundaries(text);
  std::size_t end = text.size();
  if (spec_.Limit > 0 && b.size() - 1 > static_cast<std::size_t>(spec_.Limit)) {
    // b[Limit] is where the first surplus character starts: "aéb" with a limit of 2 has boundaries
    // 0, 1, 3, 4 and is cut at 3.
    end = b[static_cast<std::size_t>(spec_.Limit)];
  }
  text_.assign(text.substr(0, end));
  caret_ = anchor_ = text_.size();
  changed();
}

void KitEdit::Move(Rect r) {
  rect_ = r;
  changed();
}

void KitEdit::SetVisible(bool visible) {
  visible_ = visible;
  if (!visible && focused_) {
    focused_ = false;
    onFocus_(this, false);
  }
  changed();
}

void KitEdit::Focus() {
  if (!visible_) {
    return;
  }
  if (!focused_) {
    focused_ = true;
    onFocus_(this, true);
  }
  changed();
}

void KitEdit::DetachWindow() {
  // onFocus_ is called without a null check, so it gets a function that does nothing, while the
  // other two are tested before use.
  onFocus_ = [](KitEdit*, bool) {};
  onGone_ = nullptr;
  onChange_ = nullptr;
  focused_ = false;
  visible_ = false;
}

void KitEdit::SetFocusedFlag(bool f) {
  focused_ = f;
  dragging_ = false;
  changed();
}

void KitEdit::changed() {
  if (onChange_) {
    onChange_();
  }
}

std::string KitEdit::shown() const {
  if (!spec_.Password) {
    return text_;
  }
  std::string out;
  // One bullet for each character keeps character numbers equal in both strings, though byte
  // offsets can differ, since a bullet takes three bytes.
  for (std::size_t i = 1; i < Utf8Boundaries(text_).size(); ++i) {
    out += "\u25CF";
  }
  return out;
}

std::size_t KitEdit::indexAt(int x) {
  const auto b = Utf8Boundaries(text_);
  // The number of characters has changed since the last paint, or there was none, so the stored
  // positions do not apply.
  if (caretX_.size() != b.size()) {
    return text_.size();
  }
  std::size_t best = 0;
  int bestD = 1 << 30;
  for (std::size_t i = 0; i < caretX_.size(); ++i) {
    const int d = std::abs(caretX_[i] - x);
    // On a tie the earlier boundary wins. Positions 10, 18, 26 and x = 15 pick the second.
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return b[best];
}

void KitEdit::Press(int x, bool extend) {
  Focus();
  caret_ = indexAt(x);
  if (!extend) {
    anchor_ = caret_;
  }
  dragging_ = true;
  changed();
}

void KitEdit::Drag(int x) {
  caret_ = indexAt(x);
  changed();
}

void KitEdit::eraseSelection() {
  // a and b refer to caret_ and anchor_ themselves, but the lower offset is read before either is
  // overwritten. An empty selection erases nothing.
  const auto [a, b] = std::minmax(caret_, anchor_);
  text_.erase(a, b - a);
  caret_ = anchor_ = a;
}

void KitEdit::insert(std::string_view s) {
  std::string clean;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7F) {
      clean.push_back(ch);
    }
  }
  // Erasing first frees room under the limit: "hello" with "ell" selected, a limit of 5 and "abcd"
  // pasted leaves room for 3, giving "habco".
  eraseSelection();
  if (spec_.Limit > 0) {
    const std::size_t have = Utf8Boundaries(text_).size() - 1;
    const auto nb = Utf8Boundaries(clean);
    const std::size_t room = have >= static_cast<std::size_t>(spec_.Limit) ? 0 : spec_.Limit - have;
    if (nb.size() - 1 > room) {
      clean.resize(nb[room]);
    }
  }
  text_.insert(caret_, clean);
  caret_ += clean.size();
  anchor_ = caret_;
}

void KitEdit::HandleKey(unsigned long keysym, bool ctrl, bool shift, const std::string& text,
                        platform::Clipboard* clip) {
  const auto b = Utf8Boundaries(text_);
  // From boundaries 0, 1, 3, prev(3) is 1 and next(1) is 3; at the ends the offset stays put.
  auto prev = [&](std::size_t i) {
    auto it = std::lower_bound(b.begin(), b.end(), i);
    return it == b.begin() ? 0 : *(it - 1);
  };
  auto next = [&](std::size_t i) {
    auto it = std::upper_bound(b.begin(), b.end(), i);
    return it == b.end() ? text_.size() : *it;
  };
  auto moveTo = [&](std::size_t i) {
    caret_ = i;
    if (!shift) {
      anchor_ = caret_;
    }
  };
  switch (keysym) {
    case XK_Left:
    case XK_KP_Left:
      moveTo(caret_ != anchor_ && !shift ? std::min(caret_, anchor_) : prev(caret_));
      break;
    case XK_Right:
    case XK_KP_Right:
      moveTo(caret_ != anchor_ && !shift ? std::max(caret_, anchor_) : next(caret_));
      break;
    case XK_Home:
    case XK_KP_Home:
      moveTo(0);
      break;
    case XK_End:
    case XK_KP_End:
      moveTo(text_.size());
      break;
    case XK_BackSpace:
      // With nothing selected, the character before the caret becomes the selection and is erased
      // like one; at offset 0 it is empty.
      if (caret_ == anchor_) {
        anchor_ = prev(caret_);
      }
      eraseSelection();
      break;
    case XK_Delete:
    case XK_KP_Delete:
      if (caret_ == anchor_) {
        anchor_ = next(caret_);
      }
      eraseSelection();
      break;
    default:
      // With Ctrl held the key's text is ignored, so an unknown shortcut inserts nothing. Password
      // boxes refuse copy and cut but accept paste.
      if (ctrl) {
        if (keysym == XK_a || keysym == XK_A) {
          anchor_ = 0;
          caret_ = text_.size();
        } else if ((keysym == XK_c || keysym == XK_C || keysym == XK_x || keysym == XK_X) && clip != nullptr &&
                   !spec_.Password && caret_ != anchor_) {
          const auto [a, e] = std::minmax(caret_, anchor_);
          (void)clip->SetText(text_.substr(a, e - a));
          if (keysym == XK_x || keysym == XK_X) {
            eraseSelection();
          }
        } else if ((keysym == XK_v || keysym == XK_V) && clip != nullptr) {
          if (auto t = clip->GetText(); t && !t->empty()) {
            insert(*t);
          }
        }
      } else if (!text.empty()) {
        insert(text);
      }
      break;
  }
  changed();
}

void KitEdit::Paint(CairoCanvas& c) {
  if (!visible_ || rect_.Empty()) {
    return;
  }
  c.FillRect(rect_, clr::kInputBg);
  const std::string s = shown();
  PangoLayout* l = c.Layout(spec_.Face);
  pango_layout_set_width(l, -1);
  pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_NONE);
  pango_layout_set_single_paragraph_mode(l, TRUE);
  // Caret positions, measured on the shown text (one bullet per character).
  const auto shownB = Utf8Boundaries(s);
  caretX_.clear();
  for (std::size_t i = 0; i < shownB.size(); ++i) {
    PangoRectangle pos;
    pango_layout_set_text(l, s.data(), static_cast<int>(s.size()));
    pango_layout_index_to_pos(l, static_cast<int>(shownB[i]), &pos);
    caretX_.push_back(rect_.Left + PANGO_PIXELS(pos.x));
  }
  const auto textB = Utf8Boundaries(text_);
  // Goes from a byte offset in text_ to a character number, then to its x, so masked text works
  // too: offset 3 in "né" is character 2.
  auto shownX = [&](std::size_t byte) {
    const std::size_t k = static_cast<std::size_t>(std::lower_bound(textB.begin(), textB.end(), byte) - textB.begin());
    return k < caretX_.size() ? caretX_[k] : rect_.Left;
  };
  cairo_t* cr = c.Cr();
  cairo_save(cr);
  cairo_rectangle(cr, rect_.Left, rect_.Top, rect_.W(), rect_.H());
  cairo_clip(cr);
  if (focused_ && caret_ != anchor_) {
    const int x0 = shownX(std::min(caret_, anchor_));
    const int x1 = shownX(std::max(caret_, anchor_));
    c.FillRect({x0, rect_.Top + 1, x1, rect_.Bottom - 1}, 0x2F4A6B);
  }
  if (text_.empty()) {
    c.DrawText(spec_.Face, clr::kTextFaint, spec_.Cue, rect_, kTextLeft | kTextLine);
  } else {
    c.DrawText(spec_.Face, clr::kText, s, {rect_.Left, rect_.Top, rect_.Right + 4096, rect_.Bottom},
               kTextLeft | kTextLine);
  }
  if (focused_) {
    const int x = shownX(caret_);
    c.FillRect({x, rect_.Top + 2, x + 1, rect_.Bottom - 2}, clr::kText);
  }
  cairo_restore(cr);
}

}  // namespace kavo::nativeui::x11
