// The evidence patterns, the retrieval, the search terms, the direct-request kinds and the first
// sentence of an excerpt against Python's answers, written by tools/golden_dialogue_worker_evidence.py.
#include <gtest/gtest.h>

#include "base/testing/rx_golden.h"
#include "base/testing/testing.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence_internal.h"
#include "platform/outside/paper_text/paper_text.h"

namespace rovuqx::dialogue_worker {
namespace {

// The table is read at the first call and kept for the process, so references into it stay valid
// across the tests.
const Json& golden() {
  static const Json table = rovuqx::testing::golden("code/dialogue_worker_evidence/tests/golden/dialogue_worker_evidence.json");
  return table;
}

TEST(EvidenceGolden, EveryPatternHasPythonsTextFlagsAndMatches) {
  rovuqx::testing::expect_golden_patterns(detail::pattern_table(), golden());
}

TEST(EvidenceGolden, StopWordsAndKeyWordsAreTheListedOnes) {
  // Sets are compared, so the order of the golden list and repeated words in it do not matter.
  EXPECT_EQ(detail::english_stop_words(), std::set<std::string>(golden()["english_stop"].begin(), golden()["english_stop"].end()));
  EXPECT_EQ(detail::chinese_stop_pieces(), std::set<std::string>(golden()["chinese_stop"].begin(), golden()["chinese_stop"].end()));
  EXPECT_EQ(Json(detail::key_words()), golden()["key_words"]);
}

TEST(EvidenceGolden, TermsRetrievalDirectKindsAndFirstSentencesAsPythonGivesThem) {
  for (const Json& c : golden()["terms"]) {
    // The question is normalised by for_context() before its terms are taken, so the golden terms
    // are those of the normalised text; passing the raw question could give other terms.
    const std::set<std::string> found = detail::terms(paper_text::for_context(c["question"].get<std::string>()));
    // A std::set becomes an array in ascending order, so the golden list has to be sorted too.
    // Byte order of UTF-8 equals code point order, which keeps the C++ and Python sorting alike.
    EXPECT_EQ(Json(found), c["terms"]) << c["question"];
  }
  for (const Json& c : golden()["retrieve"]) {
    // The whole result is compared, so labels, lines, ranking and cuts must all agree, not just
    // the excerpts.
    EXPECT_EQ(retrieve(c["article"].get<std::string>(), c["question"].get<std::string>(), c["selected"].get<std::string>(), c["limit"]),
              c["result"])
        << json::dumps(c["article"]) << " / " << c["question"] << " / " << c["limit"];
  }
  for (const Json& c : golden()["direct_request"]) EXPECT_EQ(direct_request(c["question"]), c["kind"]) << c["question"];
  for (const Json& c : golden()["first_sentence"]) {
    EXPECT_EQ(detail::first_sentence(c["excerpt"].get<std::string>()), c["sentence"]) << json::dumps(c["excerpt"]);
  }
}

}  // namespace
}  // namespace rovuqx::dialogue_worker
