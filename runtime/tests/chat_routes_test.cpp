// Chat turns and the update preflight through the built worker's server over HTTP: online turns
// in worker processes against a fake provider on 127.0.0.1, streamed and stopped, and the
// preflight seeing them and a conversion while they run.
#include <httplib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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
using remote_models::testing::delta;
using remote_models::testing::event;
using remote_models::testing::FakeProvider;

// The preflight's message when nothing is active; tests compare the whole answer with it, so the
// wording has to match exactly.
const char* const kIdle = "当前任务已结束，可以准备安装。";

using testing::Gate;

// gtest builds a new fixture for each test, so every test has its own data root, fake provider and
// worker server. A test sets a hold flag before it starts a task, waits until the task is visibly
// stuck at the gate, checks the routes, then opens the gate and waits for the end.
class ChatOverHttp : public ::testing::Test {
 protected:
  // The provider's route and the saved profile are in place before the server starts, so a test
  // can ask for model "m1" in its first request.
  void SetUp() override {
    // A streamed request is a chat turn: its pieces, the last one held while `hold_` is set. Any
    // other is a Markdown translation's, answered (or held) in one piece.
    provider_.post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      const Json body = json::parse(req.body);
      // A body without "stream" counts as not streamed, so it takes the one-piece branch.
      if (!json::get(body, "stream", false).get<bool>()) {
        if (hold_translation_) gate_.wait();
        res.set_content(json::dumps(remote_models::testing::reply("译文")), "application/json");
        return;
      }
      // By index: 0 is reasoning, 1 and 2 are the answer's two parts, 3 has no choices and only
      // the usage of 7 tokens, 4 ends the stream. The tests' expected texts come from here: "先想",
      // "结论", "结论是正确的" and the 7 in the final message.
      const std::vector<std::string> pieces = {delta({{"reasoning_content", "先想"}}), delta({{"content", "结论"}}),
                                               delta({{"content", "是正确的"}}, "stop"),
                                               event({{"choices", Json::array()}, {"usage", {{"completion_tokens", 7}}}}),
                                               "data: [DONE]\n\n"};
      // `pieces` is captured by value because httplib calls this provider after the route handler
      // has returned, when the handler's locals are gone.
      res.set_chunked_content_provider("text/event-stream", [this, pieces](size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          // Holding at index 2 leaves the reasoning and "结论" sent and the rest unsent, so the
          // status stays at a known half-finished answer for as long as the gate is closed.
          if (i == 2 && hold_turn_) gate_.wait();
          // A failed write means the client has gone, as when a stop has ended the turn's worker;
          // returning false drops the rest of the response.
          if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
          std::this_thread::sleep_for(50ms);
        }
        sink.done();
        return true;
      });
    });
    remote_models::save_profile({{"create", true}, {"base_url", provider_.base()}, {"model", "m1"},
                                 {"api_key", "sk-test-key"}, {"make_default", true}});

    testing::WorkerServer running = testing::start_worker_server(runtime_);
    // The processes are handed to the fixture before the assertion below. If that fails, gtest
    // skips the test body but still runs TearDown, which can then end them.
    owner_ = std::move(running.owner);
    server_ = std::move(running.server);
    const auto& started = running.started;
    ASSERT_TRUE(started) << "runtime file not written";
    port_ = started->port;
    token_ = started->token;
  }
  // The gate opens first, so that no provider thread is left waiting on it when the fixture's
  // members are destroyed. The waits are bounded, so a process that does not exit cannot hang the
  // run here.
  void TearDown() override {
    gate_.open();
    server_.terminate();
    server_.wait(20s);
    owner_.kill();
    owner_.wait(10s);
  }

  // Each request gets a client of its own carrying the server's token. The long read timeout
  // leaves room for routes that start or stop a process before they answer.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_default_headers({{"X-RovuQX-Token", token_}});
    c.set_read_timeout(60s);
    return c;
  }
  // Gives the status and the parsed body, for refusals too, since their "error" text is compared.
  // When no HTTP answer came at all the result is status 0 with null, which fails the caller's
  // status check instead of dereferencing an empty result.
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    auto answer = client().Post(path, json::dumps(body), "application/json");
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body)};
  }
  std::pair<int, Json> get(const std::string& path, const httplib::Params& params = {}) {
    auto answer = client().Get(path, params, httplib::Headers{});
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body)};
  }
  Json preflight() {
    // EXPECT and not ASSERT, here and in the other helpers that return a value: gtest's ASSERT
    // macros only work in functions returning void.
    auto [status, answer] = get("/api/update/preflight");
    EXPECT_EQ(status, 200) << answer;
    return answer;
  }
  // Polls a status route until `done` holds.
  Json wait_for(const std::string& path, const std::string& id, const std::function<bool(const Json&)>& done) {
    // On a timeout the failure is recorded but not fatal: the last body goes back to the caller,
    // whose own checks then run against it.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json body;
    while (std::chrono::steady_clock::now() < deadline) {
      auto [status, answer] = get(path, {{"id", id}});
      // The assignment happens inside the condition, so `body` keeps the latest 200 answer even
      // when `done` rejects it, and the failure message can show how far the task got. Answers
      // with another status are polled past.
      if (status == 200 && done(body = answer)) return body;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << path << " never got there: " << body;
    return body;
  }
  Json wait_for_turn(const std::string& id, const std::function<bool(const Json&)>& done) {
    return wait_for("/api/chat/status", id, done);
  }
  // Any state other than these two counts as final, be it completed, cancelled or a failure, so
  // callers check separately which one they got. It serves conversions as well as turns.
  static bool ended(const Json& status) { return status["state"] != "running" && status["state"] != "queued"; }
  // Waits until the preflight answers `expected` (a worker that wrote its final state may still be
  // cleaning up).
  void expect_preflight(const Json& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    Json answer;
    // `answer` is fetched within the condition and compared once more after the loop, so running
    // out of time fails with the last answer printed.
    while (std::chrono::steady_clock::now() < deadline && (answer = preflight()) != expected)
      std::this_thread::sleep_for(20ms);
    EXPECT_EQ(answer, expected);
  }
  // Starts a turn against the fake provider. The "document" key is left out when no paper is
  // given. A refused request is a non-fatal failure here, so the returned answer may lack an "id".
  Json online_turn(const std::string& question, const fs::path& document = {}) {
    Json body = {{"question", question}, {"provider", "online"}, {"online_model", "m1"}};
    if (!document.empty()) body["document"] = document.string();
    auto [status, started] = post("/api/chat", body);
    EXPECT_EQ(status, 200) << started;
    return started;
  }
  bool no_snapshots() const {
    std::error_code error;
    // A missing folder counts as no snapshots, because a test may check before anything has gone
    // online; `is_empty` would throw on a missing folder, so existence is asked first.
    return !fs::exists(root_ / ".private/api-jobs", error) || fs::is_empty(root_ / ".private/api-jobs");
  }

  rovuqx::testing::DataRoot root_;
  rovuqx::testing::TempDir work_{false};
  // Its initializer reads `work_`, so it must stay declared after it. Members are destroyed in
  // reverse order, which also keeps both folders until the provider and the process handles are
  // gone.
  fs::path runtime_ = work_ / "runtime" / "runtime-1.ini";
  Gate gate_;  // before the provider, whose handlers wait on it
  FakeProvider provider_;
  // Atomic because the test's thread sets the flags while the provider's handler threads read
  // them.
  std::atomic<bool> hold_turn_ = false;
  std::atomic<bool> hold_translation_ = false;
  process::Process owner_, server_;
  int port_ = 0;
  std::string token_;
};

// The page's request becomes the turn's request file: the conversation, the quotes and the open
// paper with the lines of each page; the answer streams into the status while the provider
// still sends, and the preflight sees the turn until it ends.
TEST_F(ChatOverHttp, AnOnlineTurnStreamsToItsEnd) {
  const fs::path paper = work_ / "out" / "paper.en.md";
  rovuqx::testing::write_file(paper, "<!-- source-page:1 -->\n\n# Title\n\nFirst.\n<!-- source-page:2 -->\n\nSecond.\n");
  // Set before the request: a turn started first could run past the held piece.
  hold_turn_ = true;
  Json body = {{"document", paper.string()},
               {"question", "这篇论文的结论是什么？"},
               {"messages", Json::array({{{"role", "user"}, {"content", "早先的问题"}}, {{"role", "assistant"}, {"content", "早先的回答"}}})},
               {"quotes", Json::array({{{"text", "First."}, {"line", 4}, {"page", 1}}})},
               {"provider", "online"},
               {"online_model", "m1"},
               {"thinking", "high"}};
  auto [status, started] = post("/api/chat", body);
  ASSERT_EQ(status, 200) << started;
  const std::string id = started["id"];
  EXPECT_EQ(started["state"], "running");

  const fs::path folder = root_ / "work/chat-jobs" / id;
  // Read while the turn is held, so the file is seen as the running worker has it. The page's
  // "messages" are stored under "history", and "article" is the paper's whole text.
  const Json request = files::read_json(folder / "request.json", json::Bom::Forbidden);
  EXPECT_EQ(request["question"], body["question"]);
  EXPECT_EQ(request["history"], body["messages"]);
  EXPECT_EQ(request["quotes"], body["quotes"]);
  EXPECT_EQ(request["document"], paper.string());
  EXPECT_EQ(request["article"], rovuqx::testing::read_file(paper));
  EXPECT_EQ(request["pages"], Json::parse(R"([{"from": 0, "to": 5, "page": 1}, {"from": 5, "to": 9, "page": 2}])"));
  EXPECT_EQ(request["thinking"], "high");
  ASSERT_TRUE(request["api_snapshot"].is_string());
  // The request holds the whole article: the user's alone.
  EXPECT_EQ(fs::symlink_status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::symlink_status(folder / "request.json").permissions() & fs::perms::all, files::kPrivateFile);

  // An exact match is reliable only because the provider holds the next piece; unheld, the answer
  // could grow between two polls.
  const Json streaming = wait_for_turn(id, [](const Json& s) { return s["answer"] == "结论"; });
  EXPECT_EQ(streaming["state"], "running");
  EXPECT_EQ(streaming["thinking_text"], "先想");
  EXPECT_EQ(preflight(), (Json{{"idle", false},
                               {"active", Json::array({{{"kind", "chat"}, {"id", id}}})},
                               {"message", "请等待以下任务结束后再安装：AI 对话。"}}));
  gate_.open();

  const Json done = wait_for_turn(id, ended);
  EXPECT_EQ(done["state"], "completed") << done;
  EXPECT_EQ(done["answer"], "结论是正确的");
  EXPECT_EQ(done["message"], "回答完成，共输出 7 个 token");
  EXPECT_EQ(done["streaming"], false);
  expect_preflight({{"idle", true}, {"active", Json::array()}, {"message", kIdle}});
  // Checked after the preflight has gone idle, since a worker whose final state is written may not
  // have removed its snapshot yet.
  EXPECT_TRUE(no_snapshots());
  const std::vector<remote_models::testing::Seen> seen = provider_.seen();
  ASSERT_EQ(seen.size(), 1u);
  // Searching the serialized messages finds the earlier question and the quote whichever message
  // carries them.
  const std::string prompt = seen[0].json()["messages"].dump();
  for (const char* part : {"早先的问题", "First."}) EXPECT_NE(prompt.find(part), std::string::npos) << part << prompt;
}

// The chat's own settings are kept per user, checked key by key; files named by their paths
// become attachments, and they and further papers reach the turn's evidence.
TEST_F(ChatOverHttp, ChatSettingsAreKeptAndFilesAndPapersJoinATurn) {
  const Json defaults = {{"net_lookup", "off"}, {"thinking", "off"}, {"show_citations", true}, {"context_limit", nullptr}};
  EXPECT_EQ(get("/api/chat/settings"), (std::pair<int, Json>{200, {{"settings", defaults}}}));
  const Json chosen = {{"net_lookup", "literature"}, {"thinking", "high"}, {"show_citations", false}, {"context_limit", 8192}};
  EXPECT_EQ(post("/api/chat/settings", {{"settings", chosen}}), (std::pair<int, Json>{200, {{"settings", chosen}}}));
  const std::string limit = "上下文上限须为 1024 到 1048576 之间的整数（token）";
  // A wrong key, a wrong type or a value outside the list gives the general message, while a bad
  // context_limit gets the one naming its range: 10 is below 1024, 2000000 above 1048576, 2.5 is
  // no integer and "8192" is a string.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"net_lookup", "web"}}, "对话设置无效"}, {{{"thinking", "max"}}, "对话设置无效"},
      {{{"show_citations", "yes"}}, "对话设置无效"}, {{{"colour", "blue"}}, "对话设置无效"},
      {Json::array(), "对话设置无效"}, {{{"context_limit", 10}}, limit}, {{{"context_limit", 2.5}}, limit},
      {{{"context_limit", "8192"}}, limit}, {{{"context_limit", 2000000}}, limit}};
  for (const auto& [bad, message] : refused) {
    auto [status, answer] = post("/api/chat/settings", {{"settings", bad}});
    EXPECT_EQ(status, 400) << bad;
    EXPECT_EQ(answer["error"], message) << bad;
  }
  EXPECT_EQ(get("/api/chat/settings").second["settings"], chosen);  // a refused save changes nothing

  // The folder's Chinese name takes a non-ASCII path through the JSON body and the file system.
  const fs::path notes = work_ / "附件" / "notes.txt";
  rovuqx::testing::write_file(notes, "附件里的要点：蓝色的桥。\n");
  auto [added_status, added] = post("/api/chat/attachments", {{"path", notes.string()}});
  ASSERT_EQ(added_status, 200) << added;
  EXPECT_EQ(added["name"], "notes.txt");
  EXPECT_EQ(added["kind"], "text");
  EXPECT_EQ(added["id"].get<std::string>().size(), 32u);
  // The file exists, so its refusal below is for its type and not for being missing.
  rovuqx::testing::write_file(work_ / "draft.docx", "x");
  const std::vector<std::tuple<Json, int, std::string>> bad_files = {
      {{{"path", ""}}, 400, "请输入附件的文件路径"},
      {{{"path", (work_ / "missing.txt").string()}}, 404, "找不到附件文件：" + (work_ / "missing.txt").string()},
      {{{"path", (work_ / "draft.docx").string()}}, 400, "不支持的附件类型：draft.docx"}};
  for (const auto& [body, status, message] : bad_files) {
    auto [got, answer] = post("/api/chat/attachments", body);
    EXPECT_EQ(got, status) << body;
    EXPECT_EQ(answer["error"], message) << body;
  }

  const fs::path other = work_ / "other" / "paper.en.md";
  rovuqx::testing::write_file(other, "<!-- source-page:1 -->\n\nThe other paper measures bridges.\n");
  // The attachment is sent back just as the upload answered it; the request file keeps only its id
  // and name.
  Json body = {{"question", "结合附件和其他文献回答"}, {"provider", "online"}, {"online_model", "m1"},
               {"attachments", Json::array({added})}, {"documents", Json::array({other.string()})}};
  auto [status, started] = post("/api/chat", body);
  ASSERT_EQ(status, 200) << started;
  const Json request = files::read_json(root_ / "work/chat-jobs" / started["id"].get<std::string>() / "request.json",
                                        json::Bom::Forbidden);
  EXPECT_EQ(request["attachments"], Json::array({{{"id", added["id"]}, {"name", "notes.txt"}}}));
  EXPECT_EQ(request["documents"][0]["document"], other.string());
  // One marker and four lines, counting the empty one after the last newline, so the single page
  // runs from 0 to 4.
  EXPECT_EQ(request["documents"][0]["pages"], Json::parse(R"([{"from": 0, "to": 4, "page": 1}])"));
  const Json done = wait_for_turn(started["id"], ended);
  EXPECT_EQ(done["state"], "completed") << done;
  ASSERT_EQ(provider_.seen().size(), 1u);
  const std::string prompt = provider_.seen()[0].json()["messages"].dump();
  for (const char* part : {"蓝色的桥", "The other paper measures bridges."})
    EXPECT_NE(prompt.find(part), std::string::npos) << part << prompt;

  // An id shaped like a path is refused as malformed, and notes.txt is refused as a further paper
  // although it exists, because it is not Markdown.
  for (const auto& [bad, message] :
       std::vector<std::pair<Json, std::string>>{{{{"attachments", Json::array({{{"id", "../x"}}})}}, "附件格式无效"},
                                                 {{{"attachments", "x"}}, "附件格式无效"},
                                                 {{{"documents", Json::array({3})}}, "附加文献格式无效"},
                                                 {{{"documents", Json::array({notes.string()})}},
                                                  "附加文献须为已有的 Markdown 文件：" + notes.string()}}) {
    Json asked = bad;
    // A valid question is added so that the refusal comes from the bad field and not from an empty
    // question.
    asked["question"] = "为什么？";
    auto [got, answer] = post("/api/chat", asked);
    EXPECT_EQ(got, 400) << bad;
    EXPECT_EQ(answer["error"], message) << bad;
  }
}

// Page markers count pages as Python's int() reads them: decimal digits of any script.
TEST_F(ChatOverHttp, APageMarkerWithDigitsOfAnotherScriptNamesItsPage) {
  const fs::path paper = work_ / "out" / "paper.en.md";
  // U+0663 is the Arabic-Indic digit three, and U+FF11 U+FF12 are the fullwidth digits one and
  // two, so the pages are 3 and 12.
  rovuqx::testing::write_file(paper, "<!-- source-page:\u0663 -->\n\nText.\n<!-- source-page:\uff11\uff12 -->\n\nMore.\n");
  const Json started = online_turn("结论是什么？", paper);
  ASSERT_TRUE(started["id"].is_string()) << started;
  const std::string id = started["id"];
  const Json request = files::read_json(root_ / "work/chat-jobs" / id / "request.json", json::Bom::Forbidden);
  EXPECT_EQ(request["pages"], Json::parse(R"([{"from": 0, "to": 3, "page": 3}, {"from": 3, "to": 7, "page": 12}])"));
  EXPECT_EQ(wait_for_turn(id, ended)["state"], "completed");
}

// An online turn has no cancel file: the stop ends its worker and closes the record with the
// streamed part kept; the turn's credential snapshot goes with it.
TEST_F(ChatOverHttp, AnOnlineTurnIsStoppedWhileItStreams) {
  hold_turn_ = true;
  const std::string id = online_turn("结论是什么？")["id"];
  // Stopping only after the first part has arrived gives the stop something to keep; an earlier
  // one could find an empty answer.
  wait_for_turn(id, [](const Json& s) { return s["answer"] == "结论"; });
  auto [status, stopped] = post("/api/chat/cancel", {{"id", id}});
  ASSERT_EQ(status, 200) << stopped;
  // The cancel route already answers with the final record, so no polling is needed, unlike the
  // stop of a local turn.
  EXPECT_EQ(stopped["state"], "cancelled");
  EXPECT_EQ(stopped["message"], "回答已停止");
  EXPECT_EQ(stopped["answer"], "结论");
  // The reasoning streamed before the stop is cleared, while the answer's first part stays.
  EXPECT_EQ(stopped["thinking_text"], "");
  EXPECT_EQ(stopped["streaming"], false);
  gate_.open();
  // With the gate open the provider may send its remaining pieces, 50 ms apart; the pause gives a
  // late write time to show up in the status.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(get("/api/chat/status", {{"id", id}}).second, stopped) << "nothing is written after the stop";
  EXPECT_TRUE(no_snapshots());
  EXPECT_EQ(preflight()["idle"], true);
  // A second stop answers the same record.
  EXPECT_EQ(post("/api/chat/cancel", {{"id", id}}).second, stopped);

  // A turn still running when the server ends (with its owner) is stopped with it.
  gate_.close();
  // `hold_turn_` is still set, so with the gate closed again this turn also stops after its first
  // part.
  const std::string last = online_turn("还有什么？")["id"];
  wait_for_turn(last, [](const Json& s) { return s["answer"] == "结论"; });
  const fs::path request = root_ / "work/chat-jobs" / last / "request.json";
  // The turn's worker is recognized by its request file's path among its arguments. Zero means not
  // found, which the assertion below catches before the pid is used.
  int worker = 0;
  for (const process::Listed& listed : process::process_table()) {
    if (std::find(listed.argv.begin(), listed.argv.end(), request.string()) != listed.argv.end()) worker = listed.pid;
  }
  ASSERT_GT(worker, 0);
  // Only the owner is killed. The server has to notice this by itself and end its turn before it
  // exits.
  owner_.kill();
  owner_.wait(10s);
  EXPECT_TRUE(server_.wait(30s).has_value()) << "server outlived its owner";
  EXPECT_FALSE(process::alive(worker)) << "the turn outlived its server";
  // The record is read from disk because no server is left to ask.
  EXPECT_EQ(files::read_json(request.parent_path() / "status.json", json::Bom::Forbidden)["state"], "cancelled");
  EXPECT_TRUE(no_snapshots());
}

// Refusals are checked for their exact status and message, and the end of the test makes sure that
// none of them left a turn folder, a provider request or a snapshot.
TEST_F(ChatOverHttp, BadRequestsAndUnknownTurnsAreRefused) {
  struct Case {
    Json body;
    int status;
    std::string message;
  };
  // A folder's paper.en.md planted as a link to a file elsewhere is not read through.
  rovuqx::testing::write_file(work_ / "secret" / "shadow", "root:$6$hash:19000::::::\n");
  fs::create_directories(work_ / "linked");
  fs::create_symlink(work_ / "secret" / "shadow", work_ / "linked" / "paper.en.md");
  const std::string linked = (work_ / "linked" / "paper.en.md").string();
  // Each body is wrong in one respect. The quotes case passes a bare object where a list is
  // expected, and the question " \n" is only whitespace, which counts as empty.
  const Case cases[] = {
      {{{"question", "为什么？"}, {"document", linked}, {"provider", "online"}, {"online_model", "m1"}},
       400,
       "不是普通文件，已拒绝读取：" + linked},
      {Json::array(), 400, "对话请求格式无效"},
      {{{"question", " \n"}}, 400, "请输入问题"},
      {{{"question", 3}}, 400, "请输入问题"},
      {{{"question", "为什么？"}, {"messages", "earlier"}}, 400, "对话记录格式无效"},
      {{{"question", "为什么？"}, {"quotes", {{"text", "x"}}}}, 400, "引用格式无效"},
      {{{"question", "为什么？"}, {"document", 1}}, 400, "文稿路径无效"},
      {{{"question", "为什么？"}, {"thinking", "max"}}, 400, "对话设置无效"},
      {{{"question", "为什么？"}, {"provider", true}}, 400, "对话设置无效"},
      {{{"question", "为什么？"}, {"settings", "[]"}}, 400, "对话设置无效"},
  };
  for (const Case& c : cases) {
    auto [status, answer] = post("/api/chat", c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(answer["error"], c.message) << c.body;
  }
  // An id is a key of this server's table, never a path.
  const std::string turn_folder = (root_ / "work/chat-jobs/chat-1").string();
  // A finished turn's record really lies on disk, so the 404 answers below show that the folder is
  // not consulted.
  rovuqx::testing::write_file(fs::path(turn_folder) / "status.json", R"({"state": "completed"})");
  // The folder's name, a relative path to it, its absolute path and an empty id are all unknown
  // alike, for the status and for the stop.
  for (const std::string& id : std::vector<std::string>{"chat-1", "../chat-jobs/chat-1", turn_folder, ""}) {
    auto [status, answer] = get("/api/chat/status", {{"id", id}});
    EXPECT_EQ(status, 404) << id;
    EXPECT_EQ(answer["error"], "对话任务不存在或所属窗口已关闭");
    EXPECT_EQ(post("/api/chat/cancel", {{"id", id}}).first, 404) << id;
  }
  // An id of the wrong type, and on the next line no id at all, answer as unknown too.
  EXPECT_EQ(post("/api/chat/cancel", {{"id", 7}}).first, 404);
  EXPECT_EQ(get("/api/chat/status").first, 404);
  // Nothing was started: no turn folder but the one the test made, and nothing went online.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "work/chat-jobs"), fs::directory_iterator()), 1);
  EXPECT_TRUE(provider_.seen().empty());
  EXPECT_TRUE(no_snapshots());
}

// A conversion (held at its online translation) and a chat turn running side by side: the
// preflight names both kinds, then nothing once they have ended.
TEST_F(ChatOverHttp, ThePreflightSeesARunningConversionAndTurnUntilTheyEnd) {
  expect_preflight({{"idle", true}, {"active", Json::array()}, {"message", kIdle}});
  // Both flags wait on the same gate, so a single open later releases the conversion and the turn
  // together.
  hold_translation_ = true;
  hold_turn_ = true;
  const fs::path pdf = work_ / "paper.pdf";
  runtime::write_paper(pdf, 2);
  auto [job_status, job] = post("/api/conversions", {{"source", pdf.string()},
                                                     {"output", (work_ / "paper").string()},
                                                     {"translate", true},
                                                     {"vision", false},
                                                     {"preferences", {{"provider", "online"}, {"online_model", "m1"}}}});
  ASSERT_EQ(job_status, 200) << job;
  const std::string job_id = job["id"];
  const std::string turn_id = online_turn("结论是什么？")["id"];
  wait_for_turn(turn_id, [](const Json& s) { return s["answer"] == "结论"; });
  // Only the translation sends requests that are not streamed, so one of these among the
  // provider's requests means that the conversion has reached its held step.
  const auto translating = [this] {
    for (const auto& seen : provider_.seen())
      if (!json::get(seen.json(), "stream", false).get<bool>()) return true;
    return false;
  };
  for (const auto deadline = std::chrono::steady_clock::now() + 60s;
       !translating() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(20ms);
  // Asked again because the loop also ends at its deadline; the job's status in the message tells
  // where it stopped.
  ASSERT_TRUE(translating()) << "the conversion never reached its translation: "
                             << get("/api/conversions/status", {{"id", job_id}}).second;
  const Json busy = preflight();
  EXPECT_EQ(busy["idle"], false);
  // The order counts in this comparison: the document job comes before the chat, and the message
  // lists the two kinds the same way.
  EXPECT_EQ(busy["active"], (Json::array({{{"kind", "document"}, {"id", job_id}}, {{"kind", "chat"}, {"id", turn_id}}})));
  EXPECT_EQ(busy["message"], "请等待以下任务结束后再安装：文献处理、AI 对话。");

  gate_.open();
  // Only the conversion's end matters here; its final state is not checked, while the turn must
  // have completed.
  wait_for("/api/conversions/status", job_id, ended);
  EXPECT_EQ(wait_for_turn(turn_id, ended)["state"], "completed");
  expect_preflight({{"idle", true}, {"active", Json::array()}, {"message", kIdle}});
}

// The chat processes the server started (the process table's children of it that run the
// command "dialogue_service").
std::size_t chat_processes(int server_pid) {
  std::size_t n = 0;
  for (const process::Listed& listed : process::process_table()) {
    if (std::find(listed.argv.begin(), listed.argv.end(), "dialogue_service") == listed.argv.end()) continue;
    std::string stat;
    // A process may exit between the listing and this read, so a failed read skips it and does not
    // fail the test.
    try {
      stat = rovuqx::testing::read_file("/proc/" + std::to_string(listed.pid) + "/stat");
    } catch (const std::exception&) {
      continue;  // ended meanwhile
    }
    // pid (comm) state ppid ...: the fields after the last ')'.
    const std::vector<std::string> fields = text::split(stat.substr(stat.rfind(')') + 2));
    // For "812 (a b) S 640 ..." the split text starts at "S", so fields[0] is the state and
    // fields[1] the parent, "640". Starting after the last ')' keeps spaces or brackets in the
    // command name from shifting the fields.
    if (fields.size() > 1 && fields[1] == std::to_string(server_pid)) ++n;
  }
  return n;
}

// A local turn runs in the chat process on a tiny random Qwen3 folder: one waiting for the
// local-inference lock is stopped through its cancel file (and seen by the preflight meanwhile),
// the next answers; one chat process serves both.
TEST_F(ChatOverHttp, ALocalTurnRunsInTheChatProcessAndIsStopped) {
  const fs::path model = root_ / "models" / "Qwen3-0.6B";
  fs::create_directories(model);
  transformers::testing::write_tiny_qwen3(model);
  rovuqx::testing::write_file(root_ / "settings.json", R"({"cpu_threads": 1})");  // tests run side by side
  const fs::path lock_file = root_ / "work" / "inference.lock";
  rovuqx::testing::write_file(lock_file, "0");
  // The test itself holds the inference lock, so the first turn stays in its "waiting" phase until
  // `release` below.
  std::optional<locks::ByteLock> held = locks::ByteLock::try_acquire(lock_file);
  ASSERT_TRUE(held);
  // Without a "provider" the turn runs on the local model folder. The turn's own "settings" accept
  // a context limit of 600, though the saved chat settings refuse values under 1024.
  const Json body = {{"question", "hello"}, {"model", model.string()}, {"settings", {{"context_limit", 600}}}};

  auto [status, started] = post("/api/chat", body);
  ASSERT_EQ(status, 200) << started;
  const std::string waiting_id = started["id"];
  const Json waiting = wait_for_turn(waiting_id, [](const Json& s) { return s["phase"] == "waiting"; });
  EXPECT_EQ(waiting["message"], "等待本地推理任务空闲");
  EXPECT_EQ(preflight()["active"], (Json::array({{{"kind", "chat"}, {"id", waiting_id}}})));
  // For a local turn the stop only leaves a cancel file for the chat process to find, so the final
  // state is polled for and not read from this answer.
  auto [cancel_status, cancelling] = post("/api/chat/cancel", {{"id", waiting_id}});
  EXPECT_EQ(cancel_status, 200) << cancelling;
  EXPECT_TRUE(fs::exists(root_ / "work/chat-jobs" / waiting_id / "cancel.request"));
  const Json stopped = wait_for_turn(waiting_id, ended);
  EXPECT_EQ(stopped["state"], "cancelled") << stopped;
  EXPECT_EQ(stopped["message"], "回答已停止");
  // Released only after the first turn has ended, so that turn never gets the lock and must have
  // been stopped while waiting.
  held->release();

  auto [answer_status, answering] = post("/api/chat", body);
  ASSERT_EQ(answer_status, 200) << answering;
  const Json done = wait_for_turn(answering["id"], ended);
  EXPECT_EQ(done["state"], "completed") << done;
  // Random weights make the answer's length unpredictable, so it is only bounded, by half of the
  // 600-token limit, and the expected message is built from the reported count.
  EXPECT_LE(done["output_tokens"].get<std::int64_t>(), 300);
  EXPECT_EQ(done["message"], "回答完成，共输出 " + std::to_string(done["output_tokens"].get<std::int64_t>()) + " 个 token");
  // Counted after both turns: had the second started a process of its own beside the first, this
  // would be 2.
  EXPECT_EQ(chat_processes(server_.pid()), 1u);
  expect_preflight({{"idle", true}, {"active", Json::array()}, {"message", kIdle}});
}

}  // namespace
}  // namespace rovuqx
