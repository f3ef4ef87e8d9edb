// Helpers that the update client's own files share; not for other modules.
#pragma once

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {

struct Updater;

namespace detail {

[[noreturn]] inline void Fail(const char* message) { throw RuntimeError(message); }

// Text that came in as UTF-8 (the manifest's values, a digest); empty when it is not UTF-8.
inline std::wstring Widen(std::string_view utf8) { return Utf8ToWide(utf8).value_or(std::wstring()); }

inline std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

inline bool EndsWith(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

inline bool AllDigits(std::wstring_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// The updater's state under its lock.
std::wstring StateOf(Updater& updater);

// Writes "cancel-" + the task id into the job folder; a failure is ignored (a second writer finds
// the file there). Any thread.
void WriteCancelMarker(Updater& updater);

}  // namespace detail
}  // namespace rovuqx::shell
