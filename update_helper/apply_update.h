// The update mode --rovuqx-update <handoff file>: installs the update that the desktop program
// handed over in its update job folder, once the desktop program has exited.
//
// The handoff file handoff-<task id>.txt holds nine UTF-8 lines separated by line feeds (one
// after the ninth is tolerated): the format tag ("ROVUQX_UPDATE_V1" for an EXE installer,
// "ROVUQX_UPDATE_MSI_V1" for a Windows Installer package), the desktop program's process id, its
// creation time, its program path, the install root, the job folder, the installer's SHA-256 and
// size, and the task id. Every path and identity in it must be the system's own: the job folder
// job-<32 hex> in the per-user update cache, this program as RovuQXUpdateHelper-<task id>.exe in
// that folder, the install root the registered install location with RovuQX.exe in it, and the
// process the running desktop program of that install. The installer is then hashed again through
// a handle that shares reading only, held until the helper ends, so the file run is the file
// hashed; the helper writes ready-<task id>, waits for the desktop program to exit, installs only
// when commit-<task id> holds and cancel-<task id> does not, closes what still runs of the install
// (close_for_setup.h), runs the installer and starts the product again.
//
// Exit codes: 0 installed and restarted, or the installer ended with 1602, 1641 or 3010, or the
// update was called off (cancel-, no commit-, a window kept open); 1 an error at any step: the
// message ends with "已下载的文件保留在用户更新缓存中。", is written to failure.txt in the job folder
// (never over an existing one) and shown in a message box; 2 the handoff was refused before
// anything was written.
//
// The EXE installer is told /ROVUQXHELPERRESTART: the helper starts the product again itself, and
// the installer must not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "update_helper/update_helper.h"

namespace rovuqx::update_helper {

int ApplyUpdate(const std::wstring& handoff_path, const HelperEnvironment& environment = {});

struct Handoff {
  bool msi = false;
  std::uint32_t pid = 0;
  std::uint64_t creation_time = 0;
  std::wstring program;
  std::wstring install_root;
  std::wstring job_folder;
  std::wstring sha256;
  std::uint64_t size = 0;
  std::wstring task_id;
};

// The handoff file's bytes read whole; nothing when they are refused (more than 32768 bytes, a CR
// or NUL, not nine lines, a ninth line other than `task_id`, an unknown tag, bad hex, a process id
// of 0 or an installer size of 0 or above 32 GiB). A number field that is not 1 to 20 digits is
// "数字字段无效", one too large for 64 bits "数字字段超出范围", text that is not UTF-8 "更新清单编码无效".
std::optional<Handoff> ParseHandoff(std::string_view bytes, const std::wstring& task_id);

// The installed layout: the root is a plain folder, the program a plain file, and the program is
// <root>\RovuQX.exe by canonical path.
bool IsProductLayout(const std::wstring& program, const std::wstring& root);

// <system folder>\msiexec.exe; "无法定位 Windows Installer".
std::wstring MsiexecPath();

struct InstallerLaunch {
  std::wstring program;
  std::wstring command_line;
};

// The installer's program and whole command line. The install folder reaches it without a
// trailing separator (a drive root keeps its one), so that no parser, msiexec's included, reads
// the closing quote as escaped; for msiexec only the property's value is quoted.
InstallerLaunch InstallerCommand(bool msi, const std::wstring& msiexec, const std::wstring& installer,
                                 const std::wstring& install_root);

// The text of the failure box and of failure.txt for an error's message: exactly one "。" before
// "已下载的文件保留在用户更新缓存中。".
std::wstring FailureMessage(const std::wstring& error_text);

inline constexpr wchar_t kFailureCaption[] = L"罗甫·启翔 — 更新未完成";

}  // namespace rovuqx::update_helper
