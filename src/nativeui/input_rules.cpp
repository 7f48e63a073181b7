/*
 * Decides for each key or mouse event whether it acts locally, goes to the remote machine or is
 * dropped, and sends the result to the sink. Held keys and buttons are remembered between calls,
 * so that releases can be made up and drags can leave the picture.
 */
#include "nativeui/input_rules.h"

namespace kavo::nativeui {

bool InputRules::HandleKey(const KeyEvent& k, int tabCount) {
  const bool fresh = k.Down && !k.Repeat;
  // With fewer than two tabs the combination goes to the remote side. Repeats and releases are
  // swallowed without switching again.
  if (k.VK == vk::kTab && k.Ctrl && tabCount >= 2) {
    if (fresh) {
      sink_.SwitchTabBy(k.Shift ? -1 : 1);
    }
    return true;
  }
  if (k.VK == vk::kF11) {
    if (fresh) {
      sink_.ToggleFullscreenShortcut();
    }
    return true;
  }
  if (k.VK == vk::kPause && k.Ctrl && k.Alt) {
    if (fresh) {
      // Must precede the pause: once paused, releases are no longer forwarded and held keys would
      // stay down remotely.
      ReleaseAllPressedKeys(true);
      paused_ = !paused_;
      sink_.KeysPausedChanged(paused_);
    }
    return true;
  }
  if (paused_) {
    return false;
  }
  std::uint16_t key = k.VK;
  const std::uint16_t scan = k.Scan & 0xFF;
  bool ext = k.Extended;
  switch (key) {
    case vk::kShift:
      // Left and right Shift are told apart by scan code, Control and Alt by the extended flag.
      key = scan == 0x36 ? vk::kRShift : vk::kLShift;
      ext = false;
      break;
    case vk::kControl:
      key = ext ? vk::kRControl : vk::kLControl;
      break;
    case vk::kMenu:
      key = ext ? vk::kRMenu : vk::kLMenu;
      break;
    default:
      break;
  }
  if (k.Down) {
    pressed_[key] = {scan, ext};
  } else {
    pressed_.erase(key);
  }
  sink_.SendRawKey(k.Down, key, scan, ext);
  return true;
}

void InputRules::ReleaseAllPressedKeys(bool haveClient) {
  if (haveClient) {
    for (const auto& [key, st] : pressed_) {
      sink_.SendRawKey(false, key, st.Scan, st.Ext);
    }
  }
  pressed_.clear();
}

namespace {
const char* buttonName(MouseButton b) {
  switch (b) {
    case MouseButton::kRight:
      return "right";
    case MouseButton::kMiddle:
      return "middle";
    default:
      return "left";
  }
}
}  // namespace

void InputRules::MouseButton(nativeui::MouseButton b, bool down, int x, int y, Rect dest) {
  const auto bit = static_cast<std::uint32_t>(b);
  // The first press must hit the picture. Later presses and releases are clamped to its edge, so a
  // drag ending outside still sends its release.
  const bool clamp = !(down && buttons_ == 0);
  const NormPoint p = MapClientToNorm(x, y, dest, clamp);
  if (!p.Ok) {
    return;
  }
  if (down) {
    if (buttons_ == 0) {
      sink_.SetCapture(true);
    }
    buttons_ |= bit;
  } else {
    buttons_ &= ~bit;
    if (buttons_ == 0) {
      sink_.SetCapture(false);
    }
  }
  sink_.SendMouseButton(buttonName(b), down, p.X, p.Y);
}

void InputRules::MouseMove(int x, int y, Rect dest) {
  if (sink_.IsAndroidRemote() && buttons_ == 0) {
    return;
  }
  const NormPoint p = MapClientToNorm(x, y, dest, buttons_ != 0);
  if (p.Ok) {
    sink_.SendMouseMove(p.X, p.Y);
  }
}

int InputRules::WheelAmount(int delta) {
  if (delta == 0) {
    return 0;
  }
  int amount = delta * -100 / 120;
  // A delta of 120 gives -100, but a delta of 1 divides to 0 and is raised to a full step.
  if (amount == 0) {
    amount = delta > 0 ? -100 : 100;
  }
  return amount;
}

}  // namespace kavo::nativeui
