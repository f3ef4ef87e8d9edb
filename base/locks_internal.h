// The OS half of base/locks.h: a lock file and the exclusive lock on its first byte, owned by the
// open file (locks_posix.cpp: an OFD lock; locks_win32.cpp: LockFileEx on the handle). The lock
// file is a descriptor of this process's C runtime on both.
#pragma once

#include <filesystem>

namespace rovuqx::locks::detail {

// Opens `path` for reading and writing, creating it when missing, never truncating it. A failure
// raises OSError "无法打开锁文件：<path>（<reason>）".
int open_lock_file(const std::filesystem::path& path);

// Takes the lock on byte 0, waiting when `wait`. False when busy (non-waiting only); a failure
// raises OSError "无法锁定文件：<path>（<reason>）".
bool lock_first_byte(int fd, bool wait, const std::filesystem::path& path);

// Drops the lock and closes the file.
void unlock_and_close(int fd);

// Closes a lock file that holds no lock.
void close_lock_file(int fd);

}  // namespace rovuqx::locks::detail
