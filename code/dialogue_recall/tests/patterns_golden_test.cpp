// The history's patterns and the recall of earlier questions against Python's answers, written by
// tools/golden_dialogue_recall.py.
#include <gtest/gtest.h>

#include "base/testing/rx_golden.h"
#include "base/testing/testing.h"
#include "code/dialogue_recall/dialogue_recall.h"
#include "code/dialogue_recall/dialogue_recall_internal.h"

namespace rovuqx::dialogue_recall {
namespace {

// Parsed on the first call and kept until the program ends, so both golden tests can hold
// references into the one table.
const Json& golden() {
  static const Json table = testing::golden("code/dialogue_recall/tests/golden/dialogue_recall.json");
  return table;
}

TEST(RecallGolden, EveryPatternHasPythonsTextFlagsAndMatches) {
  testing::expect_golden_patterns(detail::pattern_table(), golden());
}

TEST(RecallGolden, AnswersAsPythonAnswers) {
  for (const Json& c : golden()["recall"]) {
    const auto answer = recall_questions(c["question"], c["history"]);
    // A question that is not a recall question gives no answer, which becomes a JSON null here.
    // The table must then hold null as well: an empty string would not match.
    EXPECT_EQ(answer ? Json(*answer) : Json(), c["answer"]) << json::dumps(c["question"]) << " over " << json::dumps(c["history"]);
  }
}

TEST(Recall, ListsAtMostTenQuestionsAndWrapsTheAnswerInAFinalStatus) {
  Json history = Json::array();
  for (int i = 0; i < 20; ++i) history.push_back({{"role", "user"}, {"content", "Q" + std::to_string(i)}});
  const std::string answer = *recall_questions("what were my last 10 questions", history);
  // The history runs from Q0 to Q19, so the last ten are Q10 to Q19, renumbered from 1. Q19
  // becomes number 10, and Q9, the newest one outside the window, must be absent.
  EXPECT_NE(answer.find("10. Q19"), std::string::npos);
  EXPECT_EQ(answer.find("11. "), std::string::npos);
  EXPECT_EQ(answer.find("Q9"), std::string::npos);

  const Json status = recall_status("答");
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  // Keys are gathered in stored order, so this check pins the order of the fields, apart from
  // their values.
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "phase", "message", "answer", "contexts", "streaming",
                                            "thinking_requested", "thinking_effective", "thinking_notice"}));
  EXPECT_EQ(status, (Json{{"state", "completed"}, {"phase", "answer"}, {"message", "已查看当前对话的提问记录"},
                          {"answer", "答"}, {"contexts", Json::array()}, {"streaming", false},
                          {"thinking_requested", "off"}, {"thinking_effective", "off"}, {"thinking_notice", ""}}));
}

}  // namespace
}  // namespace rovuqx::dialogue_recall
