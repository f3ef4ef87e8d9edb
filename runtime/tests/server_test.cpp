/*
 * Runs the worker executable as a child process and, in most tests, talks to it over HTTP on
 * 127.0.0.1. ServerProcess spawns an owner process, lets a derived fixture fill the data root,
 * starts the server with the owner's pid and reads the port and token from the runtime file. The
 * derived fixtures build on that order to test the sweep at start, conversions and trial
 * translations. Several tests end by killing the owner, since the server must not outlive it. Two
 * tests need no server: one lists the executable's libraries, the other runs its first_launch
 * command.
 */
#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/testing/model_tree.h"
#include "base/testing/testing.h"
#include "platform/server/testing/server_testing.h"
#include "runtime/tests/paper_fixture.h"
#include "runtime/tests/worker_server.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace std::chrono_literals;

namespace {

// The worker executable serving for an owner process, on its own data root.
class ServerProcess : public ::testing::Test {
 protected:
  // The order matters: the owner's pid is an argument of the server, prepare() must finish before
  // the server looks at the data root, and the port and token are known only once the runtime file
  // is written.
  void SetUp() override {
    process::SpawnOptions owner;
    owner.argv = rovuqx::testing::owner_command(120);
    owner_ = process::spawn(owner);
    prepare();
    start_server(owner_.pid());
    // The url carries this start's secret; programs send it back in a header.
    auto started = server::testing::wait_for_runtime_file(runtime_);
    ASSERT_TRUE(started) << "runtime file not written";
    port_ = started->port;
    token_ = started->token;
  }
  // GoogleTest calls this even when SetUp stops at its ASSERT. Waiting after each kill gives both
  // processes time to end before the members, root_ among them, are destroyed.
  void TearDown() override {
    server_.kill();
    server_.wait(10s);
    owner_.kill();
    owner_.wait(10s);
  }
  // What the data root holds before the server starts.
  virtual void prepare() {}
  // Replaces server_, so an earlier server has to be killed and waited for first.
  void start_server(int owner_pid) {
    process::SpawnOptions options;
    options.argv = {rovuqx::testing::worker_program(), "server", "--runtime", runtime_.string(), "--owner-pid", std::to_string(owner_pid)};
    options.env_changes["ROVUQX_ROOT"] = root_.path().string();
    // An empty optional gives the variable no value, so a setting in the shell that runs the tests
    // does not lead the server to another templates file.
    options.env_changes["ROVUQX_PROMPT_TEMPLATES_FILE"] = std::nullopt;
    server_ = process::spawn(options);
  }
  // Uses the port and token SetUp read. start_server() does not refresh them, so after a second
  // start the runtime file would have to be read again before calling this.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_default_headers({{"X-RovuQX-Token", token_}});
    return c;
  }

  // Must stay above runtime_, whose initialiser uses it: members are initialised in the order they
  // are declared.
  rovuqx::testing::TempDir root_{false};
  fs::path runtime_ = root_ / "runtime" / "runtime-1.ini";
  process::Process owner_, server_;
  int port_ = 0;
  std::string token_;
};

// The steps share one server and one templates file, so their order counts: the first save makes
// the later one stale, and the owner is killed last because nothing answers after that.
TEST_F(ServerProcess, ServesTheTemplateSettingsAndEndsWithItsOwner) {
  httplib::Client client = this->client();
  auto got = client.Get("/api/prompt-templates");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  Json page = json::parse(got->body);
  // Compared with a fixed text, so the revision of a fresh data root may not depend on the time,
  // the path or the start.
  EXPECT_EQ(page["revision"], "5a0ff713e79647df18dcdeefee31b3be8af7366ff73cee9ec9ebbdb7bd39d79a");

  Json save = {{"revision", page["revision"]}, {"templates", {{"translation", "新的模板"}}}};
  auto saved = client.Post("/api/prompt-templates", json::dumps(save), "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(json::parse(saved->body)["templates"]["translation"], "新的模板");
  EXPECT_TRUE(fs::exists(root_ / ".private" / "prompt-templates.json"));
#ifndef _WIN32  // Windows keeps the folder private by its access list, not by these bits
  // The mask 0777 drops the set-id and sticky bits; what is left must be 0700, with nothing for
  // group or others.
  EXPECT_EQ(fs::status(root_ / ".private").permissions() & fs::perms::all, fs::perms::owner_all);
#endif

  // Sends the same body again. Its revision is the one from before the first save, so the server
  // must answer 409 rather than overwrite the newer templates.
  auto stale = client.Post("/api/prompt-templates", json::dumps(save), "application/json");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(json::parse(stale->body)["error"], "提示词已在其他窗口更新，请重新读取后再保存；当前草稿仍可保留");

  auto bad = client.Post("/api/prompt-templates", "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Every settings page answers on a fresh data root.
  for (const char* path : {"/api/model-steps", "/api/models", "/api/api-profiles"}) {
    auto page_answer = client.Get(path);
    ASSERT_TRUE(page_answer);
    EXPECT_EQ(page_answer->status, 200) << path << ": " << page_answer->body;
  }
#ifndef _WIN32  // the Windows worker has no tensor runtime to open
  // The server, the model scan included, runs without the tensor runtime.
  const std::string maps = rovuqx::testing::read_file("/proc/" + std::to_string(server_.pid()) + "/maps");
  // Shows that the maps were read and do name libraries; with an empty text the two absence checks
  // below would pass for nothing.
  EXPECT_NE(maps.find("libc.so"), std::string::npos);
  EXPECT_EQ(maps.find("libtorch"), std::string::npos);
  EXPECT_EQ(maps.find("librovuqx_torch_runtime"), std::string::npos);
#endif

  auto missing = client.Get("/api/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Another site's page in a browser must not be able to drive the server.
  auto foreign = client.Post("/api/prompt-templates", {{"Origin", "https://evil.example"}}, json::dumps(save),
                             "application/json");
  ASSERT_TRUE(foreign);
  // The client sends the valid token, and this body alone would bring 409 as above, so the 403
  // comes from the Origin header.
  EXPECT_EQ(foreign->status, 403);
  httplib::Client rebound = this->client();
  auto renamed = rebound.Get("/api/prompt-templates", {{"Host", "attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 403);
  // A plain client without the default header, so the request carries no token.
  httplib::Client stranger("127.0.0.1", port_);
  auto unauthorised = stranger.Get("/api/prompt-templates");
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 403);

  owner_.kill();
  // On POSIX a killed child keeps its pid until it is waited for, and a check by pid could still
  // take it for a running owner.
  owner_.wait(10s);
  // The wait gives a value only if the server ended within the five seconds; its exit code is not
  // checked.
  EXPECT_TRUE(server_.wait(5s).has_value()) << "server outlived its owner";
}

// LibTorch is opened only when a model is loaded: the executable needs none of its libraries,
// directly or through another.
TEST(WorkerExecutable, NeedsNoLibTorchLibrary) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows worker is built without the tensor runtime";
#endif
  const char* worker = std::getenv("ROVUQX_WORKER");
  ASSERT_NE(worker, nullptr);
  process::SpawnOptions options;
  // ldd also lists libraries reached through other libraries, so one search of its output covers
  // indirect needs.
  options.argv = {"ldd", worker};
  options.stdout_mode = process::Stream::Pipe;
  process::Process ldd = process::spawn(options);
  // Read to the end before waiting: a child that fills the pipe blocks until someone reads, and
  // the wait would then run out.
  const std::string needed = ldd.read_stdout_all();
  ASSERT_EQ(ldd.wait(30s), 0) << needed;
  // Proves that the listing is a real one before the absence of other names counts for anything.
  EXPECT_NE(needed.find("libc.so.6"), std::string::npos) << needed;
  for (const char* library : {"libtorch", "libc10", "librovuqx_torch_runtime"}) {
    EXPECT_EQ(needed.find(library), std::string::npos) << library << " in\n" << needed;
  }
}

// An owner that is gone before the server listens must still end it.
TEST_F(ServerProcess, EndsAtOnceWhenItsOwnerIsAlreadyGone) {
  // SetUp's server is ended first because start_server() replaces server_. SetUp's owner stays
  // alive, so the new server has to go by the pid it was given.
  server_.kill();
  server_.wait(10s);
  process::SpawnOptions quick;
  quick.argv = rovuqx::testing::owner_command(0);
  process::Process gone = process::spawn(quick);
  // Ensures the process has ended, and is no longer a child waiting to be collected, before its
  // pid is handed to the server.
  ASSERT_EQ(gone.wait(10s), 0);
  start_server(gone.pid());
  EXPECT_TRUE(server_.wait(5s).has_value()) << "server outlived an owner that was gone at its start";
}

// Leftovers of interrupted atomic writes in the settings folders, written before the server starts.
class ServerStartUp : public ServerProcess {
 protected:
  static constexpr const char* kStale = "settings.json.0123456789abcdef.tmp";
  static constexpr const char* kFresh = "settings.json.fedcba9876543210.tmp";  // a write in progress elsewhere
  static constexpr const char* kOther = "notes.tmp";                           // not our naming
  std::vector<fs::path> folders() const { return {root_.path(), root_ / ".private", root_ / ".private" / "api-jobs"}; }
  // Each file differs from kStale in one respect: kFresh has the same form of name but was just
  // written, and kOther is as old but has another form of name. A sweep that went by age alone or
  // by name alone would therefore fail the test.
  void prepare() override {
    const auto an_hour_ago = fs::file_time_type::clock::now() - 1h;
    for (const fs::path& folder : folders()) {
      for (const char* name : {kStale, kFresh, kOther}) rovuqx::testing::write_file(folder / name, "{");
      fs::last_write_time(folder / kStale, an_hour_ago);
      fs::last_write_time(folder / kOther, an_hour_ago);
    }
  }
};

// There is no polling here: SetUp returns once the runtime file exists, so the sweep has to be
// finished by the time the server writes that file.
TEST_F(ServerStartUp, SweepsOnlyStaleTemporariesOfOurNaming) {
  for (const fs::path& folder : folders()) {
    EXPECT_FALSE(fs::exists(folder / kStale)) << folder;
    EXPECT_TRUE(fs::exists(folder / kFresh)) << folder;
    EXPECT_TRUE(fs::exists(folder / kOther)) << folder;
  }
}

// The conversion road through the real server, on a data root as fresh as its first start.
class ServerConversions : public ServerProcess {
 protected:
  // A refusal or a lost connection comes back as an object with error and no id, so the caller's
  // check for id can print the reason.
  Json post(const fs::path& pdf, const fs::path& out) {
    auto got = client().Post("/api/conversions",
                             json::dumps(Json{{"source", pdf.string()}, {"output", out.string()}, {"translate", false},
                                              {"vision", false}}),
                             "application/json");
    if (!got || got->status != 200) return {{"error", got ? got->body : "no answer"}};
    return json::parse(got->body);
  }
  Json status(const std::string& id) {
    auto got = client().Get("/api/conversions/status?id=" + id);
    return got && got->status == 200 ? json::parse(got->body) : Json{{"error", got ? got->body : "no answer"}};
  }
  // Asks every 20 ms for up to 60 seconds. The predicate also sees the error objects of status(),
  // so it should read fields with value() and a default. The assignment inside the call makes the
  // returned answer the very one the predicate accepted; on a timeout the last answer is reported.
  Json wait_for(const std::string& id, const std::function<bool(const Json&)>& done) {
    Json last;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      if (done(last = status(id))) return last;
    }
    ADD_FAILURE() << last.dump();
    return last;
  }
};

TEST_F(ServerConversions, ConvertsOnAFreshDataRootAndItsJobsEndWithIt) {
  // Nothing in this fixture puts the file there, so the server's start made it.
  EXPECT_TRUE(fs::is_regular_file(root_ / "Art.css"));
  fs::remove(root_ / "Art.css");  // each conversion makes what it needs, too
  rovuqx::testing::TempDir work{false};  // the papers and their folders, outside the data root
  const fs::path small = work / "small.pdf", big = work / "big.pdf";
  runtime::write_paper(small, 2);
  // A thousand pages keep the job busy long enough for the owner to be killed in the middle of it;
  // the two-page paper could be finished by then.
  runtime::write_paper(big, 1000);
  const Json done = post(small, work / "small");
  ASSERT_TRUE(done.contains("id")) << done.dump();
  EXPECT_EQ(wait_for(done["id"], [](const Json& s) { return s.value("state", "") == "completed"; })["state"],
            "completed");

  const Json job = post(big, work / "big");
  ASSERT_TRUE(job.contains("id")) << job.dump();
  // The worker's own record of its start is enough: reading a thousand pages' layout before the
  // first page can take a minute under wine and load.
  const Json running = wait_for(
      job["id"], [](const Json& s) { return s.value("state", "") == "running" && s.value("worker_pid", 0) > 0; });
  const int worker = running["worker_pid"];
  owner_.kill();
  owner_.wait(10s);
  EXPECT_TRUE(server_.wait(30s).has_value()) << "server outlived its owner";
  // Checked as soon as the server has ended, so the job's process must be gone by then and not
  // some time later.
  EXPECT_FALSE(process::alive(worker)) << "the job outlived its server";
  // The server can no longer be asked, so the outcome is read from the job's own folder. It must
  // say failed: a state left at running would describe a job that no longer exists.
  const Json ended = files::read_json(work / "big" / "status.json", json::Bom::Forbidden);
  EXPECT_EQ(ended["state"], "failed") << ended.dump();
}

TEST(FirstLaunch, MakesWhatEveryConversionTakesFromTheDataRoot) {
  rovuqx::testing::TempDir root{false};
  process::SpawnOptions options;
  options.argv = {rovuqx::testing::worker_program(), "first_launch"};
  // The folder fresh is not created by the test, so the command must cope with a data root that
  // does not exist yet.
  options.env_changes["ROVUQX_ROOT"] = (root / "fresh").string();
  ASSERT_EQ(process::spawn(options).wait(30s), 0);
  EXPECT_TRUE(fs::is_regular_file(root / "fresh" / "Art.css"));
}

// A data root with one local instruction model for the trial translations.
class ServerTrial : public ServerProcess {
 protected:
  // The settings point model_root at the folder that holds the model, and both are in place before
  // the server starts.
  void prepare() override {
    model_tree::text_model(root_ / "models/Qwen3-0.6B");
    files::atomic_json(root_ / "settings.json", {{"model_root", (root_ / "models").string()}});
  }
  // The expected status is a parameter because refusals are tested through here as well. No answer
  // gives null after a recorded failure, since ASSERT_ macros cannot be used in a function that
  // returns a value.
  Json post(const std::string& path, const Json& body, int expected) {
    auto answer = client().Post(path, json::dumps(body), "application/json");
    EXPECT_TRUE(answer);
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, expected) << answer->body;
    return json::parse(answer->body);
  }
  // The predicate is tried before the clock, so there is at least one request and a view that
  // satisfies it is returned even past the deadline. At the deadline the latest view is returned
  // without a failure being recorded, unlike in wait_for().
  Json poll(const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto answer = client().Get("/api/translation-tests/status?id=" + id);
      EXPECT_TRUE(answer);
      if (!answer) return nullptr;
      EXPECT_EQ(answer->status, 200) << answer->body;
      const Json view = json::parse(answer->body);
      if (done(view) || std::chrono::steady_clock::now() > deadline) return view;
      std::this_thread::sleep_for(20ms);
    }
  }
};

TEST_F(ServerTrial, StartsPollsAndCancelsTrialsOverHttp) {
#ifdef _WIN32
  GTEST_SKIP() << "local models run on Linux only";
#endif
  const Json started = post("/api/translation-tests", {{"text", "## 1. Introduction"}}, 200);
  EXPECT_EQ(started["state"], "running");
  EXPECT_EQ(started["source"], "## 1. Introduction");
  const Json done = poll(started["id"], [](const Json& v) { return v["can_cancel"] == false; });
  EXPECT_EQ(done["state"], "completed");
  EXPECT_EQ(done["translation"], "## 1 引言");
  // This heading is translated without calling the model, so the first trial does not depend on
  // what a model would answer.
  EXPECT_EQ(done["model_called"], false);
  // Cancelling a finished trial changes nothing: the answer equals the last polled view, state
  // completed included.
  EXPECT_EQ(post("/api/translation-tests/cancel", {{"id", started["id"]}}, 200), done);

  // A trial that waits for the local-inference lock this test holds, cancelled while it waits.
  fs::create_directories(root_ / "work");
  // The test and the server are separate processes, so while this lock is held the server's trial
  // cannot get it and stays in its waiting phase.
  auto lock = locks::ByteLock::try_acquire(root_ / "work/inference.lock");
  ASSERT_TRUE(lock);
  const Json waiting = post("/api/translation-tests", {{"text", "The supply chain is cheap."}}, 200);
  // Cancelling only after the phase is seen makes sure the cancel meets a trial that is waiting
  // for the lock, not one still starting.
  poll(waiting["id"], [](const Json& v) { return v["phase"] == "waiting"; });
  const Json cancelled = post("/api/translation-tests/cancel", {{"id", waiting["id"]}}, 200);
  // The answer to the cancel already carries the final state, although the lock is still held; no
  // further polling is needed.
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["message"], "本次试译已取消，原有任务不受影响");

  // A text of blanks alone counts as empty.
  EXPECT_EQ(post("/api/translation-tests", {{"text", " "}}, 400)["error"], "请输入一段试译原文");
  EXPECT_EQ(post("/api/translation-tests/cancel", {{"id", "trial-x"}}, 404)["error"], "试译不存在或所属窗口已关闭");
  // A status request without an id is answered like an unknown trial, with 404.
  auto unknown = client().Get("/api/translation-tests/status");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  auto foreign = client().Post("/api/translation-tests", {{"Origin", "https://evil.example"}},
                               json::dumps(Json{{"text", "x"}}), "application/json");
  ASSERT_TRUE(foreign);
  // The token is valid here, so the Origin header alone brings the refusal, as for the templates.
  EXPECT_EQ(foreign->status, 403);
}

}  // namespace
