// Cross-process file locks on open-file-description locks (fcntl F_OFD_SETLK/SETLKW).
//
// An OFD lock belongs to the open file description, not to the process: a second handle in the
// same process is refused, closing some other descriptor of the file does not drop it, and the
// kernel frees it when the holder dies (kill -9 included). Classic POSIX record locks are never
// used. Lock objects are move-only and release on destruction.
#pragma once

#include <filesystem>
#include <optional>

namespace rovuqx::locks {

namespace fs = std::filesystem;

// An exclusive lock on the first byte of a file, taken without waiting (the local-inference lock
// and every "lock on the first byte"). The file is created when missing; it is never truncated.
class ByteLock {
 public:
  // Nothing when another handle, in this or another process, holds the lock. Failures to open the
  // file raise OSError.
  static std::optional<ByteLock> try_acquire(const fs::path& path);
  // Waits for the lock (no time limit).
  static ByteLock acquire(const fs::path& path);

  ByteLock(ByteLock&& other) noexcept;
  ByteLock& operator=(ByteLock&& other) noexcept;
  ByteLock(const ByteLock&) = delete;
  ByteLock& operator=(const ByteLock&) = delete;
  ~ByteLock();

  void release();
  bool held() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

 private:
  ByteLock(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  fs::path path_;
};

// The blocking lock file `<file>.lock` beside a settings, profile, model-folder or conversation
// file, held for one read-check-write. Threads of this process queue on an in-process mutex for
// the same lock file first, then the process takes the OFD lock, waiting without a time limit.
// Not re-entrant: a thread that holds the lock of a target must not lock it again.
class FileLock {
 public:
  // Locks `target` + ".lock". The lock file's folder must exist.
  explicit FileLock(const fs::path& target);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  static fs::path lock_path(const fs::path& target);

 private:
  struct State;
  State* state_;
};

}  // namespace rovuqx::locks
