/*
 * Tests ByteLock and FileLock against rivals in the same thread, in other threads and in other
 * processes. The other process is lock_probe: a test starts it, reads its one-line answer, and
 * later closes its stdin to make it let go. That order matters, since the answer is the proof that
 * the child has tried the lock. The counting tests at the end detect lost updates instead, by
 * comparing a shared counter with the number of increments.
 */
#include "base/testing/testing.h"
#include "base/locks.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"

namespace rovuqx::locks {
namespace {

using rovuqx::testing::TempDir;

// Looks beside the running test binary, so the helper is found whatever the working folder is.
fs::path helper(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

// Reads one byte at a time so nothing past the newline is taken from the pipe. It blocks until the
// child writes, and on end of file or an error returns what it has, perhaps "".
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// A lock_probe process that tried the first-byte lock of `file`; keeps it until stdin closes.
struct Holder {
  process::Process child;
  std::string answer;
};

// Returns only after the child has answered, so the caller can rely on the outcome without
// sleeping. The parent's end of the stdin pipe stays open inside the Holder, and that keeps a
// "locked" child alive.
Holder start_holder(const fs::path& file) {
  process::SpawnOptions options;
  options.argv = {helper("lock_probe").string(), "hold", file.string()};
  options.stdin_mode = process::Stream::Pipe;
  options.stdout_mode = process::Stream::Pipe;
  Holder holder{process::spawn(options), {}};
  holder.answer = read_line(holder.child.stdout_fd());
  return holder;
}

// "locked" or "busy", as another process sees the first-byte lock of `file`.
std::string probe_from_another_process(const fs::path& file) {
  Holder holder = start_holder(file);
  // Closing stdin before wait() is required: a child that got the lock would otherwise keep
  // reading and both sides would wait. Once wait() returns the probe no longer holds the lock.
  holder.child.close_stdin();
  EXPECT_EQ(holder.child.wait(), 0);
  return holder.answer;
}

TEST(ByteLock, RefusesASecondHandleInTheSameProcess) {
  TempDir dir;
  fs::path file = dir.path() / "inference.lock";
  auto first = ByteLock::try_acquire(file);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->held());
  // A refusal is an empty result, not an exception; errors in opening the file are thrown, as
  // FailsWithOSErrorWhenTheFileCannotBeOpened checks.
  EXPECT_FALSE(ByteLock::try_acquire(file));
  first->release();
  EXPECT_FALSE(first->held());
  EXPECT_TRUE(ByteLock::try_acquire(file));
}

TEST(ByteLock, RefusesAnotherProcessUntilReleased) {
  TempDir dir;
  fs::path file = dir.path() / "inference.lock";
  {
    // The inner block ends the lock's life through its destructor, without a call to release().
    auto lock = ByteLock::try_acquire(file);
    ASSERT_TRUE(lock);
    EXPECT_EQ(probe_from_another_process(file), "busy");
  }
  EXPECT_EQ(probe_from_another_process(file), "locked");
}

TEST(ByteLock, IsRefusedWhileAnotherProcessHoldsIt) {
  TempDir dir;
  fs::path file = dir.path() / "inference.lock";
  Holder holder = start_holder(file);
  ASSERT_EQ(holder.answer, "locked");
  EXPECT_FALSE(ByteLock::try_acquire(file));
  holder.child.close_stdin();
  EXPECT_EQ(holder.child.wait(), 0);
  EXPECT_TRUE(ByteLock::try_acquire(file));
}

TEST(ByteLock, IsFreedWhenTheHolderIsKilled) {
  TempDir dir;
  fs::path file = dir.path() / "inference.lock";
  Holder holder = start_holder(file);
  ASSERT_EQ(holder.answer, "locked");
  holder.child.kill();
  // Waiting comes before the next attempt, because the kernel frees the lock only as the killed
  // process goes away.
  EXPECT_EQ(holder.child.wait(), 1);
  EXPECT_TRUE(ByteLock::try_acquire(file));
}

TEST(ByteLock, SurvivesClosingAnotherDescriptorOfTheFile) {
  TempDir dir;
  fs::path file = dir.path() / "inference.lock";
  auto lock = ByteLock::try_acquire(file);
  ASSERT_TRUE(lock);
  int other = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ::close(other);  // would drop a classic POSIX record lock of this process
  EXPECT_EQ(probe_from_another_process(file), "busy");
  EXPECT_FALSE(ByteLock::try_acquire(file));
}

TEST(ByteLock, MovesOwnershipAndNeverTruncatesTheFile) {
  TempDir dir;
  fs::path file = dir.path() / "data.bin";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the lock opens it.
  std::ofstream(file) << "keep me";
  auto lock = ByteLock::try_acquire(file);
  ASSERT_TRUE(lock);
  ByteLock moved = std::move(*lock);
  // The optional still has a value after the move, but the lock inside no longer holds anything.
  EXPECT_FALSE(lock->held());
  EXPECT_TRUE(moved.held());
  EXPECT_EQ(moved.path(), file);
  EXPECT_FALSE(ByteLock::try_acquire(file));
  moved = ByteLock::acquire(dir.path() / "other.lock");  // releases the first
  EXPECT_TRUE(ByteLock::try_acquire(file));
  EXPECT_EQ(files::read_bytes(file), "keep me");
}

TEST(ByteLock, AcquireWaitsForTheHolder) {
  TempDir dir;
  fs::path file = dir.path() / "inference.lock";
  Holder holder = start_holder(file);
  ASSERT_EQ(holder.answer, "locked");
  std::atomic<bool> got = false;
  std::thread waiter([&] {
    ByteLock lock = ByteLock::acquire(file);
    got = true;
  });
  // The pause can only let a fault go unnoticed, not cause a false failure: if the waiter has not
  // even started, got is still false.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got);
  // The holder must let go before the join, or the waiter would stay blocked and the join with it.
  holder.child.close_stdin();
  waiter.join();
  EXPECT_TRUE(got);
  holder.child.wait();
}

TEST(ByteLock, FailsWithOSErrorWhenTheFileCannotBeOpened) {
  TempDir dir;
  EXPECT_THROW(ByteLock::try_acquire(dir.path() / "missing" / "x.lock"), OSError);
  EXPECT_THROW(ByteLock::acquire(dir.path() / "missing" / "x.lock"), OSError);
}

TEST(FileLock, LocksTheFirstByteOfTheLockFileBesideTheTarget) {
  TempDir dir;
  fs::path target = dir.path() / "settings.json";
  // The suffix is added to the full name, giving settings.json.lock, so the target itself is not
  // the file that gets locked.
  EXPECT_EQ(FileLock::lock_path(target), dir.path() / "settings.json.lock");
  {
    FileLock lock(target);
    EXPECT_TRUE(fs::exists(dir.path() / "settings.json.lock"));
    EXPECT_EQ(probe_from_another_process(FileLock::lock_path(target)), "busy");
  }
  EXPECT_EQ(probe_from_another_process(FileLock::lock_path(target)), "locked");
  EXPECT_THROW(FileLock(dir.path() / "missing" / "settings.json"), OSError);
}

// The server's bounded wait: a stuck holder, in another process or another thread, is answered
// with 503 once the thread's limit passes.
TEST(FileLock, GivesUpWith503WhenTheWaitLimitPasses) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  for (const bool holder_is_process : {true, false}) {
    SCOPED_TRACE(holder_is_process ? "another process" : "another thread");
    Holder process_holder;
    std::optional<std::thread> thread_holder;
    // held tells the main thread that the lock is taken; release keeps the holder's thread, and so
    // its scoped lock, alive until the check is over.
    std::promise<void> held, release;
    if (holder_is_process) {
      process_holder = start_holder(FileLock::lock_path(target));
      ASSERT_EQ(process_holder.answer, "locked");
    } else {
      thread_holder.emplace([&] {
        FileLock lock(target);
        held.set_value();
        release.get_future().wait();
      });
      held.get_future().wait();
    }
    const auto start = std::chrono::steady_clock::now();
    try {
      // The limit has to exist before the FileLock, whose constructor does the waiting.
      ScopedWaitLimit limit(std::chrono::milliseconds(50));
      FileLock lock(target);
      ADD_FAILURE() << "locked while another holder kept the lock";
    } catch (const RuntimeError& error) {
      EXPECT_STREQ(error.what(), "设置正被其他窗口保存，请稍后重试");
      EXPECT_EQ(error.http_status(), 503);
      EXPECT_EQ(error.details()["lock"], FileLock::lock_path(target).string());
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    // The upper bound is loose on purpose, so a slow machine passes while an endless wait does
    // not.
    EXPECT_LT(waited, std::chrono::seconds(5));
    if (holder_is_process) {
      process_holder.child.close_stdin();
      EXPECT_EQ(process_holder.child.wait(), 0);
    } else {
      release.set_value();
      thread_holder->join();
    }
    // The refused waiter left nothing behind: the lock is free for the next one.
    ScopedWaitLimit limit(std::chrono::milliseconds(50));
    EXPECT_NO_THROW(FileLock{target});
  }
}

TEST(FileLock, WaitLimitBelongsToItsThreadAndScope) {
  TempDir dir;
  const fs::path target = dir.path() / "settings.json";
  Holder holder = start_holder(FileLock::lock_path(target));
  ASSERT_EQ(holder.answer, "locked");
  std::atomic<bool> got = false;
  std::optional<std::thread> unbounded;
  {
    // Limits nest: the inner one applies within its block, and its end restores the outer one
    // instead of removing the limit.
    ScopedWaitLimit outer(std::chrono::milliseconds(20));
    {
      ScopedWaitLimit inner(std::chrono::milliseconds(10));
      EXPECT_THROW(FileLock{target}, RuntimeError);
    }
    EXPECT_THROW(FileLock{target}, RuntimeError);  // the outer limit is back
    // A thread started here has no limit of its own: it waits for the holder.
    unbounded.emplace([&] {
      FileLock lock(target);
      got = true;
    });
    // 60 ms is longer than both limits, so a thread that had inherited either would have given up
    // by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_FALSE(got);
  }
  holder.child.close_stdin();
  unbounded->join();
  EXPECT_TRUE(got);
  EXPECT_EQ(holder.child.wait(), 0);
  // Within its limit a waiter gets the lock once the holder lets go.
  Holder brief = start_holder(FileLock::lock_path(target));
  ASSERT_EQ(brief.answer, "locked");
  std::thread letting_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    brief.child.close_stdin();
  });
  // Ten seconds leaves ample room for the holder, which lets go after about 20 ms.
  ScopedWaitLimit limit(std::chrono::seconds(10));
  EXPECT_NO_THROW(FileLock{target});
  letting_go.join();
  EXPECT_EQ(brief.child.wait(), 0);
}

long counter_value(const fs::path& file) { return std::stol(files::read_text(file, json::Bom::Forbidden)); }

// Reading and writing are separate steps, so the caller must hold FileLock on the file. Without it
// two callers could both read 7 and both write 8, losing one count. A missing file counts as 0.
void increment(const fs::path& file) {
  long value = fs::exists(file) ? counter_value(file) : 0;
  files::atomic_text(file, std::to_string(value + 1));
}

TEST(FileLock, SerialisesThreads) {
  TempDir dir;
  fs::path target = dir.path() / "counter.txt";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        // The lock is taken anew for each step, so the threads keep competing and can interleave
        // between increments.
        FileLock lock(target);
        increment(target);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter_value(target), 100);
}

TEST(FileLock, SerialisesProcessesAndThreadsTogether) {
  TempDir dir;
  fs::path target = dir.path() / "counter.txt";
  std::vector<process::Process> children;
  for (int p = 0; p < 3; ++p) {
    process::SpawnOptions options;
    options.argv = {helper("lock_probe").string(), "count", target.string(), "50"};
    children.push_back(process::spawn(options));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Two spellings of one target name one lock.
        FileLock lock(t == 0 ? target : dir.path() / "." / "counter.txt");
        increment(target);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& child : children) EXPECT_EQ(child.wait(), 0);
  // Three processes and two threads add 50 each: 150 + 100 = 250. A smaller number means that two
  // holders overlapped.
  EXPECT_EQ(counter_value(target), 250);
}

}  // namespace
}  // namespace rovuqx::locks
