// Cross-process file locks on open-file-description locks (fcntl F_OFD_SETLK/SETLKW).
//
// An OFD lock belongs to the open file description, not to the process: a second handle in the
// same process is refused, closing some other descriptor of the file does not drop it, and the
// kernel frees it when the holder dies (kill -9 included). Classic POSIX record locks are never
// used. Lock objects are move-only and release on destruction. The OS parts are in locks_posix.cpp
// and locks_win32.cpp (LockFileEx, which behaves the same way).
#pragma once

#include <chrono>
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
// the same lock file first, then the process takes the OFD lock. The wait has no time limit unless
// the calling thread has a ScopedWaitLimit.
// Not re-entrant: a thread that holds the lock of a target must not lock it again.
class FileLock {
 public:
  // Locks `target` + ".lock". The lock file's folder must exist. When this thread's wait limit
  // passes first, raises RuntimeError (http_status 503, details {"lock": <lock file>}).
  explicit FileLock(const fs::path& target);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  static fs::path lock_path(const fs::path& target);

 private:
  struct State;
  State* state_;
};

// Bounds every FileLock wait of the calling thread while it lives; a nested limit restores the
// outer one when it ends. The server sets one per request, so that one stuck holder answers 503
// instead of tying up every server thread; job workers set none and wait as long as it takes.
class ScopedWaitLimit {
 public:
  explicit ScopedWaitLimit(std::chrono::milliseconds limit);
  ~ScopedWaitLimit();
  ScopedWaitLimit(const ScopedWaitLimit&) = delete;
  ScopedWaitLimit& operator=(const ScopedWaitLimit&) = delete;

 private:
  std::optional<std::chrono::milliseconds> outer_;
};

}  // namespace rovuqx::locks
