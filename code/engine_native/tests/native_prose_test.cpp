/*
 * Checks which PDF pages detail::plain_prose accepts as simple one-column text. Pages are built in
 * memory from drawing operators, opened as documents and passed with a first and last page number,
 * counted from 1 and both included. The tests cover what a single page may hold, the least amount
 * of text it needs, and how the pages of a range combine into one answer.
 */
#include <gtest/gtest.h>

#include "code/engine_native/engine_native.h"
#include "code/engine_native/tests/native_fixtures.h"

namespace rovuqx::engine {
namespace {

using namespace testing;

// Three left-aligned lines of plain prose, 216 characters in all.
std::string plain_lines(double y = 100) {
  return paragraph(72, y,
                   {"Plain prose runs along the page in one column of simple words,",
                    "and every line starts at the same left edge without any indent,",
                    "so nothing here asks for a closer look by the reader at all."});
}

// One page and the answer expected for it: content holds the page's drawing operators, rotate is
// its rotation in degrees, and name labels a failure.
struct Case {
  const char* name;
  std::string content;
  int rotate;
  bool plain;
};

// Most rows add one thing to the same base text. Its 216 characters exceed the 150 a page needs,
// so such a row fails for what it adds and not for being short. The left edge is x = 72: indents
// of 45.4 and 46.9 points lie on either side of the 45.9 limit, and the tab stop at x = 120 starts
// 48 points in, beyond it.
TEST(PlainProse, EachDisqualifierSaysNo) {
  const std::string p = plain_lines();
  const double limit = 0.075 * PAGE_W;  // 45.9 points of indent still pass
  const Case cases[] = {
      {"plain prose", p, 0, true},
      {"blank page", "", 0, false},
      {"image only", place_image("Im1", 0, 0, PAGE_W, PAGE_H), 0, false},
      {"image and prose", p + place_image("Im1", 100, 400, 200, 500), 0, false},
      {"one rule under the text", p + hline(72, 540, 700), 0, false},
      {"rotated page", p, 90, false},
      {"paragraph indent within 7.5 %", p + line(72 + limit - 0.5, 160, "an indented line that still counts as plain prose"), 0, true},
      {"indent beyond 7.5 %", p + line(72 + limit + 1, 160, "an indented line that is too far from the edge"), 0, false},
      {"structure word", p + line(72, 160, "as the Table shows"), 0, false},
      {"structure word in any case", p + line(72, 160, "see the PROOF below"), 0, false},
      {"longer words pass", p + line(72, 160, "tables and figures and proofs"), 0, true},
      {"equals sign", p + line(72, 160, "where n = four"), 0, false},
      {"times sign", p + line(72, 160, "made of 3 \xC3\x97 four"), 0, false},
      {"three spaces inside", p + line(72, 160, "wide   gap inside"), 0, false},
      {"superscript mark", p + line(72, 160, "a footnote mark") + line(139, 156, "1", 6), 0, false},
      {"math font", p + line(72, 160, "plain words then") + line(72, 172, "xyz", 10, "F2"), 0, false},
      {"math character", p + line(72, 160, "the \xC2\xAC sign is logic"), 0, false},
      // MuPDF ends the line at a wide gap, so the text after a tab stop fails as an indented line.
      {"tab stop", p + line(72, 160, "word", 10, "F1") + line(120, 160, "after a tab", 10, "F3"), 0, false},
      {"small gap between spans", p + line(72, 160, "word", 10, "F1") + line(96, 160, "next font", 10, "F3"), 0, true},
      {"page number footer", p + line(300, 760, "12"), 0, false},
      {"punctuation line", p + line(72, 160, "* * *"), 0, false},
      {"rotated line", p + "BT /F1 10 Tf 0 1 -1 0 40 300 Tm (sideways words) Tj ET\n", 0, false},
      {"damaged glyphs", p + line(72, 160, "glyph (cid:7) left"), 0, false},
  };
  for (const Case& c : cases) {
    const pdf::Document doc = one_page(c.content, c.rotate);
    // The failure message carries the row's name, since all rows share this one expectation.
    EXPECT_EQ(detail::plain_prose(doc, 1, 1), c.plain) << c.name;
  }
}

TEST(PlainProse, NeedsOneHundredFiftyCharactersPerPage) {
  // Two lines joined by one space: 74 + 1 + 74 characters fail, 75 + 1 + 74 pass.
  const std::string a74 = prose_chars(74), a75 = prose_chars(75), b74 = prose_chars(74);
  EXPECT_FALSE(detail::plain_prose(one_page(paragraph(72, 100, {a74, b74})), 1, 1));
  // The minimum itself is enough: exactly 150 characters pass, and the space that joins the lines
  // counts.
  EXPECT_TRUE(detail::plain_prose(one_page(paragraph(72, 100, {a75, b74})), 1, 1));
}

TEST(PlainProse, RangeStopsAtTheFirstFailingPage) {
  pdf::Builder b = builder();
  b.page(PAGE_W, PAGE_H, plain_lines());
  // Only the equals sign on this page disqualifies it; its neighbours hold the unchanged base
  // text.
  b.page(PAGE_W, PAGE_H, plain_lines() + line(72, 160, "where x = y"));
  b.page(PAGE_W, PAGE_H, plain_lines());
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  EXPECT_TRUE(detail::plain_prose(doc, 1, 1));
  EXPECT_FALSE(detail::plain_prose(doc, 1, 3));
  // Page 3 passes when asked alone, so the refusal of pages 1 to 3 comes from page 2.
  EXPECT_TRUE(detail::plain_prose(doc, 3, 3));
  // A first page after the last leaves nothing to fail, so the answer is yes.
  EXPECT_TRUE(detail::plain_prose(doc, 3, 2));  // empty range
}

}  // namespace
}  // namespace rovuqx::engine
