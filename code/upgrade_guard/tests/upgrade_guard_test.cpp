/*
 * Runs preflight on made-up job tables, selections, downloads and a temporary tasks folder, and
 * compares the whole JSON answer with the expected one. The first test sends a table of cases
 * through one loop, which writes the process.json files, builds the callbacks and also checks that
 * no poll happens while the tables are being copied. The second test lets preflight fall back to
 * the real sources, then checks that an exception from a poll or from worker_alive reaches the
 * caller with its type and text intact.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "code/upgrade_guard/upgrade_guard.h"
#include "platform/outside/weights_fetch/weights_fetch.h"

namespace rovuqx::upgrade_guard {
namespace {

namespace fs = std::filesystem;

// Must match the implementation's sentence character for character; both tests compare against it.
const char* const kIdle = "当前任务已结束，可以准备安装。";

// One row of the case table. The rows are initialised by position, so a field added anywhere but
// at the end shifts the values of each row.
struct Case {
  const char* name;
  // The id is Json rather than text so that a row can hold a number: 7 has to come back as "7".
  std::vector<std::pair<Json, bool>> documents;  // id, still running
  std::vector<std::pair<Json, bool>> chats;
  std::vector<std::string> selections;
  // A missing pid, "" and 0 all count as no pid and send preflight to the task's process.json.
  Json downloads;
  // The key is joined on as a path, so "x/d1" creates a nested folder.
  std::map<std::string, std::string> process_files;  // task folder (under the tasks folder) -> process.json
  // Pids for which the fake worker_alive answers true; a pid not in the set counts as ended.
  std::set<std::int64_t> alive;
  // Expected entries in source order: documents, chats, selections, downloads. The expected "idle"
  // is derived from whether this is empty.
  Json active;
  std::string message;
};

class Preflight : public ::testing::Test {
 protected:
  rovuqx::testing::TempDir tasks_{false};
};

// In the process.json case, d1 has pid "" and d2 has pid 0, so both pids come from the files: 50
// is alive and d1 is listed, 51 is not and d2 is dropped. A pid that was found but has ended never
// yields an unconfirmed entry; that mark is kept for downloads with no pid to ask about.
TEST_F(Preflight, ListsRunningWorkOfEveryKindWithItsMessage) {
  const Case cases[] = {
      {"nothing running", {}, {}, {}, Json::array(), {}, {}, Json::array(), kIdle},
      {"an ended job stays in the table but is not listed", {{"j1", false}}, {{"c1", false}}, {}, Json::array(), {}, {},
       Json::array(), kIdle},
      {"two jobs and a chat name each kind once",
       {{"j1", true}, {"j2", true}},
       {{"c1", true}},
       {},
       Json::array(),
       {},
       {},
       {{{"kind", "document"}, {"id", "j1"}}, {{"kind", "document"}, {"id", "j2"}}, {{"kind", "chat"}, {"id", "c1"}}},
       "请等待以下任务结束后再安装：文献处理、AI 对话。"},
      {"numbers come back as text",
       {{7, true}},
       {},
       {},
       Json::array({{{"state", "running"}, {"id", 12}, {"pid", 40}}}),
       {},
       {40},
       {{{"kind", "document"}, {"id", "7"}}, {{"kind", "download"}, {"id", "12"}}},
       "请等待以下任务结束后再安装：文献处理、模型下载。"},
      {"labels follow the first appearance",
       {},
       {{"c1", true}},
       {"selection-1"},
       Json::array({{{"state", "running"}, {"id", "d1"}, {"pid", 41}}}),
       {},
       {41},
       {{{"kind", "chat"}, {"id", "c1"}}, {{"kind", "selection"}, {"id", "selection-1"}}, {{"kind", "download"}, {"id", "d1"}}},
       "请等待以下任务结束后再安装：AI 对话、选区翻译、模型下载。"},
      {"a download without pid or process.json is unconfirmed",
       {}, {}, {},
       Json::array({{{"state", "running"}, {"id", "d1"}}}),
       {},
       {},
       {{{"kind", "download"}, {"id", "d1"}, {"unconfirmed", true}}},
       "请等待以下任务结束后再安装：模型下载。"},
      {"the pid of process.json is asked",
       {}, {}, {},
       Json::array({{{"state", "running"}, {"id", "d1"}, {"pid", ""}}, {{"state", "running"}, {"id", "d2"}, {"pid", 0}}}),
       {{"d1", R"({"pid": 50})"}, {"d2", R"({"pid": 51})"}},
       {50},
       {{{"kind", "download"}, {"id", "d1"}}},
       "请等待以下任务结束后再安装：模型下载。"},
      {"an unreadable process.json leaves the download unconfirmed",
       {}, {}, {},
       Json::array({{{"state", "running"}, {"id", "a"}}, {{"state", "running"}, {"id", "b"}},
                    {{"state", "running"}, {"id", "c"}}, {{"state", "running"}, {"id", "e"}}}),
       {{"a", "{not json"}, {"b", "[50]"}, {"c", R"({"size": 1})"}, {"e", "\xEF\xBB\xBF{\"pid\": 50}"}},
       {50},
       {{{"kind", "download"}, {"id", "a"}, {"unconfirmed", true}}, {{"kind", "download"}, {"id", "b"}, {"unconfirmed", true}},
        {{"kind", "download"}, {"id", "c"}, {"unconfirmed", true}}, {{"kind", "download"}, {"id", "e"}, {"unconfirmed", true}}},
       "请等待以下任务结束后再安装：模型下载。"},
      // The folders these ids would name hold a process.json with a live pid: none of them is read.
      {"an id that is no plain folder name is unconfirmed without a read",
       {}, {}, {},
       Json::array({{{"state", "running"}, {"id", "x/d1"}}, {{"state", "running"}, {"id", "x\\d1"}},
                    {{"state", "running"}}, {{"state", "running"}, {"id", ".."}}, {{"state", "running"}, {"id", "C:d1"}}}),
       {{"x/d1", R"({"pid": 50})"}, {"x\\d1", R"({"pid": 50})"}, {"C:d1", R"({"pid": 50})"}},
       {50},
       {{{"kind", "download"}, {"id", "x/d1"}, {"unconfirmed", true}}, {{"kind", "download"}, {"id", "x\\d1"}, {"unconfirmed", true}},
        {{"kind", "download"}, {"id", ""}, {"unconfirmed", true}}, {{"kind", "download"}, {"id", ".."}, {"unconfirmed", true}},
        {{"kind", "download"}, {"id", "C:d1"}, {"unconfirmed", true}}},
       "请等待以下任务结束后再安装：模型下载。"},
      {"a dead download and one not exactly running are not listed",
       {}, {}, {},
       Json::array({{{"state", "running"}, {"id", "d1"}, {"pid", 60}}, {{"state", "Running"}, {"id", "d2"}},
                    {{"state", "done"}, {"id", "d3"}}, {{"id", "d4"}}}),
       {},
       {},
       Json::array(),
       kIdle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary folder and reuse ids such as "d1", so each gets a subfolder of
    // its own; otherwise one case could read a process.json written by an earlier one.
    const fs::path tasks = tasks_ / c.name;
    for (const auto& [folder, text] : c.process_files) rovuqx::testing::write_file(tasks / folder / "process.json", text);
    // Stands in for the caller's lock: true only while the tables callback runs.
    bool locked = false;
    const auto table = [&](const std::vector<std::pair<Json, bool>>& rows) {
      std::vector<Process> out;
      for (const auto& [id, running] : rows) {
        // The poll holds `locked` by reference, so it sees the flag as it is when preflight calls
        // it, not as it was when the row was built. `running` is held by value because the poll
        // outlives this loop.
        out.push_back({id, [&locked, running]() -> std::optional<std::int64_t> {
                         EXPECT_FALSE(locked) << "polled under the caller's lock";
                         // An empty result means still running and 0 means ended, so the flag from
                         // the row looks inverted here.
                         return running ? std::nullopt : std::optional<std::int64_t>(0);
                       }});
      }
      return out;
    };
    Context context;
    context.tables = [&] {
      locked = true;
      Tables copied{table(c.documents), table(c.chats)};
      locked = false;
      return copied;
    };
    std::vector<Json> asked;
    context.worker_alive = [&](const Json& pid) {
      asked.push_back(pid);
      // The integer test comes first, so the conversion is reached only for integer pids.
      return pid.is_number_integer() && c.alive.count(pid.get<std::int64_t>()) > 0;
    };
    // All three sources are replaced, so the result depends on the row alone and not on the state
    // of the real modules.
    const Json result = preflight(context, {.selections = [&] { return c.selections; },
                                            .downloads = [&] { return c.downloads; },
                                            .tasks_dir = [&] { return tasks; }});
    EXPECT_EQ(result, (Json{{"idle", c.active.empty()}, {"active", c.active}, {"message", c.message}}));
    // Checks the key order by itself: sorted keys would put "active" first, while insertion order
    // gives "idle".
    EXPECT_EQ(result.begin().key(), "idle");
  }
}

// Sources left empty make preflight call excerpt_rendition::running() and weights_fetch::states()
// itself.
TEST_F(Preflight, ReadsTheModulesOwnSourcesAndPassesErrorsOn) {
  // No passage job and no download exist in a fresh process.
  Context context{.tables = [] { return Tables{}; }, .worker_alive = [](const Json&) { return true; }};
  // worker_alive says yes to any pid here, so a running download that had one would show up in
  // "active".
  EXPECT_EQ(preflight(context), (Json{{"idle", true}, {"active", Json::array()}, {"message", kIdle}}));
  EXPECT_EQ(weights_fetch::states(), Json::array());

  // The only document job throws when polled, which happens before selections or downloads are
  // read.
  context.tables = [] {
    return Tables{{{"j1", []() -> std::optional<std::int64_t> { throw OSError("进程状态无法读取"); }}}, {}};
  };
  rovuqx::testing::expect_error<OSError>([&] { preflight(context); }, "进程状态无法读取");
  // The throwing poll has to go first, or preflight would fail there and never reach worker_alive.
  context.tables = [] { return Tables{}; };
  context.worker_alive = [](const Json&) -> bool { throw RuntimeError("进程表无法读取"); };
  rovuqx::testing::expect_error<RuntimeError>(
      [&] {
        // Pid 3 counts as present, so preflight goes straight to worker_alive and the empty
        // tasks_dir is not consulted.
        preflight(context, {.selections = {},
                            .downloads = [] { return Json::array({{{"state", "running"}, {"id", "d"}, {"pid", 3}}}); },
                            .tasks_dir = {}});
      },
      "进程表无法读取");
}

}  // namespace
}  // namespace rovuqx::upgrade_guard
