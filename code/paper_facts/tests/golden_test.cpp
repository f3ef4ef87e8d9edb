// The patterns and text services against what Python's re, html and unicodedata give
// (tools/golden_paper_facts.py writes the table).
#include <gtest/gtest.h>

#include <map>

#include "base/files.h"
#include "base/text.h"
#include "code/paper_facts/paper_facts_internal.h"

namespace rovuqx::paper_facts {
namespace {

// The table is read from the source tree at the path compiled in, so the tests need that tree when
// they run. A byte-order mark in the file is refused.
Json golden() {
  return files::read_json(std::string(ROVUQX_SOURCE_DIR) + "/code/paper_facts/tests/golden/paper_facts.json",
                          json::Bom::Forbidden);
}

struct Use {
  const rx::Regex* rx;
  std::string mode;
};

// Gives a match the shape stored in the table: null for no match, else a list with the whole match
// first and then its groups. For "findall" it is the list of finds. A mode other than the three
// named ones means search.
Json run(const Use& use, const std::string& subject) {
  if (use.mode == "findall") return use.rx->findall(subject);
  std::optional<rx::Match> m = use.mode == "fullmatch" ? use.rx->fullmatch(subject)
                               : use.mode == "match"   ? use.rx->match(subject)
                                                       : use.rx->search(subject);
  if (!m) return nullptr;
  Json groups = Json::array();
  // The bound is inclusive because group 0, the whole match, is not counted by groups().
  for (std::size_t g = 0; g <= m->groups(); ++g) {
    // A group that took no part becomes null, which keeps it apart from one that matched the empty
    // string.
    if (m->matched(g))
      groups.push_back(std::string(m->group(g)));
    else
      groups.push_back(nullptr);
  }
  return groups;
}

TEST(PaperFactsGolden, PatternsAgreeWithPython) {
  static const rx::Regex words(R"([^\W\d_]+(?:[\-’\'][^\W\d_]+)*)");
  const std::map<std::string, Use> uses = {
      {"SECTION", {&detail::section_rx(), "fullmatch"}},   {"MASTHEAD", {&detail::masthead_rx(), "fullmatch"}},
      {"BODY_START", {&detail::body_start_rx(), "match"}}, {"ORG", {&detail::org_rx(), "search"}},
      {"EMAIL", {&detail::email_rx(), "search"}},          {"ORCID", {&detail::orcid_rx(), "search"}},
      {"LABEL", {&detail::label_rx(), "match"}},           {"HEADING", {&detail::heading_rx(), "search"}},
  };
  int checked = 0;
  const Json table = golden();
  for (const Json& row : table["patterns"]) {
    const std::string name = row["name"];
    const std::string subject = row["subject"];
    // Word splitting is checked through the function its callers use, not through a pattern in the
    // map.
    if (name == "WORDS") {
      EXPECT_EQ(Json(detail::words(subject)), row["result"]) << subject;
      ++checked;
      continue;
    }
    const auto it = uses.find(name);
    if (it == uses.end()) continue;  // the first-page reader's patterns, checked by its own tests
    EXPECT_EQ(run(it->second, subject), row["result"]) << name << " on " << subject;
    ++checked;
  }
  // Rows with unknown names are skipped above, so a renamed or shrunken table could pass without
  // testing anything; this floor makes that fail.
  EXPECT_GT(checked, 500);
}

TEST(PaperFactsGolden, UnescapeNormaliseFoldAndEscapeAgreeWithPython) {
  const Json table = golden();
  // Each row holds one input and the four results expected for it, so a difference in the Unicode
  // data behind nfkc or casefold shows up here too.
  for (const Json& row : table["texts"]) {
    const std::string t = row["text"];
    EXPECT_EQ(html_unescape(t), row["unescape"].get<std::string>()) << t;
    EXPECT_EQ(html_escape(t), row["escape"].get<std::string>()) << t;
    EXPECT_EQ(text::nfkc(t), row["nfkc"].get<std::string>()) << t;
    EXPECT_EQ(text::casefold(t), row["casefold"].get<std::string>()) << t;
  }
}

}  // namespace
}  // namespace rovuqx::paper_facts
