/*
 * Orders version strings by semantic-version precedence and reads a program file's product version
 * from its version resource. CompareSemver parses both texts into three core numbers and an
 * optional prerelease, compares the core numbers first and looks at the prerelease only when those
 * tie. IsValidSemver runs the same path, so validity and ordering rest on one grammar. The
 * compiled pattern is the one thing kept between calls.
 */
#include "shell_update_client/versions.h"

#include <windows.h>

#include <optional>
#include <regex>
#include <vector>

#include "shell_update_client/shell_update_client_internal.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

using detail::AllDigits;

// Digit strings without leading zeros compare by length, then character by character.
int CompareNumeric(std::wstring_view a, std::wstring_view b) {
  // The longer number is the larger one, so 9 sorts before 10 although its first character is
  // greater. Staying with strings means a long number cannot overflow an integer.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

int CompareIdentifier(std::wstring_view a, std::wstring_view b) {
  const bool a_numeric = AllDigits(a);
  const bool b_numeric = AllDigits(b);
  if (a_numeric && b_numeric) return CompareNumeric(a, b);
  // A numeric identifier sorts before one with letters or hyphens: 1 before alpha.
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

struct Semver {
  std::wstring core[3];
  // Empty for a release. Build metadata after a plus sign is matched by the pattern but not
  // stored, so it has no effect on the order.
  std::optional<std::wstring> prerelease;
};

std::optional<Semver> ParseSemver(std::wstring_view text) {
  if (text.size() > 127) return std::nullopt;
  static const std::wregex pattern(
      LR"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)",
      std::regex::ECMAScript);
  std::wcmatch match;
  if (!std::regex_match(text.data(), text.data() + text.size(), match, pattern)) return std::nullopt;
  Semver version;
  for (int i = 0; i < 3; ++i) version.core[i] = match[i + 1].str();
  if (match[4].matched) version.prerelease = match[4].str();
  return version;
}

// Splits alpha.1 into alpha and 1. The parts are views into text, which must outlive them.
std::vector<std::wstring_view> SplitDots(std::wstring_view text) {
  std::vector<std::wstring_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find(L'.', start);
    parts.push_back(text.substr(start, dot == std::wstring_view::npos ? std::wstring_view::npos : dot - start));
    if (dot == std::wstring_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

int CompareSemver(std::wstring_view a, std::wstring_view b, bool* valid) {
  const std::optional<Semver> left = ParseSemver(a);
  const std::optional<Semver> right = ParseSemver(b);
  if (valid != nullptr) *valid = left && right;
  if (!left || !right) return 0;
  for (int i = 0; i < 3; ++i) {
    if (const int order = CompareNumeric(left->core[i], right->core[i])) return order;
  }
  if (!left->prerelease && !right->prerelease) return 0;
  // A prerelease sorts before its release: 1.0.0-rc.1 against 1.0.0 gives -1.
  if (!right->prerelease) return -1;
  if (!left->prerelease) return 1;
  const auto lparts = SplitDots(*left->prerelease);
  const auto rparts = SplitDots(*right->prerelease);
  for (std::size_t i = 0; i < lparts.size() && i < rparts.size(); ++i) {
    if (const int order = CompareIdentifier(lparts[i], rparts[i])) return order;
  }
  if (lparts.size() == rparts.size()) return 0;
  // When all shared identifiers are equal the shorter list sorts first: 1.0.0-alpha before
  // 1.0.0-alpha.1.
  return lparts.size() < rparts.size() ? -1 : 1;
}

bool IsValidSemver(std::wstring_view version) {
  bool valid = false;
  CompareSemver(version, version, &valid);
  return valid;
}

std::wstring CurrentVersion() { return detail::FileProductVersion(OwnExePath()); }

std::wstring detail::FileProductVersion(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return L"0.0.0";
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return L"0.0.0";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return L"0.0.0";
  }
  // Each DWORD packs two 16-bit numbers: 0x00010002 and 0x00030004 give 1.2.3, and the last word,
  // 4, is dropped to leave three core numbers.
  return std::to_wstring(HIWORD(fixed->dwProductVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwProductVersionMS)) +
         L"." + std::to_wstring(HIWORD(fixed->dwProductVersionLS));
}

}  // namespace rovuqx::shell
