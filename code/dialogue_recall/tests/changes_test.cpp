// Deleting, restoring and copying records, alone and with other processes at the same time.
#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "code/dialogue_recall/dialogue_recall.h"
#include "code/dialogue_recall/dialogue_recall_internal.h"
#include "code/dialogue_vault/dialogue_vault.h"

namespace rovuqx::dialogue_recall {
namespace {

namespace fs = std::filesystem;
namespace vault = dialogue_vault;
using rovuqx::testing::expect_error;
using namespace std::chrono_literals;

// Tests the changes of conversation records against real files, first within one process and then
// with helper processes racing each other. Each test sets up its conversations through
// dialogue_vault, changes them through dialogue_recall, and then judges the outcome from the
// files, from a new load or from the listing. The revision that a save or a turn's deletion
// returns is the key to the next deletion, so the steps inside a test depend on their order.
// Whatever a restore or copy pushes out must turn up among the archives of the same document,
// which is how the tests show that nothing got lost.
class Changes : public ::testing::Test {
 protected:
  static Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
  static Json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
  // Reads the stored record itself, so fields such as restored_from, copied_from and document can
  // be checked as written.
  static Json read(const fs::path& path) { return files::read_json(path, json::Bom::Optional); }
  std::string id_of(const fs::path& file) const {
    return (file.parent_path().filename() == "archive" ? "archive:" : "active:") + file.stem().string();
  }
  // The one archive of `document` written by `archive`, as its identifier.
  std::string archive_of(const std::string& document, const Json& messages) {
    // The identifier is looked up by content: the archives of the document are listed and the one
    // holding these messages is taken. With several equal archives the first listed, the newest,
    // is returned.
    vault::archive(document, messages);
    const Json items = list_history(document, "current", "archived")["items"];
    for (const Json& item : items) {
      // The comparison uses the archived form of the messages, since that is what the archive is
      // expected to hold, not necessarily the list passed in.
      if (get_item(item["id"])["messages"] == vault::archived_messages(messages)) return item["id"];
    }
    // A fatal assertion needs a function returning void, so the failure is only recorded here and
    // the empty identifier goes back to the test.
    ADD_FAILURE() << "archive not listed";
    return "";
  }
  std::vector<Json> archived_lists(const std::string& document) {
    std::vector<Json> out;
    // The listing is held in a named value so that the loop walks the items of a live object and
    // not a part of a temporary.
    const Json listing = list_history(document, "current", "archived");
    for (const Json& item : listing["items"]) out.push_back(get_item(item["id"])["messages"]);
    return out;
  }
  // Must stay declared before a_ and b_: members are initialised in declaration order, and both
  // paths are built from it.
  rovuqx::testing::DataRoot root_;
  const std::string a_ = (root_ / "a.pdf").string();
  const std::string b_ = (root_ / "b.pdf").string();
};

TEST_F(Changes, DeletesRecordsOnlyAtTheRevisionThePageRead) {
  const Json saved = vault::save(a_, Json::array({user("q")}));
  const std::string id = "active:" + vault::location(a_).stem().string();
  // The stale revision is refused before anything is removed, so the file must still be there
  // afterwards.
  expect_error<ValueError>([&] { delete_record(id, Json(1.0)); }, "所选对话已更改，请重新选择后再删除。", 409);
  EXPECT_TRUE(fs::exists(vault::location(a_)));
  EXPECT_EQ(delete_record(id, saved["updated"]), (Json{{"deleted", true}, {"kind", "active"}, {"id", id}}));
  EXPECT_FALSE(fs::exists(vault::location(a_)));
  // With the file gone there is no revision left to compare, so even a nonsense value is accepted
  // and the call succeeds again.
  EXPECT_EQ(delete_record(id, Json("anything"))["deleted"], true);  // already gone

  const std::string archived = archive_of(a_, Json::array({user("old")}));
  const Json stamp = get_item(archived)["updated"];
  // The record's kind is "archive", while the listing's filter for the same records is spelled
  // "archived".
  EXPECT_EQ(delete_record(archived, stamp)["kind"], "archive");
  EXPECT_TRUE(list_history(a_, "all")["items"].empty());
}

TEST_F(Changes, DeletesOneTurnOfTheOpenConversation) {
  // Indexes: 0 is a greeting without a question, 1 to 3 are the turn of q1 with its two answers, 4
  // and 5 are the turn of q2.
  const Json messages = Json::array({assistant("greeting"), user("q1"), assistant("a1"), assistant("a1b"), user("q2"), assistant("a2")});
  Json saved = vault::save(a_, messages);
  // 2 lies inside a turn, -1 and 6 lie outside the list of six. true, 1.0 and "1" are refused for
  // their type, although the integer 1 is a valid start.
  for (const Json& bad : {Json(2), Json(-1), Json(6), Json(true), Json(1.0), Json("1"), Json(nullptr)}) {
    expect_error<ValueError>([&] { delete_turn(a_, bad, saved["updated"]); }, "请选择要删除的一轮对话");
  }
  expect_error<ValueError>([&] { delete_turn(a_, 1, Json(3.0)); }, "这条对话已更改，请重新打开后再删除。", 409);
  // The turn runs up to the next user message: starting at 1 it takes q1, a1 and a1b and stops
  // before q2 at 4.
  const Json first = delete_turn(a_, 1, saved["updated"]);
  EXPECT_EQ(first["messages"], Json::array({assistant("greeting"), user("q2"), assistant("a2")}));
  EXPECT_NE(first["updated"], saved["updated"]);
  EXPECT_EQ(vault::load(a_)["messages"], first["messages"]);
  // The returned revision is the stored one, so the next deletion can use it without loading the
  // conversation again.
  EXPECT_EQ(vault::load(a_)["updated"], first["updated"]);
  // Index 0 now holds the greeting, an assistant message. Leading messages before the first
  // question count as a turn of their own, so only the greeting goes.
  const Json second = delete_turn(a_, 0, first["updated"]);
  EXPECT_EQ(second["messages"], Json::array({user("q2"), assistant("a2")}));
  const Json last = delete_turn(a_, 0, second["updated"]);
  EXPECT_EQ(last, (Json{{"messages", Json::array()}, {"updated", nullptr}}));
  EXPECT_FALSE(fs::exists(vault::location(a_)));
  // The null revision handed back by the last deletion opens nothing: a missing file gets its own
  // message, different from the stale-revision refusal.
  expect_error<ValueError>([&] { delete_turn(a_, 0, nullptr); }, "此对话已删除，请重新打开对话。");
}

TEST_F(Changes, RestoresAnArchiveAndSetsTheDifferentActiveOneAside) {
  // The archive is written before the save, so the active conversation differs from it and the
  // restore has something to set aside.
  const std::string old_id = archive_of(a_, Json::array({user("旧问"), assistant("旧答")}));
  vault::save(a_, Json::array({user("新问")}));
  const Json result = restore(old_id, a_);
  EXPECT_EQ(result["restored"], true);
  EXPECT_EQ(result["archived_previous"], true);
  const std::string set_aside = result["archived_previous_id"];
  EXPECT_EQ(get_item(set_aside)["messages"], Json::array({user("新问")}));
  const Json active = read(vault::location(a_));
  EXPECT_EQ(active["messages"], Json::array({user("旧问"), assistant("旧答")}));
  EXPECT_EQ(active["restored_from"], old_id);
  EXPECT_EQ(active["document"], a_);
  // The archive's time stamp must not travel into the active record, though the rest of the
  // conversation does.
  EXPECT_FALSE(active.contains("archived"));
  EXPECT_EQ(result["conversation"], active);
  EXPECT_TRUE(fs::exists(detail::path(old_id).first));  // the archive stays

  // The same messages again: nothing more is archived. The active record itself: nothing is written.
  const std::size_t archives = list_history(a_, "current", "archived")["items"].size();
  // Called without a document, so ownership is not checked; the active conversation already has
  // these messages.
  EXPECT_EQ(restore(old_id)["archived_previous_id"], nullptr);
  EXPECT_EQ(list_history(a_, "current", "archived")["items"].size(), archives);
  // The raw text is kept, not the parsed record, so even a rewrite that changed only the layout
  // would be noticed.
  const std::string before = rovuqx::testing::read_file(vault::location(a_));
  const Json same = restore("active:" + vault::location(a_).stem().string(), a_);
  EXPECT_EQ(same["conversation"], read(vault::location(a_)));
  EXPECT_EQ(rovuqx::testing::read_file(vault::location(a_)), before);

  expect_error<ValueError>([&] { restore(old_id, b_); }, "此对话属于另一篇文献，请先打开所属文献再恢复");
  // An empty string is a document value of its own, the conversation without a document. Unlike
  // leaving the argument out, it does not switch the ownership check off.
  expect_error<ValueError>([&] { restore(old_id, std::string()); }, "此对话属于另一篇文献，请先打开所属文献再恢复");
  // This identifier is well formed, so it passes the pattern and fails only because no such file
  // exists.
  expect_error<ValueError>([&] { restore("archive:" + vault::location(b_).stem().string() + "-20240101-000000-000000"); },
                           "该对话记录不存在", 404);
  // Into an empty or missing conversation nothing is archived.
  const std::string lone = archive_of("", Json::array({user("无文献")}));
  EXPECT_EQ(restore(lone, std::string())["archived_previous"], false);
}

TEST_F(Changes, CopiesARecordIntoAnotherDocumentPinningItsReferences) {
  // One message for each way of referring to a document: a bare selection, quotes with and without
  // a document, and contexts of an excerpt, an attachment and a web source.
  const Json messages = Json::array({
      {{"role", "user"}, {"content", "q"}, {"selection", "选中的话"}},
      {{"role", "user"}, {"content", "q2"}, {"quotes", Json::array({{{"text", "引"}}, {{"text", "别处"}, {"document", "/other.pdf"}}})}},
      {{"role", "assistant"}, {"content", "a"},
       {"contexts", Json::array({{{"label", "L1"}, {"excerpt", "e"}},
                                 {{"label", "L2"}, {"attachment", "att"}},
                                 {{"kind", "web"}, {"label", "W1"}, {"url", "https://doi.org/x"}, {"source_type", "Crossref"}}})}},
  });
  vault::save(a_, messages);
  vault::save(b_, Json::array({user("B 的旧对话")}));
  const std::string from = "active:" + vault::location(a_).stem().string();
  for (const Json& blank : {Json(""), Json("  "), Json(nullptr)}) {
    expect_error<ValueError>([&] { copy_to_document(from, blank); }, "请先打开要绑定对话的文档");
  }
  const Json result = copy_to_document(from, b_);
  EXPECT_EQ(result["archived_previous"], true);
  const Json copied = read(vault::location(b_));
  EXPECT_EQ(copied["copied_from"], from);
  EXPECT_EQ(copied["document"], b_);
  // A selection has no place for a document, so the copy turns it into a quote that names a_.
  // Otherwise it would seem to be text from b_.
  EXPECT_EQ(copied["messages"][0]["quotes"], Json::array({{{"text", "选中的话"}, {"document", a_}}}));
  // Only the quote without a document receives a_; the one already naming /other.pdf keeps it.
  EXPECT_EQ(copied["messages"][1]["quotes"],
            Json::array({{{"text", "引"}, {"document", a_}}, {{"text", "别处"}, {"document", "/other.pdf"}}}));
  const Json& contexts = copied["messages"][2]["contexts"];
  EXPECT_EQ(contexts[0]["document"], a_);
  // Attachments and web sources do not point into the paper, so they are left without a document.
  EXPECT_FALSE(contexts[1].contains("document"));
  EXPECT_FALSE(contexts[2].contains("document"));
  EXPECT_EQ(read(vault::location(a_))["messages"], vault::load(a_)["messages"]);  // the source stays
  EXPECT_EQ(archived_lists(b_), std::vector<Json>{Json::array({user("B 的旧对话")})});

  // Into the document it already belongs to (another spelling of its path): nothing is pinned.
  const std::string archived = archive_of(a_, messages);
  // The "." makes the path text differ while it still names a_, so comparing the strings alone
  // would pin the references needlessly.
  const Json same = copy_to_document(archived, (root_ / "." / "a.pdf").string());
  EXPECT_FALSE(same["conversation"]["messages"][0].contains("quotes"));
}

fs::path helper() { return rovuqx::testing::binary_dir() / "recall_change_once"; }

// Runs the changes in processes of their own, all released at once; their printed results.
std::vector<std::string> at_once(const fs::path& root, const std::vector<std::pair<std::string, Json>>& changes) {
  // A child waits only for this name to exist, and go files are left in place. Each call therefore
  // needs a name of its own, or its children would start before all of them are spawned.
  const fs::path go = root / ("go-" + std::to_string(process::current_pid()) + "-" + std::to_string(std::rand()));
  std::vector<process::Process> children;
  for (const auto& [op, args] : changes) {
    process::SpawnOptions options;
    options.argv = {helper().string(), go.string(), op, json::dumps(args)};
    options.stdout_mode = process::Stream::Pipe;
    children.push_back(process::spawn(options));
  }
  // Created only after the last spawn. The children test for existence and never read it, so a
  // half-written file does no harm.
  std::ofstream(go) << "go";
  std::vector<std::string> out;
  for (auto& child : children) {
    // The output is read to its end before waiting, so a child cannot hang on a full pipe. Results
    // keep the order of `changes`, whichever child finishes first.
    std::string line = child.read_stdout_all();
    // A refusal exits with 0 too and shows only in the printed line; 2 means the helper was called
    // wrongly.
    EXPECT_EQ(child.wait(30s), 0);
    // The line feed has to go first, as the carriage return stands before it.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows child's text-mode output
    out.push_back(line);
  }
  return out;
}

TEST_F(Changes, ProcessesChangingOneConversationAtOnceLoseNothing) {
  // A restore and a save from the revision the page read: whichever comes second sees the first.
  for (int round = 0; round < 3; ++round) {
    const Json older = Json::array({user("归档的 " + std::to_string(round))});
    const std::string old_id = archive_of(a_, older);
    const Json read_revision = vault::save(a_, Json::array({user("读到的")}))["updated"];
    // The round number sets this edit apart from the edits archived in earlier rounds, which stay
    // in the same folder.
    const Json edit = Json::array({user("编辑 " + std::to_string(round))});
    const auto out = at_once(root_.path(), {{"restore", {{"id", old_id}, {"document", a_}}},
                                            {"save", {{"document", a_}, {"messages", edit}, {"expected", read_revision}}}});
    // The restore carries no expected revision, so it must succeed in either order; only the save
    // can be refused.
    EXPECT_EQ(out[0].rfind("{\"restored\": true", 0), 0u) << out[0];
    // Either the restore came first and the save was refused, or it came second and replaced the
    // edit. Both end with the restored messages active.
    EXPECT_EQ(vault::load(a_)["messages"], older);
    const std::vector<Json> kept = archived_lists(a_);
    // Refused save: the restore met the conversation as first read and must have archived it.
    // Accepted save: the restore met the edit, so the edit must be in the archive.
    if (out[1] == "error " + std::string(vault::CONFLICT_MESSAGE)) {
      EXPECT_NE(std::find(kept.begin(), kept.end(), Json::array({user("读到的")})), kept.end());
    } else {
      EXPECT_EQ(out[1].rfind("{\"saved\": true", 0), 0u) << out[1];
      EXPECT_NE(std::find(kept.begin(), kept.end(), edit), kept.end()) << "the saved edit was lost";
    }
  }

  // Two copies into one document: both land, the later one sets the earlier one aside.
  vault::save(b_, Json::array({user("B 原有")}));
  const std::string c = (root_ / "c.pdf").string();
  vault::save(c, Json::array({user("来自 C")}));
  vault::save(a_, Json::array({user("来自 A")}));
  const auto copies = at_once(root_.path(), {{"copy", {{"id", "active:" + vault::location(a_).stem().string()}, {"document", b_}}},
                                             {"copy", {{"id", "active:" + vault::location(c).stem().string()}, {"document", b_}}}});
  for (const std::string& line : copies) EXPECT_EQ(line.rfind("{\"restored\": true", 0), 0u) << line;
  // The two archives and the active conversation together must hold the three texts once each: a
  // count of 0 is a loss, 2 a double archiving.
  std::vector<Json> all = archived_lists(b_);
  all.push_back(vault::load(b_)["messages"]);
  for (const std::string text : {"B 原有", "来自 A", "来自 C"}) {
    EXPECT_EQ(std::count(all.begin(), all.end(), Json::array({user(text)})), 1) << text;
  }

  // Two deletes of one turn from the same revision: one wins, the other is refused.
  const Json saved = vault::save(a_, Json::array({user("1"), assistant("a"), user("2"), assistant("b")}));
  const auto deletes = at_once(root_.path(), {{"delete_turn", {{"document", a_}, {"start", 0}, {"expected", saved["updated"]}}},
                                              {"delete_turn", {{"document", a_}, {"start", 0}, {"expected", saved["updated"]}}}});
  EXPECT_EQ(std::count(deletes.begin(), deletes.end(), "error 这条对话已更改，请重新打开后再删除。"), 1);
  // Start 0 is valid in the shortened conversation too. Without the revision check the second
  // delete would take turn "2" as well and leave nothing.
  EXPECT_EQ(vault::load(a_)["messages"], Json::array({user("2"), assistant("b")}));
}

}  // namespace
}  // namespace rovuqx::dialogue_recall
