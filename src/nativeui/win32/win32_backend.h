#pragma once

// The UI seam on Win32: the window classes "KavoStudioWin32" and
// "KavoViewerWin32", a GetMessageW loop on the UI thread with private
// messages for the mailboxes, GDI painting into a back buffer per window,
// native edit controls, the dark title bar, the attention flash, the common
// file dialog, and a low-level keyboard hook while the viewer window captures
// the keyboard.
//
// Threads: the thread that creates the backend is the UI thread; it creates
// every window and runs the loop. Only the mailboxes may be used elsewhere.

#include <cstdint>
#include <memory>

#include "core/error.h"
#include "nativeui/kit.h"

namespace kavo::nativeui::win32 {

struct BackendOptions {
  // Logs the time of every paint (drawing, and the copy to the window).
  bool PaintTrace = false;
};

// Registers the two window classes; "RegisterClassExW(studio) failed: …" or
// "RegisterClassExW(viewer) failed: …" when the system refuses.
core::Result<std::unique_ptr<Backend>> NewWin32Backend(const BackendOptions& opts);

// Message kinds of a key message.
enum class KeyMessage { kDown, kUp, kSysDown, kSysUp };

// The key of a WM_KEYDOWN/WM_KEYUP/WM_SYSKEYDOWN/WM_SYSKEYUP: the virtual key,
// scan code (bits 16..23), extended flag (bit 24), repeat (bit 30 on a down)
// and the modifiers held. Ctrl+Alt+Pause arrives as VK_CANCEL (the system
// turns Pause with Ctrl into Break) and is reported as Pause.
KeyEvent KeyFromMessage(KeyMessage m, std::uint32_t vk, std::int64_t lParam, bool ctrl, bool shift, bool alt);

// A key taken by the low-level hook, packed into one message parameter.
std::uint64_t PackKey(const KeyEvent& k);
KeyEvent UnpackKey(std::uint64_t v);

}  // namespace kavo::nativeui::win32
