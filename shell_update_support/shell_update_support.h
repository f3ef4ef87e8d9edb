// The support helpers of the desktop program (shell/) that its update client (shell_update_client/)
// and the update helper program (update_helper/) share in source, so that what one writes the
// other accepts: SHA-256 through the system's BCrypt provider and the digest's spelling, the
// hashing of an open installer file, the per-user update cache, the registered install folder,
// the identity of a process, plain (not reparse-point) files and folders, strict UTF-8, the
// create-new writing of marker and handoff files, command-line quoting, the text of a caught
// failure, and the UTF-16 side of base's JSON writer.
//
// Every failure is a RuntimeError (base/errors.h) whose what() is the Chinese sentence the user
// sees; ReadInstallLocation, IsHex and IsPlainEntry report absence and refusal by their result
// instead. Every function may run on any thread and holds no lock; a Sha256State belongs to one
// computation.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::shell {

// Owns one handle; null and INVALID_HANDLE_VALUE both hold nothing to close.
class HandleGuard {
 public:
  HandleGuard() = default;
  explicit HandleGuard(HANDLE handle) : handle_(handle) {}
  HandleGuard(HandleGuard&& other) noexcept : handle_(other.release()) {}
  HandleGuard& operator=(HandleGuard&& other) noexcept;
  HandleGuard(const HandleGuard&) = delete;
  HandleGuard& operator=(const HandleGuard&) = delete;
  ~HandleGuard() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() noexcept;
  void reset(HANDLE handle = nullptr) noexcept;

 private:
  HANDLE handle_ = nullptr;
};

// An open SHA-256 computation: the algorithm provider, the hash object and the hash object's
// storage ("ObjectLength" bytes). Move-only; destroys the hash, then closes the provider.
class Sha256State {
 public:
  Sha256State() = default;
  Sha256State(Sha256State&& other) noexcept;
  Sha256State& operator=(Sha256State&& other) noexcept;
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;
  ~Sha256State();

 private:
  friend Sha256State Sha256Begin();
  friend void Sha256Update(Sha256State& state, std::span<const std::byte> bytes);
  friend std::string Sha256HexDigest(Sha256State& state);
  void release() noexcept;

  void* algorithm_ = nullptr;  // BCRYPT_ALG_HANDLE
  void* hash_ = nullptr;       // BCRYPT_HASH_HANDLE
  std::vector<unsigned char> object_;
};

// A new computation ready for data; "SHA-256 初始化失败" when the provider fails.
Sha256State Sha256Begin();
// Adds bytes; "SHA-256 计算失败" on failure.
void Sha256Update(Sha256State& state, std::span<const std::byte> bytes);
// Finishes the computation: 64 lower-case hex digits, high nibble first. "SHA-256 计算失败".
std::string Sha256HexDigest(Sha256State& state);

// Called with the byte count of each chunk read.
using ChunkCallback = std::function<void(std::uint64_t)>;

// The SHA-256 of an open file (read access) that must hold exactly `expected` bytes: a folder or
// reparse point, or a size other than `expected`, fails before any byte is read ("安装包大小或文件
// 类型校验失败"); the file is then read from its start in chunks of 256 KiB into a buffer of the
// calling thread's own, and more bytes than expected fail at once ("安装包大小校验失败"), fewer at
// the end ("安装包不完整"); a failing read is "无法读取安装包". The handle stays the caller's.
std::string HashOpenFile(HANDLE file, std::uint64_t expected, const ChunkCallback& on_chunk = {});

// True when `text` has exactly n characters, each 0-9, a-f or A-F.
bool IsHex(std::wstring_view text, std::size_t n);

// <the user's local application data>\RovuQXUpdateCache, neither created nor examined.
// "无法取得用户更新缓存".
std::wstring UpdateCacheDir();

// The running program's full path. "无法确定程序位置" when it cannot be had whole.
std::wstring OwnExePath();

// The install folder that the installer registered for this application (the REG_SZ value
// InstallLocation of its uninstall key under HKEY_CURRENT_USER), or empty when there is none.
std::wstring ReadInstallLocation();

// The process's creation time as one FILETIME integer; with the process id it names one process
// instance. "无法读取进程标识".
std::uint64_t ProcessCreationTime(HANDLE process);

// UTF-16 to UTF-8, refusing an unpaired surrogate ("文本编码无效").
std::string WideToUtf8(std::wstring_view text);
// UTF-16 to UTF-8 for text that is shown or passed on, never refused: an unpaired surrogate
// becomes U+FFFD.
std::string WideToUtf8Lossy(std::wstring_view text);

// `value` as base's JSON writer gives it, on one line without blanks and with non-ASCII characters
// kept, in UTF-16: the documents and string literals the desktop program hands its page.
std::wstring JsonText(const Json& value);

// The caught failure's UTF-8 message as UTF-16; "更新操作失败" when it is empty or not valid UTF-8,
// or the failure is no standard exception.
std::wstring ExceptionText(const std::exception_ptr& failure);

// True when the attributes of `path` can be read, it is no reparse point (a link or junction could
// lead elsewhere between the test and the use) and it is a folder exactly when `folder_wanted`.
bool IsPlainEntry(const std::wstring& path, bool folder_wanted);
// The same test for the file or folder an open handle refers to.
bool IsPlainEntryOf(HANDLE handle, bool folder_wanted);

// Creates `path`, which must not exist, with exactly `bytes`, flushed to disk. An existing file is
// never opened; any failure is "无法保存更新交接文件" (a file created but not completely written
// stays).
void WriteNewFile(const std::wstring& path, std::string_view bytes);

// The argument in double quotes, escaped so that the standard Windows command-line splitting
// gives it back unchanged.
std::wstring QuoteArg(std::wstring_view argument);

// UTF-8 to UTF-16, strictly; nullopt for invalid UTF-8.
std::optional<std::wstring> Utf8ToWide(std::string_view bytes);

// 32 lower-case hex digits of a new GUID; "无法创建更新任务标识".
std::wstring NewTaskId();

// The path's final normalised form with A-Z lower-cased; empty when it cannot be opened or the form is
// longer than 32767 characters. Path identities of the update programs are decided on this form.
std::wstring CanonicalPath(const std::wstring& path);
// The same form for the file or folder an open handle refers to; empty when it cannot be resolved.
std::wstring CanonicalPathOf(HANDLE handle);

// True when folder\name holds exactly the UTF-8 bytes of `id` (a marker file); a missing or
// unreadable file is false.
bool MarkerFileHolds(const std::wstring& folder, const std::wstring& name, const std::wstring& id);

namespace detail {
// OwnExePath over `query`, which fills a buffer of the given capacity as GetModuleFileNameW does
// for the program's own module and returns its result.
std::wstring ModulePathFrom(const std::function<DWORD(wchar_t* buffer, DWORD capacity)>& query);
}  // namespace detail

// The uninstall key's application id and the cache folder's name, shared with the installer.
inline constexpr wchar_t kAppId[] = L"RovuQX.CPU.Offline";
inline constexpr wchar_t kUpdateCacheName[] = L"RovuQXUpdateCache";

}  // namespace rovuqx::shell
