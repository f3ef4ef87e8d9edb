// Word sets, prose views, the ordinary-word, number, contact-line and term tests on the rules' own
// examples (Python's answers for many more texts are in the golden test).
#include <gtest/gtest.h>

#include "base/errors.h"
#include "code/paper_translation_units/paper_translation_units.h"

namespace rovuqx::paper_translation {
namespace {

using Words = std::vector<std::string>;

// The sizes pin both sets: a space missing where two string literals join would fuse two words and
// change the count.
TEST(Vocabulary, WordSetsAndTheIncompleteTranslationError) {
  EXPECT_EQ(COMMON().size(), 121u);
  EXPECT_EQ(ALLOWED().size(), 34u);
  EXPECT_TRUE(COMMON().contains("follows"));
  EXPECT_EQ(TERMS().size(), 12u);
  // The message takes its number from the length of this array, so two issues read as "2 个段落".
  const Json issues = Json::array({Json{{"block", 1}}, Json{{"block", 2}}});
  const IncompleteTranslation error(issues, "partial");
  EXPECT_STREQ(error.what(), "2 个段落暂未翻译；译稿保留已译内容和完整原文。");
  EXPECT_EQ(error.issues(), issues);
  EXPECT_EQ(error.partial(), "partial");
  // Code that catches ValueError also catches this error, so a handler for it has to come before
  // the general one.
  EXPECT_NE(dynamic_cast<const ValueError*>(&error), nullptr);
}

// Words come back in text order and in their own case. BERT in capitals is skipped, yet THE counts
// inside a heading, where CNN is still left out.
TEST(Ordinary, FindsTheWordsThatCallForTranslation) {
  const struct {
    std::string text;
    Words words;
  } cases[] = {
      {"John Smith, Jane Doe", {}},                                  // a list of names
      {"# John Smith, Jane Doe", {"John", "Smith", "Jane", "Doe"}},  // a heading is never one
      {"Smith", {"Smith"}},
      {"The BERT model", {"The", "model"}},
      {"# THE INTRODUCTION", {"THE", "INTRODUCTION"}},
      {"# CNN RESULTS", {"RESULTS"}},
      {"ResNet and PyTorch with CPLEX", {"and", "with"}},
      {"在Transformer中", {}},
      {"$x$ `code` https://x.org (Smith, 2020) [12] ≤", {}},
      {"<sup>a</sup> Department of Physics, University of X, Institute Y, 100084 Beijing", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ordinary(c.text), c.words) << c.text;
}

TEST(Prose, BlanksProtectedSpansOneSpaceEach) {
  // The blank that replaces a span joins the spaces already around it, so "See `c` and" ends up
  // with three spaces between the words.
  EXPECT_EQ(raw_prose("See `c` and $x$ at https://x.org now."), "See   and   at   now.");
  EXPECT_EQ(raw_prose("a `` b"), "a   b");
  EXPECT_EQ(raw_prose("```\nunclosed"), " `\nunclosed");  // no closing fence: only a backtick pair goes
  // A bracket counts as a citation only when it holds a year starting with 19 or 20, optionally
  // with a letter, as in 2020a. "(Section 3)" has no year and 1850 starts with 18, so both stay.
  EXPECT_EQ(prose("as shown (Smith et al., 2020a) and (Section 3) and (1850)."),
            "as shown   and (Section 3) and (1850).");
  // The two edges of a span, 5 and 9, count as outside, while 6 lies within it.
  EXPECT_TRUE(detail::outside(5, {{5, 9}}));
  EXPECT_FALSE(detail::outside(6, {{5, 9}}));
  EXPECT_TRUE(detail::outside(9, {{5, 9}}));
  EXPECT_TRUE(detail::outside(3, {}));
}

// 1,000 and 1e3 both reduce to coefficient 1 with exponent 3, hence one key, 1E+3. In "x2 a2.0" a
// digit right after a letter starts no number, so only the 0 after the point is found. A zero
// keeps its sign, which makes -0 and 0 separate keys.
TEST(Numbers, NormaliseAsDecimals) {
  const struct {
    std::string text;
    std::vector<std::pair<std::string, std::int64_t>> counts;
  } cases[] = {
      {"1,000 1000 1000.0 1e3", {{"1E+3", 4}}},
      {"0.50 3.0 +3 007 -0.0 +0.0e5", {{"0.5", 1}, {"3", 2}, {"7", 1}, {"-0", 1}, {"0", 1}}},
      {"12,345,678.90 2.5E+3 10E-3 0.010 120", {{"12345678.9", 1}, {"2.5E+3", 1}, {"0.01", 2}, {"1.2E+2", 1}}},
      {"0.0000001 0.000001", {{"1E-7", 1}, {"0.000001", 1}}},
      {"x2 a2.0 3-4", {{"0", 1}, {"3", 1}, {"-4", 1}}},
      {"１２ １２，３４５ １２,３４５ 1,0000", {{"12", 2}, {"345", 1}, {"12345", 1}, {"1E+3", 1}, {"0", 1}}},
      {"12345678901234567890123456789012345", {{"1.234567890123456789012345679E+34", 1}}},
      // Beyond the decimal exponent range a number counts as written instead of failing the check.
      {"1e1000000 and 1e999999", {{"1e1000000", 1}, {"1E+999999", 1}}},
  };
  for (const auto& c : cases) {
    const Tally tally = detail::numbers(c.text);
    std::vector<std::pair<std::string, std::int64_t>> got;
    // order() lists keys by first appearance, so the rows check the sequence of the numbers as
    // well as their counts.
    for (const std::string& n : tally.order()) got.emplace_back(n, tally.count(n));
    EXPECT_EQ(got, c.counts) << c.text;
  }
}

TEST(ContactLine, RelabelsPureIdentityLinesOnly) {
  const struct {
    std::string line;
    // nullopt means that the line is not a pure identity line, for instance because a personal
    // name stands beside the address.
    std::optional<std::string> result;
  } cases[] = {
      {"**Contact:** jane@x.org", "**联系方式:** jane@x.org"},
      {"CONTACTS：jane@x.org", "联系方式：jane@x.org"},
      {"Contact: [ORCID](https://orcid.org/0000-0002-1825-0097), 0000-0002-1825-0097, a@b.org",
       "联系方式: [ORCID](https://orcid.org/0000-0002-1825-0097), 0000-0002-1825-0097, a@b.org"},
      {"Contact: Jane Doe, jane@x.org", std::nullopt},
      {"Contact information: a@b.org", std::nullopt},
      {"Contact: the authors", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(contact_identity_translation(c.line), c.result) << c.line;
}

// The sources returned are lower-case forms, and the rows follow the term table first: scenarios
// precedes risk-averse although it comes last in the text.
TEST(TechnicalTerms, UserGlossaryOverridesThroughFormsAndAliases) {
  const Json none = Json::array();
  EXPECT_EQ(
      technical_terms("first stage and First-Stage", none),
      Json::parse(R"([{"source":"first stage","target":"第一阶段"},{"source":"first-stage","target":"第一阶段"}])"));
  // The empty target for scenario overrides nothing, so the built-in 场景 remains, while "Risk
  // Averse" also reaches the hyphenated and the joined form.
  const Json user = Json::parse(R"([{"source":"Risk Averse","target":"风险规避"},{"source":"scenario","target":""}])");
  EXPECT_EQ(technical_terms("risk-averse riskaverse, Scenarios", user),
            Json::parse(R"([{"source":"scenarios","target":"场景"},{"source":"risk-averse","target":"风险规避"},
                            {"source":"riskaverse","target":"风险规避"}])"));
  // An entry that spells the form exactly beats an alias listed before it, so 甲 wins over 乙.
  const Json exact = Json::parse(R"([{"source":"risk averse","target":"乙"},{"source":"risk-averse","target":"甲"}])");
  EXPECT_EQ(technical_terms("risk-averse", exact)[0]["target"], "甲");
  EXPECT_THROW(technical_terms("x", Json::array({"not an entry"})), ValueError);
}

}  // namespace
}  // namespace rovuqx::paper_translation
