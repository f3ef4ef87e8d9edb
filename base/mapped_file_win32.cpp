#include "base/mapped_file.h"

#include <windows.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "base/errors.h"

namespace rovuqx {
namespace {

// Closes the handle on every exit; the view keeps the mapping alive once made.
struct Handle {
  HANDLE handle;
  ~Handle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
  }
};

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, DWORD error) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    throw FileNotFoundError("文件不存在：" + path.string());
  }
  throw OSError(std::string(what) + path.string() + "（" +
                std::system_category().message(static_cast<int>(error)) + "）");
}

}  // namespace

MappedFile MappedFile::open(const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes) {
  // Delete sharing lets the file be renamed or removed while mapped, as on POSIX; backup semantics
  // opens a folder too, so that it is refused as no regular file rather than as access denied.
  Handle file{::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (file.handle == INVALID_HANDLE_VALUE) fail(path, "无法打开文件：", ::GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file.handle, &info)) fail(path, "无法读取文件状态：", ::GetLastError());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || ::GetFileType(file.handle) != FILE_TYPE_DISK) {
    throw OSError("不是普通文件，无法映射：" + path.string());
  }

  MappedFile mapped;
  mapped.path_ = path;
  mapped.file_size_ = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  const std::uint64_t length = std::min(mapped.file_size_, max_bytes.value_or(mapped.file_size_));
  if (length > std::numeric_limits<std::size_t>::max()) fail(path, "文件太大，无法映射：", ERROR_FILE_TOO_LARGE);
  if (length == 0) return mapped;
  Handle mapping{::CreateFileMappingW(file.handle, nullptr, PAGE_READONLY, 0, 0, nullptr)};
  if (mapping.handle == nullptr) fail(path, "无法映射文件：", ::GetLastError());
  void* data = ::MapViewOfFile(mapping.handle, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(length));
  if (data == nullptr) fail(path, "无法映射文件：", ::GetLastError());
  mapped.data_ = static_cast<const std::byte*>(data);
  mapped.size_ = static_cast<std::size_t>(length);
  return mapped;
}

void MappedFile::unmap() noexcept {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace rovuqx
