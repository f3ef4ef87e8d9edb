// Passage retrieval: paragraph lines, terms, ranking and budgets, stated case by case.
#include <gtest/gtest.h>

#include "base/text.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence_internal.h"

namespace rovuqx::dialogue_worker {
namespace {

TEST(Retrieve, NumbersParagraphsByTheirFirstLineAcrossBlankPieces) {
  EXPECT_EQ(retrieve("x\n\n\n\ny", ""), Json::array({{{"label", "L1"}, {"line", 0}, {"excerpt", "x"}},
                                                      {{"label", "L5"}, {"line", 4}, {"excerpt", "y"}}}));
  // A selection not found in the article has no line; L0 marks that, since placed passages start
  // at L1.
  EXPECT_EQ(retrieve("", "q", "sel"), Json::array({{{"label", "L0"}, {"excerpt", "sel"}, {"selected", true}}}));
  EXPECT_EQ(retrieve("", "q"), Json::array());
}

TEST(Retrieve, TermsComeFromEnglishWordsChinesePairsAndTheKeyWordTable) {
  // The pair "什么" is missing because it is a stop piece, and "均衡" also brings in its English key
  // word.
  EXPECT_EQ(detail::terms("什么是均衡"), (std::set<std::string>{"么是", "是均", "均衡", "equilibrium"}));
  EXPECT_EQ(detail::terms("我 你 他"), std::set<std::string>{});
  // Words are lowercased, and the stop words around "method" fall away.
  EXPECT_EQ(detail::terms("What does the Method do"), std::set<std::string>{"method"});
  // English matching ignores case on both sides.
  EXPECT_EQ(retrieve("a\n\nb\n\nc\n\nd\n\nUses METHODS, a Method", "Method")[0]["label"], "L9");
}

TEST(Retrieve, RanksByScoreThenLineWithBonusesForOpeningAndKeySections) {
  const std::string article = "one\n\ntwo\n\nthree abstract\n\nfour\n\nfive conclusion\n\nsix";
  std::vector<std::string> order;
  for (const Json& e : retrieve(article, "")) order.push_back(e["excerpt"]);
  EXPECT_EQ(order, (std::vector<std::string>{"three abstract", "five conclusion", "one", "two", "four", "six"}));
}

TEST(Retrieve, ASelectionExcludesOnlyTheParagraphItStarts) {
  const std::string article = "alpha line\nbeta line\n\ngamma";
  const Json starts = retrieve(article, "", "alpha");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["label"], "L1");
  EXPECT_EQ(starts[1]["label"], "L4");
  const Json later = retrieve(article, "", "beta");
  ASSERT_EQ(later.size(), 3u);
  EXPECT_EQ(later[0], (Json{{"label", "L2"}, {"excerpt", "beta"}, {"selected", true}, {"line", 1}}));
}

TEST(Retrieve, BudgetCutsTheLastExcerptAndStopsBelowTheFloor) {
  const std::string big(2400, 'a');
  // The first paragraph is cut to 1000 characters and uses up the budget, so the second gives
  // nothing.
  const Json cut = retrieve(big + "\n\n" + big, "", "", 1000);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(text::length(cut[0]["excerpt"].get<std::string>()), 1000u);
  // A selection is never shortened, and may take the whole budget.
  const Json selection = retrieve(big, "", std::string(4400, 's'));
  ASSERT_EQ(selection.size(), 1u);
  EXPECT_EQ(text::length(selection[0]["excerpt"].get<std::string>()), 4400u);
  // Excerpts are cut in characters, not bytes.
  const Json wide = retrieve(std::string(600, 'a') + "\n\n" + text::join(std::vector<std::string>(150, "均衡"), ""), "均衡", "", 200);
  // The paragraph has 300 characters; the limit of 200 leaves 100 pairs, which take 600 bytes.
  EXPECT_EQ(wide[0]["excerpt"], text::join(std::vector<std::string>(100, "均衡"), ""));
}

}  // namespace
}  // namespace rovuqx::dialogue_worker
