// The OS side of base/locks.h on Linux: open-file-description locks on the first byte.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/errors.h"
#include "base/locks_internal.h"

namespace rovuqx::locks::detail {

namespace fs = std::filesystem;

namespace {

// Locking and unlocking both build their request here, so they name the same range: one byte from
// the start of the file. That range may lie past the end, so an empty lock file can be locked too.
struct flock first_byte(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be 0 for open-file-description locks
  return fl;
}

}  // namespace

int open_lock_file(const fs::path& path) {
  int fd;
  do {
    // O_CLOEXEC keeps the descriptor, and with it the lock, out of programs this process starts.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw OSError("无法打开锁文件：" + path.string() + "（" + errno_text(errno) + "）");
  }
  return fd;
}

bool lock_first_byte(int fd, bool wait, const fs::path& path) {
  struct flock fl = first_byte(F_WRLCK);
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EINTR) continue;
    // Either code can mean that another open file holds the byte.
    if (!wait && (errno == EAGAIN || errno == EACCES)) return false;
    throw OSError("无法锁定文件：" + path.string() + "（" + errno_text(errno) + "）");
  }
}

// Unlocks before closing, because a duplicate descriptor would keep the open file, and so the
// lock, alive.
void unlock_and_close(int fd) {
  struct flock fl = first_byte(F_UNLCK);
  ::fcntl(fd, F_OFD_SETLK, &fl);
  ::close(fd);
}


void close_lock_file(int fd) { ::close(fd); }

}  // namespace rovuqx::locks::detail
