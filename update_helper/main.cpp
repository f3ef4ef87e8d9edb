// RovuQXUpdateHelper.exe: a program without a window; its exit code is its result.
#include <windows.h>

#include "update_helper/update_helper.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const auto arguments = rovuqx::update_helper::SplitCommandLine(::GetCommandLineW());
  return arguments ? rovuqx::update_helper::RunHelper(*arguments) : 2;
}
