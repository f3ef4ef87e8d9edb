#include "shell/main_window.h"

#include "shell/single_instance.h"
#include "shell/worker_launch.h"

namespace rovuqx::shell {
namespace {

MainWindowStart& Start() {
  static MainWindowStart start;
  return start;
}

void OnRuntimeTimer(HWND window) {
  ShellGlobals& globals = Globals();
  if (globals.runtimeUrl.empty()) {
    const RuntimeWatch watch = WatchRuntimeFile(globals.runtimeFile, globals.workerProcess, Start().tick(),
                                                globals.deadline, globals.runtimeUrl);
    if (watch == RuntimeWatch::kFailed) {
      ::KillTimer(window, kRuntimeTimer);
      Start().show_error(window, L"本地服务未能启动，请查看诊断记录。");
      ::DestroyWindow(window);
      return;
    }
    if (watch == RuntimeWatch::kWaiting) return;
  }
  ::KillTimer(window, kRuntimeTimer);
  if (Start().navigate) Start().navigate(window);
}

LRESULT OnCopyData(HWND window, const COPYDATASTRUCT* data) {
  ShellGlobals& globals = Globals();
  if (globals.closing) return 0;
  std::optional<std::wstring> path = AcceptOpenPath(data);
  if (!path) return 0;
  globals.pendingOpen.push_back(std::move(*path));
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  ::SetForegroundWindow(window);
  return 1;
}

}  // namespace

ShellGlobals& Globals() {
  static ShellGlobals globals;
  return globals;
}

HWND CreateMainWindow(const MainWindowStart& start) {
  Start() = start;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = MainWindowProc;
  window_class.hInstance = start.instance;
  window_class.hIcon = ::LoadIconW(start.instance, MAKEINTRESOURCEW(101));
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kWindowClass;
  // Registered once per process; a second start-up in the same process finds it registered.
  if (::RegisterClassExW(&window_class) == 0 && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
  return ::CreateWindowExW(0, kWindowClass, L"罗甫·启翔 | Rovu·QX", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           1500, 950, nullptr, nullptr, start.instance, nullptr);
}

void StartRuntimeWatch(HWND window) {
  Globals().deadline = Start().tick() + kRuntimeStartMs;
  ::SetTimer(window, kRuntimeTimer, kRuntimeTimerPeriodMs, nullptr);
  ::ShowWindow(window, SW_SHOWMAXIMIZED);
  ::UpdateWindow(window);
}

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COPYDATA:
      return OnCopyData(window, reinterpret_cast<const COPYDATASTRUCT*>(lparam));
    case WM_TIMER:
      if (wparam != kRuntimeTimer) break;
      OnRuntimeTimer(window);
      return 0;
    case WM_CLOSE:
      Globals().closing = true;
      ::DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace rovuqx::shell
