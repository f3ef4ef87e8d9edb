// The OS side of base/locks.h on Windows: LockFileEx on the first byte. The lock belongs to the
// handle, as an OFD lock belongs to its open file: a second handle in this process is refused,
// closing another handle of the file does not drop it, and the system frees it when the holder
// ends. The handle is wrapped in a descriptor of the C runtime, which closes it.
#include <io.h>
#include <windows.h>

#include "base/errors.h"
#include "base/locks_internal.h"
#include "base/win32_internal.h"

namespace rovuqx::locks::detail {

namespace fs = std::filesystem;

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

int open_lock_file(const fs::path& path) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    throw OSError("无法打开锁文件：" + win32::utf8(path) + "（" + win32::system_text(::GetLastError()) + "）");
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(file), 0);
  if (fd < 0) {
    ::CloseHandle(file);
    throw OSError("无法打开锁文件：" + win32::utf8(path) + "（打开的文件过多）");
  }
  return fd;
}

bool lock_first_byte(int fd, bool wait, const fs::path& path) {
  OVERLAPPED at{};  // offset 0
  const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
  if (::LockFileEx(handle_of(fd), flags, 0, 1, 0, &at)) return true;
  const DWORD error = ::GetLastError();
  if (!wait && (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING)) return false;
  throw OSError("无法锁定文件：" + win32::utf8(path) + "（" + win32::system_text(error) + "）");
}

void unlock_and_close(int fd) {
  OVERLAPPED at{};
  ::UnlockFileEx(handle_of(fd), 0, 1, 0, &at);
  ::_close(fd);
}

void close_lock_file(int fd) { ::_close(fd); }

}  // namespace rovuqx::locks::detail
