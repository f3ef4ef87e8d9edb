// Path identity, marker files and error text as the update helper and the desktop program's update
// client must agree on them. The client needs the same three functions; until both programs build
// them from one place they live here.
//
// Every function may run on any thread and holds no lock.
#pragma once

#include <exception>
#include <string>

namespace rovuqx::update_helper {

// `text` with A-Z lower-cased and nothing else changed: a locale's case rules must not make two
// different names equal.
std::wstring AsciiLower(std::wstring text);

// The final path of the opened file or folder (GetFinalPathNameByHandleW, buffer of 32768
// characters) with A-Z lower-cased one UTF-16 unit at a time; empty when the path cannot be opened
// or resolved. Two paths name the same file or folder when their canonical forms are equal, so
// links, short names, letter case and "/" against "\" do not matter.
std::wstring CanonicalPath(const std::wstring& path);

// The canonical form of the file an open handle refers to; empty when it cannot be resolved.
std::wstring CanonicalPathOf(void* handle);

// True when <folder>\<name> holds exactly the UTF-8 bytes of `id`; a missing or unreadable file
// does not hold.
bool MarkerFileHolds(const std::wstring& folder, const std::wstring& name, const std::wstring& id);

// The attributes of `path` can be read, it is not a reparse point, and it is a folder exactly when
// `folder_wanted`.
bool IsPlainEntry(const std::wstring& path, bool folder_wanted);

// The caught error's UTF-8 message as UTF-16, or "更新操作失败" when it is not valid UTF-8 (or the
// error is not a standard exception).
std::wstring ExceptionText(const std::exception_ptr& error);

}  // namespace rovuqx::update_helper
