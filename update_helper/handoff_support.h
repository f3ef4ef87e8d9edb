// Path identity, plain entries, marker files and error text of the update helper: the desktop
// program's own (shell_update_support/), which its update client uses too.
//
// Every function may run on any thread and holds no lock.
#pragma once

#include <string>

#include "shell_update_support/shell_update_support.h"

namespace rovuqx::update_helper {

// `text` with A-Z lower-cased and nothing else changed: a locale's case rules must not make two
// different names equal.
std::wstring AsciiLower(std::wstring text);

// Path identities, plain entries, marker files and the text of a caught failure are decided as the
// desktop program's update client decides them.
using shell::CanonicalPath;
using shell::CanonicalPathOf;
using shell::ExceptionText;
using shell::IsPlainEntry;
using shell::MarkerFileHolds;

}  // namespace rovuqx::update_helper
