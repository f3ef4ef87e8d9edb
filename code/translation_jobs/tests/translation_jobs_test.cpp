// The protocol with real child processes: the fake worker stands in for a worker command.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "code/remote_models/remote_models.h"
#include "code/translation_jobs/translation_jobs.h"

namespace rovuqx::translation_jobs {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::expect_error;

// The tests repeat several of these values literally: the six-character prefix, the limit of three
// live jobs, the default folder and the messages. Changing one here means changing the
// expectations too.
Kind trial_like() {
  return Kind{.prefix = "trial-",
              .worker = "rendition_probe",
              .live_limit = 3,
              .terminal = {"completed", "rejected", "failed", "cancelled", "interrupted"},
              .public_keys = {"id", "state", "phase", "message", "can_cancel"},
              .folder_env = "ROVUQX_RENDITION_PROBE_DIR",
              .default_folder = "work/translation-tests",
              .limit_message = "已有多个试译，请等待或取消后再开始",
              .unknown_message = "试译不存在或所属窗口已关闭",
              .start_failed = "无法启动试译：",
              .interrupted_message = "试译工作进程已停止，可重新试译",
              .cancelled_message = "本次试译已取消，原有任务不受影响",
              .still_running_message = "",
              .complete_view = {}};
}

class TranslationJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set again for each test, because the test of a child that cannot start points the same
    // variable at a missing file.
    rovuqx::testing::set_environment("ROVUQX_WORKER", rovuqx::files::utf8(rovuqx::testing::binary_dir() / "translation_jobs_fake_worker"));
  }

  // Builds a job whose fate is decided by `behaviour`, which travels through job.json to the fake
  // worker. The input has spaces at both ends so that trimming on the way to input.md would show.
  Job job(const std::string& behaviour, Json config = nullptr) {
    Job out;
    out.root = runtime_root({});
    out.input = "  Some text. ";
    // Captures the string by value, since the callback is called after this function has returned.
    // The worker reads both "output", where it finds status.json, and "behaviour" from this
    // object.
    out.job_file = [behaviour](const std::string& id, const fs::path& folder) {
      return Json{{"id", id}, {"output", folder.string()}, {"behaviour", behaviour}};
    };
    out.first_status = [](const std::string& id) {
      // "hidden" is not among the public keys: a view must leave it out, while a rewrite of the
      // record on disk must keep it.
      return Json{{"id", id}, {"state", "running"}, {"phase", "queued"}, {"message", "准备运行"}, {"hidden", 1}};
    };
    out.extra = {{"source", "  Some text. "}};
    out.config = std::move(config);
    return out;
  }

  // Polls until the record on disk satisfies `done` (the worker is a real process).
  static Json wait_record(const fs::path& folder, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const Json record = files::read_json(folder / "status.json", json::Bom::Forbidden);
      if (done(record) || std::chrono::steady_clock::now() > deadline) return record;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Polls through Table::status rather than the file, so it also sees states that the table
  // reports for a worker that died without writing one.
  static Json wait_view(Table& table, const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const Json view = table.status(id);
      // At the deadline the last view is returned as it is, so a hung worker shows up as a failed
      // expectation in the caller and not as an endless test.
      if (done(view) || std::chrono::steady_clock::now() > deadline) return view;
      std::this_thread::sleep_for(5ms);
    }
  }

  // Waits until the worker's log holds `needle` (the child is then past its start) and returns the log.
  static std::string wait_log(const fs::path& folder, const std::string& needle = "to stderr") {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      const std::string log = rovuqx::testing::read_file(folder / "worker.log");
      // By default this waits for the line the worker prints after setting its signal disposition.
      // The line with its process id is flushed before that one, so it is in the returned log too.
      if (log.find(needle) != std::string::npos || std::chrono::steady_clock::now() > deadline) return log;
      std::this_thread::sleep_for(5ms);
    }
  }

  static void stop_all(Table& table, const std::vector<std::string>& ids) {
    // A "hold" worker loops until a signal ends it, and destroying the table does not stop it, so
    // a test that leaves such workers behind has to cancel them.
    for (const std::string& id : ids) table.cancel(id);
  }

  // Job folders land below this root, in work/translation-tests, unless the folder variable moves
  // them.
  rovuqx::testing::DataRoot root_;
};

TEST_F(TranslationJobs, StartWritesTheFolderAndTheWorkerGetsItsCommandFolderAndLog) {
  Table table(trial_like());
  const Json view = table.start(job("complete"));
  const std::string id = view["id"];
  // Six characters of prefix and 24 hexadecimal digits; the search on the next line starts at 6
  // because the prefix itself holds other letters.
  EXPECT_EQ(id.size(), 6u + 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_EQ(view["state"], "running");
  EXPECT_EQ(view["phase"], "queued");
  EXPECT_FALSE(view.contains("hidden")) << "only public keys reach the view";
  // Five public keys in the order of the Kind, then "source" from the job's extra, then
  // "terminal".
  EXPECT_EQ(rovuqx::testing::keys(view), (std::vector<std::string>{"id", "state", "phase", "message", "can_cancel", "source",
                                                                   "terminal"}))
      << "the extra keys follow the public ones, and the end flag comes last";
  EXPECT_EQ(view["terminal"], false);
  const fs::path folder = root_ / "work/translation-tests" / id;
  EXPECT_EQ(table.folder(id), folder);
  EXPECT_EQ(rovuqx::testing::read_file(folder / "input.md"), "  Some text. ");
  // The worker has only the path of job.json to go by, so this entry must name the very folder
  // that holds its status.json.
  EXPECT_EQ(files::read_json(folder / "job.json", json::Bom::Forbidden)["output"], folder.string());

  // The worker prints both of its lines before it writes its terminal record, so once the view has
  // settled the log can be checked without another wait.
  const Json done = wait_view(table, id, [](const Json& v) { return !v["can_cancel"].get<bool>(); });
  EXPECT_EQ(done["state"], "completed");
  const std::string log = rovuqx::testing::read_file(folder / "worker.log");
  // The first argument is the Kind's worker name, and the child's current directory is the data
  // root, not its job folder.
  EXPECT_NE(log.find("worker rendition_probe in " + root_.path().string()), std::string::npos) << log;
  EXPECT_NE(log.find("to stderr"), std::string::npos) << log;
}

TEST_F(TranslationJobs, TheFolderVariableMovesTheJobFolders) {
  // Set before the table is made, so the test does not depend on when the variable is read.
  rovuqx::testing::set_environment("ROVUQX_RENDITION_PROBE_DIR", rovuqx::files::utf8(root_ / "elsewhere/trials"));
  Table table(trial_like());
  const std::string id = table.start(job("complete"))["id"];
  EXPECT_TRUE(fs::is_regular_file(root_ / "elsewhere/trials" / id / "job.json"));
}

TEST_F(TranslationJobs, TheLiveLimitCountsRunningChildrenOnlyAndAKilledOneIsInterrupted) {
  Table table(trial_like());
  std::vector<std::string> ids;
  // Fills the limit of three with workers that do not end by themselves, so the count cannot drop
  // before the fourth start is tried.
  for (int i = 0; i < 3; ++i) ids.push_back(table.start(job("hold"))["id"]);
  EXPECT_EQ(table.live(), 3u);
  const auto folders = [&] {
    return std::distance(fs::directory_iterator(root_ / "work/translation-tests"), fs::directory_iterator());
  };
  expect_error<ValueError>([&] { table.start(job("hold")); }, "已有多个试译，请等待或取消后再开始", 409);
  EXPECT_EQ(folders(), 3) << "a refused start makes no folder";

  // Kill the first worker from outside, as a crash would end it.
  const fs::path first = table.folder(ids[0]);
  // Without this wait the log might not yet hold the process id that is parsed below.
  const std::string log = wait_log(first);
  const auto at = log.find("pid ");
  ASSERT_NE(at, std::string::npos) << log;
  // Skips the four characters of "pid "; stoi stops at the line end that follows the digits.
  const int pid = std::stoi(log.substr(at + 4));
  // Must stop the test here: on POSIX a process id of zero or below can address a whole group of
  // processes, the test's own among them.
  ASSERT_GT(pid, 0);
  process::kill_pid(pid);

  // The killed worker had no chance to write a record, so status.json still said "running" and the
  // new state has to come from the table.
  const Json dead = wait_view(table, ids[0], [](const Json& v) { return v["state"] != "running"; });
  EXPECT_EQ(dead["state"], "interrupted");
  EXPECT_EQ(dead["phase"], "stopped");
  EXPECT_EQ(dead["message"], "试译工作进程已停止，可重新试译");
  EXPECT_FALSE(dead["can_cancel"]);
  // The interruption is written to disk as well, so a later reader of the folder finds it too.
  const Json on_disk = files::read_json(first / "status.json", json::Bom::Forbidden);
  EXPECT_EQ(on_disk["state"], "interrupted");
  EXPECT_EQ(on_disk["hidden"], 1) << "the rewrite keeps every other key";

  // The dead worker no longer counts, so one more start fits and the number of live jobs is back
  // at three.
  ids.push_back(table.start(job("hold"))["id"]);
  EXPECT_EQ(table.live(), 3u);
  stop_all(table, ids);
}

TEST_F(TranslationJobs, CancelEndsARunningWorkerAndKeepsWhatAWorkerWroteItself) {
  struct Case {
    const char* behaviour;
    const char* message;  // of the final record
  };
  const Case cases[] = {
      {"hold", "本次试译已取消，原有任务不受影响"},      // SIGTERM honoured
      {"stubborn", "本次试译已取消，原有任务不受影响"},  // SIGTERM ignored: killed
      {"poll", "worker saw the cancel file"},              // the worker's own "cancelled" stays
  };
  // A stubborn worker is killed only after this wait has run out, so a short one keeps the test
  // quick. It still leaves the polling worker, which looks for the cancel file every 5 ms, time to
  // write its own record.
  Table table(trial_like(), {.terminate_wait = 300ms});
  for (const Case& c : cases) {
    const std::string id = table.start(job(c.behaviour))["id"];
    // The child must be past its start (its signal disposition set) before it is asked to stop.
    const fs::path folder = table.folder(id);
    // A SIGTERM that arrived before the worker began to ignore it would end "stubborn" and "poll"
    // just like "hold", and the three cases would no longer differ.
    wait_log(folder);
    const Json view = table.cancel(id);
    EXPECT_EQ(view["state"], "cancelled") << c.behaviour;
    EXPECT_EQ(view["phase"], "cancelled") << c.behaviour;
    // The message shows who wrote the final record: the Kind's text for a worker that was ended,
    // the worker's own words when it had already recorded "cancelled".
    EXPECT_EQ(view["message"], c.message) << c.behaviour;
    EXPECT_FALSE(view["can_cancel"]) << c.behaviour;
    EXPECT_EQ(rovuqx::testing::read_file(folder / "cancel.requested"), "cancel\n");
    EXPECT_EQ(table.status(id)["state"], "cancelled") << "a terminal state stays";
  }
}

TEST_F(TranslationJobs, CancelOfAFinishedJobChangesNothing) {
  Table table(trial_like());
  const std::string id = table.start(job("complete"))["id"];
  wait_view(table, id, [](const Json& v) { return !v["can_cancel"].get<bool>(); });
  const Json view = table.cancel(id);
  EXPECT_EQ(view["state"], "completed");
  EXPECT_FALSE(view["can_cancel"]);
  // No cancel file shows that the cancel did not touch the job folder, besides leaving the
  // completed state alone.
  EXPECT_FALSE(fs::exists(table.folder(id) / "cancel.requested"));
}

TEST_F(TranslationJobs, UnknownIdentifiersAreRefused) {
  Table table(trial_like());
  // An identifier of the right form that was never issued and one of the wrong form get the same
  // answer.
  expect_error<ValueError>([&] { table.status("trial-000000000000000000000000"); }, "试译不存在或所属窗口已关闭", 404);
  expect_error<ValueError>([&] { table.cancel("nope"); }, "试译不存在或所属窗口已关闭", 404);
}

TEST_F(TranslationJobs, AChildThatCannotStartLeavesAFailedRecordAndNoEntry) {
  // Replaces the path from SetUp, so the folder and its record are made but the child cannot be
  // started.
  rovuqx::testing::set_environment("ROVUQX_WORKER", rovuqx::files::utf8(root_ / "no-such-worker"));
  Table table(trial_like());
  EXPECT_THROW(table.start(job("complete")), OSError);
  // start threw and returned no identifier, so the folder is found as the only entry of the
  // directory.
  const auto folder = *fs::directory_iterator(root_ / "work/translation-tests");
  const Json record = files::read_json(folder.path() / "status.json", json::Bom::Forbidden);
  EXPECT_EQ(record["state"], "failed");
  EXPECT_EQ(record["phase"], "failed");
  // rfind from position 0 compared with 0 is a prefix test; the text that follows describes the
  // error and is not fixed.
  EXPECT_EQ(record["message"].get<std::string>().rfind("无法启动试译：", 0), 0u) << record["message"];
  EXPECT_EQ(record["hidden"], 1);
  // The folder with its failed record stays on disk, yet the table does not accept its name as a
  // job.
  expect_error<ValueError>([&] { table.status(folder.path().filename().string()); }, "试译不存在或所属窗口已关闭");
}

TEST_F(TranslationJobs, SnapshotsAreReleasedWhereNoWorkerWillReleaseThem) {
  // Creates the file that a job's config names by its "api_snapshot" identifier. The fake worker
  // does not delete such files, so whatever removes one is on the side of the table.
  const auto snapshot = [](const std::string& id) {
    const fs::path file = remote_models::snapshot_dir() / (id + ".json");
    rovuqx::testing::write_file(file, "{}");
    return file;
  };
  Table table(trial_like(), {.terminate_wait = 300ms});
  // The task ends with its worker, however it ends: a worker that forgot its clean-up too.
  const fs::path ended = snapshot("00000000000000aa");
  const std::string done = table.start(job("complete", {{"api_snapshot", "00000000000000aa"}}))["id"];
  wait_view(table, done, [](const Json& v) { return !v["can_cancel"].get<bool>(); });
  // The release may come slightly after the view has settled, so the file is given up to ten
  // seconds to disappear.
  for (const auto deadline = std::chrono::steady_clock::now() + 10s;
       fs::exists(ended) && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(fs::exists(ended));

  const fs::path cancelled = snapshot("00000000000000bb");
  const std::string id = table.start(job("hold", {{"api_snapshot", "00000000000000bb"}}))["id"];
  // Unlike the completed job above, no polling follows: the snapshot must be gone by the time
  // cancel returns.
  table.cancel(id);
  EXPECT_FALSE(fs::exists(cancelled)) << "the killed worker never reached its clean-up";

  const fs::path died = snapshot("00000000000000cc");
  const std::string dead = table.start(job("exit", {{"api_snapshot", "00000000000000cc"}}))["id"];
  // "exit" leaves the record at "running", so the job turns "interrupted" and its snapshot must be
  // gone once that state is seen.
  wait_view(table, dead, [](const Json& v) { return v["state"] == "interrupted"; });
  EXPECT_FALSE(fs::exists(died));

  std::vector<std::string> ids;
  // Fills the limit again so that the next start is refused after its snapshot already exists.
  for (int i = 0; i < 3; ++i) ids.push_back(table.start(job("hold"))["id"]);
  const fs::path refused = snapshot("00000000000000dd");
  EXPECT_THROW(table.start(job("hold", {{"api_snapshot", "00000000000000dd"}})), ValueError);
  EXPECT_FALSE(fs::exists(refused)) << "a refused start releases what the freezing made";
  stop_all(table, ids);
}

// The cancel waits for its stubborn worker outside every lock: the status of the same job and of
// another one, and a start, answer meanwhile.
TEST_F(TranslationJobs, ACancelInProgressHoldsNoOtherCaller) {
  // Long enough for the reads below to finish while the cancel is still waiting for a worker that
  // ignores SIGTERM.
  Table table(trial_like(), {.terminate_wait = 1500ms});
  const std::string other = table.start(job("hold"))["id"];
  const std::string id = table.start(job("stubborn"))["id"];
  const fs::path folder = table.folder(id);
  wait_log(folder);
  // The cancel runs on its own thread, and the appearance of its cancel file tells this thread
  // that it is under way.
  auto cancelling = std::async(std::launch::async, [&] { return table.cancel(id); });
  while (!fs::exists(folder / "cancel.requested")) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(table.status(id)["can_cancel"], true) << "still running, and answered";
  EXPECT_EQ(table.status(other)["state"], "running");
  // A zero wait only asks whether the cancel has finished. Had a read been blocked until its end,
  // the future would be ready by now.
  EXPECT_EQ(cancelling.wait_for(0s), std::future_status::timeout) << "the reads above did not wait for the cancel";
  EXPECT_EQ(cancelling.get()["state"], "cancelled");
  EXPECT_EQ(table.status(id)["state"], "cancelled");
  EXPECT_EQ(table.cancel(other)["state"], "cancelled");
}

// A worker of an earlier server (another table over the same folder) is read, listed and cancelled.
TEST_F(TranslationJobs, AWorkerOfAnEarlierTableIsFoundThroughItsFolder) {
  // Held by pointer so that the table can be destroyed while its worker is still alive.
  auto earlier = std::make_unique<Table>(trial_like());
  const std::string id = earlier->start(job("hold"))["id"];
  wait_log(earlier->folder(id));
  earlier.reset();  // its worker runs on, as one of a server that ended without stopping it
  Table table(trial_like());
  // The new table did not start this worker and can know of it only from what lies in the job
  // folder.
  EXPECT_EQ(table.running(), std::vector<std::string>{id});
  EXPECT_EQ(table.status(id)["can_cancel"], true);
  EXPECT_EQ(table.cancel(id)["state"], "cancelled");
  EXPECT_TRUE(table.running().empty());
  // Once cancelled, the job is unknown to this table, whereas a table that started a job itself
  // keeps answering with its terminal state.
  expect_error<ValueError>([&] { table.status(id); }, "试译不存在或所属窗口已关闭", 404);
}

}  // namespace
}  // namespace rovuqx::translation_jobs
