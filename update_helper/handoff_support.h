// Path identity, marker files and error text of the update helper; path identities and marker
// files are shell's own, which the desktop program's update client uses too.
//
// Every function may run on any thread and holds no lock.
#pragma once

#include <exception>
#include <string>

#include "shell/update_support.h"

namespace rovuqx::update_helper {

// `text` with A-Z lower-cased and nothing else changed: a locale's case rules must not make two
// different names equal.
std::wstring AsciiLower(std::wstring text);

// Path identities and marker files are decided as the desktop program's update client decides them.
using shell::CanonicalPath;
using shell::CanonicalPathOf;
using shell::MarkerFileHolds;

// The attributes of `path` can be read, it is not a reparse point, and it is a folder exactly when
// `folder_wanted`.
bool IsPlainEntry(const std::wstring& path, bool folder_wanted);

// The caught error's UTF-8 message as UTF-16, or "更新操作失败" when it is not valid UTF-8 (or the
// error is not a standard exception).
std::wstring ExceptionText(const std::exception_ptr& error);

}  // namespace rovuqx::update_helper
