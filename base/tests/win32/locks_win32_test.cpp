/*
 * Checks the one-byte lock and the file lock between handles, threads and real child processes on
 * Windows. Each test works in its own temporary folder. hold() starts a probe and returns once the
 * probe has said whether it got the lock, so a test's next step meets a settled state. The tests
 * then end the holder by killing it or by closing its input, wait for its exit, and try the lock
 * again.
 */
#include "base/locks.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "base/tests/win32/probe.h"

namespace rovuqx::locks {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::helper;
using rovuqx::testing::probe_options;
using rovuqx::testing::TempDir;

// A child holding (or failing to take) the first-byte lock of `file` until its stdin closes.
struct Holder {
  process::Process child;
  std::string answer;
};

Holder hold(const fs::path& file) {
  process::SpawnOptions options = probe_options({"hold", files::utf8(file)}, helper("lock_probe"));
  options.stdin_mode = process::Stream::Pipe;
  Holder holder{process::spawn(options), {}};
  // Blocks until the child has answered, for at most 20 seconds; without this the caller could
  // race the child to the lock.
  holder.answer = holder.child.read_line(clock::current().now() + 20s).text;
  if (holder.answer.ends_with('\r')) holder.answer.pop_back();  // its text-mode output
  return holder;
}

TEST(LocksWin32, TheFirstByteLockBelongsToItsHandleAndEndsWithItsHolder) {
  TempDir dir(false);
  // ASCII names: the probe reads its arguments in the ANSI code page.
  const fs::path file = dir / "inference.lock";
  std::optional<ByteLock> first = ByteLock::try_acquire(file);
  ASSERT_TRUE(first.has_value());
  // A second handle in this process is refused, as another process is.
  EXPECT_FALSE(ByteLock::try_acquire(file).has_value());
  Holder other = hold(file);
  EXPECT_EQ(other.answer, "busy");
  other.child.wait();
  // Closing another handle of the file leaves the lock where it is.
  files::read_bytes(file);
  EXPECT_FALSE(ByteLock::try_acquire(file).has_value());
  // The next probe must find the lock free, or it would answer "busy" like the one above.
  first->release();

  Holder holder = hold(file);
  ASSERT_EQ(holder.answer, "locked");
  EXPECT_FALSE(ByteLock::try_acquire(file).has_value());
  holder.child.kill();
  // The lock goes when the system closes the dead child's handles, so the new attempt comes after
  // its exit.
  holder.child.wait();
  EXPECT_TRUE(ByteLock::try_acquire(file).has_value());
}

TEST(LocksWin32, FileLockSerialisesReadCheckWriteAcrossProcessesAndThreads) {
  TempDir dir(false);
  const fs::path target = dir / "count.txt";
  std::vector<process::Process> children;
  // Three children adding 40 each and two threads adding 40 each make 120 + 80 = 200, the count
  // checked at the end.
  for (int i = 0; i < 3; ++i) children.push_back(process::spawn(probe_options({"count", files::utf8(target), "40"}, helper("lock_probe"))));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 40; ++k) {
        // Held from the read to the write: two workers that both read 7 would both write 8, and
        // one step would be lost.
        FileLock lock(target);
        // Whoever gets the lock first finds no file and counts from 0.
        long value = 0;
        try {
          value = std::stol(files::read_text(target, json::Bom::Forbidden));
        } catch (const FileNotFoundError&) {
        }
        files::atomic_text(target, std::to_string(value + 1));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (auto& child : children) EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(files::read_text(target, json::Bom::Forbidden), "200");
}

TEST(LocksWin32, AWaitLimitAnswersBusyWhileAnotherProcessHoldsTheLock) {
  TempDir dir(false);
  const fs::path target = dir / "settings.json";
  Holder holder = hold(FileLock::lock_path(target));
  ASSERT_EQ(holder.answer, "locked");
  {
    // The limit ends with this block, so the last FileLock of the test is not bound by the 50 ms.
    ScopedWaitLimit limit(50ms);
    try {
      FileLock lock(target);
      FAIL() << "locked";
    } catch (const RuntimeError& error) {
      EXPECT_EQ(error.http_status(), 503);
    }
  }
  // End of input makes the probe let go and exit with 0; the lock taken after that must not throw.
  holder.child.close_stdin();
  EXPECT_EQ(holder.child.wait(), 0);
  FileLock lock(target);
}

}  // namespace
}  // namespace rovuqx::locks
