// Test support of the update helper's flows: a scratch install registered under an app id, and
// programs started from it.
#pragma once

#include <windows.h>

#include <filesystem>
#include <string>

#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::update_helper::testing {

inline std::filesystem::path TestBinaries() { return std::filesystem::path(shell::OwnExePath()).parent_path(); }

inline std::wstring UninstallKey(const std::wstring& app_id) {
  return L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + app_id + L"_is1";
}

inline void RegisterInstall(const std::wstring& app_id, const std::wstring& location) {
  const std::wstring key = UninstallKey(app_id);
  if (::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"InstallLocation", REG_SZ, location.c_str(),
                        static_cast<DWORD>((location.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS) {
    throw std::runtime_error("cannot register the scratch install");
  }
}

inline void UnregisterInstall(const std::wstring& app_id) {
  ::RegDeleteTreeW(HKEY_CURRENT_USER, UninstallKey(app_id).c_str());
}

// An install folder with the program (the fake desktop program) and the layout marker.
inline std::filesystem::path MakeInstall(const std::filesystem::path& folder) {
  rovuqx::testing::write_bytes(folder / L"resources" / L"ui.pak", "PK");
  std::filesystem::copy_file(TestBinaries() / L"fake_desktop.exe", folder / L"RovuQX.exe");
  return folder;
}

// `program` started with `arguments` after its quoted path, in `folder` (its own when empty).
inline shell::HandleGuard Launch(const std::filesystem::path& program, const std::wstring& arguments,
                                 std::filesystem::path folder = {}) {
  std::wstring line = shell::QuoteArg(program.wstring()) + arguments;
  if (folder.empty()) folder = program.parent_path();
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &created)) {
    return {};
  }
  ::CloseHandle(created.hThread);
  return shell::HandleGuard(created.hProcess);
}

// The exit code once the process has ended within `ms`; STILL_ACTIVE otherwise.
inline DWORD ExitCodeWithin(HANDLE process, DWORD ms) {
  DWORD code = STILL_ACTIVE;
  if (::WaitForSingleObject(process, ms) == WAIT_OBJECT_0) ::GetExitCodeProcess(process, &code);
  return code;
}

}  // namespace rovuqx::update_helper::testing
