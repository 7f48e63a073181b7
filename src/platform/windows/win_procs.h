#pragma once

// The system procedures of the platform layer, bound lazily by name (see
// win_api.h). Process-wide and immutable once resolved.

#include "platform/windows/win_api.h"

namespace kavo::platform::win::procs {

#define KAVO_PROC(lib, name) inline const Proc<decltype(&::name)> name{lib, #name};

// user32
KAVO_PROC(L"user32.dll", GetDC)
KAVO_PROC(L"user32.dll", ReleaseDC)
KAVO_PROC(L"user32.dll", GetSystemMetrics)
KAVO_PROC(L"user32.dll", GetCursorInfo)
KAVO_PROC(L"user32.dll", GetIconInfo)
KAVO_PROC(L"user32.dll", DrawIconEx)
KAVO_PROC(L"user32.dll", OpenClipboard)
KAVO_PROC(L"user32.dll", CloseClipboard)
KAVO_PROC(L"user32.dll", EmptyClipboard)
KAVO_PROC(L"user32.dll", GetClipboardData)
KAVO_PROC(L"user32.dll", SetClipboardData)
KAVO_PROC(L"user32.dll", SetProcessDPIAware)
KAVO_PROC(L"user32.dll", SendInput)
KAVO_PROC(L"user32.dll", MapVirtualKeyW)
KAVO_PROC(L"user32.dll", EnumDisplayMonitors)
KAVO_PROC(L"user32.dll", GetMonitorInfoW)
KAVO_PROC(L"user32.dll", MessageBoxW)
// Newer than the MinGW import declarations cover everywhere: typed by hand.
inline const Proc<BOOL(WINAPI*)(HANDLE)> SetProcessDpiAwarenessContext{L"user32.dll", "SetProcessDpiAwarenessContext"};
// gdi32
KAVO_PROC(L"gdi32.dll", CreateCompatibleDC)
KAVO_PROC(L"gdi32.dll", DeleteDC)
KAVO_PROC(L"gdi32.dll", CreateCompatibleBitmap)
KAVO_PROC(L"gdi32.dll", SelectObject)
KAVO_PROC(L"gdi32.dll", DeleteObject)
KAVO_PROC(L"gdi32.dll", BitBlt)
KAVO_PROC(L"gdi32.dll", StretchBlt)
KAVO_PROC(L"gdi32.dll", SetStretchBltMode)
KAVO_PROC(L"gdi32.dll", SetBrushOrgEx)
KAVO_PROC(L"gdi32.dll", CreateDIBSection)
KAVO_PROC(L"gdi32.dll", GdiFlush)
// kernel32
KAVO_PROC(L"kernel32.dll", GlobalAlloc)
KAVO_PROC(L"kernel32.dll", GlobalFree)
KAVO_PROC(L"kernel32.dll", GlobalSize)
KAVO_PROC(L"kernel32.dll", GlobalLock)
KAVO_PROC(L"kernel32.dll", GlobalUnlock)
KAVO_PROC(L"kernel32.dll", GetCurrentProcess)
KAVO_PROC(L"kernel32.dll", SetPriorityClass)
// shcore
inline const Proc<HRESULT(WINAPI*)(int)> SetProcessDpiAwareness{L"shcore.dll", "SetProcessDpiAwareness"};
// d3d11, dxgi (typed in dxgi_capture.cpp where their headers are included)
// shell32
inline const Proc<HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT)> ShellExecuteW{L"shell32.dll",
                                                                                                   "ShellExecuteW"};
// winmm
inline const Proc<UINT(WINAPI*)(UINT)> timeBeginPeriod{L"winmm.dll", "timeBeginPeriod"};
inline const Proc<UINT(WINAPI*)(UINT)> timeEndPeriod{L"winmm.dll", "timeEndPeriod"};
// ntdll
inline const Proc<LONG(WINAPI*)(OSVERSIONINFOW*)> RtlGetVersion{L"ntdll.dll", "RtlGetVersion"};

#undef KAVO_PROC

}  // namespace kavo::platform::win::procs
