#pragma once

// What the viewer window sends to the remote machine for the keys and mouse
// events it receives, and the local shortcuts it keeps: F11, Ctrl+Tab,
// Ctrl+Shift+Tab and Ctrl+Alt+Pause. Tracks what is held so nothing stays
// stuck on the remote side. UI thread only.

#include <cstdint>
#include <map>
#include <string>

#include "nativeui/kit.h"

namespace kavo::nativeui {

// Where the rules send their results (the viewer window).
class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void SendRawKey(bool down, std::uint16_t vk, std::uint16_t scan, bool ext) = 0;
  virtual void SendMouseButton(const std::string& button, bool down, double x, double y) = 0;
  virtual void SendMouseMove(double x, double y) = 0;
  virtual void SendMouseWheel(int amount) = 0;
  virtual void SwitchTabBy(int delta) = 0;
  virtual void ToggleFullscreenShortcut() = 0;
  virtual void KeysPausedChanged(bool paused) = 0;
  virtual void SetCapture(bool on) = 0;
  virtual bool IsAndroidRemote() const = 0;
};

struct RawKeyState {
  std::uint16_t Scan = 0;
  bool Ext = false;
};

class InputRules {
 public:
  explicit InputRules(InputSink& sink) : sink_(sink) {}

  // True when handled (sent or used as a shortcut); false lets the local
  // system process the key (while paused).
  bool HandleKey(const KeyEvent& k, int tabCount);
  // Ups for every key sent down and not yet up (only with a client).
  void ReleaseAllPressedKeys(bool haveClient);
  // A press or release over the picture (the chrome was checked before).
  void MouseButton(MouseButton b, bool down, int x, int y, Rect dest);
  // A move over the picture (the chrome was checked before).
  void MouseMove(int x, int y, Rect dest);
  void CaptureLost() { buttons_ = 0; }
  void ForgetButtons() { buttons_ = 0; }

  bool ButtonsHeld() const { return buttons_ != 0; }
  bool KeysPaused() const { return paused_; }
  const std::map<std::uint16_t, RawKeyState>& Pressed() const { return pressed_; }

  // The amount sent for a wheel delta: d * -100 / 120, at least one step.
  static int WheelAmount(int delta);

 private:
  InputSink& sink_;
  std::map<std::uint16_t, RawKeyState> pressed_;
  bool paused_ = false;
  std::uint32_t buttons_ = 0;
};

}  // namespace kavo::nativeui
