/*
 * Implements the file, hash, registry, path and text helpers that the update programs build on.
 * Hashing runs from Sha256Begin through any number of Sha256Update calls to one Sha256HexDigest;
 * HashOpenFile drives that sequence over an open file, using a read buffer kept per thread. Path
 * identity goes through CanonicalPathOf, and the plain-entry tests share one attribute check.
 * Failures mostly leave through fail as a RuntimeError, while the lookups and tests answer with an
 * empty or false result.
 */
#include "shell_update_support/shell_update_support.h"

#include <bcrypt.h>
#include <objbase.h>
#include <shlobj.h>

#include <malloc.h>

#include <cstring>
#include <cwctype>
#include <filesystem>
#include <limits>
#include <new>
#include <utility>

#include "base/errors.h"

namespace rovuqx::shell {
namespace {

constexpr std::size_t kReadChunk = 262144;
constexpr std::size_t kReadAlignment = 32;

// The thread's read buffer: allocated zero-filled on its first hashing call and freed when the
// thread ends, so no call allocates one and no two threads share one. It hangs off a fiber-local
// slot whose callback frees it at thread exit: the C++ runtime's thread_local destructors run
// after mingw's emulated thread storage is gone.
void free_read_buffer(void* buffer) { ::_aligned_free(buffer); }

DWORD read_buffer_slot() {
  // The slot is allocated once for the process, and each thread stores its own buffer pointer in
  // it. A failed allocation is remembered too, and read_buffer checks for it on each call.
  static const DWORD slot = ::FlsAlloc([](void* buffer) { free_read_buffer(buffer); });
  return slot;
}

std::byte* read_buffer() {
  const DWORD slot = read_buffer_slot();
  if (slot == FLS_OUT_OF_INDEXES) throw std::bad_alloc();
  if (void* buffer = ::FlsGetValue(slot)) return static_cast<std::byte*>(buffer);
  void* buffer = ::_aligned_malloc(kReadChunk, kReadAlignment);
  if (buffer == nullptr) throw std::bad_alloc();
  std::memset(buffer, 0, kReadChunk);
  // Until the slot holds the pointer nothing else would free the buffer, so a failed store has to
  // free it here.
  if (!::FlsSetValue(slot, buffer)) {
    ::_aligned_free(buffer);
    throw std::bad_alloc();
  }
  return static_cast<std::byte*>(buffer);
}

[[noreturn]] void fail(const char* message) { throw RuntimeError(message); }

}  // namespace

HandleGuard& HandleGuard::operator=(HandleGuard&& other) noexcept {
  // other gives up its handle before reset closes the old one, so exactly one guard owns it
  // afterwards. Without the self test, the guard would empty itself and keep nothing.
  if (this != &other) reset(other.release());
  return *this;
}

// Hands the handle to the caller, who must close it; the guard is left empty.
HANDLE HandleGuard::release() noexcept { return std::exchange(handle_, nullptr); }

// Closes the old handle before storing the new one, so it must not be given the handle it already
// holds: that one would be closed and then kept.
void HandleGuard::reset(HANDLE handle) noexcept {
  if (valid()) ::CloseHandle(handle_);
  handle_ = handle;
}

// Moving the vector hands over its heap block without changing the address, which the hash object
// inside it depends on. The nulled handles keep the source's destructor from closing them a second
// time.
Sha256State::Sha256State(Sha256State&& other) noexcept
    : algorithm_(std::exchange(other.algorithm_, nullptr)),
      hash_(std::exchange(other.hash_, nullptr)),
      object_(std::move(other.object_)) {}

Sha256State& Sha256State::operator=(Sha256State&& other) noexcept {
  if (this != &other) {
    // This object's own hash has to be destroyed while its storage still exists, before object_ is
    // replaced.
    release();
    algorithm_ = std::exchange(other.algorithm_, nullptr);
    hash_ = std::exchange(other.hash_, nullptr);
    object_ = std::move(other.object_);
  }
  return *this;
}

Sha256State::~Sha256State() { release(); }

// The hash object lives in object_, so it goes before the provider and before the storage.
void Sha256State::release() noexcept {
  if (hash_ != nullptr) ::BCryptDestroyHash(hash_);
  hash_ = nullptr;
  if (algorithm_ != nullptr) ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  algorithm_ = nullptr;
  object_.clear();
}

Sha256State Sha256Begin() {
  // Creating the state first means a failure in any later step closes what was already opened
  // through its destructor.
  Sha256State state;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&state.algorithm_, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    // After a failed call the handle is reset, so that release does not close something that was
    // never opened.
    state.algorithm_ = nullptr;
    fail("SHA-256 初始化失败");
  }
  DWORD object_length = 0;
  ULONG written = 0;
  if (!BCRYPT_SUCCESS(::BCryptGetProperty(state.algorithm_, BCRYPT_OBJECT_LENGTH,
                                          reinterpret_cast<PUCHAR>(&object_length), sizeof object_length,
                                          &written, 0)) ||
      written != sizeof object_length) {
    fail("SHA-256 初始化失败");
  }
  // The provider builds the hash object inside this storage, so it must have its full size before
  // BCryptCreateHash and must not be resized while the hash lives.
  state.object_.resize(object_length);
  if (!BCRYPT_SUCCESS(::BCryptCreateHash(state.algorithm_, &state.hash_, state.object_.data(), object_length,
                                         nullptr, 0, 0))) {
    state.hash_ = nullptr;
    fail("SHA-256 初始化失败");
  }
  return state;
}

void Sha256Update(Sha256State& state, std::span<const std::byte> bytes) {
  // BCryptHashData takes at most a ULONG per call.
  while (!bytes.empty()) {
    // On a 64-bit build a span of 5368709120 bytes goes in as 4294967295 and then 1073741825. An
    // empty span makes no call at all.
    const std::size_t part = std::min<std::size_t>(bytes.size(), std::numeric_limits<ULONG>::max());
    if (state.hash_ == nullptr ||
        !BCRYPT_SUCCESS(::BCryptHashData(state.hash_, reinterpret_cast<PUCHAR>(const_cast<std::byte*>(bytes.data())),
                                         static_cast<ULONG>(part), 0))) {
      fail("SHA-256 计算失败");
    }
    bytes = bytes.subspan(part);
  }
}

// Finishing ends the hash, so a state yields one digest and takes no more data afterwards. A
// default-constructed or moved-from state has no hash and fails here.
std::string Sha256HexDigest(Sha256State& state) {
  unsigned char digest[32];
  if (state.hash_ == nullptr || !BCRYPT_SUCCESS(::BCryptFinishHash(state.hash_, digest, sizeof digest, 0))) {
    fail("SHA-256 计算失败");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (unsigned char byte : digest) {
    // The byte 0xA5 splits into 10 and 5 and is written as a5; 32 bytes give 64 digits.
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

// Type, size and content are all taken from the one handle, so a file swapped in at the same path
// meanwhile cannot change the answer. The reads move the handle's file position, which is not
// restored.
std::string HashOpenFile(HANDLE file, std::uint64_t expected, const ChunkCallback& on_chunk) {
  if (!IsPlainEntryOf(file, false)) fail("安装包大小或文件类型校验失败");
  // The size must match before any byte is read: a wrong file costs no read.
  LARGE_INTEGER size{};
  LARGE_INTEGER start{};
  // The sign is tested before the cast, because a negative size would turn into a huge unsigned
  // one.
  if (!::GetFileSizeEx(file, &size) || size.QuadPart < 0 || static_cast<std::uint64_t>(size.QuadPart) != expected ||
      !::SetFilePointerEx(file, start, nullptr, FILE_BEGIN)) {
    fail("安装包大小或文件类型校验失败");
  }
  Sha256State state = Sha256Begin();
  std::byte* buffer = read_buffer();
  std::uint64_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file, buffer, static_cast<DWORD>(kReadChunk), &got, nullptr)) fail("无法读取安装包");
    if (got == 0) break;
    total += got;
    // The size was checked earlier, but the file may have grown since; stopping here keeps a
    // growing file from being read without end.
    if (total > expected) fail("安装包大小校验失败");
    Sha256Update(state, {buffer, got});
    // The chunk is already hashed when the callback runs. An exception from the callback ends the
    // hashing and reaches the caller.
    if (on_chunk) on_chunk(got);
  }
  if (total != expected) fail("安装包不完整");
  return Sha256HexDigest(state);
}

bool IsHex(std::wstring_view text, std::size_t n) {
  // The exact length is part of the test, so an empty text passes only when n is 0.
  if (text.size() != n) return false;
  for (wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F'))) return false;
  }
  return true;
}

std::wstring UpdateCacheDir() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  // The shell's buffer is to be freed even when the call fails, and CoTaskMemFree accepts null.
  if (FAILED(result) || folder == nullptr) {
    ::CoTaskMemFree(folder);
    fail("无法取得用户更新缓存");
  }
  std::filesystem::path path(folder);
  ::CoTaskMemFree(folder);
  return (path / kUpdateCacheName).wstring();
}

// The system call comes in as a parameter, which keeps the length rules apart from it: 32767 is
// the longest result accepted, while 0 and 32768 fail.
std::wstring detail::ModulePathFrom(const std::function<DWORD(wchar_t*, DWORD)>& query) {
  constexpr DWORD kCapacity = 32768;
  std::wstring path(kCapacity, L'\0');
  const DWORD length = query(path.data(), kCapacity);
  // A result of the whole capacity means the path was cut.
  if (length == 0 || length >= kCapacity) fail("无法确定程序位置");
  path.resize(length);
  return path;
}

std::wstring OwnExePath() {
  return detail::ModulePathFrom(
      [](wchar_t* buffer, DWORD capacity) { return ::GetModuleFileNameW(nullptr, buffer, capacity); });
}

std::wstring ReadInstallLocation() {
  const std::wstring key = std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kAppId + L"_is1";
  // 65536 bytes make 32768 characters. A longer value makes the query fail and so counts as no
  // install location.
  std::wstring value(65536 / sizeof(wchar_t), L'\0');
  DWORD bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
  DWORD type = 0;
  // NOEXPAND: a REG_EXPAND_SZ value is refused as another type, not expanded into a REG_SZ.
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"InstallLocation", RRF_RT_REG_SZ | RRF_NOEXPAND, &type,
                     value.data(), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ) {
    return {};
  }
  // The byte count includes the terminator: a 6-character path comes back as 14 bytes, is cut to 7
  // characters, and then loses its trailing zero.
  value.resize(bytes / sizeof(wchar_t));
  while (!value.empty() && value.back() == L'\0') value.pop_back();
  return value;
}

std::uint64_t ProcessCreationTime(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) fail("无法读取进程标识");
  // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
  // undefined.
  return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

std::string WideToUtf8(std::wstring_view text) {
  // The conversion call rejects a length of 0, so empty text is answered here instead of being
  // reported as invalid.
  if (text.empty()) return {};
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) fail("文本编码无效");
  // The first pass only measures and the second fills a string of exactly that size.
  // WC_ERR_INVALID_CHARS makes an unpaired surrogate an error in both.
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  if (length <= 0) fail("文本编码无效");
  std::string bytes(static_cast<std::size_t>(length), '\0');
  if (::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), bytes.data(),
                            length, nullptr, nullptr) != length) {
    fail("文本编码无效");
  }
  return bytes;
}

// Works in the same two passes as WideToUtf8, but text too long for an int or a failed measurement
// gives an empty string instead of an exception from fail.
std::string WideToUtf8Lossy(std::wstring_view text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate is written as U+FFFD.
  const int length =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (length <= 0) return {};
  std::string bytes(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), length, nullptr, nullptr);
  return bytes;
}

// Converts through the strict Utf8ToWide; should that refuse the writer's output, the result is an
// empty string and not an exception.
std::wstring JsonText(const Json& value) {
  json::DumpOptions options;
  options.ensure_ascii = false;
  options.item_separator = ",";
  options.key_separator = ":";
  // The writer's output is valid UTF-8: a bad byte in a value is written as U+FFFD.
  return Utf8ToWide(json::dumps(value, options)).value_or(std::wstring());
}

std::wstring ExceptionText(const std::exception_ptr& failure) {
  // Rethrowing is the way to learn the type behind an exception_ptr, so failure must hold an
  // exception. The inner try is needed because the outer catch clauses do not cover what is thrown
  // inside a handler, such as a failed allocation during conversion.
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& caught) {
    try {
      const std::optional<std::wstring> text = Utf8ToWide(caught.what());
      if (text && !text->empty()) return *text;
    } catch (...) {
    }
  } catch (...) {
  }
  return L"更新操作失败";
}

namespace {

bool IsPlainAttributes(DWORD attributes, bool folder_wanted) {
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  // Both sides are booleans, so a file passes only when a file is wanted and a folder only when a
  // folder is wanted.
  return ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) == folder_wanted;
}

}  // namespace

bool IsPlainEntry(const std::wstring& path, bool folder_wanted) {
  // The attributes are those of the entry itself, not of a link's target, so a link shows its
  // reparse flag here.
  return IsPlainAttributes(::GetFileAttributesW(path.c_str()), folder_wanted);
}

// The answer depends on how the handle was opened: without FILE_FLAG_OPEN_REPARSE_POINT a link has
// already been followed, and the test sees its target.
bool IsPlainEntryOf(HANDLE handle, bool folder_wanted) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return IsPlainAttributes(tag.FileAttributes, folder_wanted);
}

void WriteNewFile(const std::wstring& path, std::string_view bytes) {
  // WriteFile takes its length as a DWORD, so a larger text is refused before the file is created.
  if (bytes.size() > std::numeric_limits<DWORD>::max()) fail("无法保存更新交接文件");
  HandleGuard file(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) fail("无法保存更新交接文件");
  DWORD written = 0;
  // The order matters: write, compare the count, flush, then close. Closing through release lets a
  // failed close be reported and keeps the guard from closing twice; if an earlier step fails, the
  // guard still owns the handle and closes it.
  if (!::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
      written != bytes.size() || !::FlushFileBuffers(file.get()) || !::CloseHandle(file.release())) {
    fail("无法保存更新交接文件");
  }
}

std::wstring QuoteArg(std::wstring_view argument) {
  // Quotes are added even when nothing needs escaping, so an empty argument still arrives as an
  // argument.
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; before anything else they
    // stand as they are.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  // Before the closing quote they are doubled, so that it stays a closing quote.
  quoted.append(2 * backslashes, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

std::optional<std::wstring> Utf8ToWide(std::string_view bytes) {
  // Empty input is valid and gives an empty string, which keeps it distinct from the nullopt of
  // invalid bytes.
  if (bytes.empty()) return std::wstring();
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  const int length =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (length <= 0) return std::nullopt;
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                            length) != length) {
    return std::nullopt;
  }
  return text;
}

std::wstring NewTaskId() {
  GUID guid{};
  wchar_t text[40] = {};
  if (FAILED(::CoCreateGuid(&guid)) || ::StringFromGUID2(guid, text, 40) == 0) fail("无法创建更新任务标识");
  std::wstring id;
  // The GUID text has 38 characters; dropping two braces and four hyphens leaves the 32 digits
  // that are checked below.
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    if (IsHex(std::wstring_view(c, 1), 1)) id.push_back(static_cast<wchar_t>(std::towlower(*c)));
  }
  if (id.size() != 32) fail("无法创建更新任务标识");
  return id;
}

std::wstring CanonicalPathOf(HANDLE handle) {
  constexpr DWORD kCapacity = 32768;
  std::wstring final_path(kCapacity, L'\0');
  const DWORD length =
      ::GetFinalPathNameByHandleW(handle, final_path.data(), kCapacity, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // When the buffer is too small the call returns the size it needs, so a result at or above the
  // capacity holds no usable path.
  if (length == 0 || length >= kCapacity) return {};
  final_path.resize(length);
  // A-Z only, as both update programs fold them: a locale's case rules could make two different
  // names equal (the Kelvin sign and "k"), and the final path already has the stored spelling.
  for (wchar_t& c : final_path) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return final_path;
}

// An empty result means the path could not be resolved. Two such paths would compare equal, so
// callers must test for empty before treating equal forms as the same file.
std::wstring CanonicalPath(const std::wstring& path) {
  if (path.empty()) return {};
  // Asking only for attributes and sharing everything lets files that others have open be
  // resolved. Backup semantics are required to open a folder. Links are followed, so a link and
  // its target give the same form.
  HandleGuard file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return {};
  return CanonicalPathOf(file.get());
}

bool MarkerFileHolds(const std::wstring& folder, const std::wstring& name, const std::wstring& id) {
  std::string expected;
  try {
    expected = WideToUtf8(id);
  } catch (const RuntimeError&) {
    // An id that is not valid UTF-16 cannot match any marker, so it is answered with false instead
    // of an exception.
    return false;
  }
  HandleGuard file(::CreateFileW((folder + L"\\" + name).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return false;
  // One byte more than expected is enough to tell a longer file.
  std::string bytes(expected.size() + 1, '\0');
  DWORD total = 0;
  // A read may return fewer bytes than asked for, so reading goes on until the end of the file or
  // a full buffer.
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), bytes.data() + total, static_cast<DWORD>(bytes.size()) - total, &got, nullptr)) {
      return false;
    }
    if (got == 0) break;
    total += got;
    if (total == bytes.size()) break;
  }
  // For a 32-byte id the buffer holds 33 bytes: a file with a trailing line break reaches 33 and
  // is refused, and a shorter one stops below 32.
  return total == expected.size() && bytes.compare(0, total, expected) == 0;
}

}  // namespace rovuqx::shell
