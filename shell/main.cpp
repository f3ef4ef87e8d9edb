// RovuQX.exe, the desktop program.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "shell/app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return 1;
  // The strings are copied first because the argument array and its text share one block, which
  // LocalFree releases as a whole.
  std::vector<std::wstring> arguments(argv, argv + count);
  ::LocalFree(argv);
  rovuqx::shell::AppEnvironment environment;
  environment.instance = instance;
  return rovuqx::shell::RunApp(arguments, environment);
}
