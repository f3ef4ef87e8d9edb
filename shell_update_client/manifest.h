// The update manifest: its parsing into a release, the test that a release names an installer that
// can be verified, and the check task that fetches it.
//
// The parsing functions are pure and may run on any thread. CheckForUpdate is a task: it runs on
// the updater's worker thread (RunUpdaterTask) and throws its failures to the task runner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::shell {

struct Updater;

// The update server's host name, a setting of the build (ROVUQX_UPDATE_HOST); its root address
// is the product website.
std::wstring UpdateHost();

// The parsed manifest. An empty record has empty texts, size 0 and published true.
struct UpdateRelease {
  std::wstring version;
  std::wstring releaseNotes;  // at most 131072 UTF-16 units
  std::wstring installerUrl;
  std::wstring installerSha256;  // lower-cased
  std::wstring appId;
  std::uint64_t installerSize = 0;
  bool published = true;
};

inline constexpr std::size_t kManifestMaxBytes = 1048576;
inline constexpr std::uint64_t kInstallerMaxBytes = 34359738368ULL;

// Member readers over an object that may be absent (null or not an object); none throws for a
// missing member. JsonNamedSize throws "数字字段无效" for a string that is not 1 to 20 digits.
bool JsonNamedBool(const Json* object, std::string_view name, bool fallback);
const Json* JsonNamedObject(const Json* object, std::string_view name);
std::wstring JsonNamedString(const Json* object, std::string_view name);
std::uint64_t JsonNamedSize(const Json* object, std::string_view name);

// The manifest text (at most 1048576 UTF-16 units, not empty) as a release; throws the Chinese
// sentences of the manifest's rules.
UpdateRelease ParseUpdateManifest(std::wstring_view text);

// Published, a valid version, the application id, a size of 1 byte to 32 GiB, 64 hex digits and
// an installer URL on the whitelist.
bool IsVerifiableInstaller(const UpdateRelease& release);

// The check task: fetches the manifest (at most 1048576 bytes of UTF-8) and ends in "unpublished",
// "current" or "available"; a newer release without a verifiable installer is a failure.
void CheckForUpdate(Updater& updater);

}  // namespace rovuqx::shell
