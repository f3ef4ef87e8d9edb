#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/outside/glossary/glossary.h"

using namespace rovuqx;

TEST(GlossaryTerms, DefaultsFollowTheUsersEntries) {
  const Json user =
      Json::parse(R"([{"source": "Ambiguity Set", "target": "不确定集"}, {"source": "cost", "target": "成本"}])");
  const Json terms = glossary::with_defaults(user);
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0]["target"], "不确定集");  // the user's rendering, not the built-in one
  EXPECT_EQ(terms[2]["source"], "chance constraint");
  EXPECT_EQ(glossary::with_defaults(Json()).size(), 2u);
}

TEST(GlossaryTerms, ProtectsWholeTermsBehindKeepMarkers) {
  std::vector<std::string> saved{"$x$"};
  const Json terms =
      Json::parse(R"([{"source": "risk", "target": "风险"}, {"source": "risk measure", "target": "风险度量"},
    {"source": "VaR", "target": "在险价值", "case_sensitive": true}, {"source": "", "target": "空"}])");
  EXPECT_EQ(glossary::protect_terms("A Risk Measure, risky risk, var and VaR ROVUKEEP000000END", saved, terms),
            "A ROVUKEEP000001END, risky ROVUKEEP000002END, var and ROVUKEEP000003END ROVUKEEP000000END");
  EXPECT_EQ(saved, (std::vector<std::string>{"$x$", "风险度量", "风险", "在险价值"}));
  EXPECT_THROW(glossary::protect_terms("x", saved, Json("no list")), ValueError);
}
