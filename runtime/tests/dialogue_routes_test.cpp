// The conversation and history entry points of the worker's server, over HTTP.
#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/server/testing/server_testing.h"
#include "runtime/tests/worker_server.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace std::chrono_literals;

namespace {

class DialogueRoutes : public ::testing::Test {
 protected:
  // The owner is spawned first because its pid goes on the server's command line, and the client
  // comes last because its port and token are read from the runtime file.
  void SetUp() override {
    process::SpawnOptions owner;
    owner.argv = rovuqx::testing::owner_command(120);
    owner_ = process::spawn(owner);
    process::SpawnOptions options;
    options.argv = {rovuqx::testing::worker_program(), "server", "--runtime", runtime_.string(), "--owner-pid", std::to_string(owner_.pid())};
    options.env_changes["ROVUQX_ROOT"] = root_.path().string();
    options.env_changes["ROVUQX_CHAT_DIR"] = (root_ / "chats").string();
    server_ = process::spawn(options);
    // Blocks until the server has written its file. The assertion leaves SetUp before an empty
    // result is dereferenced; client_ is then still null, which TearDown never touches.
    auto started = server::testing::wait_for_runtime_file(runtime_);
    ASSERT_TRUE(started) << "runtime file not written";
    client_ = std::make_unique<httplib::Client>("127.0.0.1", started->port);
    client_->set_default_headers({{"X-RovuQX-Token", started->token}});
  }
  // Ends the server while its owner is still alive, and waits up to ten seconds for each, before
  // the members and the folder behind root_ are destroyed.
  void TearDown() override {
    server_.kill();
    server_.wait(10s);
    owner_.kill();
    owner_.wait(10s);
  }
  // {status, body} of one call.
  std::pair<int, Json> post(const std::string& path, const Json& body) {
    auto answer = client_->Post(path, json::dumps(body), "application/json");
    // No reply at all becomes status 0, which equals no HTTP status, so the caller's check fails
    // instead of an empty result being dereferenced.
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body)};
  }
  std::pair<int, Json> get(const std::string& path, const httplib::Params& params) {
    auto answer = client_->Get(path, params, httplib::Headers{});
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body)};
  }
  static Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }

  // Must stay above runtime_, whose initializer reads it: members are built in declaration order.
  // Destruction runs in reverse, so the client and the process handles go before the folder.
  rovuqx::testing::TempDir root_{false};
  fs::path runtime_ = root_ / "runtime" / "runtime-1.ini";
  process::Process owner_, server_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(DialogueRoutes, SaveLoadArchiveListRestoreCopyAndDelete) {
  const std::string a = (root_ / "a.pdf").string(), b = (root_ / "b.pdf").string();
  auto [status, empty] = get("/api/conversation", {{"document", a}});
  ASSERT_EQ(status, 200);
  // A document never saved is answered 200 with an empty list, not 404. Its null "updated" is what
  // the first save hands back as "expected".
  EXPECT_EQ(empty, (Json{{"document", a}, {"messages", Json::array()}, {"updated", nullptr}}));

  auto [saved_status, saved] = post("/api/conversation", {{"document", a}, {"messages", {user("第一问")}}, {"expected", nullptr}});
  ASSERT_EQ(saved_status, 200) << saved;
  EXPECT_EQ(fs::path(saved["path"].get<std::string>()).parent_path(), root_ / "chats");
  // The same null "expected" is stale now, since the save above gave the conversation an "updated"
  // value: 409.
  auto [stale_status, stale] = post("/api/conversation", {{"document", a}, {"messages", {user("x")}}, {"expected", nullptr}});
  EXPECT_EQ(stale_status, 409);
  EXPECT_EQ(stale["error"], "这条对话已在其他窗口更改，请重新打开历史对话。");
  auto [long_status, too_long] = post("/api/conversation", {{"document", a}, {"messages", "x"}});
  EXPECT_EQ(long_status, 400);
  EXPECT_EQ(too_long["error"], "对话记录过长，请建立新对话");
  // Neither refused post changed the record: it still holds the first question and the first
  // save's "updated".
  auto [loaded_status, loaded] = get("/api/conversation", {{"document", a}});
  EXPECT_EQ(loaded["updated"], saved["updated"]);
  EXPECT_EQ(loaded["messages"], Json::array({user("第一问")}));

  // Archiving adds a record of its own beside the active conversation, hence the counts of 2 = 1
  // archived + 1 active below.
  EXPECT_EQ(post("/api/conversation/archive", {{"document", a}, {"messages", {user("旧问")}}}).second, (Json{{"saved", true}}));
  // Two quotes go in and one comes out: the one with blank text is dropped, and the kept one gains
  // an empty "document".
  EXPECT_EQ(post("/api/conversation/quotes", {{"quotes", {{{"text", "引"}, {"page", 2}}, {{"text", " "}}}}}).second,
            (Json{{"quotes", {{{"text", "引"}, {"document", ""}, {"page", 2}}}}}));

  auto [list_status, listing] = get("/api/history", {{"document", a}});
  ASSERT_EQ(list_status, 200);
  ASSERT_EQ(listing["counts"], (Json{{"total", 2}, {"archived", 1}, {"active", 1}}));
  std::string archived_id, active_id;
  // The conditional picks which string is assigned. The counts asserted above mean that each of
  // the two is set exactly once.
  for (const Json& item : listing["items"]) (item["kind"] == "archive" ? archived_id : active_id) = item["id"];
  EXPECT_EQ(get("/api/history", {{"scope", "everything"}}).first, 400);
  auto [item_status, item] = get("/api/history/item", {{"id", archived_id}});
  EXPECT_EQ(item_status, 200);
  EXPECT_EQ(item["messages"], Json::array({user("旧问")}));
  // An id that tries to climb out by its path is refused for its form, with the invalid-id
  // message.
  EXPECT_EQ(get("/api/history/item", {{"id", "active:../../etc/passwd"}}).second["error"], "对话编号无效");

  // Restoring puts the archived text into a's active conversation; "archived_previous" says that
  // the conversation it displaced was archived first.
  auto [restore_status, restored] = post("/api/history/restore", {{"id", archived_id}, {"document", a}});
  ASSERT_EQ(restore_status, 200) << restored;
  EXPECT_EQ(restored["archived_previous"], true);
  EXPECT_EQ(restored["conversation"]["messages"], Json::array({user("旧问")}));
  EXPECT_EQ(post("/api/history/restore", {{"id", archived_id}, {"document", b}}).second["error"],
            "此对话属于另一篇文献，请先打开所属文献再恢复");

  // active_id still names a's active conversation, which holds the restored text by now, so b
  // receives "旧问" and not "第一问".
  auto [copy_status, copied] = post("/api/history/copy", {{"id", active_id}, {"document", b}});
  ASSERT_EQ(copy_status, 200) << copied;
  EXPECT_EQ(copied["conversation"]["copied_from"], active_id);
  EXPECT_EQ(get("/api/conversation", {{"document", b}}).second["messages"], Json::array({user("旧问")}));
  EXPECT_EQ(post("/api/history/copy", {{"id", active_id}, {"document", "  "}}).second["error"], "请先打开要绑定对话的文档");

  const Json b_now = get("/api/conversation", {{"document", b}}).second;
  // Deleting a turn needs the current "updated": 1.0 doesn't match and gives 409, the value just
  // read is accepted. The copy had one message, so removing turn 0 brings b back to the shape of a
  // document never saved.
  auto [turn_status, turn] = post("/api/history/delete-turn", {{"document", b}, {"start", 0}, {"expected", 1.0}});
  EXPECT_EQ(turn_status, 409);
  EXPECT_EQ(turn["error"], "这条对话已更改，请重新打开后再删除。");
  EXPECT_EQ(post("/api/history/delete-turn", {{"document", b}, {"start", 0}, {"expected", b_now["updated"]}}).second,
            (Json{{"messages", Json::array()}, {"updated", nullptr}}));

  // The archive outlives its own restore and is still read by its id. Deleting it is guarded the
  // same way: 0 is refused with 409, its real "updated" goes through.
  const Json before_delete = get("/api/history/item", {{"id", archived_id}}).second;
  EXPECT_EQ(post("/api/history/delete", {{"id", archived_id}, {"expected", 0}}).first, 409);
  EXPECT_EQ(post("/api/history/delete", {{"id", archived_id}, {"expected", before_delete["updated"]}}).second,
            (Json{{"deleted", true}, {"kind", "archive"}, {"id", archived_id}}));
  EXPECT_EQ(get("/api/history/item", {{"id", archived_id}}).first, 404);
  // A body that is a list and not an object is a bad request, 400.
  EXPECT_EQ(post("/api/history/delete", Json::array()).first, 400);
}

}  // namespace
