/*
 * Drives ServiceLink and Job against a real child process, dialogue_service_fake, whose behaviour
 * is steered by its command-line flags and by the content of each request file. A test builds a
 * link with make(), submits a file from request(), and then writes status.json itself through
 * status(), because Job::poll reads the turn's state from there and not from the pipe. What the
 * child received is checked through its log. Every test has its own data root, and the teardown
 * destroys the link first, then checks that no child process or extra thread outlives it.
 */
#include "code/dialogue_service_link/dialogue_service_link.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <fstream>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "code/warm_models/tests/fakes.h"

namespace rovuqx::dialogue_service_link {
namespace {

using warm_models::testing::FakeGpu;
using warm_models::testing::FakeModel;

#ifdef _WIN32
// Processes whose parent is this test process.
std::vector<int> children() {
  std::vector<int> out;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  // The impossible id -1 makes a failed snapshot differ from the empty list that the tests expect,
  // so it cannot pass for "no children".
  if (snapshot == INVALID_HANDLE_VALUE) return {-1};
  PROCESSENTRY32W entry{};
  // The caller must fill in the structure size first, or Process32FirstW fails and the list stays
  // empty.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId()) out.push_back(static_cast<int>(entry.th32ProcessID));
  }
  ::CloseHandle(snapshot);
  return out;
}

int thread_count() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    // The snapshot lists the threads of the whole system, so they are filtered by owning process.
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ++count;
  }
  ::CloseHandle(snapshot);
  return count;
}
#else
// Processes whose parent is this test process, zombies included.
std::vector<int> children() {
  std::vector<int> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc whose names are not all digits are not processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process may end between the directory listing and this read. It is then skipped, since it
    // is no longer a child either way.
    if (!std::getline(stat, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or a ')', so the search
    // runs from the end. For "42 (a) b) S 7" the last ')' is the one before " S"; skipping two
    // characters leaves "S 7", which gives parent 7.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(std::stoi(name));
  }
  return out;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // "Threads:" is 8 characters long and stoi skips the blank space after it, so "Threads:", a
    // tab and "3" give 3.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}
#endif

class Link : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run side by side out of each
    // other's folders.
    root_ = fs::temp_directory_path() / ("rovuqx-dsl-" + std::to_string(process::current_pid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left. The returned error code
    // is false on success.
    EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(root_));
    fs::create_directories(root_);
    rovuqx::testing::set_environment("ROVUQX_ROOT", rovuqx::files::utf8(root_));
    // Without the override the log falls back to work/dialogue-service.log under the root, which
    // is where log() looks.
    rovuqx::testing::set_environment("ROVUQX_DIALOGUE_SERVICE_LOG", std::nullopt);
    // Linked runtimes (the tensor library's BLAS pool) may start threads of their own at load.
    threads_at_start_ = thread_count();
  }
  void TearDown() override {
    // Destroying the link shuts its process down, so this must come before the checks below and
    // before the folder with the child's log is removed.
    link_.reset();
    EXPECT_EQ(children(), std::vector<int>{}) << "a chat process was left behind";
    // Under load a thread may end a moment after the link is gone; one left behind never does.
    for (int i = 0; i < 500 && thread_count() != threads_at_start_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(thread_count(), threads_at_start_) << "a thread was left behind";
    rovuqx::testing::set_environment("ROVUQX_DIALOGUE_SERVICE_LOG", std::nullopt);
    const std::error_code busy = rovuqx::testing::remove_tree_when_free(root_);
    EXPECT_FALSE(busy) << busy.message();
  }

  // The thread count taken in SetUp, before the test makes a link; TearDown waits for the count to
  // return to it.
  int threads_at_start_ = 0;

  // Builds a link and makes it the fixture's current one. A second call destroys the earlier link,
  // which stops its process, so references from earlier calls are dead afterwards. No process
  // starts here: the first submit does that.
  ServiceLink& make(std::vector<std::string> flags = {}, int reply_ms = 5000, int exit_ms = 5000) {
    LinkOptions options;
    options.command = {(rovuqx::testing::binary_dir() / "dialogue_service_fake").string()};
    options.command.insert(options.command.end(), flags.begin(), flags.end());
    options.reply_timeout = std::chrono::milliseconds(reply_ms);
    options.exit_timeout = std::chrono::milliseconds(exit_ms);
    options.handoff.interval = 0.002;
    link_ = std::make_unique<ServiceLink>(options);
    return *link_;
  }

  // A chat request file in its own job folder; `steer` tells the fake how to answer.
  fs::path request(const std::string& folder, const Json& steer = Json::object()) {
    fs::path dir = root_ / "chat" / files::path_from_utf8(folder);
    fs::create_directories(dir);
    fs::path file = dir / "request.json";
    files::atomic_json(file, steer);
    return file;
  }
  // Takes raw bytes and not JSON, so that a test can write broken text or a byte order mark. The
  // folder must already exist, so request() comes first.
  static void status(const fs::path& request_file, const std::string& bytes) {
    std::ofstream(request_file.parent_path() / "status.json", std::ios::binary | std::ios::trunc) << bytes;
  }
  static Json status_of(const fs::path& request_file) {
    return files::read_json(request_file.parent_path() / "status.json", json::Bom::Forbidden);
  }
  // The service's log, its line ends as "\n" (a Windows child's text-mode output ends them "\r\n").
  std::string log() const {
    try {
      std::string text = files::read_bytes(root_ / "work" / "dialogue-service.log");
      std::erase(text, '\r');
      return text;
    } catch (const Error&) {
      // A log that does not exist yet reads as empty, which lets logged() keep trying while the
      // child is still starting.
      return {};
    }
  }
  // The line the service receives for the job of `request_file`.
  static std::string job_line(const fs::path& request_file) {
    // Non-ASCII characters stay unescaped, as in the line that submit() writes; otherwise a
    // Chinese path would never match.
    return "got: {\"job\": " + json::dumps(Json(files::utf8(request_file)), {.ensure_ascii = false}) + "}";
  }
  // Whether the service's log comes to hold `text` within a few seconds.
  bool logged(const std::string& text) const {
    for (int i = 0; i < 5000; ++i) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  // Gives the first exit code that poll() reports, or nothing after 5000 tries a millisecond
  // apart. For an unfinished turn, poll() has by then tried to write the interrupted record, so
  // the caller can read status.json straight after.
  static std::optional<std::int64_t> poll_until_ended(const Job& job) {
    for (int i = 0; i < 5000; ++i) {
      if (auto code = job.poll()) return code;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::nullopt;
  }
  fs::path lock() const { return root_ / "work" / "inference.lock"; }

  fs::path root_;
  std::unique_ptr<ServiceLink> link_;
};

template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  // A text that matches none of the expected messages, so a call that wrongly succeeds fails the
  // comparison.
  return "(no error)";
}

TEST_F(Link, RealCommandIsTheWorkerRunUnbuffered) {
  const char* worker = std::getenv("ROVUQX_WORKER");
  // Copied before the variable is changed, because the pointer from getenv may not survive that.
  // Later the pointer serves just to tell an unset variable from an empty one.
  const std::string saved = worker ? worker : "";
  rovuqx::testing::set_environment("ROVUQX_WORKER", "/opt/rovuqx/bin/rovuqx-worker");
  EXPECT_EQ(detail::default_command(),
            (std::vector<std::string>{"/opt/rovuqx/bin/rovuqx-worker", "-u", "dialogue_service"}));
  if (worker) {
    rovuqx::testing::set_environment("ROVUQX_WORKER", saved);
  } else {
    rovuqx::testing::set_environment("ROVUQX_WORKER", std::nullopt);
  }
  EXPECT_EQ(detail::log_path(), root_ / "work" / "dialogue-service.log");
  rovuqx::testing::set_environment("ROVUQX_DIALOGUE_SERVICE_LOG", "/var/tmp/chat.log");
  EXPECT_EQ(detail::log_path(), fs::path("/var/tmp/chat.log"));
  EXPECT_EQ(TERMINAL(), (std::vector<std::string>{"completed", "completed_with_issues", "failed", "cancelled",
                                                   "interrupted"}));
}

TEST_F(Link, JobLineCarriesTheResolvedPathAsUtf8) {
  ServiceLink& link = make();
  const fs::path file = request("论文 问答");
#ifdef _WIN32
  // The Windows build makes no symbolic links (mingw's std::filesystem has none).
  const fs::path alias = root_ / "chat";
#else
  const fs::path alias = root_ / "alias";
  fs::create_directory_symlink(root_ / "chat", alias);
#endif
  const fs::path cwd = fs::current_path();
  fs::current_path(root_);
  // The path is relative and has "." and ".." parts and, outside Windows, a symbolic link.
  // submit() must turn all that into the absolute path of the file before sending it. The working
  // directory matters until submit() returns and is then put back.
  Job job = link.submit(alias.filename() / "." / files::path_from_utf8("论文 问答") / ".." /
                        files::path_from_utf8("论文 问答") / "request.json");
  fs::current_path(cwd);

  const std::string expected = job_line(file) + "\n";
  EXPECT_NE(log().find(expected), std::string::npos) << log();
  EXPECT_EQ(log().find("\\u8bba"), std::string::npos);  // 论 as itself, never escaped
  EXPECT_NE(log().find("cwd: " + root_.string() + "\n"), std::string::npos);  // runs in the data root
  EXPECT_EQ(job.folder(), file.parent_path());
  EXPECT_EQ(job.identifier(), "request.json");
  EXPECT_EQ(job.pid(), link.pid());
}

TEST_F(Link, SubmitsShareOneProcessAndNeverInterleave) {
  ServiceLink& link = make({"--crlf"});
  // Job has no default constructor, so the thread fills an optional; it is read after the join.
  std::optional<Job> slow;
  const fs::path slow_request = request("a", {{"delay_ms", 150}});
  std::thread first([&] { slow = link.submit(slow_request); });
  // The second submit starts while the service holds the first one's reply back.
  const bool held = logged(job_line(slow_request));
  // This call waits for the link's lock until the first exchange has its reply. The two
  // identifiers differ, so swapped replies would show up below.
  Job second = link.submit(request("b", {{"reply", {{"accepted", {{"turn", 2}}}}}}));
  // Joined before any ASSERT can leave the test: destroying a thread that is still joinable ends
  // the program.
  first.join();
  EXPECT_TRUE(held) << log();
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->identifier(), "request.json");
  EXPECT_EQ(second.identifier(), Json({{"turn", 2}}));
  EXPECT_EQ(slow->pid(), second.pid());
  EXPECT_EQ(slow->folder(), root_ / "chat" / "a");
}

TEST_F(Link, PollFollowsTheStatusFileUntilTheProcessEnds) {
  ServiceLink& link = make({"--eof-exit", "7"});
  const fs::path file = request("j");
  Job job = link.submit(file);
  EXPECT_EQ(job.poll(), std::nullopt);  // no status yet
  // Anything but a readable object with a terminal state string counts as still running. The third
  // text does say completed, but its byte order mark makes it unreadable to poll().
  for (const char* running : {R"({"state": "running"})", "{broken", "\xEF\xBB\xBF{\"state\": \"completed\"}", "[1]",
                              R"({"state": 3})"}) {
    status(file, running);
    EXPECT_EQ(job.poll(), std::nullopt) << running;
  }
  for (const std::string& state : TERMINAL()) {
    status(file, R"({"state": ")" + state + R"("})");
    // While the process lives, 0 means that the turn has ended, not that it went well: "failed"
    // gives 0 too.
    EXPECT_EQ(job.poll(), 0) << state;
  }
  status(file, R"({"state": "completed"})");
  link.shutdown();
  // Shutdown closes the child's input, and the child answers that by exiting with 7. The state was
  // already terminal, so poll() returns the code and leaves the record alone.
  EXPECT_EQ(job.poll(), 7);  // the process's code once it has exited
  EXPECT_EQ(status_of(file)["state"], "completed");
}

TEST_F(Link, CleanExitLeavesAnUnfinishedTurnInterrupted) {
  ServiceLink& link = make();
  const fs::path done = request("done");
  Job finished = link.submit(done);
  status(done, R"({"state": "completed", "answer": "好"})");
  const fs::path open = request("open", {{"exit_after", 0}});
  Job unfinished = link.submit(open);
  // The child may be gone already, which does no harm: the interrupted record is written by
  // poll(), and that is first called below.
  status(open, R"({"state": "running", "answer": "部分回答", "streaming": true})");

  // The process exited with 0, but its turn was still running, so poll() turns the 0 into 1.
  EXPECT_EQ(poll_until_ended(unfinished), 1);
  const Json record = status_of(open);
  EXPECT_EQ(record["state"], "interrupted");
  EXPECT_EQ(record["streaming"], false) << "the turn has ended: nothing streams any more";
  EXPECT_EQ(record["message"], "本地问答服务意外退出，回答已中断");
  // poll() changes three fields of the record it read and keeps the others, so the partial answer
  // survives.
  EXPECT_EQ(record["answer"], "部分回答");
  EXPECT_EQ(unfinished.poll(), 1);  // and stays so
  // Same process and same exit code 0 as the unfinished job, but this turn had reached a terminal
  // state, so the 0 stands.
  EXPECT_EQ(finished.poll(), 0);
  EXPECT_EQ(status_of(done)["state"], "completed");

  // A job whose turn had not written anything yet.
  Job silent = link.submit(request("silent", {{"exit_after", 0}}));
  EXPECT_EQ(poll_until_ended(silent), 1);
  // With no record to build on, poll() starts from an empty object, so exactly its own three
  // fields appear, in the order they are set.
  EXPECT_EQ(status_of(root_ / "chat" / "silent" / "request.json").dump(),
            R"({"state":"interrupted","message":"本地问答服务意外退出，回答已中断","streaming":false})");
}

TEST_F(Link, DeadProcessIsReplacedAndItsJobsKeepItsExitCode) {
  ServiceLink& link = make();
  Job old = link.submit(request("old", {{"exit_after", 3}}));
  // A non-zero exit code is passed on as it is; just a clean 0 is replaced for an interrupted
  // turn.
  EXPECT_EQ(poll_until_ended(old), 3);
  EXPECT_EQ(status_of(root_ / "chat" / "old" / "request.json")["state"], "interrupted");

  Job fresh = link.submit(request("new"));
  EXPECT_NE(fresh.pid(), old.pid());
  EXPECT_EQ(link.pid(), fresh.pid());
  // The old job shares ownership of its process handle, so its exit code stays available after the
  // link has moved on to another process.
  EXPECT_EQ(old.poll(), 3);
  EXPECT_EQ(fresh.poll(), std::nullopt);
}

TEST_F(Link, CancelWritesTheCancelFileWhateverTheState) {
  ServiceLink& link = make();
  const fs::path file = request("c");
  Job job = link.submit(file);
  job.cancel();
  EXPECT_EQ(files::read_bytes(file.parent_path() / "cancel.request"), "stop\n");
  // Removed so that the check at the end proves a second write, made when the turn had already
  // completed.
  fs::remove(file.parent_path() / "cancel.request");
  status(file, R"({"state": "completed"})");
  job.cancel();
  EXPECT_TRUE(fs::exists(file.parent_path() / "cancel.request"));
}

TEST_F(Link, FailedStartsLeaveNoProcess) {
  struct Case {
    std::vector<std::string> flags;
    std::string message;
  };
  // Each case breaks the start in another way: a ready value that is falsy or missing, a line that
  // is not an object, text that is not JSON, an early exit, and no line at all.
  const Case cases[] = {
      {{"--ready", R"({"ready": false})"}, "本地问答服务初始化失败"},
      {{"--ready", R"({"ready": 0})"}, "本地问答服务初始化失败"},
      {{"--ready", "{}"}, "本地问答服务初始化失败"},
      {{"--ready", "[true]"}, "本地问答服务初始化失败"},
      {{"--ready", "ready"}, "JSON 格式无效：第 1 行第 1 列"},
      {{"--exit-at-start"}, "本地问答服务意外退出"},
      {{"--silent"}, "本地问答服务没有及时响应，已停止；下次提问时会重新启动。"},
  };
  for (const auto& c : cases) {
    // Only the silent service waits out the reply time; under load a start alone can take 300 ms.
    ServiceLink& link = make(c.flags, c.flags[0] == "--silent" ? 300 : 5000);
    const fs::path file = request("x");
    // A prefix is compared, since the JSON error may carry more text after the position.
    EXPECT_EQ(error_of([&] { link.submit(file); }).rfind(c.message, 0), 0u) << c.flags[0];
    // The link records a process after its ready line is accepted, so a failed start leaves
    // nothing to report.
    EXPECT_EQ(link.pid(), std::nullopt);
    EXPECT_EQ(children(), std::vector<int>{}) << c.flags[0];
  }
}

TEST_F(Link, LogInAMissingFolderFailsTheStart) {
  ServiceLink& link = make();
  rovuqx::testing::set_environment("ROVUQX_DIALOGUE_SERVICE_LOG", rovuqx::files::utf8(root_ / "missing" / "chat.log"));
  // The start creates the work folder but not the folder of an overridden log, so spawning fails
  // on the log file.
  EXPECT_THROW(link.submit(request("x")), OSError);
  EXPECT_TRUE(fs::is_directory(root_ / "work"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_EQ(link.pid(), std::nullopt);
}

TEST_F(Link, RefusalsAndIdentifiers) {
  ServiceLink& link = make();
  const fs::path running = request("running");
  Job kept = link.submit(running);
  struct Case {
    Json steer;
    std::string message;
  };
  // A falsy "accepted" is a refusal. Its message is a truthy "error", or else the fixed sentence;
  // an error that is not a string is written the way Python prints it, hence the single quotes.
  // The invalid byte in the raw reply turns into the replacement character, EF BF BD.
  const Case refused[] = {
      {{{"reply", {{"error", "上一个问题尚未结束"}}}}, "上一个问题尚未结束"},
      {{{"reply", {{"accepted", ""}, {"error", ""}}}}, "问答任务未被接受"},
      {{{"reply", {{"accepted", 0}}}}, "问答任务未被接受"},
      {{{"reply", {{"accepted", Json::array()}, {"error", {{"code", 1}}}}}}, "{'code': 1}"},
      {{{"reply_hex", "7b226572726f72223a2022e59d8fff227d"}}, "坏\xEF\xBF\xBD"},  // {"error": "坏\xff"}
      {{{"reply", Json::array({1})}}, "问答任务未被接受"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(error_of([&] { link.submit(request("r", c.steer)); }), c.message) << c.steer.dump();
  }
  // Whatever truthy value comes back is kept as the identifier, without a check of its type.
  for (const Json& value : {Json(5), Json("abc"), Json({{"id", 1}}), Json(true)}) {
    EXPECT_EQ(link.submit(request("ok", {{"reply", {{"accepted", value}}}})).identifier(), value);
  }
  EXPECT_EQ(kept.pid(), link.pid());  // refusals keep the process
  // A malformed reply reaches the caller as a parse error. exchange() stops the process for a late
  // reply or a closed output, not for this.
  EXPECT_EQ(error_of([&] { link.submit(request("bad", {{"reply_hex", "7b7b"}})); }).rfind("JSON 格式无效", 0), 0u);
}

TEST_F(Link, LateReplyCannotAnswerTheNextRequest) {
  // The reply time leaves room for a start under load; the slow reply comes well after it.
  ServiceLink& link = make({}, 2000);
  Job before = link.submit(request("before"));
  const int first_pid = before.pid();
  // The reply would come after 5 s, but the link gives up after 2 s, forgets the process and stops
  // it.
  EXPECT_EQ(error_of([&] {
              link.submit(request("slow", {{"delay_ms", 5000}}));
            }),
            "本地问答服务没有及时响应，已停止；下次提问时会重新启动。");
  EXPECT_EQ(link.pid(), std::nullopt);
  EXPECT_FALSE(process::alive(first_pid));
  // This turn never wrote a status and its process was stopped. Just the fact that it ended is
  // checked, not the code.
  EXPECT_TRUE(before.poll().has_value());

  Job next = link.submit(request("next", {{"reply", {{"accepted", "next-turn"}}}}));
  // The slow request's own reply would have carried another identifier, so this shows that the
  // answer belongs to this request.
  EXPECT_EQ(next.identifier(), "next-turn");
  EXPECT_NE(next.pid(), first_pid);
}

TEST_F(Link, ClearGpuMemoryWithNothingToRelease) {
  ServiceLink& link = make();
  // Neither parent folder exists, so the call has to create them before it can take the lock. No
  // chat process is started for it.
  const fs::path lock_file = root_ / "new" / "work" / "inference.lock";
  EXPECT_EQ(link.clear_gpu_memory(lock_file).dump(),
            R"({"state":"empty","message":"启翔目前没有可释放的 GPU 显存。"})");
  EXPECT_EQ(files::read_bytes(lock_file), "0") << "made ready as every holder makes it";
  EXPECT_TRUE(locks::ByteLock::try_acquire(lock_file));  // the lock was given back
}

TEST_F(Link, ClearGpuMemoryIsBusyWhileAJobRunsOrTheLockIsHeld) {
  ServiceLink& link = make();
  const Json busy = {{"state", "busy"}, {"message", "本地任务正在使用推理引擎，请在任务结束后清理显存。"}};
  fs::create_directories(lock().parent_path());
  const auto lease = warm_models::handoff_files(lock()).lease;
  // Holding the lease stands in for a parked model. The variable must live to the end of the test,
  // or the last check would find the lease free.
  auto parked = locks::ByteLock::try_acquire(lease);  // a model parked somewhere

  {
    auto holder = locks::ByteLock::try_acquire(lock());
    EXPECT_EQ(link.clear_gpu_memory(lock()), busy);
  }
  const fs::path file = request("turn");
  // The returned Job is dropped on purpose: the link remembers the last accepted job itself and
  // polls that one.
  link.submit(file);
  EXPECT_EQ(link.clear_gpu_memory(lock()), busy);  // no status yet
  status(file, "{not json");
  EXPECT_EQ(link.clear_gpu_memory(lock()), busy);
  status(file, R"({"state": "running"})");
  EXPECT_EQ(link.clear_gpu_memory(lock()), busy);

  // Neither the parked model nor the chat process was asked.
  EXPECT_FALSE(fs::exists(warm_models::handoff_files(lock()).request));
  EXPECT_EQ(log().find("release_gpu"), std::string::npos);
  EXPECT_FALSE(locks::ByteLock::try_acquire(lease));
}

TEST_F(Link, ClearGpuMemoryReleasesAModelParkedElsewhere) {
  ServiceLink& link = make();
  const fs::path file = request("done");
  Job job = link.submit(file);
  status(file, R"({"state": "completed"})");

  fs::create_directories(lock().parent_path());
  warm_models::ModelCache cache;
  auto model = std::make_shared<FakeModel>("cuda");
  cache.model = model;
  {
    warm_models::IdleChatModel keeper(cache, {.cycle = 0.002, .gpu = std::make_shared<FakeGpu>()});
    {
      // The inference lock is held just while the model is parked. Were it still held at the call
      // below, the answer would be "busy".
      auto held = locks::ByteLock::try_acquire(lock());
      keeper.park(lock());
    }
    ASSERT_TRUE(keeper.parked());
    EXPECT_EQ(link.clear_gpu_memory(lock())["state"], "released");
    EXPECT_EQ(model->closes, 1);
    EXPECT_FALSE(keeper.parked());
  }
  // The chat process is asked as well, although the handoff has already freed a model. The text
  // has no space after the colon because the request is a fixed string, not a JSON dump.
  EXPECT_NE(log().find("got: {\"release_gpu\":true}\n"), std::string::npos);
  EXPECT_EQ(link.pid(), job.pid());  // answered false: keeps running
  EXPECT_EQ(job.poll(), 0);
}

TEST_F(Link, ChatProcessRetiringItsGpuIsStopped) {
  ServiceLink& link = make({"--retire"});
  const fs::path file = request("done");
  Job job = link.submit(file);
  status(file, R"({"state": "completed"})");
  // A truthy "retiring_gpu" makes clear_gpu_memory() call shutdown() while it holds the link's
  // lock, which works because the mutex is re-entrant.
  EXPECT_EQ(link.clear_gpu_memory(lock()).dump(),
            R"({"state":"released","message":"已释放启翔空闲模型占用的显存。下次使用时会自动加载。"})");
  EXPECT_EQ(link.pid(), std::nullopt);
  EXPECT_EQ(job.poll(), 0);
  EXPECT_NE(link.submit(request("again")).pid(), job.pid());
}

TEST_F(Link, ExitedProcessIsNotAskedAndTheHandoffDecides) {
  ServiceLink& link = make({"--retire"});
  Job job = link.submit(request("gone", {{"exit_after", 5}}));
  EXPECT_EQ(poll_until_ended(job), 5);
  // The dead process is still recorded, but its last job has ended, so it does not count as busy.
  // It gets no request either, which leaves the result to the handoff, and no model is parked.
  EXPECT_EQ(link.clear_gpu_memory(lock())["state"], "empty");
  EXPECT_EQ(log().find("release_gpu"), std::string::npos);
}

TEST_F(Link, HandoffTimeOutPassesUpAndFreesTheLock) {
  // Built by hand because make() has no parameter for the handoff's time-out.
  LinkOptions options;
  options.command = {(rovuqx::testing::binary_dir() / "dialogue_service_fake").string()};
  options.handoff.timeout = 0.05;
  options.handoff.interval = 0.005;
  link_ = std::make_unique<ServiceLink>(options);
  link_->submit(request("idle"));
  // A terminal state is needed here, or the call would stop at "busy" and never reach the handoff.
  status(root_ / "chat" / "idle" / "request.json", R"({"state": "cancelled"})");
  fs::create_directories(lock().parent_path());
  // The lease is held but nobody answers the release request, so the handoff runs into its
  // time-out.
  auto parked = locks::ByteLock::try_acquire(warm_models::handoff_files(lock()).lease);
  EXPECT_EQ(error_of([&] { link_->clear_gpu_memory(lock()); }), "另一个启翔窗口尚未释放闲置模型，请稍后重试。");
  // The inference lock is held by a local object, so the exception gives it back on its way out.
  EXPECT_TRUE(locks::ByteLock::try_acquire(lock()));
  // The chat process is asked after the handoff, so a handoff that throws means it is never asked.
  EXPECT_EQ(log().find("release_gpu"), std::string::npos);
}

TEST_F(Link, ShutdownEndsTheProcessAndTerminatesOneThatIgnoresItsInput) {
  ServiceLink& idle = make();
  idle.shutdown();  // no process: nothing to do
  Job job = idle.submit(request("a"));
  status(root_ / "chat" / "a" / "request.json", R"({"state": "failed"})");
  idle.shutdown();
  EXPECT_EQ(job.poll(), 0);
  // The first shutdown took the process out of the link, so a repeated call finds nothing to stop.
  idle.shutdown();

  // From here on "idle" must not be used, since its link is destroyed. The exit time-out of 100 ms
  // applies twice: once after the input is closed, which this child ignores, and once after it is
  // terminated. That is about 200 ms at most, well inside the 2 s limit below.
  ServiceLink& stubborn = make({"--ignore-eof"}, 5000, 100);
  Job held = stubborn.submit(request("b"));
  const auto start = std::chrono::steady_clock::now();
  stubborn.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(process::alive(held.pid()));
  EXPECT_EQ(held.poll(), 1);  // terminated
}

}  // namespace
}  // namespace rovuqx::dialogue_service_link
