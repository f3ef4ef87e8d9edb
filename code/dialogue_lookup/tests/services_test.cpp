// The planner on its real outside modules: the lookup client's DOI handling and provider ids, and
// the paper text's clean-up of model context.
#include <gtest/gtest.h>

#include "code/dialogue_lookup/dialogue_lookup.h"

namespace rovuqx::dialogue_lookup {
namespace {

TEST(DefaultServices, CarryDoisProvidersAndContextThroughThePlanner) {
  std::vector<Json> calls;
  auto model = [&](Json reply) {
    return [&calls, reply](const Json& messages) -> Json {
      calls.push_back(messages);
      return reply;
    };
  };

  // The DOI ends at the ideographic full stop, so the shortcut needs no model.
  const auto doi = plan_lookup(Json{{"question", "查找 https://doi.org/10.1000/ABC.1。的相关文献"}},
                               Json::array({Json{{"excerpt", "x"}}}), model(Json("{\"search\":false}")));
  EXPECT_EQ(doi, (LookupPlan{"10.1000/abc.1", {"crossref", "openalex"}}));
  EXPECT_TRUE(calls.empty());

  const auto proposed = plan_lookup(Json{{"question", "这篇论文的方法与哪些工作相近"}},
                                    Json::array({Json{{"excerpt", "line one\r\nline\x01 two"}}}),
                                    model(Json(R"({"search":true,"query":"graph pruning","sources":["bing","openalex","crossref"]})")));
  EXPECT_EQ(proposed, (LookupPlan{"graph pruning", {"openalex", "crossref"}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(json::parse(calls[0][1]["content"].get<std::string>())["document"], Json::array({"line one\nline two"}));

  const Json job{{"question", "查找类似论文"},
                 {"article", "# A Study of Graph Pruning Methods\n\nDOI: 10.1000/XYZ.\n\nAbstract\n\nWe prune.\n"}};
  const Json rows = Json::array({Json{{"title", "Unrelated"}, {"url", "https://doi.org/10.1000/xyz"}},
                                 Json{{"title", "Kept"}, {"url", "https://doi.org/10.1000/other"}}});
  EXPECT_EQ(exclude_current_paper(job, rows), Json::array({rows[1]}));
}

}  // namespace
}  // namespace rovuqx::dialogue_lookup
