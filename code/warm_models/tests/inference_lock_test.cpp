// The local-inference lock: its file's one byte, one attempt against another process, and the
// wait that reports "waiting" until the holder lets go or the caller cancels.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "code/warm_models/tests/fixture.h"

namespace rovuqx::warm_models::testing {
namespace {

using namespace std::chrono_literals;

// A type of its own, so that the throw expected below can only come from the check, passed on
// unchanged by the wait.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

using InferenceLock = Folder;

TEST_F(InferenceLock, AnEmptyFileGetsOneByteAndAFileWithBytesIsLeftAsItIs) {
  EXPECT_EQ(inference_lock_path(dir_ / "root"), dir_ / "root" / "work" / "inference.lock");
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file and no folder
    std::string after;
  };
  const Case cases[] = {
      {"missing", std::nullopt, "0"},
      {"empty", "", "0"},
      {"one byte", "0", "0"},
      {"other bytes", "abc", "abc"},
  };
  for (const auto& c : cases) {
    for (const bool wait : {false, true}) {
      // Each case and each way of locking gets its own folder, so a byte written by one cannot
      // satisfy the other.
      const fs::path file = dir_ / c.name / (wait ? "waited" : "tried") / "inference.lock";
      if (c.before) rovuqx::testing::write_file(file, *c.before);
      // Each lock is a temporary that lets go at the end of its statement, so the next round can
      // take it again. Rounds two and three meet a file that already has its byte, and would show
      // a second one being added.
      for (int attempt = 0; attempt < 3; ++attempt) {
        if (wait) {
          EXPECT_TRUE(wait_for_inference_lock(file, {.poll = 1s}).held());
        } else {
          EXPECT_TRUE(try_inference_lock(file)) << c.name;
        }
      }
      EXPECT_EQ(files::read_bytes(file), c.after) << c.name << (wait ? " (wait)" : " (attempt)");
    }
  }
}

TEST_F(InferenceLock, AnotherProcessHoldingItRefusesTheAttemptAndKeepsTheWaitReportingUntilCancelled) {
  auto peer = start_peer({"hold", lock().string()});
  ASSERT_EQ(peer_line(peer), "locked");
  EXPECT_FALSE(try_inference_lock(lock()));
  EXPECT_FALSE(try_inference_lock(lock())) << "refused at once, every time";

  rovuqx::testing::HookClock clock;
  std::vector<std::string> reports;
  int checks = 0;
  LockWait wait{.poll = 250ms,
                .check = [&] {
                  // Attempts one and two are refused, checked, reported and followed by a 250 ms
                  // sleep; the third check throws before its report. That leaves two reports and
                  // 500 ms slept.
                  if (++checks == 3) throw Cancelled();
                },
                .status = [&](const std::string& phase, const std::string& message,
                              const Json&) { reports.push_back(phase + " " + message); },
                .message = "等待本地推理任务空闲",
                .clock = &clock};
  EXPECT_THROW(wait_for_inference_lock(lock(), wait), Cancelled);
  EXPECT_EQ(reports, (std::vector<std::string>{"waiting 等待本地推理任务空闲", "waiting 等待本地推理任务空闲"}))
      << "the cancel check comes before the report of the same attempt";
  EXPECT_EQ(clock.slept, 500ms);
  EXPECT_FALSE(try_inference_lock(lock())) << "a cancelled wait never took the lock";

  // The holder lets go during the wait: the next attempt takes the lock.
  rovuqx::testing::HookClock later;
  wait.check = {};
  wait.clock = &later;
  // The first two attempts are refused, and each reports and then sleeps. The second sleep frees
  // the lock, so attempt three succeeds with two reports made.
  later.on_sleep = [&] {
    if (later.sleeps == 2) {
      peer.close_stdin();
      // The peer must be gone before the hook returns, or the next attempt could still be refused
      // and add a third report.
      peer.wait(10s);
    }
  };
  reports.clear();
  locks::ByteLock held = wait_for_inference_lock(lock(), wait);
  EXPECT_TRUE(held.held());
  EXPECT_EQ(reports.size(), 2u);
  auto probe = start_peer({"probe", lock().string()});
  EXPECT_EQ(probe.wait(10s), 3) << "held against other processes";
}

}  // namespace
}  // namespace rovuqx::warm_models::testing
