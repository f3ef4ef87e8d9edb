#include <gtest/gtest.h>

#include "code/title_page_reader/tests/fixture.h"

namespace rovuqx::title_page_reader {
namespace {

using detail::abstract_body;
using detail::pointers;
using testing::span;

// Rows of body text at size 10, 12 points apart, starting at baseline 200.
std::vector<Span> body(const std::vector<std::string>& rows, double pitch = 12) {
  std::vector<Span> spans;
  for (std::size_t i = 0; i < rows.size(); ++i) spans.push_back(span(rows[i], 100, 200 + pitch * i));
  return spans;
}

const std::vector<std::string> PROSE = {
    "We study a simple model of learning from", "examples and show that it converges quickly",
    "under mild assumptions on the data, which we", "verify in experiments on several benchmarks."};

TEST(TitlePageAbstract, JoinsRowsIntoOneParagraph) {
  const std::vector<Span> spans = body(PROSE);
  const auto [text, count] = abstract_body(pointers(spans));
  EXPECT_EQ(text,
            "We study a simple model of learning from examples and show that it converges quickly under mild "
            "assumptions on the data, which we verify in experiments on several benchmarks.");
  EXPECT_EQ(count, 0);
}

TEST(TitlePageAbstract, InlineMathAndRadicalOverItsRow) {
  std::vector<Span> spans = body(PROSE);
  // Row 2 gains a formula "x" + radical over "y" after its text, which ends at 100 + 44 * 5 = 320.
  spans.push_back(span("x", 330, 212, 10, "times-italic"));
  spans.push_back(span("√", 345, 212, 10, "informmathsymbols"));
  Span bar = span("\uFB03", 350, 205, 10, "tex_cm_maths_extension", 6);
  spans.push_back(bar);  // drawn 7 points above the row's baseline: within (3.2, 11.5)
  spans.push_back(span("y", 350.5, 212, 10, "times-italic"));
  // The bar's baseline must equal the sign's for the pairing; move the sign up with it.
  spans[spans.size() - 3].y = 205;
  const auto [text, count] = abstract_body(pointers(spans));
  EXPECT_NE(text.find("converges quickly $x$ $\\sqrt{y}$ under"), std::string::npos) << text;
  EXPECT_EQ(count, 2);
}

TEST(TitlePageAbstract, BodySizeIsTheUpperMedian) {
  // Sizes 9, 10, 10, 10: the body size is 10, and 0.85 of it is still accepted.
  std::vector<Span> spans = body(PROSE);
  spans[0].size = 9;
  const auto [text, count] = abstract_body(pointers(spans));
  EXPECT_FALSE(text.empty());
  spans[0].size = 10 * 0.85;
  EXPECT_NO_THROW(abstract_body(pointers(spans)));
  spans[0].size = 10 * 0.85 - 0.01;
  EXPECT_THROW(abstract_body(pointers(spans)), UncertainLayout);
}

TEST(TitlePageAbstract, RefusesWhatIsNotARegularProseBlock) {
  auto refused = [](std::vector<Span> spans) { EXPECT_THROW(abstract_body(pointers(spans)), UncertainLayout); };
  refused({});
  refused({span("√", 100, 190, 10, "informmathsymbols")});
  std::vector<Span> raised = body(PROSE);
  raised.back().baseline_text = false;
  refused(raised);
  refused(body({"two words", "and two", "more here"}));  // no span of three words
  refused(body(PROSE, 10 * 0.65));                       // pitch on the lower bound
  refused(body(PROSE, 10 * 2.5));                        // pitch on the upper bound
  std::vector<std::string> formula = PROSE;
  formula.insert(formula.begin() + 2, "x = 1");
  refused(body(formula));  // a row without prose
  std::vector<Span> short_text = body({"Only a few words here and there, not enough."});
  refused(short_text);
  refused(body({"We study a simple model of learning from", "examples and show that it converges quickly",
                "under mild assumptions on the data, which we", "verify in experiments on several benchmarks.)"}));
  std::vector<Span> lonely = body(PROSE);
  lonely.push_back(span("√", 400, 150, 10, "informmathsymbols"));  // no row in its window
  refused(lonely);
}

TEST(TitlePageAbstract, SentenceEnds) {
  std::vector<std::string> rows = PROSE;
  for (std::string_view end : {".\u201D", "?", "!\u2019", ".\""}) {
    rows.back() = "verify in experiments on several benchmarks" + std::string(end);
    const std::vector<Span> spans = body(rows);
    EXPECT_NO_THROW(abstract_body(pointers(spans))) << end;
  }
  const std::vector<std::string> first = {PROSE[0], PROSE[1], "under mild assumptions on the data."};  // 21 words
  std::vector<std::string> words23 = first, words24 = first;
  words23.push_back("We agree.");
  words24.push_back("We all agree.");
  EXPECT_THROW(abstract_body(pointers(body(words23))), UncertainLayout);
  const std::vector<Span> spans = body(words24);
  EXPECT_NO_THROW(abstract_body(pointers(spans)));
}

}  // namespace
}  // namespace rovuqx::title_page_reader
