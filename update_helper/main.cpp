// RovuQXUpdateHelper.exe: a program without a window; its exit code is its result.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "update_helper/update_helper.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return 2;
  std::vector<std::wstring> arguments(argv, argv + count);
  ::LocalFree(argv);
  return rovuqx::update_helper::RunHelper(arguments);
}
