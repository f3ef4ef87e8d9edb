// The OS side of base/files.h on Windows: wide-character file calls, a POSIX-semantics rename
// (MoveFileExW where the system lacks it) for the atomic replacement, reparse points (links,
// junctions) refused where a link is, volume serial and file index as the file's identity, and
// private folders whose access list names this user alone. Permission bits have no meaning here:
// a file takes the access list of its folder, and a private file is private through its private
// folder.
#include "base/files.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files_internal.h"
#include "base/win32_internal.h"

namespace rovuqx::files {

fs::path path_from_utf8(std::string_view text) { return fs::path(win32::wide(text)); }

std::string utf8(const fs::path& path) { return win32::utf8(std::wstring_view(path.native())); }

std::optional<fs::path> local_app_data() {
  PWSTR folder = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  std::optional<fs::path> path;
  if (SUCCEEDED(result) && folder != nullptr) path = fs::path(std::wstring(folder));
  ::CoTaskMemFree(folder);
  return path;
}

namespace {

using detail::step;
using detail::StepFailure;
using win32::Handle;
using win32::system_text;
using win32::utf8;

[[noreturn]] void write_failed(const fs::path& path, const std::string& reason) {
  throw OSError("无法写入文件：" + utf8(path) + "（" + reason + "）");
}

[[noreturn]] void read_failed(const fs::path& path, DWORD error) {
  if (win32::is_missing(error)) throw FileNotFoundError("文件不存在：" + utf8(path));
  throw OSError("无法读取文件：" + utf8(path) + "（" + system_text(error) + "）");
}

// Every open lets the others read, write and delete (rename over) the file, as POSIX does.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE open_for_reading(const fs::path& path, DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  return ::CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

void write_all(HANDLE file, std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(file, data.data(), chunk, &written, nullptr)) throw StepFailure{system_text(::GetLastError())};
    if (written == 0) throw StepFailure{"没有写入任何字节"};
    data.remove_prefix(written);
  }
}

// Without POSIX semantics a rename over a file fails while anyone holds that file open, even
// with FILE_SHARE_DELETE (a reader of ours, a virus scanner, an editor): the rename is tried again
// for up to five seconds, from every 10 ms to every 100 ms.
bool move_retrying(const fs::path& from, const fs::path& to, DWORD flags, DWORD& error) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto pause = std::chrono::milliseconds(10);; pause = std::min(pause * 2, std::chrono::milliseconds(100))) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return true;
    error = ::GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        std::chrono::steady_clock::now() >= give_up) {
      return false;
    }
    std::this_thread::sleep_for(pause);
  }
}

// FILE_RENAME_INFO with the Flags member and FileRenameInfoEx, which the toolchain's headers give
// only when the program targets Windows 10 1607 and later.
struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;
  WCHAR file_name[1];
};
static_assert(offsetof(RenameInfoEx, root_directory) == offsetof(FILE_RENAME_INFO, RootDirectory));
static_assert(offsetof(RenameInfoEx, file_name_length) == offsetof(FILE_RENAME_INFO, FileNameLength));
static_assert(offsetof(RenameInfoEx, file_name) == offsetof(FILE_RENAME_INFO, FileName));
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// Renames the open `file` over `to` with POSIX semantics: handles open on the old `to` keep the
// old file and cannot block the rename. False where the system or the volume lacks it (Windows
// before 10 1709, FAT volumes, wine); the caller then renames by name.
bool rename_open_file(HANDLE file, const fs::path& to) {
  const std::wstring& name = to.native();
  std::vector<unsigned char> buffer(offsetof(RenameInfoEx, file_name) + (name.size() + 1) * sizeof(WCHAR));
  auto* info = reinterpret_cast<RenameInfoEx*>(buffer.data());
  info->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  info->root_directory = nullptr;
  info->file_name_length = static_cast<DWORD>(name.size() * sizeof(WCHAR));
  std::copy(name.begin(), name.end(), info->file_name);
  info->file_name[name.size()] = L'\0';
  return ::SetFileInformationByHandle(file, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())) != 0;
}

// Writes `path` whole through a temporary file beside it: `fill(handle)` writes its content, then
// FlushFileBuffers (with `sync`) and a rename over `path` that reaches the disk before it returns
// (by the open handle where the system can, else by name after the close). Any failure removes
// the temporary and calls `fail` with the reason; `path` keeps what it held. A link named `path`
// is replaced, never written through.
template <class Fill, class Fail>
void replace_through_temporary(const fs::path& path, bool sync, Fill&& fill, Fail&& fail) {
  fs::path temp;
  Handle file;
  for (int attempt = 0; attempt < 8 && !file; ++attempt) {
    temp = detail::temporary_path(path);
    // Shared for reading and deletion: after the rename by handle this handle is open on `path`
    // until it closes, and readers and the next replacement must not fail on it meanwhile.
    file.reset(::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                             CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file && ::GetLastError() != ERROR_FILE_EXISTS) fail(system_text(::GetLastError()));
  }
  if (!file) fail(system_text(ERROR_FILE_EXISTS));
  try {
    step("write", path);
    fill(file.get());
    if (sync) {
      step("fsync", path);
      if (!::FlushFileBuffers(file.get())) throw StepFailure{system_text(::GetLastError())};
    }
    step("rename", path);
    std::error_code unresolved;
    const fs::path target = fs::absolute(path, unresolved);
    if (!unresolved && rename_open_file(file.get(), target)) {
      if (sync && !::FlushFileBuffers(file.get())) throw StepFailure{system_text(::GetLastError())};
      return;
    }
    file.reset();
    DWORD error = 0;
    if (!move_retrying(temp, path, MOVEFILE_REPLACE_EXISTING | (sync ? MOVEFILE_WRITE_THROUGH : 0), error)) {
      throw StepFailure{system_text(error)};
    }
  } catch (const StepFailure& failure) {
    file.reset();
    ::DeleteFileW(temp.c_str());
    fail(failure.reason);
  }
}

// The string form of this user's security identifier, for access lists.
std::wstring user_sid() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

// The string form of the owner of `path` (the link itself for a reparse point), or nothing.
std::wstring owner_sid(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file) return {};
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return {};
  }
  LPWSTR text = nullptr;
  std::wstring sid;
  if (::ConvertSidToStringSidW(owner, &text)) {
    sid = text;
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return sid;
}

std::int64_t unix_ns(const FILETIME& time) {
  const std::int64_t ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  constexpr std::int64_t kEpochTicks = 116444736000000000LL;  // 1601-01-01 to 1970-01-01 in 100 ns
  return (ticks - kEpochTicks) * 100;
}

// OSError "<action><what>：<path>（<reason>）", the reason as its cause.
OSError failure(std::string_view action, std::string_view what, const fs::path& path, const std::string& reason) {
  OSError error(std::string(action) + std::string(what) + "：" + utf8(path) + "（" + reason + "）");
  error.with_cause(reason);
  return error;
}

}  // namespace

void atomic_text(const fs::path& path, std::string_view text, std::optional<fs::perms> mode) {
  atomic_text(path, text, WriteOptions{.mode = mode});
}

void atomic_text(const fs::path& path, std::string_view text, const WriteOptions& options) {
  replace_through_temporary(
      path, options.sync, [&](HANDLE file) { write_all(file, text); },
      [&](const std::string& reason) { write_failed(path, reason); });
}

void copy_whole(const fs::path& from, const fs::path& to, const WriteOptions& options) {
  auto failed = [&](const std::string& reason) {
    throw OSError("无法复制文件：" + utf8(from) + " → " + utf8(to) + "（" + reason + "）");
  };
  Handle source(open_for_reading(from));
  if (!source) {
    const DWORD error = ::GetLastError();
    if (win32::is_missing(error)) throw FileNotFoundError("文件不存在：" + utf8(from));
    failed(system_text(error));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(source.get(), &info)) failed(system_text(::GetLastError()));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(source.get()) != FILE_TYPE_DISK) {
    failed("不是普通文件");
  }
  replace_through_temporary(
      to, options.sync,
      [&](HANDLE file) {
        std::vector<char> buffer(1 << 20);
        for (;;) {
          DWORD got = 0;
          if (!::ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            throw StepFailure{system_text(::GetLastError())};
          }
          if (got == 0) break;
          write_all(file, std::string_view(buffer.data(), got));
        }
        if (!::SetFileTime(file, nullptr, &info.ftLastAccessTime, &info.ftLastWriteTime)) {
          throw StepFailure{system_text(::GetLastError())};
        }
      },
      failed);
}

std::string read_bytes(const fs::path& path, Links links) {
  const bool here = links == Links::Refuse;
  // A reparse point is opened as itself, not followed: the open file is then checked.
  Handle file(open_for_reading(path, here ? FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS
                                          : FILE_ATTRIBUTE_NORMAL));
  if (!file) read_failed(path, ::GetLastError());
  if (here) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool known = ::GetFileInformationByHandleEx(file.get(), FileAttributeTagInfo, &tag, sizeof tag);
    if (!known || (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        ::GetFileType(file.get()) != FILE_TYPE_DISK) {
      throw ValueError("不是普通文件，已拒绝读取：" + utf8(path), 400);
    }
  }
  std::string out;
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<std::size_t>(size.QuadPart));
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) break;
      read_failed(path, error);
    }
    if (got == 0) break;
    out.append(buffer, got);
  }
  return out;
}

// The longest part of the path that exists, in the form the system gives it (links and junctions
// resolved, the letter case of the disk), then the rest as written.
fs::path resolve(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  absolute = absolute.lexically_normal();
  fs::path existing = absolute;
  std::vector<fs::path> rest;
  for (;;) {
    Handle file(::CreateFileW(existing.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                              nullptr));
    if (file) {
      std::wstring final(MAX_PATH, L'\0');
      DWORD size = ::GetFinalPathNameByHandleW(file.get(), final.data(), static_cast<DWORD>(final.size()), 0);
      if (size >= final.size()) {
        final.resize(size + 1);
        size = ::GetFinalPathNameByHandleW(file.get(), final.data(), static_cast<DWORD>(final.size()), 0);
      }
      if (size > 0 && size < final.size()) {
        final.resize(size);
        if (final.starts_with(L"\\\\?\\UNC\\")) {
          final = L"\\\\" + final.substr(8);
        } else if (final.starts_with(L"\\\\?\\")) {
          final = final.substr(4);
        }
        fs::path out(final);
        for (auto it = rest.rbegin(); it != rest.rend(); ++it) out /= *it;
        return out.lexically_normal();
      }
      break;
    }
    if (!existing.has_relative_path()) break;
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
  return absolute;
}

fs::path make_private_folder(const fs::path& dir_in) {
  fs::path dir = dir_in.lexically_normal();
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
  auto failed = [&](const std::string& reason) {
    return OSError("无法创建私有文件夹：" + utf8(dir) + "（" + reason + "）");
  };
  std::error_code ec;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw failed(error_text(ec));
  }
  const std::wstring sid = user_sid();
  if (sid.empty()) throw failed(system_text(::GetLastError()));
  // Full control for this user and the system alone, inherited by what is made inside, and no
  // entries inherited from the folders above.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + sid + L")(A;OICI;FA;;;SY)";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    throw failed(system_text(::GetLastError()));
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const BOOL made = ::CreateDirectoryW(dir.c_str(), &attributes);
  const DWORD error = ::GetLastError();
  ::LocalFree(descriptor);
  if (made) return dir;
  if (error != ERROR_ALREADY_EXISTS) throw failed(system_text(error));
  // Someone made it first: a folder of this user's own that is no reparse point, or none.
  const DWORD attrs = ::GetFileAttributesW(dir.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) throw failed(system_text(::GetLastError()));
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || owner_sid(dir) != sid) {
    throw OSError("私有文件夹已被占用（是链接、不是文件夹、不属于当前用户或他人可写），已拒绝使用：" + utf8(dir));
  }
  return dir;
}

fs::path keep_copy(const fs::path& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock::current().wall_now());
  std::tm parts{};
  ::localtime_s(&parts, &now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  fs::path copy = path;
  copy += std::string(".bad-") + stamp + "-" + detail::unique_hex(2);
  if (!::CopyFileW(path.c_str(), copy.c_str(), TRUE)) {
    throw OSError("无法保留原文件的副本：" + utf8(copy) + "（" + system_text(::GetLastError()) + "）");
  }
  return copy;
}

// --- NewFile ---------------------------------------------------------------------------------

namespace {
HANDLE as_handle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
}  // namespace

std::optional<NewFile> create_new(const fs::path& path, fs::perms) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return std::nullopt;
    throw OSError("无法创建文件：" + utf8(path) + "（" + system_text(error) + "）");
  }
  return NewFile(reinterpret_cast<std::intptr_t>(file), path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

void NewFile::write(std::string_view bytes) {
  if (handle_ == -1) write_failed(path_, "文件已关闭");
  try {
    write_all(as_handle(handle_), bytes);
  } catch (const StepFailure& failure) {
    write_failed(path_, failure.reason);
  }
}

void NewFile::sync() {
  if (handle_ == -1) write_failed(path_, "文件已关闭");
  if (!::FlushFileBuffers(as_handle(handle_))) write_failed(path_, system_text(::GetLastError()));
}

void NewFile::close() {
  if (handle_ == -1) return;
  HANDLE file = as_handle(std::exchange(handle_, -1));
  if (!::CloseHandle(file)) write_failed(path_, system_text(::GetLastError()));
}

// --- Status, folders and single files ------------------------------------------------------

std::optional<Stamp> stamp(const fs::path& path) {
  Handle file(::CreateFileW(path.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!file || !::GetFileInformationByHandle(file.get(), &info)) {
    const DWORD error = ::GetLastError();
    if (win32::is_missing(error) || error == ERROR_DIRECTORY || error == ERROR_INVALID_NAME) return std::nullopt;
    throw failure("无法访问", "文件", path, system_text(error));
  }
  return Stamp{.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                          ::GetFileType(file.get()) == FILE_TYPE_DISK,
               .bytes = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow,
               .mtime_ns = unix_ns(info.ftLastWriteTime),
               .device = info.dwVolumeSerialNumber,
               .inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool present(const fs::path& path) { return stamp(path).has_value(); }

bool is_regular(const fs::path& path) noexcept {
  try {
    const std::optional<Stamp> status = stamp(path);
    return status && status->regular;
  } catch (...) {
    return false;
  }
}

bool is_regular_here(const fs::path& path) noexcept {
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES &&
         (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// The access lists decide, so the folder is asked by making (and at once removing) a file in it.
bool may_write_in(const fs::path& dir) noexcept {
  try {
    const DWORD attrs = ::GetFileAttributesW(dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
    const fs::path probe = temporary_path(dir / ".write-probe");
    Handle file(::CreateFileW(probe.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    return static_cast<bool>(file);
  } catch (...) {
    return false;
  }
}

void make_folders(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw failure("无法创建", what, dir, error_text(ec));
}

void ensure_file(const fs::path& path, fs::perms, std::string_view what) {
  Handle file(::CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) throw failure("无法创建", what, path, system_text(::GetLastError()));
}

namespace {
// remove_tree below `path`, whose attributes are `attrs`: a reparse point (a link or a junction)
// is removed itself, a folder after its entries.
DWORD remove_entry(const fs::path& path, DWORD attrs) noexcept {
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return ::DeleteFileW(path.c_str()) ? 0 : ::GetLastError();
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    WIN32_FIND_DATAW entry;
    const HANDLE find =
        ::FindFirstFileExW((path / L"*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return ::GetLastError();
    DWORD error = 0;
    do {
      const std::wstring_view name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      error = remove_entry(path / name, entry.dwFileAttributes);
      if (win32::is_missing(error)) error = 0;  // gone meanwhile
    } while (error == 0 && ::FindNextFileW(find, &entry));
    if (error == 0 && ::GetLastError() != ERROR_NO_MORE_FILES) error = ::GetLastError();
    ::FindClose(find);
    if (error != 0) return error;
  }
  return ::RemoveDirectoryW(path.c_str()) ? 0 : ::GetLastError();
}
}  // namespace

std::error_code remove_tree(const fs::path& path) noexcept {
  try {
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    DWORD error = attrs == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : remove_entry(path, attrs);
    if (win32::is_missing(error)) error = 0;
    return std::error_code(static_cast<int>(error), std::system_category());
  } catch (const std::exception&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
}

bool remove_file(const fs::path& path, std::string_view what) {
  if (::DeleteFileW(path.c_str())) return true;
  const DWORD error = ::GetLastError();
  if (win32::is_missing(error)) return false;
  throw failure("无法删除", what, path, system_text(error));
}

bool create_whole(const fs::path& path, std::string_view bytes, fs::perms mode, std::string_view what) {
  const fs::path temp = temporary_path(path);
  std::optional<NewFile> file = create_new(temp, mode);
  if (!file) throw failure("无法创建", what, path, system_text(ERROR_FILE_EXISTS));
  try {
    file->write(bytes);
    file->sync();
    file->close();
    // A rename that never replaces: it fails when the name is taken.
    DWORD error = 0;
    if (move_retrying(temp, path, MOVEFILE_WRITE_THROUGH, error)) return true;
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) throw failure("无法创建", what, path, system_text(error));
  } catch (...) {
    file.reset();
    ::DeleteFileW(temp.c_str());
    throw;
  }
  ::DeleteFileW(temp.c_str());
  return false;
}

std::optional<std::size_t> read_prefix(const fs::path& path, std::span<char> buffer, std::string_view what) {
  Handle file(open_for_reading(path));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (win32::is_missing(error)) return std::nullopt;
    throw failure("无法读取", what, path, system_text(error));
  }
  std::size_t got = 0;
  while (got < buffer.size()) {
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size() - got, 1u << 30));
    if (!::ReadFile(file.get(), buffer.data() + got, want, &n, nullptr)) {
      throw failure("无法读取", what, path, system_text(::GetLastError()));
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace rovuqx::files
