// The update helper as the tests run it: the real modes, with the two things an unattended run
// cannot have replaced. A message box writes box-<pid>.txt (its caption, a line feed, its text)
// into ROVUQX_FAKE_LOG and is answered at once (Cancel for Retry/Cancel); Windows Installer is the
// program that ROVUQX_FAKE_MSIEXEC names.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell_update_support/shell_update_support.h"
#include "update_helper/update_helper.h"

namespace {

std::wstring Variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  value.resize(length < value.size() ? length : 0);
  return value;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  const auto arguments = rovuqx::update_helper::SplitCommandLine(::GetCommandLineW());
  if (!arguments) return 2;
  rovuqx::update_helper::HelperEnvironment environment;
  environment.message_box = [](const std::wstring& text, const std::wstring& caption, UINT type) {
    using rovuqx::shell::WideToUtf8;
    std::ofstream out(std::filesystem::path(Variable(L"ROVUQX_FAKE_LOG")) /
                          (L"box-" + std::to_wstring(::GetCurrentProcessId()) + L".txt"),
                      std::ios::binary | std::ios::app);
    out << WideToUtf8(caption) << "\n" << WideToUtf8(text);
    return (type & MB_TYPEMASK) == MB_RETRYCANCEL ? IDCANCEL : IDOK;
  };
  environment.msiexec_path = [] { return Variable(L"ROVUQX_FAKE_MSIEXEC"); };
  return rovuqx::update_helper::RunHelper(*arguments, environment);
}
