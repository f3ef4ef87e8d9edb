// Identifiers, the listing of a fixture conversations folder and the reading of one record.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "code/dialogue_recall/dialogue_recall.h"
#include "code/dialogue_recall/dialogue_recall_internal.h"
#include "code/dialogue_vault/dialogue_vault.h"

namespace rovuqx::dialogue_recall {
namespace {

namespace fs = std::filesystem;
using rovuqx::testing::expect_error;

// Checks how identifiers map to files, which files the listing accepts and how it sums them up,
// and what reading one record gives. The fixture writes files straight into the conversations
// folder, bypassing dialogue_vault, so that damaged, foreign and oddly named ones can be placed
// there. The listing is then compared as a whole, identifiers in order, so a file wrongly accepted
// or left out shows at once. Listing and reading treat some of the same files differently, and the
// tests pin down both sides.
const std::string kHex = hash::sha256_hex("a");
const std::string kLong = kHex + "-20240102-030405-a1b2c3";

class History : public ::testing::Test {
 protected:
  fs::path folder() const { return root_ / "conversations"; }
  // For content that has to reach the disk exactly as given, such as a byte order mark, broken
  // JSON or invalid UTF-8; `put` covers well-formed records.
  void put_bytes(const fs::path& relative, const std::string& bytes) { rovuqx::testing::write_file(folder() / relative, bytes); }
  void put(const fs::path& relative, const Json& record) { put_bytes(relative, json::dumps(record)); }
  static Json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
  static Json assistant(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }
  // Hashing the number gives a valid file stem of 64 lowercase hex digits, distinct for each
  // fixture file and the same on every run.
  static std::string name(int i) { return hash::sha256_hex(std::to_string(i)); }
  std::vector<std::string> ids(const Json& listing) const {
    std::vector<std::string> out;
    for (const Json& item : listing["items"]) out.push_back(item["id"]);
    return out;
  }
  rovuqx::testing::DataRoot root_;
};

TEST_F(History, IdentifiersNameOnlyFilesOfTheFolderAndItsArchive) {
  EXPECT_EQ(detail::path("active:" + kHex), std::make_pair(folder() / (kHex + ".json"), std::string("active")));
  EXPECT_EQ(detail::path("archive:" + kLong), std::make_pair(folder() / "archive" / (kLong + ".json"), std::string("archive")));
  // The whole text must match: upper case, a leading space or a trailing newline is enough to
  // refuse it. A slash or "../" must not get through, as it could lead out of the folder, and an
  // archive-shaped name is not valid as an active one.
  for (const Json& bad : {Json("active:" + text::upper(kHex)), Json(" active:" + kHex), Json("active:" + kHex + "\n"),
                          Json("Active:" + kHex), Json("archived:" + kLong), Json("active:" + kHex.substr(0, 63) + "/"),
                          Json("active:../" + kHex), Json("active:" + kLong), Json(12), Json()}) {
    expect_error<ValueError>([&] { detail::path(bad); }, "对话编号无效");
  }
  expect_error<ValueError>([] { detail::path("archive:" + kHex); }, "归档对话编号无效");
  EXPECT_EQ(dialogue_vault::identity(""), "");
  // Removed first, so that base() has to create the folder again.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder()));
  EXPECT_EQ(detail::base(), folder());
  EXPECT_TRUE(fs::is_directory(folder()));
}

TEST_F(History, ListsAFixtureFolderAsThePartsSayAndSkipsBadFiles) {
  const std::string paper = (root_ / "papers" / "a.pdf").string();
  // One message more than reading accepts, to show that the limit does not apply to the listing.
  Json many = Json::array();
  for (int i = 0; i < 5001; ++i) many.push_back(i % 2 ? assistant("a") : user("q"));
  put(name(1) + ".json", Json{{"document", paper}, {"messages", {user("  第一个\n问题\t来了  "), assistant("答")}}, {"updated", 100.0}});
  // Both oddities are accepted: the leading byte order mark is skipped and the text "200.5" is
  // read as the number 200.5.
  put_bytes(name(2) + ".json", "\xEF\xBB\xBF" + json::dumps(Json{{"document", ""}, {"messages", {user("独立"), {{"role", "assistant"}, {"content", "结果 "}, {"reply_mode", "search-only"}}}}, {"updated", "200.5"}}));
  put(name(3) + ".json", Json{{"document", paper}, {"messages", many}, {"updated", 150}});
  // From here to name(13) nothing may be listed: the content is unusable, the stamp is not a
  // finite number, the message list is empty, or the name is not that of an active record.
  put_bytes(name(4) + ".json", "{broken");
  put(name(5) + ".json", Json{{"document", paper}, {"messages", "not a list"}, {"updated", 1.0}});
  put(name(6) + ".json", Json{{"document", paper}, {"messages", {user("nan")}}, {"updated", "nan"}});
  put(name(7) + ".json", Json{{"document", paper}, {"messages", {user("inf")}}, {"updated", "-Infinity"}});
  put(name(8) + ".json", Json{{"document", paper}, {"messages", Json::array()}, {"updated", 5.0}});
  put(name(9) + ".json", Json{{"document", paper}, {"messages", {user("x")}}, {"updated", Json::array({1})}});
  put(text::upper(name(10)) + ".json", Json{{"document", paper}, {"messages", {user("upper")}}});
  put("notes.json", Json{{"document", paper}, {"messages", {user("foreign")}}});
  put(kLong + ".json", Json{{"document", paper}, {"messages", {user("archive-shaped but active")}}});
  put(name(11) + ".txt", Json{{"document", paper}, {"messages", {user("txt")}}});
  put_bytes(name(12) + ".json", std::string("{\"document\": \"\", \"messages\": [{\"role\": \"user\", \"content\": \"\xff\"}]}"));
  // A folder with a perfectly valid record name; the name alone does not make it a record.
  fs::create_directories(folder() / (name(13) + ".json"));
  // Has both stamps: as an archive it is dated 300 by `archived`, not 50 by `updated`. The tool
  // message is there to tell the stored count from the normalised one.
  put("archive/" + kLong + ".json", Json{{"document", paper}, {"messages", {user("归档"), {{"role", "tool"}}}}, {"updated", 50.0}, {"archived", 300.0}});
  // The stamp 400 would put this file and the next at the top of the listing if their names were
  // accepted.
  put("archive/" + name(14) + ".json", Json{{"document", paper}, {"messages", {user("wrong shape")}}, {"archived", 400.0}});
  put("archive/" + name(15) + "-2024-01-02.json", Json{{"document", paper}, {"messages", {user("wrong shape")}}, {"archived", 400.0}});

  const Json all = list_history("", "all", "all");
  // Newest first by stamp: 300, 200.5, 150, 100, with active and archived records mixed.
  EXPECT_EQ(ids(all), (std::vector<std::string>{"archive:" + kLong, "active:" + name(2), "active:" + name(3), "active:" + name(1)}));
  EXPECT_EQ(all["counts"], (Json{{"total", 4}, {"archived", 1}, {"active", 3}}));
  const Json& first = all["items"][3];
  // The whole item is compared, so an added or missing field fails as well. Line breaks, tabs and
  // outer blanks of the question become single spaces or vanish in the title.
  EXPECT_EQ(first, (Json{{"id", "active:" + name(1)}, {"kind", "active"}, {"title", "第一个 问题 来了"}, {"summary", "答"},
                         {"document", paper}, {"document_name", "a.pdf"}, {"updated", 100.0}, {"message_count", 2},
                         {"question_count", 1}}));
  const Json& independent = all["items"][1];
  EXPECT_EQ(independent["document_name"], "独立检索");
  EXPECT_EQ(independent["title"], "独立");
  EXPECT_EQ(independent["summary"], "结果");
  EXPECT_EQ(independent["updated"], 200.5);
  EXPECT_EQ(all["items"][2]["message_count"], 5001);
  EXPECT_EQ(all["items"][0]["updated"], 300.0);
  EXPECT_EQ(all["items"][0]["message_count"], 2);  // the listing counts the stored list

  EXPECT_EQ(ids(list_history(paper)), (std::vector<std::string>{"archive:" + kLong, "active:" + name(3), "active:" + name(1)}));
  // With the scope "current" an empty document selects the conversations without a document, not
  // all of them.
  EXPECT_EQ(ids(list_history("")), (std::vector<std::string>{"active:" + name(2)}));
  // The explicit length 8 keeps the NUL inside the string. Such a path matches nothing and raises
  // no error.
  EXPECT_EQ(ids(list_history(std::string("bad\0path", 8))), std::vector<std::string>{});
  // The counts cover only what passed the filters, so the two active records of this paper do not
  // appear in them.
  EXPECT_EQ(list_history(paper, "current", "archived")["counts"], (Json{{"total", 1}, {"archived", 1}, {"active", 0}}));
  EXPECT_EQ(list_history(paper, "current", "active")["counts"], (Json{{"total", 2}, {"archived", 0}, {"active", 2}}));
  for (const auto& [scope, kind] : {std::pair{"everything", "all"}, std::pair{"all", "archive"}, std::pair{"Current", "all"}}) {
    expect_error<ValueError>([&] { list_history(paper, scope, kind); }, "无效的历史对话筛选");
  }

  // Reading: normalised messages; a 5001-message record and a missing file are refused.
  const Json archived = get_item("archive:" + kLong);
  // Reading counts after normalising: the tool message is dropped, leaving 1 where the listing
  // said 2.
  EXPECT_EQ(archived["message_count"], 1);
  EXPECT_EQ(archived["messages"], Json::array({user("归档")}));
  // A record with no messages is left out of the listing but can still be read, with a placeholder
  // title.
  const Json empty = get_item("active:" + name(8));
  EXPECT_EQ(empty["title"], "无标题对话");
  EXPECT_EQ(empty["summary"], "");
  EXPECT_EQ(empty["question_count"], 0);
  expect_error<ValueError>([&] { get_item("active:" + name(3)); }, "对话记录格式无效或过长");
  expect_error<ValueError>([&] { get_item("active:" + name(99)); }, "该对话记录不存在", 404);
  EXPECT_THROW(get_item("active:" + name(6)), ValueError);
}

TEST_F(History, ListsAnEmptyFolderAndDatesARecordWithoutStampsByItsFile) {
  EXPECT_EQ(list_history("", "all"), (Json{{"items", Json::array()}, {"counts", {{"total", 0}, {"archived", 0}, {"active", 0}}}}));
  // The question has 59 + 2 + 20 = 81 characters. The title keeps the first 60, that is the 59 x
  // and the space, which is not trimmed after the cut.
  put(name(1) + ".json", Json{{"messages", {user(std::string(59, 'x') + " y" + std::string(20, 'z'))}}});
  const Json item = list_history("", "all")["items"][0];
  EXPECT_EQ(item["title"], std::string(59, 'x') + " ");
  // Here the document field is missing altogether, which is named differently from an empty one.
  EXPECT_EQ(item["document_name"], "未绑定文献");
  // The file clock's epoch may differ from the system clock's, so the time is converted before it
  // is taken as seconds.
  const double mtime = std::chrono::duration<double>(
      std::chrono::file_clock::to_sys(fs::last_write_time(folder() / (name(1) + ".json"))).time_since_epoch()).count();
  EXPECT_EQ(item["updated"], mtime);
}

}  // namespace
}  // namespace rovuqx::dialogue_recall
