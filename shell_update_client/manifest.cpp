/*
 * Turns the server's JSON manifest into an UpdateRelease and derives the update state from it.
 * CheckForUpdate clears the stored release, collects the body through HttpsRequest, decodes it and
 * passes it to ParseUpdateManifest. The member readers treat a null object as one without members,
 * so lookups can be chained without tests in between. Parsing accepts incomplete releases;
 * IsVerifiableInstaller is the stricter test, which DownloadUpdate applies again before fetching.
 */
#include "shell_update_client/manifest.h"

#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "shell_update_client/https_request.h"
#include "shell_update_client/shell_update_client.h"
#include "shell_update_client/shell_update_client_internal.h"
#include "shell_update_client/versions.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

using detail::AllDigits;
using detail::Fail;
using detail::Lower;
using detail::Widen;

// Compared with a wide string's size, so it counts UTF-16 units, not bytes.
constexpr std::size_t kNotesMax = 131072;

const Json* Member(const Json* object, std::string_view name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(name);
  return found == object->end() ? nullptr : &*found;
}

}  // namespace

std::wstring UpdateHost() { return L"" ROVUQX_UPDATE_HOST; }

// --- JSON member readers ---

bool JsonNamedBool(const Json* object, std::string_view name, bool fallback) {
  const Json* value = Member(object, name);
  // A member of another type counts as missing: "ready": 0 gives the fallback, not false.
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

const Json* JsonNamedObject(const Json* object, std::string_view name) {
  const Json* value = Member(object, name);
  return value != nullptr && value->is_object() ? value : nullptr;
}

std::wstring JsonNamedString(const Json* object, std::string_view name) {
  const Json* value = Member(object, name);
  return value != nullptr && value->is_string() ? Widen(value->get_ref<const std::string&>()) : std::wstring();
}

std::uint64_t JsonNamedSize(const Json* object, std::string_view name) {
  const Json* value = Member(object, name);
  if (value != nullptr && value->is_number()) {
    const double number = value->get<double>();
    // A fraction, a negative number or one above the limit is no error: the string reader below
    // finds no string and the result is 0.
    if (std::isfinite(number) && number > 0 && number <= static_cast<double>(kInstallerMaxBytes) &&
        std::floor(number) == number) {
      return static_cast<std::uint64_t>(number);
    }
  }
  const std::wstring text = JsonNamedString(object, name);
  if (text.empty()) return 0;
  if (text.size() > 20 || !AllDigits(text)) Fail("数字字段无效");
  std::uint64_t result = 0;
  for (wchar_t c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
    // Tested before multiplying, so the product cannot wrap. At result 1844674407370955161 a digit
    // 5 gives exactly the maximum and passes; for a digit 6 the bound drops to 1844674407370955160
    // and it fails.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) Fail("数字字段超出范围");
    result = result * 10 + digit;
  }
  return result;
}

UpdateRelease ParseUpdateManifest(std::wstring_view text) {
  if (text.empty() || text.size() > kManifestMaxBytes) Fail("更新清单大小无效");
  Json root;
  try {
    root = json::parse(WideToUtf8(text));
  } catch (const std::exception&) {
    Fail("更新清单不是有效 JSON");
  }
  if (!root.is_object()) Fail("更新清单不是有效 JSON");
  if (!JsonNamedBool(&root, "ok", true)) Fail("更新服务器拒绝请求");

  const Json* products = JsonNamedObject(&root, "products");
  // Four places are tried in turn and the first object found wins.
  const Json* product = JsonNamedObject(products, "rovu-qx");
  if (product == nullptr) product = JsonNamedObject(products, "qx");
  if (product == nullptr) product = JsonNamedObject(&root, "rovu-qx");
  if (product == nullptr) product = JsonNamedObject(JsonNamedObject(&root, "updates"), "rovu-qx");
  UpdateRelease release;
  // Not a failure: the empty version makes CheckForUpdate report "unpublished".
  if (product == nullptr) return release;

  release.version = JsonNamedString(product, "version");
  release.releaseNotes = JsonNamedString(product, "announcement");
  if (release.releaseNotes.empty()) release.releaseNotes = JsonNamedString(product, "release_notes");
  if (release.releaseNotes.size() > kNotesMax) Fail("更新说明超过大小限制");
  release.published = JsonNamedBool(product, "ready", true) && JsonNamedBool(product, "published", true);

  const Json* installer = JsonNamedObject(product, "installer");
  if (installer == nullptr) installer = product;
  release.installerUrl = JsonNamedString(installer, "url");
  if (release.installerUrl.empty()) {
    const std::wstring path = JsonNamedString(installer, "path");
    // Another prefix leaves the URL empty, which IsVerifiableInstaller refuses later.
    if (path.starts_with(L"downloads/")) release.installerUrl = L"https://" + UpdateHost() + L"/" + path;
  }
  // Lower-cased because DownloadUpdate and HandOffInstall compare digests as exact text.
  release.installerSha256 = Lower(JsonNamedString(installer, "sha256"));
  release.appId = JsonNamedString(installer, "appId");
  release.installerSize = JsonNamedSize(installer, "bytes");
  if (release.installerSize == 0) release.installerSize = JsonNamedSize(installer, "size");
  if (!release.version.empty() && !IsValidSemver(release.version)) Fail("更新版本号无效");
  return release;
}


// JsonNamedSize holds numbers to the size limit but not digit strings, so the range is tested
// here.
bool IsVerifiableInstaller(const UpdateRelease& release) {
  return release.published && IsValidSemver(release.version) && release.appId == kAppId &&
         release.installerSize >= 1 && release.installerSize <= kInstallerMaxBytes &&
         IsHex(release.installerSha256, 64) && IsAllowedUpdateUrl(release.installerUrl, UpdateUrlKind::Installer);
}

// --- Check ---

void CheckForUpdate(Updater& updater) {
  {
    std::lock_guard guard(updater.lock);
    // A check that fails further down must not leave the previous release for DownloadUpdate to
    // pick up.
    updater.release = UpdateRelease();
    updater.received = 0;
  }
  SetUpdateState(updater, L"checking", L"正在检查官方更新…");
  std::string body;
  {
    const std::unique_ptr<UpdateTransport> transport = updater.environment.open_transport();
    HttpsRequest(*transport, L"https://" + UpdateHost() + L"/downloads/manifest.json", UpdateUrlKind::Manifest,
                 updater.cancelRequested, [&](const std::byte* bytes, std::size_t count) {
                   // body stays within the limit after each chunk, so the subtraction cannot wrap.
                   if (count > kManifestMaxBytes - body.size()) Fail("更新清单超过大小限制");
                   body.append(reinterpret_cast<const char*>(bytes), count);
                 });
  }
  const std::optional<std::wstring> text = Utf8ToWide(body);
  if (!text) Fail("更新清单编码无效");
  const UpdateRelease release = ParseUpdateManifest(*text);
  std::wstring current;
  {
    std::lock_guard guard(updater.lock);
    updater.release = release;
    current = updater.currentVersion;
  }
  // The order matters: an already installed version with incomplete installer data ends as
  // "current", not as a failure.
  if (!release.published || release.version.empty()) {
    SetUpdateState(updater, L"unpublished", L"当前尚未发布更新。");
  } else if (CompareSemver(release.version, current) <= 0) {
    SetUpdateState(updater, L"current", L"已是最新版本。");
  } else if (!IsVerifiableInstaller(release)) {
    Fail("更新清单缺少有效的补丁信息，请稍后重试。");
  } else {
    SetUpdateState(updater, L"available", L"发现新版本。");
  }
}

}  // namespace rovuqx::shell
