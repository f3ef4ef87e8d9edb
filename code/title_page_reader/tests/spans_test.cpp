/*
 * Checks the path from a page's character layer to spans, then to rows and to tokens. `pdf_span`
 * builds platform spans for `spans_of`, a small PDF built in memory goes through `native_spans`,
 * and the fixture's `span` feeds `nearby_rows` and `span_tokens`. Text that leaves no certain
 * reading must throw UncertainLayout when it is split into tokens, not earlier when its span is
 * made.
 */
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "code/title_page_reader/tests/fixture.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::title_page_reader {
namespace {

using detail::nearby_rows;
using detail::pointers;
using detail::span_tokens;
using testing::span;

// Places the text on baseline 50 from x 10, each character 5 wide, so the box ends at 10 + 5 ×
// characters. Empty text gives a box of no width and no character records.
pdf::Span pdf_span(std::string text, std::string font, std::uint8_t alpha = 255, unsigned flags = 0) {
  pdf::Span s;
  s.font = std::move(font);
  s.size = 10;
  s.alpha = alpha;
  s.flags = flags;
  double pen = 10;
  for (char32_t c : text::to_u32(text)) {
    s.chars.push_back({c, {pen, 50}, {pen, 43, pen + 5, 52}});
    pen += 5;
  }
  // Moved only now because the loop above still reads `text`.
  s.text = std::move(text);
  s.origin = {10, 50};
  s.bbox = {10, 43, pen, 52};
  return s;
}

TEST(TitlePageSpans, FromTheCharacterLayer) {
  pdf::TextPage page;
  pdf::Block image;
  image.type = pdf::IMAGE_BLOCK;
  pdf::Block empty;  // a text block without lines still takes a block number
  pdf::Block text;
  pdf::Line flat;
  // Alpha 128 is partly transparent and still counts as visible; only alpha 0 drops a span. The
  // blank span has character records, so it is kept as well.
  flat.spans = {pdf_span("Plain", "Times-Roman"), pdf_span("", "Times-Roman"), pdf_span("Hidden", "Times-Roman", 0),
                pdf_span("2", "Times-Roman", 128, pdf::SUPERSCRIPT), pdf_span("   ", "A+B+Symbol")};
  pdf::Line rotated;
  // A direction of (0, -1) runs up the page, so the span is kept but is not baseline text.
  rotated.dir = {0.0, -1.0};
  rotated.spans = {pdf_span("Stamp", "Helvetica")};
  text.lines = {flat, rotated};
  page.blocks = {image, empty, text};
  const std::vector<Span> spans = detail::spans_of(page);
  // Six spans go in; the empty one and the one with alpha 0 drop out, and the rest keep their
  // order.
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].text, "Plain");
  EXPECT_EQ(spans[0].font, "times-roman");
  // The image takes no block number and the empty text block takes 0, which leaves 1 for this
  // block.
  EXPECT_EQ(spans[0].block, 1);
  EXPECT_EQ(spans[0].line, 0);
  EXPECT_TRUE(spans[0].baseline_text);
  EXPECT_DOUBLE_EQ(spans[0].x, 10);
  // Five characters of width 5 from x 10 end at 35.
  EXPECT_DOUBLE_EQ(spans[0].right, 35);
  EXPECT_DOUBLE_EQ(spans[0].y, 50);
  EXPECT_EQ(spans[0].chars.size(), 5u);
  EXPECT_EQ(spans[1].text, "2");
  EXPECT_FALSE(spans[1].baseline_text);
  EXPECT_EQ(spans[2].font, "symbol");
  EXPECT_THROW(span_tokens(spans[2]), UncertainLayout);  // the font is refused before any token
  EXPECT_EQ(spans[3].text, "Stamp");
  EXPECT_EQ(spans[3].line, 1);
  EXPECT_FALSE(spans[3].baseline_text);
}

TEST(TitlePageSpans, FontNamesLoseCaseAndSubsetPrefix) {
  // "A+B+Symbol" shows that the cut is at the last "+", not the first.
  for (auto [raw, key] : std::vector<std::pair<std::string, std::string>>{{"ABCDEF+Times-Roman", "times-roman"},
                                                                          {"Helvetica", "helvetica"},
                                                                          {"A+B+Symbol", "symbol"},
                                                                          {"ABCDEF+CMMI10", "cmmi10"}})
    EXPECT_EQ(detail::font_key(raw), key) << raw;
}

TEST(TitlePageSpans, NativeSpansOfAPageLeaveOutInvisibleText) {
  pdf::Builder b;
  b.font("F1", "Times-Roman").font("F2", "Times-Italic");
  b.page(612, 792,
         "BT /F1 10 Tf 1 0 0 1 72 700 Tm (Seen ) Tj 3 Tr (unseen) Tj 0 Tr ET\n"
         "BT /F2 10 Tf 1 0 0 1 72 680 Tm (x) Tj ET\n"
         "BT /F1 10 Tf 0 1 -1 0 30 400 Tm (Vertical) Tj ET\n");
  // The document and page are temporaries that end with this statement; the spans own their
  // characters and can be read afterwards. "3 Tr" makes text invisible, and "0 Tr" is needed
  // because the mode would carry over into the next text object.
  const std::vector<Span> spans = detail::native_spans(pdf::Document::from_bytes(b.bytes()).page(0));
  std::vector<std::string> texts;
  for (const Span& s : spans) texts.push_back(s.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Seen ", "x", "Vertical"}));
  // PDF coordinates rise from the bottom edge while a span's `y` grows downwards, so 792 - 700
  // gives 92.
  EXPECT_NEAR(spans[0].y, 92, 0.01);
  EXPECT_NEAR(spans[0].x, 72, 0.01);
  EXPECT_EQ(spans[1].font, "times-italic");
  EXPECT_EQ(span_tokens(spans[1]).front().kind, "math");
  EXPECT_TRUE(spans[0].baseline_text);
  EXPECT_FALSE(spans[2].baseline_text);
}

TEST(TitlePageRows, GroupByTheRowsFirstBaseline) {
  // The input is out of order on purpose of the sort: rows come out by baseline and, within a row,
  // by x. "d" opens a new row because 103 lies 1.2 from the 101.8 of "c".
  const std::vector<Span> spans = {span("c", 50, 101.8), span("b", 30, 100.9), span("a", 10, 100.0),
                                   span("d", 5, 103.0), span("e", 90, 104.0)};
  // The rows point into `spans`, which must stay alive and unchanged while they are read.
  const std::vector<Row> rows = nearby_rows(pointers(spans));
  std::vector<std::vector<std::string>> texts;
  for (const Row& r : rows) {
    texts.emplace_back();
    for (const Span* s : r) texts.back().push_back(s->text);
  }
  // 101.8 is compared with 100.0, not 100.9; a difference of exactly 1 (103 to 104) joins.
  EXPECT_EQ(texts, (std::vector<std::vector<std::string>>{{"a", "b"}, {"c"}, {"d", "e"}}));
  EXPECT_TRUE(nearby_rows({}).empty());
  // With equal x and equal baseline the stable sort keeps the input order, so "late" stays first.
  const std::vector<Span> same = {span("late", 40, 10), span("early", 40, 10)};
  const std::vector<Row> tie = nearby_rows(pointers(same));
  ASSERT_EQ(tie.size(), 1u);
  EXPECT_EQ(tie[0][0]->text, "late");
}

struct TokenCase {
  std::string text, font;
  std::vector<std::pair<std::string, std::string>> tokens;  // text, kind
};

TEST(TitlePageTokens, SubstitutionsAndKinds) {
  // The kind is decided token by token: in "a an" the single italic letter is math and the word is
  // text. A Greek letter or minus sign is turned into TeX only when it stands alone, so "αβ" and
  // "a−b" stay text. A number takes one decimal point, which splits "3.14.15" into "3.14", "." and
  // "15". In the TeX math fonts the stored character is a code for another glyph, so "=" reads as
  // "/".
  const std::vector<TokenCase> cases = {
      {"x2", "times-roman", {{"x", "text"}, {"2", "number"}}},
      {"3.14.15", "times-roman", {{"3.14", "number"}, {".", "text"}, {"15", "number"}}},
      {"f(x)=", "times-roman", {{"f(x)=", "text"}}},
      {"α", "times-roman", {{"\\alpha", "math"}}},
      {"ο", "times-roman", {{"o", "math"}}},
      {"αβ", "times-roman", {{"αβ", "text"}}},
      {"−", "times-roman", {{"-", "math"}}},
      {"a−b", "times-roman", {{"a−b", "text"}}},
      {"≤", "times-roman", {{"\\le ", "math"}}},
      {"× ∞ → ≥", "times-roman", {{"\\times ", "math"}, {"\\infty ", "math"}, {"\\to ", "math"}, {"\\ge ", "math"}}},
      {"a an", "times-italic", {{"a", "math"}, {"an", "text"}}},
      {"a", "times-roman", {{"a", "text"}}},
      {"x", "rpxmi", {{"x", "math"}}},
      {"=", "tex_cm_maths_italic", {{"/", "math"}}},
      {"\x01", "tex_cm_maths_symbols", {{"-", "math"}}},
      {"≤", "tex_cm_maths_symbols", {{"\\le ", "math"}}},
      {"x", "cmr10", {{"x", "text"}}},
      {" \t ", "times-roman", {}},
  };
  for (const TokenCase& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const Token& t : span_tokens(span(c.text, 0, 10, 10, c.font))) got.push_back({t.text, t.kind});
    EXPECT_EQ(got, c.tokens) << c.text << " in " << c.font;
  }
}

TEST(TitlePageTokens, UndecodableSpansAreUncertain) {
  // Some cases fail by font: those such as "cmmi10" and "symbol" look mathematical but have no
  // decoding. Others fail by content: more than one letter or a digit in a decoded math font, and
  // a dollar sign, loose accent, control, replacement or private-use character even in a text
  // font.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"xy", "rpxmi"},    {"2", "rpxmi"},           {"ab", "tex_cm_maths_italic"}, {"x", "cmmi10"},
      {"x", "cmsy7"},     {"x", "symbol"},          {"x", "zapfdingbats"},         {"US$", "times-roman"},
      {"caf´e", "cmr10"}, {"a\x02", "times-roman"}, {"\uFFFD", "times-roman"},     {"\uE001", "times-roman"},
  };
  for (const auto& [text, font] : cases)
    EXPECT_THROW(span_tokens(span(text, 0, 10, 10, font)), UncertainLayout) << text << " in " << font;
}

TEST(TitlePageTokens, PositionsAndSpaceFlags) {
  const std::vector<Token> tokens = span_tokens(span("a b", 100, 10, 10, "times-roman", 4));
  // With advance 4, "a" covers 100 to 104, the space 104 to 108 and "b" 108 to 112. The space
  // gives no token of its own but sets `after` on "a" and `before` on "b".
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], (Token{"a", 100, 104, "text", false, true}));
  EXPECT_EQ(tokens[1], (Token{"b", 108, 112, "text", true, false}));
}

}  // namespace
}  // namespace rovuqx::title_page_reader
