// A stand-in for an installer (run as the EXE installer, or as msiexec): writes
// installer-<pid>.txt into ROVUQX_FAKE_LOG (its whole command line, a line feed, its current
// folder) and ends with the exit code ROVUQX_FAKE_INSTALLER_EXIT (0 when unset).
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "shell_update_support/shell_update_support.h"

int main() {
  wchar_t log[32768] = {};
  wchar_t code[32] = {};
  ::GetEnvironmentVariableW(L"ROVUQX_FAKE_LOG", log, 32768);
  const DWORD length = ::GetEnvironmentVariableW(L"ROVUQX_FAKE_INSTALLER_EXIT", code, 32);
  wchar_t current[MAX_PATH] = {};
  ::GetCurrentDirectoryW(MAX_PATH, current);
  {
    using rovuqx::shell::WideToUtf8;
    std::ofstream out(std::filesystem::path(log) / (L"installer-" + std::to_wstring(::GetCurrentProcessId()) + L".txt"),
                      std::ios::binary);
    out << WideToUtf8(::GetCommandLineW()) << "\n" << WideToUtf8(current);
  }
  return length > 0 && length < 32 ? static_cast<int>(std::wcstoul(code, nullptr, 10)) : 0;
}
