// The protocol with real child processes: the fake worker stands in for a worker command. On
// Windows the stop request is the process's stop event and a kill ends its job object; the
// workers report them as SIGTERM and SIGKILL there too.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "code/job_protocol/job_protocol.h"
#include "code/remote_models/remote_models.h"

namespace rovuqx::job_protocol {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::expect_error;

// Waits (generously) until `done` holds.
template <typename F>
bool eventually(F done) {
  for (const auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

// True once `pid` is neither running nor a zombie waiting to be reaped.
bool gone(int pid) {
#ifdef _WIN32
  return !process::alive(pid);
#else
  std::error_code error;
  return !fs::exists("/proc/" + std::to_string(pid), error);
#endif
}

// The name of the signal a worker was told to have ended by.
std::string signal_of(const Worker& worker) { return worker.signal ? process::signal_name(*worker.signal) : ""; }

// What a worker ended by a kill from elsewhere, or by a stop request it obeyed, is told to have
// ended by: on Windows both end the process with status 1 and leave no signal to read, so only
// the kill that the table itself sent is known there.
#ifdef _WIN32
constexpr const char* kOutsideKill = "";
constexpr const char* kObeyedStop = "";
#else
constexpr const char* kOutsideKill = "SIGKILL";
constexpr const char* kObeyedStop = "SIGTERM";
#endif

class JobProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    rovuqx::testing::set_environment("ROVUQX_WORKER",
                                     (rovuqx::testing::binary_dir() / "job_protocol_fake_worker").string());
  }

  Kind kind(std::size_t limit = 0) {
    Kind out;
    out.worker = "fake";
    out.live_limit = limit;
    out.limit_message = "已有任务在运行";
    out.grace = 300ms;
    out.id_of = [this](const fs::path& job_file) {
      return job_file.parent_path().parent_path() == root_.path() / "jobs" ? job_file.parent_path().filename().string()
                                                                          : std::string();
    };
    out.stopped = [this](const std::string& id, const Json&, const Worker& worker) {
      std::lock_guard lock(mutex_);
      stopped_[id] = worker;
    };
    return out;
  }

  // A job file for `behaviour` with a credential snapshot of its own.
  Start job(const std::string& id, const std::string& behaviour, int code = 0) {
    const fs::path folder = root_ / "jobs" / id;
    fs::create_directories(folder);
    files::atomic_json(folder / "job.json", {{"behaviour", behaviour}, {"code", code}});
    const std::string snapshot = snapshot_for(id);
    return Start{.id = id,
                 .job_file = folder / "job.json",
                 .log = folder / "worker.log",
                 .cwd = std::nullopt,
                 .config = {{"api_snapshot", snapshot}},
                 .snapshots = {},
                 .data = {{"folder", folder.string()}},
                 .prepare = {}};
  }
  std::string snapshot_for(const std::string& id) {
    std::string hex = "0000000000000000";
    const std::string tail = std::to_string(std::hash<std::string>{}(id) % 100000000);
    hex.replace(hex.size() - tail.size(), tail.size(), tail);
    rovuqx::testing::write_file(remote_models::snapshot_dir() / (hex + ".json"), "{}");
    snapshots_.push_back(hex);
    return hex;
  }
  bool snapshots_gone() const {
    for (const std::string& id : snapshots_)
      if (fs::exists(remote_models::snapshot_dir() / (id + ".json"))) return false;
    return true;
  }
  // The worker's pid once it has written its first line.
  int pid_of(const std::string& id) {
    int pid = 0;
    eventually([&] {
      const std::string log = rovuqx::testing::read_file(root_ / "jobs" / id / "worker.log");
      const auto at = log.find("started ");
      if (at == std::string::npos || log.find('\n', at) == std::string::npos) return false;
      pid = std::stoi(log.substr(at + 8));
      return true;
    });
    return pid;
  }

  rovuqx::testing::DataRoot root_;
  std::vector<std::string> snapshots_;
  std::mutex mutex_;
  std::map<std::string, Worker> stopped_;
};

// Nobody polls: the reaper still reaps the worker (no zombie) and releases its snapshot. The exit
// status and the signal of a kill are both told.
TEST_F(JobProtocol, AnEndedWorkerIsReapedAndReleasedWithoutAPollAndItsSignalIsTold) {
  Table table(kind());
  table.start(job("a", "exit", 3));
  table.start(job("b", "hold"));
  const int pid_a = pid_of("a");
  const int pid_b = pid_of("b");
  process::kill_pid(pid_b);
  EXPECT_TRUE(eventually([&] { return gone(pid_a) && gone(pid_b) && snapshots_gone(); }))
      << "zombie or snapshot left";
  const Worker a = table.worker("a");
  EXPECT_FALSE(a.running);
  EXPECT_EQ(a.exit, 3);
  EXPECT_EQ(a.signal, std::nullopt);
  const Worker b = table.worker("b");
  EXPECT_EQ(b.exit, 1) << "a kill reads as a terminated process";
  EXPECT_EQ(signal_of(b), kOutsideKill);
  Json record = Json::object();
  describe_end(b, record);
  Json expected = {{"worker_exit", 1}};
  if (*kOutsideKill) expected["worker_signal"] = kOutsideKill;
  EXPECT_EQ(record, expected);
  EXPECT_FALSE(table.cancel("a")) << "an ended job is not running";
  EXPECT_TRUE(table.running().empty());
}

// Refusals, by the live limit, by the job's own check and by a worker that cannot start, release
// what the freezing made; a refusal by the limit runs no admission at all.
TEST_F(JobProtocol, EveryRefusedStartReleasesTheSnapshots) {
  Table table(kind(1));
  table.start(job("held", "hold"));
  bool admitted = false;
  Start over = job("over", "hold");
  over.prepare = [&](Start&) { admitted = true; };
  expect_error<ValueError>([&] { table.start(over); }, "已有任务在运行", 409);
  EXPECT_FALSE(admitted);
  table.cancel("held");
  Start refused = job("refused", "hold");
  refused.prepare = [](Start&) { throw ValueError("输出文件夹正被另一个任务使用", 409); };
  expect_error<ValueError>([&] { table.start(refused); }, "输出文件夹正被另一个任务使用", 409);
  rovuqx::testing::set_environment("ROVUQX_WORKER", (root_ / "no-such-worker").string());
  EXPECT_THROW(table.start(job("unstartable", "hold")), OSError);
  EXPECT_TRUE(snapshots_gone());
  EXPECT_FALSE(table.holds("refused"));
  EXPECT_FALSE(table.holds("unstartable"));
}

// A cancel of a worker that ignores SIGTERM waits its grace out of every lock: reads, lists and
// a start of another job answer meanwhile. The worker's whole group goes, its helper too.
TEST_F(JobProtocol, ACancelWaitsOutsideTheLockAndEndsTheWholeGroup) {
  Kind slow = kind();
  slow.grace = 1500ms;
  Table table(slow);
  table.start(job("stubborn", "stubborn"));
  table.start(job("helper", "helper"));
  pid_of("stubborn");
  pid_of("helper");
  const int helper = std::stoi(rovuqx::testing::read_file(root_ / "jobs/helper/helper.pid"));
  auto cancelling = std::async(std::launch::async, [&] { return table.cancel("stubborn"); });
  ASSERT_TRUE(eventually([&] { return cancelling.wait_for(0s) == std::future_status::timeout; }));
  EXPECT_TRUE(table.worker("helper").running);
  EXPECT_EQ(table.running().size(), 2u);
  table.start(job("later", "exit"));
  EXPECT_EQ(cancelling.wait_for(0s), std::future_status::timeout) << "the calls above did not wait for it";
  const std::optional<Worker> stopped = cancelling.get();
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->running);
  EXPECT_EQ(signal_of(*stopped), "SIGKILL");
  EXPECT_EQ(signal_of(stopped_["stubborn"]), "SIGKILL") << "the closing step ran";

  const std::optional<Worker> ended = table.cancel("helper");
  ASSERT_TRUE(ended);
  EXPECT_EQ(signal_of(*ended), kObeyedStop);
  EXPECT_TRUE(eventually([&] { return gone(helper); })) << "the helper outlived its worker";
  // The later job's snapshot goes when a look finds its worker ended, which under load can be
  // after the cancel's own look.
  EXPECT_TRUE(eventually([&] { return !table.worker("later").running && snapshots_gone(); }));
}

// The server's end: every table's jobs end together, adopted ones are asked to stop, and what
// they owned is released.
TEST_F(JobProtocol, TheServersEndEndsEveryJobOfEveryTable) {
  Table first(kind());
  Table second(kind());
  first.start(job("one", "hold"));
  first.start(job("two", "stubborn"));
  second.start(job("three", "hold"));
  std::atomic<bool> asked = false;
  second.adopt("local", {.poll = [&]() -> std::optional<std::int64_t> {
                           if (asked) return 0;
                           return std::nullopt;
                         },
                         .stop = [&] { asked = true; },
                         .pid = 0});
  const std::vector<int> pids = {pid_of("one"), pid_of("two"), pid_of("three")};
  stop_all();
  EXPECT_TRUE(asked);
  for (int pid : pids) EXPECT_TRUE(eventually([&] { return gone(pid); })) << pid;
  EXPECT_TRUE(first.running().empty());
  EXPECT_TRUE(eventually([&] { return second.running().empty(); }));
  EXPECT_TRUE(snapshots_gone());
  EXPECT_EQ(stopped_.size(), 3u);
}

// A worker that an earlier table started (an earlier server's) is found by its job file: listed,
// read as running, and cancelled with its group.
TEST_F(JobProtocol, AWorkerOfAnEarlierTableIsFoundAndCancelled) {
  auto earlier = std::make_unique<Table>(kind());
  earlier->start(job("old", "hold"));
  const int pid = pid_of("old");
  earlier.reset();
  Table table(kind());
  const std::vector<Running> running = table.running();
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].id, "old");
  EXPECT_FALSE(running[0].own);
  EXPECT_EQ(running[0].pid, pid);
  EXPECT_TRUE(table.worker("old", root_ / "jobs/old/job.json").running);
  EXPECT_TRUE(table.cancel("old", root_ / "jobs/old/job.json"));
  EXPECT_TRUE(eventually([&] { return !process::alive(pid); }));
  EXPECT_FALSE(table.worker("old", root_ / "jobs/old/job.json").running);
  EXPECT_EQ(stopped_.count("old"), 1u);
}

// A job whose end was read is forgotten once its worker has ended, with the kind's step.
TEST_F(JobProtocol, AFinishedJobIsForgottenOnceItsWorkerHasEnded) {
  Kind forgetting = kind();
  std::atomic<int> forgotten = 0;
  forgetting.forget = [&](const std::string&, const Json& data) {
    EXPECT_TRUE(data.is_object());
    ++forgotten;
  };
  Table table(forgetting);
  table.start(job("read", "hold"));
  pid_of("read");
  table.finished("read");
  EXPECT_TRUE(table.holds("read")) << "still running";
  table.cancel("read");
  EXPECT_TRUE(eventually([&] { return !table.holds("read"); }));
  EXPECT_EQ(forgotten, 1);
}

}  // namespace
}  // namespace rovuqx::job_protocol
