// The portable side of base/locks.h: the in-process queue, bounded waits and the lock objects,
// over the first-byte lock of locks_posix.cpp (OFD locks) or locks_win32.cpp (LockFileEx).
#include "base/locks.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks_internal.h"

namespace rovuqx::locks {

namespace {

using detail::close_lock_file;
using detail::lock_first_byte;
using detail::open_lock_file;
using detail::unlock_and_close;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

thread_local std::optional<std::chrono::milliseconds> t_wait_limit;

// Takes the OFD lock on byte 0 before `deadline`. The kernel's waiting lock has no time-out, so
// the bounded wait retries the non-waiting one with growing pauses. False when the deadline passed.
bool lock_first_byte_until(int fd, Clock::time_point deadline, const fs::path& path) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (lock_first_byte(fd, false, path)) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

RuntimeError lock_busy(const fs::path& path) {
  return RuntimeError("设置正被其他窗口保存，请稍后重试", 503, Json{{"lock", files::utf8(path)}});
}

// Threads of this process wait here for a lock file before the process asks the kernel: OFD locks
// taken through different descriptions would refuse each other anyway, but a queue avoids every
// thread sleeping in the kernel, and keeps the order fair within the process.
struct Gate {
  bool held = false;
  int users = 0;  // holder plus waiters; the entry goes when this reaches 0
  std::condition_variable free;
};

std::mutex& gates_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, Gate>& gates() {
  static std::map<std::string, Gate> g;
  return g;
}

// False when `deadline` passed before the gate was free.
bool enter_gate(const std::string& key, const Deadline& deadline) {
  std::unique_lock lock(gates_mutex());
  Gate& gate = gates()[key];
  ++gate.users;
  auto is_free = [&] { return !gate.held; };
  if (!deadline) {
    gate.free.wait(lock, is_free);
  } else if (!gate.free.wait_until(lock, *deadline, is_free)) {
    if (--gate.users == 0) gates().erase(key);
    return false;
  }
  gate.held = true;
  return true;
}

void leave_gate(const std::string& key) {
  std::lock_guard lock(gates_mutex());
  auto it = gates().find(key);
  it->second.held = false;
  if (--it->second.users == 0) {
    gates().erase(it);
  } else {
    it->second.free.notify_one();
  }
}

}  // namespace

std::optional<ByteLock> ByteLock::try_acquire(const fs::path& path) {
  int fd = open_lock_file(path);
  try {
    if (!lock_first_byte(fd, false, path)) {
      close_lock_file(fd);
      return std::nullopt;
    }
  } catch (...) {
    close_lock_file(fd);
    throw;
  }
  return ByteLock(fd, path);
}

ByteLock ByteLock::acquire(const fs::path& path) {
  int fd = open_lock_file(path);
  try {
    lock_first_byte(fd, true, path);
  } catch (...) {
    close_lock_file(fd);
    throw;
  }
  return ByteLock(fd, path);
}

ByteLock::ByteLock(ByteLock&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

ByteLock& ByteLock::operator=(ByteLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

ByteLock::~ByteLock() { release(); }

void ByteLock::release() {
  if (fd_ >= 0) {
    unlock_and_close(fd_);
    fd_ = -1;
  }
}

struct FileLock::State {
  std::string key;
  int fd = -1;
};

fs::path FileLock::lock_path(const fs::path& target) {
  fs::path p = target;
  p += ".lock";
  return p;
}

FileLock::FileLock(const fs::path& target) : state_(nullptr) {
  fs::path path = lock_path(target);
  auto state = std::make_unique<State>();
  state->key = files::utf8(fs::absolute(path).lexically_normal());
  Deadline deadline;
  if (t_wait_limit) deadline = Clock::now() + *t_wait_limit;
  if (!enter_gate(state->key, deadline)) throw lock_busy(path);
  try {
    state->fd = open_lock_file(path);
    try {
      if (!deadline) {
        lock_first_byte(state->fd, true, path);
      } else if (!lock_first_byte_until(state->fd, *deadline, path)) {
        throw lock_busy(path);
      }
    } catch (...) {
      close_lock_file(state->fd);
      throw;
    }
  } catch (...) {
    leave_gate(state->key);
    throw;
  }
  state_ = state.release();
}

FileLock::~FileLock() {
  unlock_and_close(state_->fd);
  leave_gate(state_->key);
  delete state_;
}

ScopedWaitLimit::ScopedWaitLimit(std::chrono::milliseconds limit) : outer_(t_wait_limit) { t_wait_limit = limit; }

ScopedWaitLimit::~ScopedWaitLimit() { t_wait_limit = outer_; }

}  // namespace rovuqx::locks
