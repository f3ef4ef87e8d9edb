// Ctrl-C (SIGINT) and a stop request (SIGTERM) to a real worker process in the middle of a job:
// the job ends through its final cleanup, with a terminal status, its stage timings and the lock
// given up, and the MinerU parse's child stops with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/locks.h"
#include "base/process.h"
#include "code/engine/tests/job_fixtures.h"

namespace rovuqx::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeMineru;
using testing::JobFolder;
using testing::Layout;

constexpr const char* kInterrupted = "任务已中断：收到停止请求";

// Waits (real time: the worker is a real process) until `file` exists and holds something.
bool wait_for_file(const fs::path& file) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::error_code error;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::file_size(file, error) > 0 && !error) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class JobInterrupt : public ::testing::Test {
 protected:
  process::Process start(const fs::path& job, const std::optional<fs::path>& ready = std::nullopt) {
    process::SpawnOptions spawn;
    spawn.argv = {(rovuqx::testing::binary_dir() / "engine_worker_probe").string(), job.string()};
    if (ready) spawn.argv.push_back(ready->string());
    spawn.stdout_mode = process::Stream::File;
    spawn.stderr_mode = process::Stream::Stdout;
    spawn.output_file = log();
    return process::spawn(spawn);
  }

  fs::path log() const { return f_.root() / "worker.log"; }

  // What every interrupted job leaves: a terminal status without a traceback, its timings, the
  // lock free, and the reason on standard error.
  void expect_ended_through_cleanup() {
    const Json state = f_.status();
    EXPECT_EQ(state["state"], "failed");
    EXPECT_EQ(state["phase"], "interrupted");
    EXPECT_EQ(state["message"], kInterrupted);
    EXPECT_FALSE(state.contains("traceback"));
    EXPECT_TRUE(f_.read("stage-timings.json")["seconds"].is_object());
    EXPECT_TRUE(locks::ByteLock::try_acquire(f_.root() / "work" / "inference.lock"));
    EXPECT_NE(files::read_bytes(log()).find(kInterrupted), std::string::npos);
  }

  JobFolder f_;
};

TEST_F(JobInterrupt, AStopRequestMidRunEndsTheJobThroughItsCleanup) {
  f_.paper(Layout::OneColumn, 4);
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(f_.out()));
    const fs::path ready = f_.root() / "page-2-reached";
    fs::remove(ready);
    process::Process worker = start(f_.write_job({}), ready);
    ASSERT_TRUE(wait_for_file(ready));
    ASSERT_EQ(::kill(worker.pid(), signo), 0);
    EXPECT_EQ(worker.wait(60s), 128 + signo);
    expect_ended_through_cleanup();
    // Page 2 was finished when the request came; the job stopped at its next report.
    EXPECT_EQ(f_.read("stage-timings.json")["processed_pages"], 2);
  }
}

TEST_F(JobInterrupt, AStopRequestDuringTheMineruParseStopsItsChild) {
  f_.paper(Layout::OneColumn, 2);
  const FakeMineru mineru(f_, Json::array({{{"hang", true}}}));
  process::Process worker = start(f_.write_job({{"vision", true}, {"config", {{"recognizer", "mineru"}}}}));
  ASSERT_TRUE(wait_for_file(mineru.starts()));
  const int child = json::parse(files::read_text(mineru.starts(), json::Bom::Forbidden))["pid"].get<int>();
  ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
  EXPECT_EQ(worker.wait(60s), 128 + SIGTERM);
  expect_ended_through_cleanup();
  EXPECT_FALSE(process::alive(child));
}

}  // namespace
}  // namespace rovuqx::engine
