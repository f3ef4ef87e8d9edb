// The replies a turn gives from a public lookup alone, with their exact texts.
#include <gtest/gtest.h>

#include "code/dialogue_lookup/tests/fake_services.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence_internal.h"

namespace rovuqx::dialogue_worker {
namespace {

// An empty title, given or defaulted, becomes "Title n". The excerpt has two sentences, so a reply
// that quotes more than the first would show.
Json source(int n, std::string type, std::string url, std::string title = "") {
  return {{"label", "W" + std::to_string(n)}, {"kind", "web"}, {"source_type", std::move(type)}, {"url", std::move(url)},
          {"title", title.empty() ? "Title " + std::to_string(n) : title}, {"excerpt", "Excerpt. More."}};
}

// The label is W2 because the entry is meant to stand behind another source; `exact_entry` marks
// it as the entry of the very term asked for.
Json entry() {
  Json e = source(2, "Wikipedia", "https://zh.wikipedia.org/wiki/%E7%BA%B3", "纳什均衡");
  e["excerpt"] = "纳什均衡是博弈论中的一个概念。它由纳什提出。";
  e["exact_entry"] = true;
  return e;
}

TEST(ResultsOnlyReply, CountsTheSourcesOrSaysWhyThereAreNone) {
  const Json three = {{"sources", Json::array({source(1, "Crossref", "u"), source(2, "Crossref", "u"), source(3, "Crossref", "u")})},
                      {"notice", ""}};
  const Reply found = results_only_reply(three, "");
  EXPECT_EQ(found.phase, "search");
  EXPECT_EQ(found.message, "检索完成");
  // Equality of the whole object also proves that no search fields are added here; results_only()
  // adds those when there was no topic to look up.
  EXPECT_EQ(found.fields, (Json{{"state", "completed"}, {"answer", "找到 3 条公开资料。"}, {"reply_mode", "search-only"},
                                {"contexts", three["sources"]}, {"streaming", false}}));

  // Each pair is the notice passed in and the text expected. The notice is the answer when there
  // is one, and the fixed sentence stands in for an empty one.
  const std::pair<std::string, std::string> none[] = {
      {"请输入要查的论文题名、关键词或 DOI，再试一次。", "请输入要查的论文题名、关键词或 DOI，再试一次。"},
      {"", "未找到相关资料。"},
  };
  for (const auto& [notice, text] : none) {
    const Reply reply = results_only_reply(Json{{"sources", Json::array()}, {"notice", ""}}, notice);
    EXPECT_EQ(reply.message, text);
    EXPECT_EQ(reply.fields["answer"], text);
    EXPECT_EQ(reply.fields["contexts"], Json::array());
    EXPECT_EQ(reply.fields["reply_mode"], "search-only");
  }
  EXPECT_EQ(no_model_generate(Json::array()), R"({"search":false})");
}

TEST(ResultsOnly, PlansWithoutAModelAndFetchesThePlan) {
  const dialogue_lookup::testing::FakeServices services;
  std::vector<Json> fetched;
  // The fake fetch records each query with its providers, so the test sees both what was asked and
  // whether anything was asked at all.
  const FetchPublic fetch = [&](const std::string& query, const Json& providers) {
    fetched.push_back({query, providers});
    return Json{{"sources", Json::array({source(1, "Crossref", "https://doi.org/10.1/a")})}, {"notice", ""}, {"providers", Json::array()}};
  };
  const Json doi = {{"question", "只列出 10.1234/abc.5 的相关论文"}, {"article", "method\n\nmore"}};
  const Reply found = results_only(doi, services, fetch);
  ASSERT_EQ(fetched.size(), 1u);
  // Only the DOI is sent, without the words around it or anything from the article, and only to
  // the two listed services.
  EXPECT_EQ(fetched[0], Json::array({"10.1234/abc.5", Json::array({"crossref", "openalex"})}));
  EXPECT_EQ(found.message, "检索完成");
  EXPECT_EQ(found.fields["answer"], "找到 1 条公开资料。");

  // No topic to look up: no lookup, and the status says why.
  fetched.clear();
  // The question asks for related papers but names no subject, so the plan ends before any fetch.
  const Reply none = results_only(Json{{"question", "只列出相关论文"}}, services, fetch);
  EXPECT_TRUE(fetched.empty());
  EXPECT_EQ(none.message, "请输入要查的论文题名、关键词或 DOI，再试一次。");
  // The one notice appears as the message, as `search_notice` and as the answer; the search fields
  // are merged with those of the finished reply.
  EXPECT_EQ(none.fields, (Json{{"search_state", "needs_topic"}, {"search_sources", Json::array()},
                               {"search_notice", "请输入要查的论文题名、关键词或 DOI，再试一次。"}, {"state", "completed"},
                               {"answer", "请输入要查的论文题名、关键词或 DOI，再试一次。"}, {"reply_mode", "search-only"},
                               {"contexts", Json::array()}, {"streaming", false}}));
}

TEST(ExplicitReply, ADefinitionIsAnsweredByTheExactEntrysFirstSentence) {
  // `web` is not const because explicit_reply() may rewrite its notice, as it does when it falls
  // back to local material.
  Json web = {{"sources", Json::array({source(1, "Crossref", "https://doi.org/10.1/x"), entry()})}, {"notice", ""}};
  Json job = {{"question", "什么是纳什均衡？"}};
  ExplicitOutcome out = explicit_reply(job, web);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->message, "已取得对应词条");
  // The exact entry is chosen although it is second. It becomes the only context but keeps its
  // label W2, so the citation in the answer still matches it.
  EXPECT_EQ(out.reply->fields, (Json{{"state", "completed"}, {"answer", "纳什均衡（公开资料摘录）：纳什均衡是博弈论中的一个概念。 [W2]"},
                                     {"contexts", Json::array({entry()})}, {"streaming", false}}));

  // With citations off the " [W2]" goes, and a notice from the lookup is added as a paragraph of
  // its own, closed with "。".
  job["settings"] = {{"show_citations", false}};
  web["notice"] = "维基百科暂不可用";
  out = explicit_reply(job, web);
  EXPECT_EQ(out.reply->fields["answer"], "纳什均衡（公开资料摘录）：纳什均衡是博弈论中的一个概念。\n\n检索状态：维基百科暂不可用。");

  // Not a definition question, or no exact entry: no definition reply.
  Json plain = {{"sources", Json::array({source(1, "Wikipedia", "https://en.wikipedia.org/wiki/X")})}, {"notice", ""}};
  // The question is still a definition question, but the source has no `exact_entry`, so its
  // excerpt is not passed off as the definition.
  EXPECT_FALSE(explicit_reply(job, plain).reply);
  // The reverse: the exact entry is there, but the question asks why the term matters, which its
  // first sentence would not answer.
  EXPECT_FALSE(explicit_reply(Json{{"question", "纳什均衡为什么重要"}}, web).reply);
}

TEST(ExplicitReply, AMetadataQuestionOverCrossrefRecordsIsAnsweredWithTheirList) {
  Json web = {{"sources", Json::array({source(1, "Crossref", "https://doi.org/10.1/a"), source(2, "Crossref", "https://doi.org/10.1/b")})},
              {"notice", ""}};
  const Json job = {{"question", "只给出标题和DOI"}};
  ExplicitOutcome out = explicit_reply(job, web);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(out.reply->message, "公开资料检索完成");
  // One paragraph per source: title, link and label. The excerpts are not used, since only title
  // and DOI were asked for.
  EXPECT_EQ(out.reply->fields["answer"], "Title 1 · https://doi.org/10.1/a [W1]\n\nTitle 2 · https://doi.org/10.1/b [W2]");
  EXPECT_EQ(out.reply->fields["contexts"], web["sources"]);

  web["sources"].push_back(source(3, "OpenAlex", "https://openalex.org/W1"));
  EXPECT_FALSE(explicit_reply(job, web).reply);  // one source of another service: the model answers
}

TEST(ExplicitReply, PublicTitlesAndLinksEnterTheAnswerInert) {
  // The first source tries markup in both title and link; the other three each break one condition
  // for a link to be shown.
  Json web = {{"sources", Json::array({
                        source(1, "Crossref", "https://doi.org/10.1/<img>\"x", "# A *bold* [link](javascript:x)\n<b>"),
                        source(2, "Crossref", "http://doi.org/10.1/a"),            // not https
                        source(3, "Crossref", "https://evil.example/10.1/a"),      // not the service's host
                        source(4, "Crossref", "https://user@doi.org/10.1/a"),      // credentials
                    })},
                    {"notice", ""}};
  const ExplicitOutcome out = explicit_reply(Json{{"question", "只列出标题和链接"}}, web);
  ASSERT_TRUE(out.reply);
  // In the link "<", ">" and the quotation mark become %3C, %3E and %22; in the title the line
  // break becomes a space and the markup signs get a backslash. A refused link is dropped together
  // with its " · ", while title and label stay, so W2 to W4 can still be cited.
  EXPECT_EQ(out.reply->fields["answer"],
            "\\# A \\*bold\\* \\[link\\](javascript:x) \\<b\\> · https://doi.org/10.1/%3Cimg%3E%22x [W1]\n\n"
            "Title 2 [W2]\n\nTitle 3 [W3]\n\nTitle 4 [W4]");
}

TEST(ExplicitReply, NothingFoundGivesTheFixedReplyUnlessTheQuestionIsAboutLocalMaterial) {
  const std::string fixed = "本次未取得可核查的公开来源，无法据此列出或概括资料。可以重试、修改检索词，或关闭联网后仅询问当前文献。";
  struct Case {
    Json job;
    std::string notice;
    bool fallback;
    std::string result;  // the answer, or the notice after a fallback
  };
  // Falling back needs both a question about the paper at hand and local material, here an article
  // or an attachment. An empty article fails the second condition, and a general question fails
  // the first even with a paper open. The last case has a notice already ending in "。", which must
  // not be doubled.
  const Case cases[] = {
      {{{"question", "这篇文章的方法是什么"}, {"article", "# Paper"}}, "", true, "未取得可核查的公开资料，以下仅依据本地材料"},
      {{{"question", "这篇文章的方法是什么"}, {"attachments", Json::array({{{"id", "k"}}})}}, "源不可用", true,
       "源不可用；未取得可核查的公开资料，以下仅依据本地材料"},
      {{{"question", "这篇文章的方法是什么"}, {"article", ""}}, "", false, fixed},
      {{{"question", "纳什均衡的历史"}, {"article", "# Paper"}}, "", false, fixed},
      {{{"question", "纳什均衡的历史"}}, "源不可用", false, fixed + "\n\n检索状态：源不可用。"},
      {{{"question", "纳什均衡的历史"}}, "请补充要检索的题名或关键词。", false, fixed + "\n\n检索状态：请补充要检索的题名或关键词。"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, because a fallback changes the notice in place.
    Json web = {{"sources", Json::array()}, {"notice", c.notice}};
    const ExplicitOutcome out = explicit_reply(c.job, web);
    EXPECT_EQ(out.local_fallback, c.fallback) << c.job;
    if (c.fallback) {
      EXPECT_FALSE(out.reply);
      // The fallback text is joined to an earlier notice with "；", or stands alone when there was
      // none.
      EXPECT_EQ(web["notice"], c.result);
    } else {
      ASSERT_TRUE(out.reply) << c.job;
      EXPECT_EQ(out.reply->fields["answer"], c.result);
      EXPECT_EQ(out.reply->fields["contexts"], Json::array());
      // When the fixed reply is given, the notice is only quoted in the answer and stays as it
      // was.
      EXPECT_EQ(web["notice"], c.notice);
    }
  }
}

TEST(ExplicitReply, FoundSourcesWithoutADirectKindGoOnToTheModel) {
  Json web = {{"sources", Json::array({source(1, "Crossref", "https://doi.org/10.1/a")})}, {"notice", ""}};
  const ExplicitOutcome out = explicit_reply(Json{{"question", "比较这些研究的方法"}}, web);
  // Both results are empty: there is material to work with, but a comparison is no direct request
  // that titles or a first sentence could answer.
  EXPECT_FALSE(out.reply);
  EXPECT_FALSE(out.local_fallback);
}

TEST(InertMarkdown, EscapesWhatWouldOpenMarkupAndKeepsOneLine) {
  // The backslash is doubled as well; otherwise one in the source text could cancel an escape.
  // Outer blanks are dropped, and the run of spaces and newlines before "next" becomes one space.
  EXPECT_EQ(detail::inert_markdown("  a_b `c` $x$ | ~s~ \\ \n\n next"), "a\\_b \\`c\\` \\$x\\$ \\| \\~s\\~ \\\\ next");
  // Parentheses stay as they are: with the square brackets escaped they cannot form a link.
  EXPECT_EQ(detail::inert_markdown("纳什均衡 (game theory)"), "纳什均衡 (game theory)");
}

}  // namespace
}  // namespace rovuqx::dialogue_worker
