// The translation of one unit inside its Markdown frame, with the front-matter identity rules.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation/tests/fake_model.h"

namespace rovuqx::paper_translation {
namespace {

using testing::ScriptedModel;

// A model that answers "<译:piece>" and records the pieces.
struct EchoModel : ScriptedModel {
  // The empty pattern lets the rule answer each piece. The brackets show in the result where the
  // unit was cut, and the outer spaces in the reply check that it is stripped before being put
  // back into the frame.
  EchoModel() {
    rules.push_back({"", [](const std::string& piece, int) { return " 译[" + piece + "] "; }});
  }
};

// Pads with spaces before the closing tag up to the requested size. The text is ASCII, so bytes
// and characters agree and the limit can be hit exactly.
std::string html_table(std::size_t length) {
  std::string table = "<table><tr><td>Cost of demand</td><td>12</td><td>$x$</td></tr><caption>Results</caption>";
  const std::string tail = "</table>";
  while (table.size() + tail.size() < length) table += ' ';
  return table + tail;
}

TEST(TranslateUnit, IdentityUnitsNeedNoModel) {
  // Front-matter lines that are copied or have only their label replaced. The glossary takes
  // precedence over the built-in label, matches without regard to case, and its target is inserted
  // literally, even when it looks like a back-reference.
  const struct {
    std::string source, result;
    Json glossary = Json::array();
  } cases[] = {
      {"<sup>a</sup> Department of X, University of Y, Beijing 100084",
       "<sup>a</sup> Department of X, University of Y, Beijing 100084"},
      {"**Contact:** jane@x.org", "**联系方式:** jane@x.org"},
      {"**Corresponding author.**", "**通讯作者.**"},
      {"[†] Corresponding author", "[†] 通讯作者"},
      {"Corresponding Author.", "Corresponding\\1.",
       Json::parse(R"([{"source": "CORRESPONDING AUTHOR", "target": "Corresponding\\1"}])")},
      {"E-mail address: jane@x.org", "电子邮件地址：jane@x.org"},
      {"E‑mail Address：  jane@x.org", "电邮：jane@x.org",
       Json::parse(R"([{"source": "e‑mail address", "target": "电邮"}])")},
      {"Electronic address: a@b.org, CNRS", "电子邮件地址：a@b.org, CNRS"},
  };
  for (const auto& c : cases) {
    EchoModel model;
    model.config["glossary"] = c.glossary;
    // Attempt 2 cuts ordinary units into smaller pieces; identity units must give the same result
    // on either attempt.
    for (int attempt : {0, 2}) EXPECT_EQ(detail::translate_unit(c.source, model, attempt), c.result) << c.source;
    EXPECT_TRUE(model.calls.empty()) << c.source;
  }
  // Prose after the label goes to the model.
  for (const std::string prose : {"Corresponding author: Jane Doe", "E-mail address: please write to the authors",
                                  "**E-mail address:** a@b.org"}) {
    // One call shows that the label rule did not apply. An address after a bold e-mail label also
    // takes this path, unlike the bold contact label above.
    EchoModel model;
    detail::translate_unit(prose, model, 0);
    EXPECT_EQ(model.calls.size(), 1u) << prose;
  }
}

TEST(TranslateUnit, KeepsTheFrameAroundWholeUnitsAndHeadings) {
  EchoModel model;
  // Heading marks, indentation and trailing line ends stay outside the piece, so the model cannot
  // alter them.
  EXPECT_EQ(detail::translate_unit("## A title\n", model, 0), "## 译[A title]\n");
  EXPECT_EQ(detail::translate_unit("   Some prose.  \n\n", model, 1), "   译[Some prose.]  \n\n");
  // A heading stays one title on the last attempt too.
  EXPECT_EQ(detail::translate_unit("# One. Two.", model, 2), "# 译[One. Two.]");
  EXPECT_EQ(model.calls, (std::vector<std::string>{"A title", "Some prose.", "One. Two."}));
}

TEST(TranslateUnit, TranslatesHtmlTablesCellByCellWhenLongOrOnTheLastAttempt) {
  // The two sizes lie on either side of the limit: 4,500 characters still go to the model as one
  // piece, 4,501 do not.
  const std::string at_limit = html_table(4500);
  const std::string over = html_table(4501);
  ASSERT_EQ(text::length(over), 4501u);
  EchoModel whole;
  detail::translate_unit(at_limit, whole, 0);
  EXPECT_EQ(whole.calls, (std::vector<std::string>{at_limit}));
  // Two separate reasons lead to cell-by-cell work: the length, even on attempt 0, and the last
  // attempt, even at the limit.
  for (const auto& [table, attempt] : {std::pair{over, 0}, std::pair{at_limit, 2}}) {
    EchoModel cells;
    const std::string out = detail::translate_unit(table, cells, attempt);
    // Number and formula cells are copied without a call; the rest keeps its tags.
    EXPECT_EQ(cells.calls, (std::vector<std::string>{"Cost of demand", "Results"}));
    EXPECT_TRUE(out.starts_with(
        "<table><tr><td>译[Cost of demand]</td><td>12</td><td>$x$</td></tr><caption>译[Results]</caption>"));
  }
  // A table without cells yields nothing to send, and the text before it is returned as it stands.
  EchoModel none;
  EXPECT_EQ(detail::translate_unit("Intro <table></table>", none, 2), "Intro <table></table>");
  EXPECT_TRUE(none.calls.empty());
}

TEST(TranslateUnit, CutsPipeRowsListLinesAndSentencesOnTheLastAttempt) {
  // The cases follow the order in which a unit is cut: table rows, then list lines, then
  // sentences. Separator rows, markers and pieces such as "12." are copied without a call, and the
  // full stop inside $a. b$ does not end a sentence.
  const struct {
    std::string source, result;
    std::vector<std::string> calls;
  } cases[] = {
      {"| Cost | 12 |\n|:--|--:|\n| Ours  | x |\n",
       "| 译[Cost] | 12 |\n|:--|--:|\n| 译[Ours]  | x |\n",
       {"Cost", "Ours"}},
      {"- [x] First item\n2) Second item\n   continued text\n",
       "- [x] 译[First item]\n2) 译[Second item]\n   译[continued text]\n",
       {"First item", "Second item", "continued text"}},
      {"Costs rise. See $a. b$ now! 12.",
       "译[Costs rise.] 译[See $a. b$ now!] 12.",
       {"Costs rise.", "See $a. b$ now!"}},
      {"  A single sentence here  ", "  译[A single sentence here]  ", {"A single sentence here"}},
      {"Text | a | b |\nmore", "译[Text | a | b |\nmore]", {"Text | a | b |\nmore"}},  // no row starts a line
  };
  for (const auto& c : cases) {
    EchoModel model;
    EXPECT_EQ(detail::translate_unit(c.source, model, 2), c.result) << c.source;
    // The pieces must be sent in document order, not just be the right set.
    EXPECT_EQ(model.calls, c.calls) << c.source;
  }
}

TEST(TranslateUnit, ModelFailuresReachTheCaller) {
  ScriptedModel model;
  // The exception leaves translate_unit unchanged; retrying and recording the error are left to
  // the caller.
  model.rules.push_back({"", [](const std::string&, int) -> std::string { throw ValueError("模型拒绝"); }});
  EXPECT_THROW(detail::translate_unit("Plain prose.", model, 0), ValueError);
  model.config["glossary"] = Json::parse(R"([{"source": "corresponding author"}])");
  EXPECT_THROW(detail::translate_unit("Corresponding author.", model, 0),
               ValueError);  // a selected entry needs a target
}

}  // namespace
}  // namespace rovuqx::paper_translation
