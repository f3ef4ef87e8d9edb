// Semantic versions and the program's own product version.
//
// Pure functions without shared state: any thread may call them (the check and download tasks on
// the updater's worker thread, UpdateStateJson on either thread).
#pragma once

#include <string>
#include <string_view>

namespace rovuqx::shell {

// -1, 0 or 1 as a sorts before, with or after b by semantic-version precedence; `valid` (when
// given) tells whether both are valid versions of at most 127 characters. An invalid pair is 0.
int CompareSemver(std::wstring_view a, std::wstring_view b, bool* valid = nullptr);
bool IsValidSemver(std::wstring_view version);

// The product version of the program's own version resource as major.minor.build; "0.0.0"
// without one.
std::wstring CurrentVersion();
namespace detail {
// CurrentVersion of the program file at `path`.
std::wstring FileProductVersion(const std::wstring& path);
}  // namespace detail

}  // namespace rovuqx::shell
