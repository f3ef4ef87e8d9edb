// The planner's patterns, topic, query and open-paper functions and its planning messages against
// Python's answers, written by tools/golden_dialogue_lookup.py.
#include <gtest/gtest.h>

#include "base/testing/rx_golden.h"
#include "base/testing/testing.h"
#include "code/dialogue_lookup/dialogue_lookup.h"
#include "code/dialogue_lookup/dialogue_lookup_internal.h"
#include "code/dialogue_lookup/tests/fake_services.h"

namespace rovuqx::dialogue_lookup {
namespace {

// The table is loaded at the first call and kept for the whole test run, so the loops below can
// hold references into it.
const Json& golden() {
  static const Json table = rovuqx::testing::golden("code/dialogue_lookup/tests/golden/dialogue_lookup.json");
  return table;
}

TEST(LookupGolden, EveryPatternHasPythonsTextFlagsAndMatches) {
  rovuqx::testing::expect_golden_patterns(detail::pattern_table(), golden());
}

TEST(LookupGolden, StopWordsAreTheListedOnes) {
  // A set drops repeats, so the size checked below counts distinct words; a word listed twice in
  // the table would not raise it.
  const std::set<std::string> python(golden()["stop"].begin(), golden()["stop"].end());
  EXPECT_EQ(detail::stop_words(), python);
  EXPECT_EQ(python.size(), 110u);
}

TEST(LookupGolden, KeywordsSafeQueriesAndTopicsAsPythonGivesThem) {
  for (const Json& c : golden()["keywords"]) EXPECT_EQ(keywords(c["text"], c["limit"]), c["result"]) << c["text"];
  for (const Json& c : golden()["safe_query"]) EXPECT_EQ(safe_query(c["value"]), c["result"]) << json::dumps(c["value"]);
  const testing::FakeServices services;
  for (const Json& c : golden()["topic"]) EXPECT_EQ(topic_from_question(c["question"], services), c["topic"]) << c["question"];
}

TEST(LookupGolden, FrontTitleTermsAndTitleKeysAsPythonGivesThem) {
  for (const Json& c : golden()["papers"]) {
    EXPECT_EQ(front(c["article"]), c["front"]) << c["article"];
    // The title is taken from the recorded front rather than from this run's front(), so a
    // difference in front() fails its own line alone and does not spread to this one.
    EXPECT_EQ(paper_title(c["front"]), c["title"]) << c["article"];
    EXPECT_EQ(paper_terms(c["article"]), c["terms"]) << c["article"];
  }
  for (const Json& c : golden()["title_key"]) EXPECT_EQ(title_key(c["text"]), c["key"]) << c["text"];
}

TEST(LookupGolden, ExclusionKeepsWhatPythonKeeps) {
  const testing::FakeServices services;
  const Json& rows = golden()["exclude_rows"];
  for (const Json& c : golden()["exclude"]) {
    const Json job{{"question", c["question"]}, {"article", golden()["exclude_article"]}};
    Json expected = rows;
    // A null "kept" stands for every row staying as it was. Otherwise "kept" lists row indexes in
    // order, so [0, 2] expects the first and third rows and nothing else.
    if (!c["kept"].is_null()) {
      expected = Json::array();
      for (const Json& i : c["kept"]) expected.push_back(rows[i.get<std::size_t>()]);
    }
    EXPECT_EQ(exclude_current_paper(job, rows, services), expected) << c["question"];
  }
}

TEST(LookupGolden, PlanningMessagesAreJsonDumpsByteForByte) {
  EXPECT_EQ(text::length(DECISION_PROMPT), 331u);
  for (std::size_t i = 0; i < golden()["requests"].size(); ++i) {
    json::DumpOptions compact;
    compact.ensure_ascii = false;
    compact.item_separator = ", ";
    EXPECT_EQ(json::dumps(detail::planning_messages(golden()["requests"][i]), compact), golden()["messages"][i]);
  }
}

}  // namespace
}  // namespace rovuqx::dialogue_lookup
