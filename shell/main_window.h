// The desktop program's main window as start-up sees it: the process-wide record ShellGlobals, the
// window class "RovuQXWindow" with MainWindowProc, and the values start-up hands the window
// (MainWindowStart). This window is the bare frame start-up needs: it receives forwarded
// documents (WM_COPYDATA), watches the runtime file on timer 1 until the worker has written its
// URL and hands the URL on to `navigate`, closes without asking, and ends the message loop when it
// is destroyed. It has no web view yet.
//
// Everything here runs on the UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace rovuqx::shell {

// The one process-wide record of the desktop program, touched only on the UI thread.
struct ShellGlobals {
  std::wstring root;
  bool installed = false;
  std::wstring runtimeFile;
  std::wstring runtimeUrl;  // empty until the runtime file has it
  std::wstring reviewValue;
  std::wstring transferValue;
  std::deque<std::wstring> pendingOpen;  // absolute paths waiting for the page, in order
  std::uint64_t deadline = 0;            // tick count after which the start is given up
  HANDLE workerProcess = nullptr;        // owned by start-up
  HANDLE jobObject = nullptr;            // owned by start-up
  bool closing = false;
};

ShellGlobals& Globals();

inline constexpr UINT_PTR kRuntimeTimer = 1;
inline constexpr UINT kRuntimeTimerPeriodMs = 25;
inline constexpr std::uint64_t kRuntimeStartMs = 30000;

// What start-up hands the main window besides ShellGlobals.
struct MainWindowStart {
  HINSTANCE instance = nullptr;
  // A start-up error box ("罗甫·启翔", error icon) owned by `owner`.
  std::function<void(HWND owner, const std::wstring& text)> show_error;
  // The tick count in milliseconds (GetTickCount64).
  std::function<std::uint64_t()> tick;
  // Called once on the UI thread when the runtime URL has been read (Globals().runtimeUrl).
  std::function<void(HWND window)> navigate;
};

// Registers the class, creates the window (not yet shown); null when either fails.
HWND CreateMainWindow(const MainWindowStart& start);

// Sets the deadline, starts timer 1 and shows the window maximised.
void StartRuntimeWatch(HWND window);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace rovuqx::shell
