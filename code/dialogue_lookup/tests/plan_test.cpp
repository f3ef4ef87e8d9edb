// The lookup decision: refusals, direct plans, the model step with its reply checks, and the
// drift checks that keep the direct plan.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "code/dialogue_lookup/dialogue_lookup.h"
#include "code/dialogue_lookup/dialogue_lookup_internal.h"
#include "code/dialogue_lookup/tests/fake_services.h"

namespace rovuqx::dialogue_lookup {
namespace {

using Providers = std::vector<std::string>;
// The expected order matters as well as the names, since plans are compared as whole values with
// their source lists in sequence.
const Providers SCHOLARLY{"crossref", "openalex"};

// A model callback that records its calls and answers `reply` (or throws when told to).
struct Model {
  Json reply;
  bool fail = false;
  // Mutable because callback() is const, yet each call must be recorded for the tests to count and
  // inspect.
  mutable std::vector<Json> calls;
  Generate callback() const {
    // The callback keeps a pointer to this Model, so the Model must outlive it. A temporary Model
    // is enough where the callback is used within the same full expression, as in the EXPECT_THROW
    // lines further down.
    return [this](const Json& messages) -> Json {
      // Recorded before the failure check, so a call that throws is counted too.
      calls.push_back(messages);
      if (fail) throw RuntimeError("model failed");
      return reply;
    };
  }
};

const Json CONTEXT = Json::array({Json{{"excerpt", "Some passage of the paper."}}});
// Laid out as title, abstract and key words, the parts the paper's terms are expected to come
// from. "Graph" occurs in both the title and the key words but is expected only once in the terms.
const std::string PAPER =
    "Research Article\n\nGraph Neural Networks: A Review of Methods and Applications\n\nAbstract\n\nWe review.\n\n"
    "Key words: GNN, graph learning\n";

TEST(PlanLookup, RefusalsAndShortcutsNeverAskTheModel) {
  const testing::FakeServices services;
  struct Case {
    std::string question;
    Json contexts;
    // An absent plan means that no lookup is made, which covers both a refusal and a search
    // request that names no topic.
    std::optional<LookupPlan> plan;
  };
  const std::vector<Case> cases = {
      {"不要上网，只根据这篇论文查找相关文献", CONTEXT, std::nullopt},
      {"查找相关文献 C:\\Users\\me\\paper.pdf", CONTEXT, std::nullopt},
      {"查找 https://example.org/x 的相关文献", CONTEXT, std::nullopt},
      {"查找相关文献，我的 password 是", CONTEXT, std::nullopt},
      {"只列出论文，关于 diffusion models", CONTEXT, LookupPlan{"diffusion models", SCHOLARLY}},
      {"查找 https://doi.org/10.1000/ABC.1 的相关文献", CONTEXT, LookupPlan{"10.1000/abc.1", SCHOLARLY}},
      {"查找 HTTP://DX.DOI.ORG/10.1000/x 的相关文献", CONTEXT, LookupPlan{"10.1000/x", SCHOLARLY}},
      {"search online for quantum annealing", Json::array({Json{{"excerpt", ""}}}),
       LookupPlan{"quantum annealing", {"wiki-en", "wiki-zh"}}},
      {"上网查一下量子退火", Json::array(), LookupPlan{"量子退火", {"wiki-zh", "wiki-en"}}},
      {"帮我查找相关文献", Json::array(), std::nullopt},  // no topic, no article
  };
  for (const Case& c : cases) {
    // The model's answer differs from every expected plan, so a case that wrongly followed it
    // would show "other" as its query. The empty call list below also catches a model that was
    // asked and then ignored.
    const Model model{Json(R"({"search":true,"query":"other","sources":["crossref"]})")};
    EXPECT_EQ(plan_lookup(Json{{"question", c.question}}, c.contexts, model.callback(), services), c.plan) << c.question;
    EXPECT_TRUE(model.calls.empty()) << c.question;
  }
}

// The explicit modes send the request's own query only when the question is no search request;
// a search request is looked up by the topic it names, and nothing private leaves the machine.
TEST(ExplicitQuery, ASearchRequestIsReducedToItsTopicBeforeThePrivacyCheck) {
  const testing::FakeServices services;
  struct Case {
    Json job;
    std::string query;
  };
  // An empty expected query means that nothing is to be sent. It covers a request without a topic
  // or paper, a local path, a question with a private word and a question that is not text.
  const std::vector<Case> cases = {
      {Json{{"question", "我在读一篇关于图神经网络的论文。请帮我找相关文献"}}, "我在读 图神经网络"},
      {Json{{"question", "请帮我找图神经网络相关文献"}}, "图神经网络"},
      {Json{{"question", "请查找《Attention Is All You Need》的相关论文"}}, "Attention Is All You Need"},
      {Json{{"question", "查找 https://doi.org/10.1000/ABC.1 的相关文献"}}, "10.1000/abc.1"},
      // No topic of its own: the open paper's terms.
      {Json{{"question", "请帮我找相关文献。"}, {"article", PAPER}}, "Graph Neural Networks GNN learning"},
      {Json{{"question", "请帮我找相关文献。"}}, ""},
      // No search request: net_lookup's query as it stands, when it is safe.
      {Json{{"question", "什么是纳什均衡"}}, "什么是纳什均衡"},
      {Json{{"question", "graph neural networks"}}, "graph neural networks"},
      {Json{{"question", "查找 C:\\Users\\me\\paper.pdf 相关文献"}}, ""},
      {Json{{"question", "我的 password 是什么"}}, ""},
      {Json{{"question", 3}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(explicit_query(c.job, services), c.query) << c.job.dump();
}

TEST(PlanLookup, TheModelSeesTheQuestionTwoUserTurnsAndThreeCutExcerpts) {
  const testing::FakeServices services;
  Json history = Json::array();
  // Each user turn has 302 characters and each excerpt below 401, so both are long enough to show
  // where they are cut. Four turns and five excerpts also exceed the numbers that are passed on.
  for (int i = 0; i < 4; ++i) {
    history.push_back({{"role", "user"}, {"content", "Q" + std::to_string(i) + std::string(300, 'u')}});
    history.push_back({{"role", "assistant"}, {"content", "A"}});
  }
  Json contexts = Json::array();
  for (int i = 0; i < 5; ++i) contexts.push_back({{"excerpt", std::to_string(i) + std::string(400, 'e')}});
  // The reply hides its decision behind a think block that holds a decoy {} and inside a fence
  // marked in capitals. Only the object after the block says not to search, which gives no plan.
  const Model model{Json("<think>hmm\n{}</think>\n ```JSON\n{\"search\": false}\n``` ")};
  EXPECT_EQ(plan_lookup(Json{{"question", "这篇论文的贡献？"}, {"history", history}}, contexts, model.callback(), services),
            std::nullopt);
  ASSERT_EQ(model.calls.size(), 1u);
  EXPECT_EQ(model.calls[0][0]["content"], DECISION_PROMPT);
  const Json request = json::parse(model.calls[0][1]["content"].get<std::string>());
  EXPECT_EQ(request["question"], "这篇论文的贡献？");
  // Only the last two user turns remain, oldest first, each cut to 220 characters: "Q2" and 218 of
  // its filler. Assistant turns are left out.
  EXPECT_EQ(request["recent_user_questions"],
            Json::array({"Q2" + std::string(218, 'u'), "Q3" + std::string(218, 'u')}));
  ASSERT_EQ(request["document"].size(), 3u);
  // Excerpts are cut to 360 characters, the leading digit and 359 of the filler.
  EXPECT_EQ(request["document"][2], "2" + std::string(359, 'e'));
}

TEST(PlanLookup, BadDecisionsRaiseTheirSentenceUnlessTheQuestionAskedForASearch) {
  const testing::FakeServices services;
  // The first two replies have the wrong shape: text in place of a boolean, and a list in place of
  // an object. The third gives its sources as plain text. The rest have no usable query or source:
  // a provider name in the wrong case, an e-mail address as the query, and no query at all.
  const std::vector<std::pair<std::string, std::string>> replies = {
      {R"({"search":"true"})", "检索决策格式有误"},
      {R"([true])", "检索决策格式有误"},
      {R"({"search":true,"query":"graph nets","sources":"crossref"})", "未指定可用的检索源"},
      {R"({"search":true,"query":"graph nets","sources":["Crossref"]})", "没有可用的公开检索词或来源"},
      {R"({"search":true,"query":"a@b.c","sources":["crossref"]})", "没有可用的公开检索词或来源"},
      {R"({"search":true,"sources":["crossref"]})", "没有可用的公开检索词或来源"},
  };
  for (const auto& [reply, sentence] : replies) {
    const Model model{Json(reply)};
    try {
      plan_lookup(Json{{"question", "解释这一段"}}, CONTEXT, model.callback(), services);
      // Reached only when nothing was thrown; without it a bad reply that was accepted would pass
      // unnoticed.
      ADD_FAILURE() << reply;
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), sentence) << reply;
    }
    // An explicit question falls back on its direct plan.
    EXPECT_EQ(plan_lookup(Json{{"question", "查找 graph transformers 的相关论文"}}, CONTEXT, model.callback(), services),
              (LookupPlan{"graph transformers", SCHOLARLY}))
        << reply;
  }
  // Text that is not JSON, and a reply that is not text at all, both end as ValueError when there
  // is no direct plan to fall back on.
  EXPECT_THROW(plan_lookup(Json{{"question", "解释"}}, CONTEXT, Model{Json("not json")}.callback(), services), ValueError);
  EXPECT_THROW(plan_lookup(Json{{"question", "解释"}}, CONTEXT, Model{Json(3)}.callback(), services), ValueError);
  Model failing{Json()};
  failing.fail = true;
  EXPECT_THROW(plan_lookup(Json{{"question", "解释"}}, CONTEXT, failing.callback(), services), RuntimeError);
  // The same failing model raises nothing here, because the question asks for a search outright.
  // With no topic and no article there is no direct plan either, so the result is empty.
  EXPECT_EQ(plan_lookup(Json{{"question", "帮我查找相关文献"}}, CONTEXT, failing.callback(), services), std::nullopt);
}

TEST(PlanLookup, ProposalsAreFilteredAndDriftKeepsTheDirectPlan) {
  const testing::FakeServices services;
  // Wraps the query in blanks and offers a number, a repeated provider and an unlisted one among
  // the sources, so every call also exercises trimming and filtering.
  const auto propose = [&](const std::string& question, const std::string& query, const Json& article = Json()) {
    Json job{{"question", question}};
    if (!article.is_null()) job["article"] = article;
    const Model model{Json(json::dumps(Json{{"search", true}, {"query", " " + query + " "},
                                            {"sources", {"wiki-zh", 7, "crossref", "wiki-zh", "bing"}}}))};
    return plan_lookup(job, CONTEXT, model.callback(), services);
  };
  // No direct plan: the proposal, trimmed, its sources filtered and without repeats.
  EXPECT_EQ(propose("这个方法和别人比如何？", "graph pooling"), (LookupPlan{"graph pooling", {"wiki-zh", "crossref"}}));
  // Direct plan from the question: an English proposal with no shared word is drift; Chinese is not.
  EXPECT_EQ(propose("查找 graph transformers 的相关论文", "protein folding")->query, "graph transformers");
  EXPECT_EQ(propose("查找 graph transformers 的相关论文", "图变换器")->query, "图变换器");
  EXPECT_EQ(propose("查找 graph transformers 的相关论文", "sparse graph attention")->query, "sparse graph attention");
  // Direct plan from the paper's 6 terms "Graph Neural Networks GNN learning ...": 3 shared words needed.
  ASSERT_EQ(paper_terms(PAPER), "Graph Neural Networks GNN learning");
  EXPECT_EQ(propose("帮我查找相关文献", "graph neural pooling", PAPER)->query, "graph neural pooling");  // need 2 of 5
  // Only "graph" is shared here, one word fewer than in the case above, so the proposal is dropped
  // and the paper's own terms stay.
  EXPECT_EQ(propose("帮我查找相关文献", "graph pooling", PAPER)->query, "Graph Neural Networks GNN learning");
}

TEST(Predicates, IntentPatternsDecideExplicitAndResultsOnly) {
  // Each row gives the question, whether it asks outright for a search, and whether it wants the
  // list alone. Asking for a comparison as well turns the last one off, and a refusal to go online
  // turns both off. One refusal is written with a curly apostrophe.
  const std::vector<std::tuple<std::string, bool, bool>> cases = {
      {"不要上网，只根据这篇论文回答", false, false}, {"帮我查找相关文献", true, false}, {"只列出论文", true, true},
      {"只列出论文并比较它们", true, false}, {"只列出相关论文", true, false}, {"just show me the related papers", true, true},
      {"just show me the related papers and then compare them", true, false}, {"有没有最近的研究", true, false},
      {"don’t search the web", false, false}, {"帮我查找\n文献", false, false}, {"search for papers", true, false}, {"", false, false},
  };
  for (const auto& [question, explicit_request, only] : cases) {
    EXPECT_EQ(explicit_lookup(question), explicit_request) << question;
    EXPECT_EQ(results_only(question), only) << question;
  }
}

TEST(ExcludeCurrentPaper, LeavesRowsAloneUnlessAskedForRelatedWork) {
  const testing::FakeServices services;
  // The first title differs from the paper's by a hyphen, by letter case and by full-width
  // letters, and must still be recognised as the same paper.
  const Json rows = Json::array({Json{{"title", "graph-neural networks: a REVIEW of methods and ａｐｐｌｉｃａｔｉｏｎｓ"}}, Json{{"title", "Other"}}});
  const Json job{{"question", "查找相关论文"}, {"article", PAPER}};
  EXPECT_EQ(exclude_current_paper(job, rows, services), Json::array({rows[1]}));
  // The question no longer asks for related papers, so even the open paper's own row stays. In the
  // next check the question does ask, but there is no article to compare with.
  EXPECT_EQ(exclude_current_paper(Json{{"question", "查找论文"}, {"article", PAPER}}, rows, services), rows);
  EXPECT_EQ(exclude_current_paper(Json{{"question", "查找相关论文"}}, rows, services), rows);
}

}  // namespace
}  // namespace rovuqx::dialogue_lookup
