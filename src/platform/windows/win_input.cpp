/*
 * Turns pointer, wheel and key requests into INPUT records for SendInput. Pointer positions are
 * mapped through the monitor bounds last set; keys become virtual-key strokes or Unicode units as
 * the key plan decides. Each path ends in send, which makes an error of a zero count and limits
 * how often that is logged.
 */
#include "platform/windows/win_input.h"

#include <chrono>

#include "core/log.h"
#include "platform/windows/win_monitors.h"
#include "platform/windows/win_procs.h"

namespace kavo::platform::win {
namespace {

constexpr DWORD kVirtualDesk = 0x4000;  // MOUSEEVENTF_VIRTUALDESK

INPUT mouseInput(std::int32_t dx, std::int32_t dy, DWORD data, DWORD flags) {
  INPUT in{};
  in.type = INPUT_MOUSE;
  in.mi.dx = dx;
  in.mi.dy = dy;
  in.mi.mouseData = data;
  in.mi.dwFlags = flags;
  return in;
}

INPUT keyInput(WORD vk, WORD scan, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.wScan = scan;
  in.ki.dwFlags = flags;
  return in;
}

// Gives the scan code for programs that read it instead of the virtual key; 0 when there is no
// translation.
std::uint16_t scanOf(std::uint16_t vk) {
  return static_cast<std::uint16_t>(procs::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC));
}

}  // namespace

void WindowsInjector::SetMonitorBounds(const MonitorInfo& mon) {
  std::unique_lock lock(mu_);
  monBounds_ = mon;
  // An empty rectangle turns the mapping off again, and mapPointer falls back to the primary
  // screen.
  hasBounds_ = mon.Width > 0 && mon.Height > 0;
}

WindowsInjector::Mapped WindowsInjector::mapPointer(double x, double y) {
  MonitorInfo mon;
  bool has;
  {
    // Both fields are copied under one lock, so they belong together, and the lock is gone before
    // the system is queried.
    std::shared_lock lock(mu_);
    mon = monBounds_;
    has = hasBounds_;
  }
  if (has && mon.Width > 0 && mon.Height > 0) {
    const DesktopBounds vd = VirtualDesktopBounds();
    auto [ax, ay] = MapMonitorNormToVirtualAbs(mon, vd.Left, vd.Top, vd.Width, vd.Height, x, y);
    return {ax, ay, MOUSEEVENTF_MOVE | kVirtualDesk | MOUSEEVENTF_ABSOLUTE};
  }
  // Without the virtual-desktop flag, 0 to 65535 spans the primary screen only.
  return {NormTo65535(x), NormTo65535(y), MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE};
}

core::Status WindowsInjector::send(std::vector<INPUT>& inputs, std::string_view label) {
  UINT n = procs::SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
  if (n != 0) return core::Ok();
  // Read at once: the clock and log calls below could change the last error.
  const std::string err = LastErrorText();
  const auto nowNs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (logLimiter_.ShouldLog(nowNs)) {
    core::Logf("[input] SendInput({}) returned 0 (GetLastError={}); check UIPI/elevated target window", label, err);
  }
  // core::Error puts a wrapped cause last: "SendInput(label): err: <sentinel>".
  return core::Error::Wrap(fmt::format("SendInput({}): {}", label, err), ErrUIPIBlocked());
}

core::Status WindowsInjector::MouseMove(double x, double y) {
  const Mapped m = mapPointer(x, y);
  std::vector<INPUT> in{mouseInput(m.X, m.Y, 0, m.Flags)};
  return send(in, "mouse_move");
}

core::Status WindowsInjector::MouseButton(std::string_view button, bool down, double x, double y) {
  const std::string b = AsciiLower(button);
  // Left is the default, so a name other than right or middle, even an empty one, acts on the left
  // button.
  DWORD flag = down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
  if (b == "right") flag = down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
  if (b == "middle") flag = down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
  const Mapped m = mapPointer(x, y);
  // Both events go in one SendInput call, so no other input comes between the move and the button.
  std::vector<INPUT> in{mouseInput(m.X, m.Y, 0, m.Flags), mouseInput(m.X, m.Y, 0, flag)};
  return send(in, "mouse_button");
}

core::Status WindowsInjector::MouseWheel(double delta) {
  const std::int32_t amount = ComputeWheelDelta(delta);
  if (amount == 0) return core::Ok();
  // A negative amount keeps its bits: -120 becomes 0xFFFFFF88, which Windows reads back as signed.
  std::vector<INPUT> in{mouseInput(0, 0, static_cast<DWORD>(amount), MOUSEEVENTF_WHEEL)};
  return send(in, "mouse_wheel");
}

core::Status WindowsInjector::sendVK(std::uint16_t vk, std::uint16_t scan, bool ext, bool up) {
  if (scan == 0) scan = scanOf(vk);
  DWORD flags = (ext ? KEYEVENTF_EXTENDEDKEY : 0) | (up ? KEYEVENTF_KEYUP : 0);
  std::vector<INPUT> in{keyInput(vk, scan, flags)};
  return send(in, "key_raw_vk");
}

core::Status WindowsInjector::typeText(std::string_view text, bool up) {
  const std::wstring units = Widen(text);
  for (wchar_t u : units) {
    // One event goes out per UTF-16 unit, so a character beyond U+FFFF takes two, in order. The
    // virtual key must be 0 with KEYEVENTF_UNICODE.
    std::vector<INPUT> in{keyInput(0, static_cast<WORD>(u), KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0))};
    if (auto st = send(in, "key_unicode"); !st) return st;
  }
  return core::Ok();
}

core::Status WindowsInjector::KeyEvent(const platform::KeyEvent& ev) {
  const bool up = AsciiLower(ev.Action) == "up";
  // A virtual key in the event wins over its names. An event that yields neither a key nor text is
  // ignored and reported as success.
  if (ev.VK != 0) return sendVK(ev.VK, ev.Scan, ev.Ext, up);
  const KeyPlan plan = PlanKeyDispatch(ev.Key, ev.Code, ev.Ctrl, ev.Alt, ev.Shift, ev.Meta);
  if (plan.UseVK) return sendVK(plan.Key.VK, 0, plan.Key.Extended, up);
  if (!plan.Text.empty()) return typeText(plan.Text, up);
  return core::Ok();
}

core::Result<std::string> WindowsInjector::Combo(const std::vector<std::string>& names) {
  const ComboPlan plan = PlanCombo(names);
  // A refusal is the result's value, not an error; an empty string means there was none.
  if (!plan.Refusal.empty()) return plan.Refusal;
  for (const KeyCodeEntry& k : plan.Press) (void)sendVK(k.VK, 0, k.Extended, false);
  // Keys are released in reverse: A, B down, then B, A up. Send failures are ignored so that the
  // releases are tried even after a failed press.
  for (auto it = plan.Press.rbegin(); it != plan.Press.rend(); ++it) (void)sendVK(it->VK, 0, it->Extended, true);
  return std::string();
}

}  // namespace kavo::platform::win
