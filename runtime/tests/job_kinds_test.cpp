// Every kind of job through the built worker's server over HTTP, each stalled inside its model
// call (an online provider on 127.0.0.1 that holds its answers, or the local-inference lock held
// by the test for the local chat turn), then hit by one fault: a cancel, kill -9 of its worker, a
// refused start, a worker dead before anyone polled it, the server's end. Each kind reaches a
// terminal status, no credential snapshot stays, and no process of the server remains.
#include <signal.h>

#include <httplib.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/tests/fake_provider.h"
#include "platform/server/testing/server_testing.h"
#include "platform/transformers/tests/tiny_models.h"
#include "runtime/tests/gate.h"
#include "runtime/tests/paper_fixture.h"
#include "runtime/tests/worker_server.h"

namespace rovuqx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote_models::testing::FakeProvider;

using testing::Gate;

template <typename F>
bool eventually(F done, std::chrono::seconds within = 30s) {
  for (const auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// One kind of job as the page drives it.
struct Kind {
  std::string name;
  std::string start;   // POST route
  std::string status;  // GET route
  std::string cancel;  // POST route
  std::vector<std::string> terminal;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"conversion", "/api/conversions", "/api/conversions/status", "/api/conversions/cancel",
       {"completed", "completed_with_issues", "failed"}},
      {"markdown", "/api/markdown-translations", "/api/markdown-translations/status", "/api/conversions/cancel",
       {"completed", "completed_with_issues", "failed"}},
      {"trial", "/api/translation-tests", "/api/translation-tests/status", "/api/translation-tests/cancel",
       {"completed", "rejected", "failed", "cancelled", "interrupted"}},
      {"passage", "/api/selection-translations", "/api/selection-translations/status",
       "/api/selection-translations/cancel", {"completed", "failed", "cancelled", "interrupted"}},
      {"online chat", "/api/chat", "/api/chat/status", "/api/chat/cancel",
       {"completed", "completed_with_issues", "failed", "cancelled", "interrupted"}},
      {"local chat", "/api/chat", "/api/chat/status", "/api/chat/cancel",
       {"completed", "completed_with_issues", "failed", "cancelled", "interrupted"}},
  };
  return all;
}

class JobKinds : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every model call is held: the answer's first byte waits for the gate.
    provider_.post("/v1/chat/completions", [this](const httplib::Request&, httplib::Response& res) {
      ++calls_;
      gate_.wait();
      res.set_content(json::dumps(remote_models::testing::reply("译文")), "application/json");
    });
    profile_ = remote_models::save_profile({{"create", true}, {"base_url", provider_.base()}, {"model", "m1"},
                                            {"api_key", "sk-test-key"}, {"make_default", true}})["id"];
    model_ = root_ / "models" / "Qwen3-0.6B";
    fs::create_directories(model_);
    transformers::testing::write_tiny_qwen3(model_);
    rovuqx::testing::write_file(root_ / "settings.json", R"({"cpu_threads": 1})");
    lock_file_ = root_ / "work" / "inference.lock";
    rovuqx::testing::write_file(lock_file_, "0");
    runtime::write_paper(work_ / "paper.pdf", 1);
    start_server();
  }
  void TearDown() override {
    gate_.open();
    held_.reset();
    end_server();
    owner_.kill();
    owner_.wait(10s);
  }

  void start_server() {
    testing::WorkerServer running = testing::start_worker_server(runtime_);
    owner_ = std::move(running.owner);
    server_ = std::move(running.server);
    const auto& started = running.started;
    ASSERT_TRUE(started) << "runtime file not written";
    port_ = started->port;
    token_ = started->token;
  }
  void end_server() {
    server_.terminate();
    server_.wait(30s);
  }

  std::pair<int, Json> post(const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", port_);
    c.set_default_headers({{"X-RovuQX-Token", token_}});
    c.set_read_timeout(60s);
    auto answer = c.Post(path, json::dumps(body), "application/json");
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body)};
  }
  std::pair<int, Json> get(const std::string& path, const std::string& id) {
    httplib::Client c("127.0.0.1", port_);
    c.set_default_headers({{"X-RovuQX-Token", token_}});
    c.set_read_timeout(60s);
    auto answer = c.Get(path, httplib::Params{{"id", id}}, httplib::Headers{});
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body)};
  }

  Json online() const { return {{"provider", "online"}, {"profile_id", profile_}, {"online_model", "m1"}}; }

  Json body_of(const Kind& kind, int n) const {
    const std::string folder = (work_ / (kind.name + "-" + std::to_string(n))).string();
    if (kind.name == "conversion")
      return {{"source", (work_ / "paper.pdf").string()}, {"output", folder}, {"translate", true},
              {"vision", false}, {"preferences", online()}};
    if (kind.name == "markdown")
      return {{"source", (work_ / "notes.md").string()}, {"text", "# Notes\n\nThe model is cheap.\n"},
              {"output", folder}, {"public_output", folder + "-public"}, {"preferences", online()}};
    if (kind.name == "trial")
      return {{"text", "The model is cheap."},
              {"choice", {{"mode", "online"}, {"profile_id", profile_}, {"online_model", "m1"}}}};
    if (kind.name == "passage") {
      Json body = online();
      body["document"] = "/notes/a.md";
      body["text"] = "The model is cheap.";
      return body;
    }
    if (kind.name == "online chat") return {{"question", "结论是什么？"}, {"provider", "online"}, {"online_model", "m1"}};
    return {{"question", "hello"}, {"model", model_.string()}, {"settings", {{"context_limit", 600}}}};
  }

  // Starts one job of every kind and waits until each is inside its model call: the five online
  // ones at the provider, the local turn waiting for the local-inference lock (this test's, or
  // that of a job of the others that holds it meanwhile).
  std::vector<std::string> start_all_stalled() {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i + 1 < kinds().size(); ++i) {
      auto [status, started] = post(kinds()[i].start, body_of(kinds()[i], 0));
      EXPECT_EQ(status, 200) << kinds()[i].name << started;
      ids.push_back(json::text_or_empty(started, "id"));
      // The conversion takes the local-inference lock at its start or refuses, while a trial waits
      // for it: the conversion is at its provider before the others start.
      if (i == 0) {
        EXPECT_TRUE(eventually([&] { return calls_ >= 1; })) << "the conversion's call";
      }
    }
    EXPECT_TRUE(eventually([&] { return calls_ >= 5; })) << "calls: " << calls_;
    held_ = locks::ByteLock::try_acquire(lock_file_);  // else a job of the others holds it: the turn waits all the same
    auto [status, started] = post(kinds().back().start, body_of(kinds().back(), 0));
    EXPECT_EQ(status, 200) << started;
    ids.push_back(json::text_or_empty(started, "id"));
    EXPECT_TRUE(eventually([&] { return get(kinds().back().status, ids.back()).second["phase"] == "waiting"; }));
    // Every kind tells the page it is not over yet, by one flag whatever its own states are.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const Json status = get(kinds()[i].status, ids[i]).second;
      EXPECT_EQ(status["terminal"], false) << kinds()[i].name << ": " << status;
    }
    return ids;
  }

  bool terminal(const Kind& kind, const Json& status) const {
    const std::string state = json::text_or_empty(status, "state");
    return std::find(kind.terminal.begin(), kind.terminal.end(), state) != kind.terminal.end();
  }
  // The status of every job once terminal (within generous bounds).
  std::vector<Json> wait_terminal(const std::vector<std::string>& ids) {
    std::vector<Json> out;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Json status;
      EXPECT_TRUE(eventually([&] { return terminal(kinds()[i], status = get(kinds()[i].status, ids[i]).second); }))
          << kinds()[i].name << ": " << status;
      EXPECT_EQ(status["terminal"], true) << kinds()[i].name << ": " << status;
      out.push_back(status);
    }
    return out;
  }

  bool no_snapshots() const {
    std::error_code error;
    return !fs::exists(root_ / ".private/api-jobs", error) || fs::is_empty(root_ / ".private/api-jobs");
  }
  // The processes whose arguments name this test's data root, and the zombies among the server's
  // children: none may remain once the jobs have ended.
  std::vector<std::string> leftovers(bool with_chat_process) const {
    std::vector<std::string> found;
    for (const process::Listed& listed : process::process_table()) {
      if (listed.pid == server_.pid() || listed.argv.size() < 2) continue;
      const bool chat_process = std::find(listed.argv.begin(), listed.argv.end(), "dialogue_service") != listed.argv.end();
      if (chat_process && !with_chat_process) continue;
      const std::string args = text::join(listed.argv, " ");
      if (args.find(root_.path().string()) != std::string::npos || (chat_process && child_of_server(listed.pid)))
        found.push_back(args);
    }
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat;
      try {
        stat = rovuqx::testing::read_file(entry.path() / "stat");
      } catch (const std::exception&) {
        continue;
      }
      const std::vector<std::string> fields = text::split(stat.substr(stat.rfind(')') + 2));
      if (fields.size() > 1 && fields[0] == "Z" && fields[1] == std::to_string(server_.pid()))
        found.push_back("zombie " + pid);
    }
    return found;
  }
  bool child_of_server(int pid) const {
    try {
      const std::string stat = rovuqx::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
      const std::vector<std::string> fields = text::split(stat.substr(stat.rfind(')') + 2));
      return fields.size() > 1 && fields[1] == std::to_string(server_.pid());
    } catch (const std::exception&) {
      return false;
    }
  }
  // The worker of the job `id` (the chat process for the local turn).
  int worker_of(const std::string& id, bool local) const {
    for (const process::Listed& listed : process::process_table()) {
      const std::string args = text::join(listed.argv, " ");
      if (local ? args.find("dialogue_service") != std::string::npos && child_of_server(listed.pid)
                : listed.argv.size() == 3 && args.find(id) != std::string::npos)
        return listed.pid;
    }
    return 0;
  }

  rovuqx::testing::DataRoot root_;
  rovuqx::testing::TempDir work_{false};
  fs::path runtime_ = work_ / "runtime" / "runtime-1.ini";
  fs::path model_, lock_file_;
  Gate gate_;  // before the provider, whose handlers wait on it
  FakeProvider provider_;
  std::atomic<int> calls_ = 0;
  std::string profile_;
  std::optional<locks::ByteLock> held_;
  process::Process owner_, server_;
  int port_ = 0;
  std::string token_;
};

// A cancel inside the model call: the online workers end through their own clean-up (no kill),
// another job's status is answered while a cancel is under way, and the chat turns' folders go
// once their end has been read.
TEST_F(JobKinds, ACancelInsideTheModelCallEndsEveryKind) {
  const std::vector<std::string> ids = start_all_stalled();
  const fs::path chat_folder = root_ / "work/chat-jobs" / ids[4];
  EXPECT_EQ(fs::status(chat_folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(chat_folder / "request.json").permissions() & fs::perms::all, files::kPrivateFile);
  std::vector<std::future<std::pair<int, Json>>> cancels;
  for (std::size_t i = 0; i < ids.size(); ++i)
    cancels.push_back(std::async(std::launch::async, [&, i] { return post(kinds()[i].cancel, {{"id", ids[i]}}); }));
  EXPECT_EQ(get(kinds()[3].status, ids[3]).first, 200) << "a status read while cancels run";
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(cancels[i].get().first, 200) << kinds()[i].name;
  const std::vector<Json> ended = wait_terminal(ids);
  EXPECT_EQ(ended[0]["phase"], "cancelled") << ended[0];
  EXPECT_EQ(ended[1]["message"], "Markdown 翻译已停止") << "the worker closed its own record: " << ended[1];
  for (std::size_t i : {0u, 1u}) EXPECT_FALSE(ended[i].contains("worker_signal")) << "ended by its clean-up: " << ended[i];
  EXPECT_EQ(ended[4]["state"], "cancelled");
  EXPECT_EQ(ended[5]["state"], "cancelled");
  EXPECT_TRUE(eventually([&] { return no_snapshots(); }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(chat_folder); })) << "a turn read to its end leaves no folder";
  EXPECT_EQ(get(kinds()[4].status, ids[4]).second["state"], "cancelled") << "and stays readable";
  EXPECT_TRUE(eventually([&] { return leftovers(false).empty(); })) << text::join(leftovers(false), "\n");
}

// kill -9 of every worker inside its call: each is reported ended by the kill, the Markdown
// file's own and published status say so too, and nothing stays.
TEST_F(JobKinds, AKilledWorkerEndsEveryKind) {
  const std::vector<std::string> ids = start_all_stalled();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const int pid = worker_of(ids[i], i == 5);
    ASSERT_GT(pid, 0) << kinds()[i].name;
    ::kill(pid, SIGKILL);
  }
  const std::vector<Json> ended = wait_terminal(ids);
  for (std::size_t i : {0u, 1u}) {
    EXPECT_EQ(ended[i]["state"], "failed") << ended[i];
    EXPECT_EQ(ended[i]["worker_signal"], "SIGKILL") << ended[i];
  }
  for (const fs::path& folder : {work_ / "markdown-0", work_ / "markdown-0-public"})
    EXPECT_EQ(files::read_json(folder / "status.json", json::Bom::Forbidden)["state"], "failed") << folder;
  EXPECT_EQ(ended[2]["state"], "interrupted");
  EXPECT_EQ(ended[3]["state"], "interrupted");
  EXPECT_EQ(ended[4]["state"], "interrupted");
  EXPECT_EQ(ended[4]["worker_signal"], "SIGKILL");
  EXPECT_EQ(ended[4]["streaming"], false);
  EXPECT_EQ(ended[5]["state"], "interrupted");
  EXPECT_EQ(ended[5]["streaming"], false);
  EXPECT_TRUE(eventually([&] { return no_snapshots(); }));
  EXPECT_TRUE(eventually([&] { return leftovers(true).empty(); })) << text::join(leftovers(true), "\n");
}

// Workers killed before anyone polled them: the server reaps them and releases what they held
// by itself; the first status then tells the kill, and that the job had started.
TEST_F(JobKinds, AWorkerDeadBeforeTheFirstPollLeavesNothing) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 5; ++i) {
    auto [status, started] = post(kinds()[i].start, body_of(kinds()[i], 1));
    ASSERT_EQ(status, 200) << started;
    ids.push_back(started["id"]);
    int pid = 0;
    ASSERT_TRUE(eventually([&] { return (pid = worker_of(ids.back(), false)) > 0; }));
    ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(eventually([&] { return no_snapshots(); })) << "released without a poll";
  EXPECT_TRUE(eventually([&] { return leftovers(false).empty(); })) << text::join(leftovers(false), "\n");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Json status = get(kinds()[i].status, ids[i]).second;
    EXPECT_TRUE(terminal(kinds()[i], status)) << kinds()[i].name << status;
    EXPECT_NE(json::text_or_empty(status, "message"), "转换进程未在运行，任务未能开始") << status;
  }
}

// Refused starts: a conversion and a Markdown file into a folder a running job uses (409), a
// conversion refused by the local-inference lock, trials past their live limit (409).
TEST_F(JobKinds, ARefusedStartLeavesNoSnapshot) {
  auto [first_status, first] = post("/api/conversions", body_of(kinds()[0], 2));
  ASSERT_EQ(first_status, 200) << first;
  EXPECT_EQ(post("/api/conversions", body_of(kinds()[0], 2)).first, 409);
  Json markdown = body_of(kinds()[1], 3);
  markdown["output"] = (work_ / "conversion-2").string();
  markdown.erase("public_output");
  EXPECT_EQ(post("/api/markdown-translations", markdown).first, 409);
  std::vector<std::string> trials;
  for (int i = 0; i < 3; ++i) trials.push_back(post("/api/translation-tests", body_of(kinds()[2], i)).second["id"]);
  EXPECT_EQ(post("/api/translation-tests", body_of(kinds()[2], 3)).first, 409);
  gate_.open();
  wait_terminal({first["id"]});
  for (const std::string& id : trials)
    EXPECT_TRUE(eventually([&] { return terminal(kinds()[2], get(kinds()[2].status, id).second); }));

  held_ = locks::ByteLock::try_acquire(lock_file_);
  ASSERT_TRUE(held_);
  auto [refused_status, refused] = post("/api/conversions", body_of(kinds()[0], 4));
  ASSERT_EQ(refused_status, 200) << refused;
  const Json status = wait_terminal({refused["id"]})[0];
  EXPECT_EQ(status["state"], "failed");
  EXPECT_TRUE(eventually([&] { return no_snapshots(); }));
  EXPECT_TRUE(eventually([&] { return leftovers(false).empty(); })) << text::join(leftovers(false), "\n");
}

// The server's end (its owner gone) ends every job of every kind, whatever its call is doing.
TEST_F(JobKinds, TheServersEndEndsEveryKind) {
  const std::vector<std::string> ids = start_all_stalled();
  owner_.kill();
  owner_.wait(10s);
  EXPECT_TRUE(server_.wait(30s)) << "the server did not end";
  EXPECT_TRUE(eventually([&] { return no_snapshots(); }));
  EXPECT_TRUE(eventually([&] { return leftovers(true).empty(); })) << text::join(leftovers(true), "\n");
}

// A server killed outright cannot end its jobs: the next one finds the trial and the passage
// workers, reads them, shows them to the update preflight and cancels them.
TEST_F(JobKinds, ANewServerFindsTheWorkersOfTheOneBefore) {
  std::vector<std::string> ids;
  for (std::size_t i : {2u, 3u}) ids.push_back(post(kinds()[i].start, body_of(kinds()[i], 5)).second["id"]);
  ASSERT_TRUE(eventually([&] { return calls_ >= 2; }));
  server_.kill();
  server_.wait(10s);
  owner_.kill();
  owner_.wait(10s);
  fs::remove(runtime_);  // the killed server's
  start_server();
  for (std::size_t n = 0; n < ids.size(); ++n) {
    auto [status, view] = get(kinds()[n + 2].status, ids[n]);
    EXPECT_EQ(status, 200) << view;
    EXPECT_EQ(view["can_cancel"], true) << view;
  }
  httplib::Client c("127.0.0.1", port_);
  c.set_default_headers({{"X-RovuQX-Token", token_}});
  const Json preflight = json::parse(c.Get("/api/update/preflight")->body);
  EXPECT_EQ(preflight["idle"], false) << preflight;
  EXPECT_EQ(preflight["active"].size(), 2u) << preflight;
  for (std::size_t n = 0; n < ids.size(); ++n)
    EXPECT_EQ(post(kinds()[n + 2].cancel, {{"id", ids[n]}}).second["state"], "cancelled");
  EXPECT_TRUE(eventually([&] { return no_snapshots(); }));
  EXPECT_TRUE(eventually([&] { return leftovers(false).empty(); })) << text::join(leftovers(false), "\n");
}

}  // namespace
}  // namespace rovuqx
