// The reader's patterns against Python's re, on the table tools/golden_paper_facts.py writes.
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "code/title_page_reader/title_page_reader_internal.h"

namespace rovuqx::title_page_reader {
namespace {

// Runs each table row whose pattern name is in `uses` through that pattern in its listed mode, and
// compares the outcome with the stored result as JSON.
TEST(TitlePageGolden, PatternsAgreeWithPython) {
  const std::map<std::string, std::pair<const rx::Regex*, std::string>> uses = {
      {"ABSTRACT", {&detail::abstract_rx(), "fullmatch"}},
      {"FIELD", {&detail::field_rx(), "match"}},
      {"INTRO", {&detail::intro_rx(), "match"}},
      {"SIDEBAR", {&detail::sidebar_rx(), "fullmatch"}},
      {"ISSN", {&detail::issn_rx(), "search"}},
      {"PAGES", {&detail::pages_rx(), "search"}},
      {"JOURNAL_URL", {&detail::journal_url_rx(), "fullmatch"}},
      {"SPECIAL_FONT", {&detail::special_font(), "search"}},
      {"TOKEN", {&detail::token_rx(), "findall"}},
  };
  const Json table = files::read_json(
      std::string(ROVUQX_SOURCE_DIR) + "/code/paper_facts/tests/golden/paper_facts.json", json::Bom::Forbidden);
  int checked = 0;
  for (const Json& row : table["patterns"]) {
    const auto it = uses.find(row["name"].get<std::string>());
    // Rows for patterns outside `uses` are skipped and not counted.
    if (it == uses.end()) continue;
    const auto& [rx, mode] = it->second;
    const std::string subject = row["subject"];
    // Stays null when fullmatch, match or search finds nothing, so a failed match must be null in
    // the table too.
    Json got;
    if (mode == "findall") {
      got = rx->findall(subject);
    } else {
      const auto m = mode == "fullmatch" ? rx->fullmatch(subject)
                     : mode == "match"   ? rx->match(subject)
                                         : rx->search(subject);
      if (m) {
        got = Json::array();
        // Group 0, the whole match, comes first. A group that took no part becomes null, which
        // keeps it apart from one that matched the empty string.
        for (std::size_t g = 0; g <= m->groups(); ++g)
          got.push_back(m->matched(g) ? Json(std::string(m->group(g))) : Json(nullptr));
      }
    }
    EXPECT_EQ(got, row["result"]) << row["name"] << " on " << subject;
    ++checked;
  }
  // Without this floor, renamed patterns or an empty table would skip every row and the test would
  // still pass.
  EXPECT_GT(checked, 600);
}

TEST(TitlePageEscape, ProseEscapedOutsideItsMath) {
  // The "<" of "<b>" becomes "&lt;" and the backslash "&#92;", while "x<y" and "\alpha" between
  // the dollar signs stay as they are.
  EXPECT_EQ(detail::escape_prose("a <b> c\\d $x<y \\alpha$ and <i>"), "a &lt;b> c&#92;d $x<y \\alpha$ and &lt;i>");
  EXPECT_EQ(detail::escape_prose("no math"), "no math");
  EXPECT_EQ(detail::escape_prose(""), "");
}

}  // namespace
}  // namespace rovuqx::title_page_reader
