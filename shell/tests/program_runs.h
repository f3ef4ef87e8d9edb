// Test support: runs of RovuQX.exe as a process of its own, and its main window.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "shell/single_instance.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {

// Starts `program` with `arguments` (each after a blank) in its own folder; an empty guard when
// it cannot be started.
inline HandleGuard Launch(const std::filesystem::path& program, const std::wstring& arguments) {
  std::wstring line = QuoteArg(program.wstring()) + arguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        program.parent_path().c_str(), &startup, &created)) {
    return {};
  }
  ::CloseHandle(created.hThread);
  return HandleGuard(created.hProcess);
}

// The main window of process `pid`, waited for up to 20 s.
inline HWND MainWindowOf(DWORD pid) {
  struct Found {
    DWORD pid;
    HWND window = nullptr;
  };
  for (int i = 0; i < 400; ++i) {
    Found found{pid};
    ::EnumWindows(
        [](HWND window, LPARAM context) -> BOOL {
          auto& found = *reinterpret_cast<Found*>(context);
          wchar_t name[64] = {};
          DWORD owner = 0;
          ::GetWindowThreadProcessId(window, &owner);
          if (owner != found.pid || ::GetClassNameW(window, name, 64) == 0 || std::wstring(name) != kWindowClass) {
            return TRUE;
          }
          found.window = window;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    if (found.window != nullptr) return found.window;
    ::Sleep(50);
  }
  return nullptr;
}

}  // namespace rovuqx::shell
