// The desktop program's file associations for the current user (--register-md): the ProgIDs
// "RovuQX.Markdown" (.md) and "RovuQX.PDF" (.pdf) with their icon and open command, each added to
// its type's OpenWithProgids, the application's Capabilities and its RegisteredApplications entry,
// all under HKEY_CURRENT_USER; then the shell is told that associations changed. No existing value
// is read or removed, and the file types' own default values are left alone.
//
// A source tree (code\.development-layout under the program folder's parent) registers the
// development launcher RovuQXDev.exe and RovuQX.ico of the program folder, whose open command
// carries --open-associated before the path; otherwise the program itself.
#pragma once

#include <string>

namespace rovuqx::shell {

inline constexpr int kRegistered = 0;
inline constexpr int kRegistrationFailed = 4;

// kRegistered when every key was created and every value written; kRegistrationFailed otherwise
// (the remaining writes still run and nothing is rolled back), also for an empty program path or a
// source tree whose launcher or icon is missing (then nothing is written).
int RegisterFileAssociations(const std::wstring& program_path);

}  // namespace rovuqx::shell
