// The update helper program RovuQXUpdateHelper: a Windows program without a window whose result is
// its exit code. RunHelper chooses the mode by the command line (the option case-sensitive, the
// argument count exact):
//   --rovuqx-update <handoff file>                   ApplyUpdate (apply_update.h)
//   --close-for-setup <install folder> <app id>      CloseForSetup (close_for_setup.h)
//   --verify-component <folder> <manifest> [<progress file>]
// The last checks that every file a component manifest lists lies under the folder with the listed
// size and SHA-256, and writes nothing but the progress file. Any other command line ends with 2.
//
// Exit codes of the verification: 0 every entry verified; 1 the folder is not a plain folder, a
// listed file is missing, unreadable, of another size or another SHA-256, or an entry's size or
// text is invalid (any error); 2 the manifest cannot be opened or read, is empty, or has a
// malformed line, a bad hash field or a rejected path.
//
// Single-threaded; the helpers below raise RuntimeError (base/errors.h) with the user's sentence.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::update_helper {

// What the modes take from the system; every member left empty is the real one.
struct HelperEnvironment {
  // A message box without owner window; the button pressed (IDOK, IDRETRY, IDCANCEL).
  // Default: MessageBoxW, brought to the foreground.
  std::function<int(const std::wstring& text, const std::wstring& caption, UINT type)> message_box;
  // The program that installs a Windows Installer package. Default: MsiexecPath.
  std::function<std::wstring()> msiexec_path;
  // A monotonic millisecond clock for the deadlines of a closing window. Default: GetTickCount64.
  std::function<std::uint64_t()> tick;
  // How long each of the 100 looks for a product window waits on its process first.
  DWORD window_search_wait_ms = 50;
};

// The environment with every empty member set to the real one.
HelperEnvironment Completed(HelperEnvironment environment);

// A command line split by the standard Windows rules, the program path first; nothing when it
// cannot be split.
std::optional<std::vector<std::wstring>> SplitCommandLine(const std::wstring& command_line);

// The program's arguments after the standard Windows splitting, the program path first.
int RunHelper(const std::vector<std::wstring>& arguments, const HelperEnvironment& environment = {});

struct VerifyOptions {
  // The system tick count in milliseconds, which spaces the progress file's rewrites.
  std::function<std::uint64_t()> tick;  // empty: GetTickCount64
};

// The verification; `progress` empty: no progress file.
int VerifyComponent(const std::wstring& folder, const std::wstring& manifest, const std::wstring& progress,
                    const VerifyOptions& options = {});

// True when a manifest path is relative and lexically normal: no drive or server prefix, no
// leading separator, no "." or ".." element ("/" and "\" alike; doubled separators are allowed).
bool IsAcceptedPath(const std::wstring& path);

// 1 to 20 ASCII digits as an unsigned 64-bit number; anything else is "数字字段无效", a value
// above 18446744073709551615 "数字字段超出范围".
std::uint64_t ParseDecimalField(std::wstring_view text);

// Strict UTF-8 to UTF-16: any invalid sequence is "更新清单编码无效".
std::wstring Utf8ToWide(std::string_view bytes);

}  // namespace rovuqx::update_helper
