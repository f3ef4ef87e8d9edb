/*
 * Checks for, downloads and hands over program updates on one worker thread, and reports progress
 * as JSON. HandleUpdateCommand picks the job and RunUpdaterTask starts it, or drops it while
 * another is busy. The jobs build on each other through the shared Updater: a check fills release,
 * a download fills jobFolder and ends in state verified, and an install needs that state to start
 * the helper and set handoffReady. CommitHandoff or CancelHandoff then settles the handoff with a
 * marker file in the job folder. SetUpdateState and PostUpdateState take updater.lock themselves,
 * so a caller must have released it.
 */
#include "shell/update_client.h"

#include <winhttp.h>

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cwctype>
#include <filesystem>
#include <limits>
#include <new>
#include <regex>
#include <utility>

#include "base/errors.h"
#include "shell/update_support.h"


namespace rovuqx::shell {
namespace {

// One read asks for at most 256 KiB. The cancel flag is tested between reads, so this also limits
// how much data is handled before a cancel is noticed.
constexpr std::size_t kBodyChunk = 262144;
// Counted in wchar_t units of the widened text, not in bytes of the manifest.
constexpr std::size_t kNotesMax = 131072;
// Free space must cover the installer plus these 100 MiB: a 50 MiB installer needs 150 MiB.
constexpr std::uint64_t kFreeSpaceMargin = 104857600;
constexpr std::uint64_t kProgressPeriodMs = 250;
// Two minutes for the helper to report ready, looked at about every kReadyPollMs.
constexpr std::uint64_t kReadyWaitMs = 120000;
constexpr DWORD kReadyPollMs = 100;
constexpr std::uint64_t kHelperMaxBytes = 33554432;

// The message can reach the page through ExceptionText, so it has to be a sentence that a user can
// read.
[[noreturn]] void fail(const char* message) { throw RuntimeError(message); }

// Text that Utf8ToWide refuses becomes empty, so the JSON readers treat it like a missing member.
std::wstring widen(std::string_view utf8) { return Utf8ToWide(utf8).value_or(std::wstring()); }

// Maps one wchar_t at a time; used for host names, hex digests and encoding names, which are then
// compared with plain equality.
std::wstring lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// The size test comes first because the subtraction would wrap for a text shorter than the suffix.
// Case counts: ".MSI" does not match ".msi", in line with the installer pattern in
// IsAllowedUpdateUrl.
bool ends_with(std::wstring_view text, std::wstring_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// --- Semantic versions ---

bool all_digits(std::wstring_view text) {
  // The empty text needs its own test, since all_of is true for an empty range.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// Digit strings without leading zeros compare by length, then character by character.
int compare_numeric(std::wstring_view a, std::wstring_view b) {
  // "9" against "10" gives -1 by length alone. Nothing is converted to an integer, so long numbers
  // cannot overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Orders one dot-separated part of a prerelease. Two numbers compare by value, a number ranks
// below a word ("7" before "rc"), and two words compare as text, so "rc10" comes before "rc9".
int compare_identifier(std::wstring_view a, std::wstring_view b) {
  const bool a_numeric = all_digits(a);
  const bool b_numeric = all_digits(b);
  if (a_numeric && b_numeric) return compare_numeric(a, b);
  if (a_numeric != b_numeric) return a_numeric ? -1 : 1;
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// The core numbers stay as digit strings for compare_numeric. No prerelease means a final release;
// build metadata after "+" is checked by the pattern but not kept, so it plays no part in the
// order.
struct Semver {
  std::wstring core[3];
  std::optional<std::wstring> prerelease;
};

// "1.4.0-rc.2+b7" gives the core 1, 4, 0 and the prerelease "rc.2"; "01.2.3" is refused for its
// leading zero. The length limit is tested before the regex because the cost of matching can grow
// with the text.
std::optional<Semver> parse_semver(std::wstring_view text) {
  if (text.size() > 127) return std::nullopt;
  static const std::wregex pattern(
      LR"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-([0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)",
      std::regex::ECMAScript);
  std::wcmatch match;
  // The match is given both ends of the view, which need not end in a null character. Its groups
  // point into the text, so they are copied into the result.
  if (!std::regex_match(text.data(), text.data() + text.size(), match, pattern)) return std::nullopt;
  Semver version;
  for (int i = 0; i < 3; ++i) version.core[i] = match[i + 1].str();
  if (match[4].matched) version.prerelease = match[4].str();
  return version;
}

// The parts are views into the given text, which must outlive them. Empty parts are kept: "a..b"
// gives three parts, and an empty text gives one.
std::vector<std::wstring_view> split_dots(std::wstring_view text) {
  std::vector<std::wstring_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find(L'.', start);
    parts.push_back(text.substr(start, dot == std::wstring_view::npos ? std::wstring_view::npos : dot - start));
    if (dot == std::wstring_view::npos) return parts;
    start = dot + 1;
  }
}

// --- Manifest ---

const Json* member(const Json* object, std::string_view name) {
  // Null in gives null out, so lookups can be nested without a test at each step. The result
  // points into the parsed tree and is valid only as long as that tree.
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto found = object->find(name);
  return found == object->end() ? nullptr : &*found;
}

// --- Update JSON ---

void append_member(std::wstring& json, const wchar_t* key, const std::wstring& value_text, bool last = false) {
  // Only the key is quoted here. The value must already be JSON text, such as a result of
  // UpdateJsonQuote, word or std::to_wstring.
  json += UpdateJsonQuote(key);
  json += L':';
  json += value_text;
  if (!last) json += L',';
}

const wchar_t* word(bool value) { return value ? L"true" : L"false"; }

// --- Worker thread ---

thread_local bool in_task = false;

// Writes "cancel-" + the task id into the job folder; a failure is ignored (a second writer finds
// the file there).
void write_cancel_marker(Updater& updater) {
  std::wstring folder, id;
  {
    // Both strings are copied under the lock, so the file is written without holding it.
    std::lock_guard guard(updater.lock);
    folder = updater.jobFolder;
    id = updater.taskId;
  }
  // Until HandOffInstall has set an id there is no helper to tell, so cancelling a first check or
  // download writes nothing.
  if (id.empty() || folder.empty()) return;
  try {
    WriteNewFile(folder + L"\\cancel-" + id, WideToUtf8(id));
  } catch (const std::exception&) {
  }
}

std::wstring state_of(Updater& updater) {
  std::lock_guard guard(updater.lock);
  return updater.state;
}

// Opens a file for reading with read sharing only, not following a reparse point.
HandleGuard open_pinned(const std::wstring& path) {
  // With neither write nor delete sharing, Windows keeps others from changing, renaming or
  // deleting the file while this handle is open. The open fails if somebody already has the file
  // open for writing.
  return HandleGuard(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// GetFileAttributesW describes a link itself and not its target, so a junction or a directory
// symlink gives false, as does a path that does not exist.
bool is_plain_directory(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool is_plain_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

}  // namespace

// The empty wide literal makes the joined literal wide, so ROVUQX_UPDATE_HOST can be a narrow
// string literal.
std::wstring UpdateHost() { return L"" ROVUQX_UPDATE_HOST; }

// --- JSON member readers ---

bool JsonNamedBool(const Json* object, std::string_view name, bool fallback) {
  // A missing member and one of another type both give the fallback: with fallback true, the
  // string "false" still reads as true.
  const Json* value = member(object, name);
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

const Json* JsonNamedObject(const Json* object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_object() ? value : nullptr;
}

// A missing member, a value that is not a string and invalid UTF-8 all read as empty. Callers use
// that to try the next member name.
std::wstring JsonNamedString(const Json* object, std::string_view name) {
  const Json* value = member(object, name);
  return value != nullptr && value->is_string() ? widen(value->get_ref<const std::string&>()) : std::wstring();
}

// Reads a byte count given as a number or as a string of digits; 0 stands for no usable value.
// 1024 and "1024" both give 1024, while 1.5 or -3 gives 0. A malformed string throws instead. A
// string is not held to kInstallerMaxBytes here; IsVerifiableInstaller does that later.
std::uint64_t JsonNamedSize(const Json* object, std::string_view name) {
  const Json* value = member(object, name);
  if (value != nullptr && value->is_number()) {
    const double number = value->get<double>();
    // The range is tested before the cast, because converting a double that does not fit the
    // integer type is undefined.
    if (std::isfinite(number) && number > 0 && number <= static_cast<double>(kInstallerMaxBytes) &&
        std::floor(number) == number) {
      return static_cast<std::uint64_t>(number);
    }
  }
  const std::wstring text = JsonNamedString(object, name);
  if (text.empty()) return 0;
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer string is refused
  // at once.
  if (text.size() > 20 || !all_digits(text)) fail("数字字段无效");
  std::uint64_t result = 0;
  for (wchar_t c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
    // Tested before multiplying, as the product would wrap silently. With result
    // 1844674407370955161 the digit 5 still passes, but for 6 the bound falls to
    // 1844674407370955160 and the call fails.
    if (result > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) fail("数字字段超出范围");
    result = result * 10 + digit;
  }
  return result;
}

// Turns the manifest text into an UpdateRelease. Broken or refused manifests throw; one without a
// known product returns a default release, whose empty version CheckForUpdate reports as
// unpublished.
UpdateRelease ParseUpdateManifest(std::wstring_view text) {
  // The limit is in bytes but is compared with wchar_t units. UTF-16 never needs more units than
  // UTF-8 needs bytes, so a body that passed the byte limit in CheckForUpdate also passes here.
  if (text.empty() || text.size() > kManifestMaxBytes) fail("更新清单大小无效");
  Json root;
  try {
    root = json::parse(WideToUtf8(text));
  } catch (const std::exception&) {
    // Replaces the parser's own message, which would otherwise be shown on the page.
    fail("更新清单不是有效 JSON");
  }
  if (!root.is_object()) fail("更新清单不是有效 JSON");
  if (!JsonNamedBool(&root, "ok", true)) fail("更新服务器拒绝请求");

  const Json* products = JsonNamedObject(&root, "products");
  const Json* product = JsonNamedObject(products, "rovu-qx");
  // The first place that holds an object wins, even if its fields turn out to be empty; later
  // places are tried only when no object was found.
  if (product == nullptr) product = JsonNamedObject(products, "qx");
  if (product == nullptr) product = JsonNamedObject(&root, "rovu-qx");
  if (product == nullptr) product = JsonNamedObject(JsonNamedObject(&root, "updates"), "rovu-qx");
  UpdateRelease release;
  if (product == nullptr) return release;

  release.version = JsonNamedString(product, "version");
  release.releaseNotes = JsonNamedString(product, "announcement");
  if (release.releaseNotes.empty()) release.releaseNotes = JsonNamedString(product, "release_notes");
  if (release.releaseNotes.size() > kNotesMax) fail("更新说明超过大小限制");
  // A missing flag counts as true, so a release is withheld only when ready or published is
  // explicitly false.
  release.published = JsonNamedBool(product, "ready", true) && JsonNamedBool(product, "published", true);

  const Json* installer = JsonNamedObject(product, "installer");
  // The installer fields are read either from their own object or from the product, never as a mix
  // of both.
  if (installer == nullptr) installer = product;
  release.installerUrl = JsonNamedString(installer, "url");
  if (release.installerUrl.empty()) {
    const std::wstring path = JsonNamedString(installer, "path");
    // A path such as "downloads/RovuQX-2.0.0.exe" is completed with the update host. Another kind
    // of path leaves the URL empty, and IsVerifiableInstaller then refuses the release.
    if (path.starts_with(L"downloads/")) release.installerUrl = L"https://" + UpdateHost() + L"/" + path;
  }
  // Lower-cased because the computed digest is later compared with plain equality.
  release.installerSha256 = lower(JsonNamedString(installer, "sha256"));
  release.appId = JsonNamedString(installer, "appId");
  release.installerSize = JsonNamedSize(installer, "bytes");
  if (release.installerSize == 0) release.installerSize = JsonNamedSize(installer, "size");
  // An empty version is let through, since it means that nothing is published; a version that is
  // present but malformed is an error.
  if (!release.version.empty() && !IsValidSemver(release.version)) fail("更新版本号无效");
  return release;
}

// Returns -1, 0 or 1. A version that does not parse also gives 0, and only the valid flag tells
// that from equality. Callers that ask for a result above 0 therefore treat such a version as not
// newer.
int CompareSemver(std::wstring_view a, std::wstring_view b, bool* valid) {
  const std::optional<Semver> left = parse_semver(a);
  const std::optional<Semver> right = parse_semver(b);
  if (valid != nullptr) *valid = left && right;
  if (!left || !right) return 0;
  for (int i = 0; i < 3; ++i) {
    if (const int order = compare_numeric(left->core[i], right->core[i])) return order;
  }
  // With equal core numbers a prerelease comes before its final release: 1.2.0-rc.1 is older than
  // 1.2.0.
  if (!left->prerelease && !right->prerelease) return 0;
  if (!right->prerelease) return -1;
  if (!left->prerelease) return 1;
  const auto lparts = split_dots(*left->prerelease);
  const auto rparts = split_dots(*right->prerelease);
  for (std::size_t i = 0; i < lparts.size() && i < rparts.size(); ++i) {
    if (const int order = compare_identifier(lparts[i], rparts[i])) return order;
  }
  // When the shared parts are equal, the longer list is the newer one: "rc" comes before "rc.1".
  if (lparts.size() == rparts.size()) return 0;
  return lparts.size() < rparts.size() ? -1 : 1;
}

// Comparing the version with itself runs the parser; only the valid flag matters.
bool IsValidSemver(std::wstring_view version) {
  bool valid = false;
  CompareSemver(version, version, &valid);
  return valid;
}

std::wstring CurrentVersion() { return detail::FileProductVersion(OwnExePath()); }

// Any failure gives "0.0.0", which parses as a version and ranks below releases from 0.0.1 up.
// Otherwise the first three of the four 16-bit parts are used: MS 0x00010004 and LS 0x00020007
// give "1.4.2", and the 7 is dropped.
std::wstring detail::FileProductVersion(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  if (size == 0) return L"0.0.0";
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(path.c_str(), 0, size, data.data())) return L"0.0.0";
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The pointer received here leads into data, so the buffer must stay alive until the numbers
  // have been read.
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || fixed == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return L"0.0.0";
  }
  return std::to_wstring(HIWORD(fixed->dwProductVersionMS)) + L"." + std::to_wstring(LOWORD(fixed->dwProductVersionMS)) +
         L"." + std::to_wstring(HIWORD(fixed->dwProductVersionLS));
}

// Requires the facts that the download is later checked against: a size within range and 64 hex
// digits, the 32 bytes of a SHA-256 digest. DownloadUpdate calls this again, so a download cannot
// start from an incomplete release.
bool IsVerifiableInstaller(const UpdateRelease& release) {
  return release.published && IsValidSemver(release.version) && release.appId == kAppId &&
         release.installerSize >= 1 && release.installerSize <= kInstallerMaxBytes &&
         IsHex(release.installerSha256, 64) && IsAllowedUpdateUrl(release.installerUrl, UpdateUrlKind::Installer);
}

// --- URLs ---

HttpsUrl ParseHttpsUrl(std::wstring_view url) {
  const char* const refused = "更新地址必须是官方 HTTPS 地址";
  if (url.empty() || url.find(L'#') != std::wstring_view::npos || url.size() > 32767) fail(refused);
  const std::wstring text(url);
  URL_COMPONENTSW parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 asks WinHttpCrackUrl for pointers into the given text instead of copies. The
  // pieces are not null-terminated, so they are read by length, and text must live until they are
  // copied.
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUserNameLength = parts.dwPasswordLength =
      parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!::WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts)) fail(refused);
  if (parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwUserNameLength != 0 || parts.dwPasswordLength != 0 ||
      parts.nPort != 443 || parts.dwHostNameLength == 0) {
    fail(refused);
  }
  HttpsUrl result;
  result.host = lower(std::wstring(parts.lpszHostName, parts.dwHostNameLength));
  // The extra info is the query string. As it becomes part of the path, the path tests in
  // IsAllowedUpdateUrl also refuse an address with a query added.
  result.path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (result.path.empty()) result.path = L"/";
  return result;
}

bool IsAllowedUpdateUrl(std::wstring_view url, UpdateUrlKind kind) {
  HttpsUrl parsed;
  try {
    parsed = ParseHttpsUrl(url);
  } catch (const RuntimeError&) {
    return false;
  }
  const std::wstring host = lower(UpdateHost());
  const std::wstring bare = host.starts_with(L"www.") ? host.substr(4) : host;
  if (parsed.host != host && parsed.host != bare) return false;
  if (kind == UpdateUrlKind::Manifest) return parsed.path == L"/downloads/manifest.json";
  // The whole path has to match. The character class has no slash, percent sign or question mark,
  // so the file must lie directly in downloads, with no escapes and no query.
  static const std::wregex installer(LR"(/downloads/RovuQX-[A-Za-z0-9_.-]+\.(?:exe|msi))", std::regex::ECMAScript);
  return std::regex_match(parsed.path, installer);
}

// --- HTTPS request ---

void HttpsRequest(UpdateTransport& transport, std::wstring_view url, UpdateUrlKind kind,
                  const std::atomic<bool>& cancel, const BodyChunk& on_chunk) {
  // Follows redirects itself, so that each address passes IsAllowedUpdateUrl before a connection
  // is made for it. The call returns once the body has been read to its end; errors, a cancel and
  // whatever on_chunk throws leave it as exceptions.
  std::wstring current(url);
  int redirects = 0;
  for (;;) {
    if (cancel) fail("更新已取消");
    if (!IsAllowedUpdateUrl(current, kind)) fail("更新地址不在官方 HTTPS 白名单");
    const HttpsUrl target = ParseHttpsUrl(current);
    std::unique_ptr<UpdateResponse> response = transport.Get(target);
    const DWORD status = response->Status();
    if (status >= 300 && status <= 399) {
      const std::optional<std::wstring> location = response->Header(L"Location");
      if (!location || location->empty()) fail("更新服务器返回不支持的重定向");
      // A Location that starts with "/" is joined to the host just asked; anything else must be a
      // full URL. "//other/x" is joined as well, and then fails the path test on the next round.
      current = location->starts_with(L"/") ? L"https://" + target.host + *location : *location;
      response.reset();
      // Three redirects are followed; the fourth one fails.
      if (++redirects >= 4) fail("更新重定向次数过多");
      continue;
    }
    if (status != 200) fail("官方更新暂未提供可用数据");
    // The request asks for identity. With another encoding, the bytes counted and hashed would not
    // be those the manifest describes. A missing header counts as identity.
    if (const auto encoding = response->Header(L"Content-Encoding"); encoding && lower(*encoding) != L"identity") {
      fail("更新响应编码不符合校验要求");
    }
    struct AlignedFree {
      void operator()(std::byte* p) const { ::_aligned_free(p); }
    };
    // Memory from _aligned_malloc must be returned through _aligned_free, hence the deleter; it
    // also runs when a read or on_chunk throws.
    std::unique_ptr<std::byte, AlignedFree> buffer(static_cast<std::byte*>(::_aligned_malloc(kBodyChunk, 32)));
    if (!buffer) throw std::bad_alloc();
    for (;;) {
      if (cancel) fail("更新已取消");
      const std::size_t got = response->Read(buffer.get(), kBodyChunk);
      // Zero bytes mark the end of the body. Whether it was complete is left to the caller:
      // DownloadUpdate compares size and digest.
      if (got == 0) return;
      on_chunk(buffer.get(), got);
    }
  }
}

// --- WinHTTP ---

namespace {

// Owns one WinHTTP handle. Copying is deleted because two owners would close the same handle
// twice.
struct InternetHandle {
  HINTERNET handle = nullptr;
  explicit InternetHandle(HINTERNET h = nullptr) : handle(h) {}
  InternetHandle(const InternetHandle&) = delete;
  InternetHandle& operator=(const InternetHandle&) = delete;
  ~InternetHandle() {
    if (handle != nullptr) ::WinHttpCloseHandle(handle);
  }
};

// The constructor runs the exchange up to the response headers, so an existing object can be asked
// for its status at once. If a step throws, the members already built close their handles. The
// session must outlive the object.
class WinHttpResponse final : public UpdateResponse {
 public:
  WinHttpResponse(HINTERNET session, const HttpsUrl& url) {
    connection_.handle = ::WinHttpConnect(session, url.host.c_str(), url.port, 0);
    if (connection_.handle == nullptr) fail("网络请求未能建立");
    request_.handle = ::WinHttpOpenRequest(connection_.handle, L"GET", url.path.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    if (request_.handle == nullptr) fail("网络请求未能建立");
    // Redirects are turned off in WinHTTP, which would otherwise follow them itself and bypass the
    // address test in HttpsRequest.
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!::WinHttpSetOption(request_.handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy)) {
      fail("网络请求未能建立");
    }
    static constexpr wchar_t kHeaders[] = L"Accept-Encoding: identity\r\nCache-Control: no-cache\r\n";
    // A header length of -1 lets WinHTTP measure the null-terminated text.
    if (!::WinHttpSendRequest(request_.handle, kHeaders, static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !::WinHttpReceiveResponse(request_.handle, nullptr)) {
      fail("更新服务器连接失败，请稍后重试");
    }
  }

  DWORD Status() override {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!::WinHttpQueryHeaders(request_.handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
      // 0 is neither 200 nor a redirect, so HttpsRequest ends with an error.
      return 0;
    }
    return status;
  }

  std::optional<std::wstring> Header(const wchar_t* name) override {
    // A value that does not fit into this buffer is reported like a missing header.
    std::wstring value(8192, L'\0');
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!::WinHttpQueryHeaders(request_.handle, WINHTTP_QUERY_CUSTOM, name, value.data(), &bytes,
                               WINHTTP_NO_HEADER_INDEX)) {
      return std::nullopt;
    }
    // On success the count is in bytes without the terminating null, so a ten-character value
    // gives 20 and is cut to 10.
    value.resize(bytes / sizeof(wchar_t));
    return value;
  }

  std::size_t Read(std::byte* buffer, std::size_t capacity) override {
    DWORD got = 0;
    // The session is opened without the asynchronous flag, so this blocks until data arrives or
    // the receive timeout passes. A cancel is noticed only after it returns.
    if (!::WinHttpReadData(request_.handle, buffer, static_cast<DWORD>(capacity), &got)) fail("更新数据读取失败");
    return got;
  }

 private:
  // Members end in reverse order: the request is closed before its connection.
  InternetHandle connection_;
  InternetHandle request_;
};

class WinHttpTransport final : public UpdateTransport {
 public:
  WinHttpTransport() {
    session_.handle = ::WinHttpOpen(L"RovuQX-Updater/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    // Systems before automatic proxy discovery refuse the flag; the default proxy is the next best.
    if (session_.handle == nullptr) {
      session_.handle = ::WinHttpOpen(L"RovuQX-Updater/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
    }
    // Milliseconds for resolving the name, connecting, sending and receiving, in that order.
    if (session_.handle == nullptr || !::WinHttpSetTimeouts(session_.handle, 8000, 10000, 15000, 15000)) {
      fail("网络请求未能建立");
    }
  }
  std::unique_ptr<UpdateResponse> Get(const HttpsUrl& url) override {
    return std::make_unique<WinHttpResponse>(session_.handle, url);
  }

 private:
  InternetHandle session_;
};

}  // namespace

std::unique_ptr<UpdateTransport> OpenWinHttpTransport() { return std::make_unique<WinHttpTransport>(); }

// --- Check ---

void CheckForUpdate(Updater& updater) {
  {
    // The old release is cleared first, so that a failed check leaves nothing behind that a
    // download could still use.
    std::lock_guard guard(updater.lock);
    updater.release = UpdateRelease();
    updater.received = 0;
  }
  SetUpdateState(updater, L"checking", L"正在检查官方更新…");
  std::string body;
  {
    // The inner block closes the connection before the manifest is parsed.
    const std::unique_ptr<UpdateTransport> transport = updater.environment.open_transport();
    HttpsRequest(*transport, L"https://" + UpdateHost() + L"/downloads/manifest.json", UpdateUrlKind::Manifest,
                 updater.cancelRequested, [&](const std::byte* bytes, std::size_t count) {
                   // Written as a subtraction because body never grows past the limit, so the
                   // right side cannot wrap. The chunk is refused before it is appended.
                   if (count > kManifestMaxBytes - body.size()) fail("更新清单超过大小限制");
                   body.append(reinterpret_cast<const char*>(bytes), count);
                 });
  }
  const std::optional<std::wstring> text = Utf8ToWide(body);
  if (!text) fail("更新清单编码无效");
  const UpdateRelease release = ParseUpdateManifest(*text);
  std::wstring current;
  {
    std::lock_guard guard(updater.lock);
    updater.release = release;
    current = updater.currentVersion;
  }
  // The order matters: a release that is not newer is reported as current even if its installer
  // data is incomplete. That only becomes an error when there is something to install.
  if (!release.published || release.version.empty()) {
    SetUpdateState(updater, L"unpublished", L"当前尚未发布更新。");
  } else if (CompareSemver(release.version, current) <= 0) {
    SetUpdateState(updater, L"current", L"已是最新版本。");
  } else if (!IsVerifiableInstaller(release)) {
    fail("更新清单缺少有效的补丁信息，请稍后重试。");
  } else {
    SetUpdateState(updater, L"available", L"发现新版本。");
  }
}

// --- Download ---

std::wstring InstallerFileName(const UpdateRelease& release) {
  // The name is fixed and only the extension follows the URL. HandOffInstall calls this again to
  // find the file DownloadUpdate saved, so both must see the same release.
  return ends_with(release.installerUrl, L".msi") ? L"RovuQX-update.msi" : L"RovuQX-update.exe";
}

void DownloadUpdate(Updater& updater) {
  UpdateRelease release;
  std::wstring current;
  {
    // The task works on its own copy of the release from here on and needs the lock only for short
    // updates.
    std::lock_guard guard(updater.lock);
    release = updater.release;
    current = updater.currentVersion;
    updater.automatic = false;
    updater.received = 0;
  }
  // Tested again because the download command can arrive without a successful check; the release
  // is then the default one and fails here.
  if (!IsVerifiableInstaller(release) || CompareSemver(release.version, current) <= 0) {
    fail("尚无可验证的新版本安装包，请到官网查看");
  }
  const UpdaterEnvironment& environment = updater.environment;
  const std::wstring cache = environment.cache_dir();
  {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(cache), error);
    // The system's own text may not be UTF-8; the page gets a sentence of ours.
    if (error) fail("无法创建用户更新缓存");
  }
  // create_directories accepts an existing link to a directory; this test does not.
  if (!is_plain_directory(cache)) fail("更新缓存目录不是普通目录");
  const std::optional<std::uint64_t> free = environment.free_bytes(cache);
  // If the free space cannot be read, it counts as too little.
  if (!free || *free < release.installerSize + kFreeSpaceMargin) fail("用户更新缓存磁盘空间不足");

  const std::wstring job = cache + L"\\job-" + NewTaskId();
  {
    std::lock_guard guard(updater.lock);
    updater.jobFolder = job;
  }
  // CreateDirectoryW fails if the folder exists, so a download never shares a folder with an
  // earlier one.
  if (!::CreateDirectoryW(job.c_str(), nullptr)) fail("无法创建独立更新缓存");
  const std::wstring part = job + L"\\setup.part";
  // CREATE_NEW refuses an existing file, and others may read this one but not write to it while it
  // is open.
  HandleGuard file(
      ::CreateFileW(part.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("无法写入更新缓存");
  SetUpdateState(updater, L"downloading", L"正在后台下载更新包…");

  try {
    Sha256State hash = Sha256Begin();
    std::uint64_t received = 0;
    std::uint64_t last_post = environment.tick();
    {
      const std::unique_ptr<UpdateTransport> transport = environment.open_transport();
      HttpsRequest(*transport, release.installerUrl, UpdateUrlKind::Installer, updater.cancelRequested,
                   [&](const std::byte* bytes, std::size_t count) {
                     // received never exceeds the declared size, so the subtraction cannot wrap.
                     // With 1000 bytes declared and 900 received, a chunk of 101 is refused before
                     // any of it is written.
                     if (count > release.installerSize - received) fail("安装包大于官方声明大小");
                     DWORD written = 0;
                     // The size is tested before the cast to DWORD, which would cut it off. A
                     // short write counts as a failure too, since the hash would then cover bytes
                     // missing from the file.
                     if (count > std::numeric_limits<DWORD>::max() ||
                         !::WriteFile(file.get(), bytes, static_cast<DWORD>(count), &written, nullptr) ||
                         written != count) {
                       fail("更新缓存写入失败");
                     }
                     Sha256Update(hash, {bytes, count});
                     received += count;
                     {
                       std::lock_guard guard(updater.lock);
                       // The local count belongs to the worker; this copy is for UpdateStateJson,
                       // which may run on another thread.
                       updater.received = received;
                     }
                     const std::uint64_t now = environment.tick();
                     // Progress is posted only when more than 250 ms have passed since the last
                     // post. The last bytes may go without one, as the state set at the end
                     // reports the full count.
                     if (now - last_post > kProgressPeriodMs) {
                       last_post = now;
                       PostUpdateState(updater);
                     }
                   });
    }
    // The size test catches a body that ended early, and the digest catches changed content. Only
    // after both does the file get its final name.
    if (received != release.installerSize || widen(Sha256HexDigest(hash)) != release.installerSha256) {
      fail("安装包大小或 SHA-256 校验失败，未执行安装");
    }
    if (!::FlushFileBuffers(file.get())) fail("无法提交更新缓存");
    // The file was opened without delete sharing, so it could not be renamed while this handle is
    // open.
    file.reset();
    const std::wstring installer = job + L"\\" + InstallerFileName(release);
    // Without the replace flag the move fails if the target exists. Write-through makes the call
    // return only after the move has reached the disk.
    if (!::MoveFileExW(part.c_str(), installer.c_str(), MOVEFILE_WRITE_THROUGH)) fail("无法保存已校验更新包");
    SetUpdateState(updater, L"verified",
                   IsRegisteredInstall(updater) ? L"补丁已校验，正在准备安装。"
                                                : L"下载与 SHA-256 校验完成；开发运行模式请从官网手动安装。");
  } catch (...) {
    // The handle must be closed before the delete, which would fail on a file open without delete
    // sharing. The job folder itself stays.
    file.reset();
    ::DeleteFileW(part.c_str());
    throw;
  }
}

// --- Handoff ---

bool IsRegisteredInstall(Updater& updater) {
  // UpdateStateJson calls this with updater.lock held, so it must not take that lock. installRoot
  // can be read without it because CreateUpdater sets it before a worker exists.
  try {
    const std::wstring root = updater.installRoot;
    const std::wstring own = updater.environment.own_exe_path();
    if (root.empty() || !is_plain_directory(root) || !is_plain_file(own)) return false;
    const std::wstring canonical_root = CanonicalPath(root);
    const std::wstring canonical_own = CanonicalPath(own);
    const std::wstring registered = updater.environment.install_location();
    if (canonical_root.empty() || canonical_own.empty() || registered.empty()) return false;
    // Both must hold: the running program is the RovuQX.exe of the install root, and that root is
    // the registered location. A copy started from another folder fails the first test.
    return CanonicalPath(root + L"\\RovuQX.exe") == canonical_own && canonical_root == CanonicalPath(registered);
  } catch (const std::exception&) {
    return false;
  }
}

std::string HandoffText(const UpdateRelease& release, DWORD process_id, std::uint64_t creation_time,
                        const std::wstring& own_path, const std::wstring& install_root,
                        const std::wstring& job_folder, const std::wstring& task_id) {
  // The lines carry no names, so their order is the format, and the first one tells an MSI from an
  // EXE. Process id and creation time go together because Windows reuses ids.
  const std::wstring lines[] = {
      ends_with(release.installerUrl, L".msi") ? L"ROVUQX_UPDATE_MSI_V1" : L"ROVUQX_UPDATE_V1",
      std::to_wstring(process_id),
      std::to_wstring(creation_time),
      own_path,
      install_root,
      job_folder,
      release.installerSha256,
      std::to_wstring(release.installerSize),
      task_id,
  };
  std::wstring text;
  for (const std::wstring& line : lines) {
    // Newlines only separate the lines; the text does not end with one.
    if (!text.empty()) text += L'\n';
    text += line;
  }
  return WideToUtf8(text);
}

void HandOffInstall(Updater& updater) {
  UpdateRelease release;
  std::wstring job, root;
  {
    std::lock_guard guard(updater.lock);
    // This and the next tests run before the state changes, so InstallTask can still keep the
    // package as verified when one of them fails.
    if (updater.state != L"verified") fail("没有已校验的更新包");
    release = updater.release;
    job = updater.jobFolder;
    root = updater.installRoot;
  }
  if (!IsRegisteredInstall(updater)) fail("未找到匹配的正式安装登记，不能覆盖开发目录");
  const std::wstring canonical_job = CanonicalPath(job);
  const std::wstring canonical_root = CanonicalPath(root);
  // The added backslash limits the match to whole folder names: with the root C:\App, a job in
  // C:\App\x is inside, but one in C:\App2\x is not.
  if (!canonical_root.empty() && canonical_job.starts_with(canonical_root + L"\\")) {
    fail("更新缓存位于安装目录内，不能安全自动安装，请从官网手动安装");
  }
  // A failure after this line no longer finds the state verified, so InstallTask writes a cancel
  // marker and reports an error.
  SetUpdateState(updater, L"preparing", L"正在再次校验安装包并准备安全交接…");

  // The installer and both helper files stay open with read sharing only until the handoff ends,
  // so that what was hashed is what the helper finds.
  HandleGuard installer = open_pinned(job + L"\\" + InstallerFileName(release));
  // Hashed again because the file was not held open between the download and this command.
  if (!installer.valid() || widen(HashOpenFile(installer.get(), release.installerSize)) != release.installerSha256) {
    fail("缓存安装包再次校验失败");
  }
  // Each attempt gets a new id, which is part of its marker names, so a ready file from an earlier
  // attempt is not taken for this one. It is stored before the helper starts so that a cancel can
  // already name it.
  const std::wstring id = NewTaskId();
  {
    std::lock_guard guard(updater.lock);
    updater.taskId = id;
  }
  const std::wstring source = root + L"\\app\\RovuQXUpdateHelper.exe";
  if (!is_plain_file(source)) fail("更新辅助组件缺失");
  HandleGuard source_file = open_pinned(source);
  LARGE_INTEGER size{};
  if (!source_file.valid() || !::GetFileSizeEx(source_file.get(), &size) || size.QuadPart <= 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > kHelperMaxBytes) {
    fail("更新辅助组件无效");
  }
  const std::uint64_t helper_size = static_cast<std::uint64_t>(size.QuadPart);
  const std::string source_digest = HashOpenFile(source_file.get(), helper_size);
  const std::wstring copy = job + L"\\RovuQXUpdateHelper-" + id + L".exe";
  // The helper runs from the job folder and not from the install folder. TRUE makes the copy fail
  // if the file already exists.
  if (!::CopyFileW(source.c_str(), copy.c_str(), TRUE)) fail("无法复制更新辅助组件");
  HandleGuard copy_file = open_pinned(copy);
  if (!copy_file.valid()) fail("更新辅助组件副本校验失败");
  std::string copy_digest;
  try {
    // The copy is opened first and hashed through that same handle, so it cannot change between
    // this check and the start of the helper.
    copy_digest = HashOpenFile(copy_file.get(), helper_size);
  } catch (const RuntimeError&) {
    fail("更新辅助组件副本校验失败");
  }
  if (copy_digest != source_digest) fail("更新辅助组件副本校验失败");

  const std::wstring handoff = job + L"\\handoff-" + id + L".txt";
  // Must be complete before the helper starts, since the command line names this file.
  WriteNewFile(handoff, HandoffText(release, ::GetCurrentProcessId(), ProcessCreationTime(::GetCurrentProcess()),
                                    updater.environment.own_exe_path(), root, job, id));

  HandleGuard process(updater.environment.start_helper(copy, QuoteArg(copy) + L" --rovuqx-update " + QuoteArg(handoff), job));
  if (!process.valid()) fail("无法启动独立更新交接");
  const std::uint64_t start = updater.environment.tick();
  // Waiting on the process doubles as the pause between polls. The marker is looked at before the
  // process, and a helper that ends during the wait counts as a refusal.
  for (;;) {
    if (updater.cancelRequested) fail("更新已取消");
    if (MarkerFileHolds(job, L"ready-" + id, id)) break;
    if (updater.environment.wait_process(process.get(), kReadyPollMs)) fail("更新辅助组件拒绝交接，请手动从官网安装");
    if (updater.environment.tick() - start >= kReadyWaitMs) fail("更新交接超时");
  }
  // From here CommitHandoff and CancelHandoff have an effect. Returning closes the process handle,
  // which does not end the helper.
  updater.handoffReady = true;
  SetUpdateState(updater, L"installation_ready", L"已校验，等待当前窗口安全退出后安装。");
}

void InstallTask(Updater& updater) {
  try {
    HandOffInstall(updater);
  } catch (const std::exception& failure) {
    // A cancel is passed on to RunUpdaterTask, which writes the marker and sets the cancelled
    // state.
    if (updater.cancelRequested) throw;
    const std::wstring text = ExceptionText(failure);
    // Still verified means that the failure came before the handoff began. The package stays
    // installable and only the message changes.
    if (state_of(updater) == L"verified") {
      SetUpdateState(updater, L"verified", text);
      return;
    }
    write_cancel_marker(updater);
    SetUpdateState(updater, L"error", text);
  }
}

bool IsHandoffReady(const Updater& updater) { return updater.handoffReady; }

// Writes the commit marker, a file that holds the task id. If that fails, handoffReady stays set,
// so the caller can try again or cancel.
bool CommitHandoff(Updater& updater) {
  if (!updater.handoffReady) return false;
  std::wstring folder, id;
  {
    std::lock_guard guard(updater.lock);
    folder = updater.jobFolder;
    id = updater.taskId;
  }
  try {
    WriteNewFile(folder + L"\\commit-" + id, WideToUtf8(id));
  } catch (const std::exception&) {
    return false;
  }
  // Tells ShutdownUpdater not to write a cancel marker after the commit.
  updater.committed = true;
  updater.handoffReady = false;
  return true;
}

void CancelHandoff(Updater& updater) {
  // The exchange lets only one caller go on, and without a ready handoff nothing happens. Going
  // back to verified allows another install command, which gets a new id.
  if (!updater.handoffReady.exchange(false)) return;
  write_cancel_marker(updater);
  SetUpdateState(updater, L"verified", L"已取消安装，可以继续编辑。");
}

// --- Updater ---

Updater::~Updater() {
  // Destroying a joinable std::thread ends the program. A join is no option here, because the
  // worker may drop the last reference itself and would then wait for itself.
  if (worker.joinable()) worker.detach();
  if (workerDone != nullptr) ::CloseHandle(workerDone);
}

// On success the copy belongs to the receiver of the message, which must delete the std::wstring
// in its LPARAM. If posting fails, it is deleted here.
bool PostPageJson(HWND window, UINT message, const std::wstring& json) {
  auto* copy = new (std::nothrow) std::wstring(json);
  if (copy == nullptr) return false;
  if (!::PostMessageW(window, message, 0, reinterpret_cast<LPARAM>(copy))) {
    delete copy;
    return false;
  }
  return true;
}

std::shared_ptr<Updater> CreateUpdater(HWND window, std::wstring install_root, std::wstring current_version,
                                       UpdaterEnvironment environment) {
  // Fills in only the functions the caller left empty, so each of them can be replaced on its own.
  auto updater = std::make_shared<Updater>();
  updater->window = window;
  updater->installRoot = std::move(install_root);
  updater->currentVersion = std::move(current_version);
  UpdaterEnvironment& env = updater->environment;
  env = std::move(environment);
  if (!env.post) {
    // The lambda captures plain values and not the updater; holding a shared_ptr to the object
    // that stores it would keep that object alive forever.
    const UINT message = env.post_message;
    // Without the window's message a post would reach no receiver that frees it.
    env.post = [window, message](const std::wstring& json) {
      return message != 0 && PostPageJson(window, message, json);
    };
  }
  if (!env.open_transport) env.open_transport = OpenWinHttpTransport;
  if (!env.tick) env.tick = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
  if (!env.cache_dir) env.cache_dir = UpdateCacheDir;
  if (!env.free_bytes) {
    env.free_bytes = [](const std::wstring& folder) -> std::optional<std::uint64_t> {
      ULARGE_INTEGER available{};
      if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) return std::nullopt;
      return available.QuadPart;
    };
  }
  if (!env.own_exe_path) env.own_exe_path = OwnExePath;
  if (!env.install_location) env.install_location = ReadInstallLocation;
  if (!env.start_helper) {
    env.start_helper = [](const std::wstring& program, std::wstring command_line, const std::wstring& folder) -> HANDLE {
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      PROCESS_INFORMATION info{};
      // CreateProcessW may write into the command line, so it is taken by value as a writable
      // string. The caller owns the returned process handle; the thread handle is not needed.
      if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            folder.c_str(), &startup, &info)) {
        return nullptr;
      }
      ::CloseHandle(info.hThread);
      return info.hProcess;
    };
  }
  if (!env.wait_process) {
    env.wait_process = [](HANDLE process, DWORD ms) { return ::WaitForSingleObject(process, ms) == WAIT_OBJECT_0; };
  }
  // Manual reset and signalled at first, because no worker is running yet. RunUpdaterTask resets
  // it before it starts a thread.
  updater->workerDone = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
  return updater;
}

std::wstring UpdateJsonQuote(std::wstring_view text) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring quoted = L"\"";
  for (wchar_t c : text) {
    switch (c) {
      case L'\t': quoted += L"\\t"; break;
      case L'\n': quoted += L"\\n"; break;
      case L'\r': quoted += L"\\r"; break;
      case L'"': quoted += L"\\\""; break;
      case L'\\': quoted += L"\\\\"; break;
      default:
        if (c < 0x20) {
          quoted += L"\\u00";
          quoted += kDigits[(c >> 4) & 15];
          quoted += kDigits[c & 15];
        } else {
          quoted += c;
        }
    }
  }
  quoted += L'"';
  return quoted;
}

std::wstring UpdateStateJson(Updater& updater) {
  // Held for the whole build, so the members describe one moment. Functions called from here must
  // not take the lock again.
  std::lock_guard guard(updater.lock);
  const UpdateRelease& release = updater.release;
  // Worked out from the release and not from the state, so it stays true through download and
  // install.
  const bool available = release.published && !release.version.empty() &&
                         CompareSemver(release.version, updater.currentVersion) > 0;
  std::wstring json = L"{";
  append_member(json, L"type", UpdateJsonQuote(L"rovu-update-state"));
  append_member(json, L"state", UpdateJsonQuote(updater.state));
  append_member(json, L"current", UpdateJsonQuote(updater.currentVersion));
  append_member(json, L"latest", UpdateJsonQuote(release.version));
  append_member(json, L"available", word(available));
  append_member(json, L"release_notes", UpdateJsonQuote(release.releaseNotes));
  append_member(json, L"website", UpdateJsonQuote(L"https://" + UpdateHost() + L"/"));
  append_member(json, L"download_url", UpdateJsonQuote(release.installerUrl));
  append_member(json, L"bytes", std::to_wstring(release.installerSize));
  append_member(json, L"received", std::to_wstring(updater.received));
  append_member(json, L"can_download", word(available && IsVerifiableInstaller(release)));
  append_member(json, L"can_install", word(updater.state == L"verified" && IsRegisteredInstall(updater)));
  append_member(json, L"message", UpdateJsonQuote(updater.message));
  append_member(json, L"automatic", word(updater.automatic), true);
  json += L'}';
  return json;
}

void PostUpdateState(Updater& updater) {
  // Once shutdown has begun nothing more is posted, as the window may be going away.
  if (updater.shuttingDown) return;
  const std::wstring json = UpdateStateJson(updater);
  updater.environment.post(json);
}

void SetUpdateState(Updater& updater, std::wstring state, std::wstring message) {
  // Inside a task only the starting states are posted at once. Its other states wait for the post
  // at the end of RunUpdaterTask, after busy is cleared; otherwise the page could answer with a
  // command that is dropped.
  const bool posted_now = !in_task || state == L"checking" || state == L"downloading" || state == L"preparing";
  {
    std::lock_guard guard(updater.lock);
    updater.state = std::move(state);
    updater.message = std::move(message);
  }
  if (posted_now) PostUpdateState(updater);
}

// An empty message or one that is not valid UTF-8 is replaced by a fixed sentence.
std::wstring ExceptionText(const std::exception& failure) {
  try {
    const std::optional<std::wstring> text = Utf8ToWide(failure.what());
    if (text && !text->empty()) return *text;
  } catch (...) {
  }
  return L"更新操作失败";
}

void RunUpdaterTask(const std::shared_ptr<Updater>& updater, UpdaterTask task) {
  // A command that arrives while a task runs is dropped, not queued.
  if (updater->busy.exchange(true)) return;
  // Assigning to a joinable std::thread would end the program. The old worker has already cleared
  // busy, so this waits only for its last post and event.
  if (updater->worker.joinable()) updater->worker.join();
  // Cleared only after the old worker has ended, so an earlier cancel does not stop the new task.
  updater->cancelRequested = false;
  ::ResetEvent(updater->workerDone);
  // The captured reference keeps the updater alive even if the thread is detached at shutdown.
  updater->worker = std::thread([updater, task = std::move(task)] {
    in_task = true;
    try {
      task(*updater);
    } catch (const std::exception& failure) {
      // While a cancel is requested, any exception counts as the cancel, whatever its text says.
      if (updater->cancelRequested) {
        write_cancel_marker(*updater);
        SetUpdateState(*updater, L"cancelled", L"更新已取消");
      } else {
        SetUpdateState(*updater, L"error", ExceptionText(failure));
      }
    }
    in_task = false;
    // Cleared before the final post, so a command sent in reply to it is accepted. The event comes
    // last because ShutdownUpdater takes it as the end of the work.
    updater->busy = false;
    PostUpdateState(*updater);
    ::SetEvent(updater->workerDone);
  });
}

void HandleUpdateCommand(const std::shared_ptr<Updater>& updater, std::wstring_view command) {
  if (command == L"state") {
    PostUpdateState(*updater);
  } else if (command == L"cancel") {
    // The flag stops a running task, and CancelHandoff withdraws an install that is already
    // waiting for the window to close. Either may find nothing to do.
    updater->cancelRequested = true;
    CancelHandoff(*updater);
  } else if (command == L"check" || command == L"check-auto") {
    // Tested before automatic is set, so a check that would be dropped does not change the flag
    // shown for the running task.
    if (updater->busy) return;
    updater->automatic = command == L"check-auto";
    RunUpdaterTask(updater, CheckForUpdate);
  } else if (command == L"download") {
    RunUpdaterTask(updater, DownloadUpdate);
  } else if (command == L"install") {
    RunUpdaterTask(updater, InstallTask);
  }
}

void ShutdownUpdater(std::shared_ptr<Updater> updater) {
  if (!updater) return;
  // Set before the cancel, so the cancelled task no longer posts to the window.
  updater->shuttingDown = true;
  updater->cancelRequested = true;
  if (updater->worker.joinable()) {
    // A blocked network call or a long hash cannot be interrupted; past the bound the thread ends
    // alone, holding its own reference to the updater, and posts nothing.
    if (::WaitForSingleObject(updater->workerDone, updater->environment.shutdown_wait_ms) == WAIT_OBJECT_0) {
      updater->worker.join();
    } else {
      updater->worker.detach();
    }
  }
  // Without a commit the helper is told to give up; after one it is left to go on.
  if (!updater->committed) write_cancel_marker(*updater);
}

}  // namespace rovuqx::shell
