/*
 * Checks the prompt rewriting, the formula number rule and the table conversion through their
 * public functions, mostly with tables of input and expected output. The prompt cases share a
 * builder that surrounds the prompts with parts that must survive untouched. Table conversion is
 * split into accepted inputs, compared as whole HTML strings, and refused ones, compared by their
 * exact message. Each failed comparison in a case loop prints its input, or the family and
 * prompts, so that the case can be found.
 */
#include "code/region_cutouts/region_cutouts.h"

#include <gtest/gtest.h>

#include "base/errors.h"

namespace rovuqx::region_cutouts {
namespace {

// The system message holds an exact "OCR:" prompt on purpose: only the role keeps it from being
// rewritten. In the user message the image comes first, so prompt i ends up at content index i +
// 1. The "extra" key shows whether a part is edited in place or rebuilt.
Json crop_request(const Json& prompts) {
  Json content = Json::array({{{"type", "image"}, {"image", "page-001-region-01.png"}}});
  for (const Json& prompt : prompts) content.push_back({{"type", "text"}, {"text", prompt}, {"extra", 1}});
  return Json::array({{{"role", "system"}, {"content", Json::array({{{"type", "text"}, {"text", "OCR:"}}})}},
                      {{"role", "user"}, {"content", content}}});
}

TEST(PrepareCrop, RewritesTaskPromptsByFamilyAndNamesTheResultFormat) {
  struct Case {
    const char* family;
    // A brace list of strings becomes a Json array, so a case can carry several prompts in one
    // user message.
    Json prompts;
    Json expected_texts;
    std::optional<std::string> format;
  };
  const std::string shared_table =
      "Transcribe the complete table as HTML, preserving the printed values, rows, columns and merged cells. Output "
      "only the table.";
  const std::string shared_formula =
      "Transcribe the printed mathematical expression as LaTeX, preserving symbols, subscripts, superscripts and "
      "alignment. Output only the LaTeX.";
  const std::string shared_ocr =
      "Transcribe the printed text in reading order, preserving its original language and line breaks. Return only "
      "the transcription.";
  // The pairs of prompts fix how formats combine. Formula then OCR keeps "formula", because OCR
  // sets no format; formula then table in the family with its own prompts ends as "otsl", because
  // the later prompt overrides.
  const Case cases[] = {
      {"xiaomi-ocr", {"Table Recognition:"}, {"Parse the table in the image into OTSL."}, "otsl"},
      {"xiaomi-ocr", {"OCR:"}, {"Extract the text in the image."}, std::nullopt},
      {"xiaomi-ocr",
       {"Formula Recognition:"},
       {"Identify the formula in the image and represent it using LATEX format."},
       "formula"},
      {"qwen3-vl", {"Table Recognition:"}, {shared_table}, std::nullopt},
      {"ovisocr3", {"Formula Recognition:"}, {shared_formula}, "formula"},
      {"paddle", {"OCR:"}, {shared_ocr}, std::nullopt},
      {"qwen3-vl", {"Formula Recognition:", "OCR:"}, {shared_formula, shared_ocr}, "formula"},
      {"xiaomi-ocr",
       {"Formula Recognition:", "Table Recognition:"},
       {"Identify the formula in the image and represent it using LATEX format.",
        "Parse the table in the image into OTSL."},
       "otsl"},
      // Anything but the exact prompt passes unchanged.
      {"qwen3-vl", {"OCR: ", "ocr:", "Table Recognition"}, {"OCR: ", "ocr:", "Table Recognition"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json request = crop_request(c.prompts);
    // A separate copy is needed, since comparing the request with itself after the call would hide
    // a change made to it.
    const Json before = request;
    const auto [messages, format] = prepare_crop(request, c.family);
    EXPECT_EQ(request, before) << "the caller's messages stay as they were";
    EXPECT_EQ(format, c.format) << c.family << " " << c.prompts;
    EXPECT_EQ(messages[0], request[0]) << "a system message is never rewritten";
    const Json& parts = messages[1]["content"];
    EXPECT_EQ(parts[0], request[1]["content"][0]) << "image parts pass";
    for (std::size_t i = 0; i < c.expected_texts.size(); ++i) {
      EXPECT_EQ(parts[i + 1]["text"], c.expected_texts[i]) << c.family << " " << c.prompts;
      EXPECT_EQ(parts[i + 1]["extra"], 1) << "other keys of a part are kept";
    }
  }
}

// Content given as a bare string is not a list of parts, so even an exact prompt stays as it is
// and no format is named.
TEST(PrepareCrop, PassesUserMessagesWithPlainTextContent) {
  const Json request = Json::array({{{"role", "user"}, {"content", "OCR:"}}});
  const auto [messages, format] = prepare_crop(request, "qwen3-vl");
  EXPECT_EQ(messages, request);
  EXPECT_FALSE(format);
}

TEST(NormalizeFormulaNumber, WritesTheNumberAsATag) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The unchanged inputs mark the limits of the patterns: a star after \tag, nested braces, a
  // comma in the number, braces instead of parentheses, and text after the \eqno. With two \eqno
  // only the last stands at the end, so the first remains.
  const Case cases[] = {
      {R"(x = 1 \tag { 3 })", R"(x = 1 \tag{3})"},
      {R"(x \tag{ })", R"(x \tag{})"},
      {R"(x \tag*{3})", R"(x \tag*{3})"},
      {R"(x \tag{a{b}})", R"(x \tag{a{b}})"},
      {R"(x = 1 \eqno(3.1))", R"(x = 1 \tag{3.1})"},
      {R"(x \eqno(  A-1  ))", R"(x \tag{A-1})"},
      {"\\[ x \\eqno(2) \\]\n", "\\[ x \\tag{2} \\]\n"},
      {"$$ x \\eqno (4)$$", "$$ x \\tag{4}$$"},
      {R"(x \eqno(2) and more)", R"(x \eqno(2) and more)"},
      {R"(x \eqno(2,3))", R"(x \eqno(2,3))"},
      {R"(x \eqno{2})", R"(x \eqno{2})"},
      {R"(a \eqno(1) b \eqno(2))", R"(a \eqno(1) b \tag{2})"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_formula_number(c.input), c.expected) << c.input;
}

TEST(TableFromOtsl, WritesMergedCellsAsSpans) {
  struct Case {
    const char* otsl;
    const char* html;
  };
  // In the "Big" case the four positions of the left two columns share origin (0,0), giving a 2 by
  // 2 cell, while "c" and "d" stay single; the second row therefore writes only "d". An already
  // escaped "&lt;" is escaped once more, because the answer is taken as plain text.
  const Case cases[] = {
      {"<fcel>Name<lcel><nl><fcel>a<fcel>b<nl>",
       R"(<table><tr><td colspan="2">Name</td></tr><tr><td>a</td><td>b</td></tr></table>)"},
      {"<fcel>Big<lcel><fcel>c<nl><ucel><xcel><fcel>d",
       R"(<table><tr><td rowspan="2" colspan="2">Big</td><td>c</td></tr><tr><td>d</td></tr></table>)"},
      {"<fcel>A<lcel><nl><ucel><xcel>", R"(<table><tr><td rowspan="2" colspan="2">A</td></tr><tr></tr></table>)"},
      // An lcel right of a ucel continues the ucel's cell.
      {"<fcel>A<lcel><nl><ucel><lcel>", R"(<table><tr><td rowspan="2" colspan="2">A</td></tr><tr></tr></table>)"},
      {"<fcel><ecel>", "<table><tr><td></td><td></td></tr></table>"},
      // Wrapping, white space around rows and cells, escapes; quotes and inner line breaks stay.
      {"<table>\n <fcel> x &lt; <ecel><nl>\n<fcel>a<b & \"c\"<fcel>line\nbreak\n</table>",
       "<table><tr><td>x &amp;lt;</td><td></td></tr><tr><td>a&lt;b &amp; \"c\"</td><td>line\nbreak</td></tr>"
       "</table>"},
      // A tag of another dialect is cell text.
      {"<fcel><hcel>x", "<table><tr><td>&lt;hcel&gt;x</td></tr></table>"},
  };
  for (const Case& c : cases) EXPECT_EQ(table_from_otsl(c.otsl), c.html) << c.otsl;
}

// The order of the checks is part of what is tested: an input with two defects must report the one
// the parser meets first.
TEST(TableFromOtsl, NamesTheFirstDefect) {
  struct Case {
    const char* otsl;
    const char* message;
  };
  // The "<xcel>" case has a cell on both sides, but left is (1,0) and above is (0,1), so no single
  // cell can be continued. "<fcel>b<ucel>" under a one-column row is reported as a missing origin,
  // since that check runs before the row lengths are compared. The upper-case wrapper is not
  // removed, so its row starts with text instead of a token.
  const Case cases[] = {
      {"", "表格识别结果为空，请核对原图"},
      {"  \n ", "表格识别结果为空，请核对原图"},
      {"<table></table>", "表格识别结果为空，请核对原图"},
      {"x<fcel>a", "表格识别缺少有效的单元格，请核对原图"},
      {"plain text", "表格识别缺少有效的单元格，请核对原图"},
      {"<fcel>a<nl><nl>", "表格识别缺少有效的单元格，请核对原图"},
      {"<fcel>a<nl> <nl><fcel>b", "表格识别缺少有效的单元格，请核对原图"},
      {"<TABLE><fcel>a</TABLE>", "表格识别缺少有效的单元格，请核对原图"},
      {"<fcel>a<ecel>b", "表格合并标记与文字冲突，请核对原图"},
      {"<fcel>a<lcel>b", "表格合并标记与文字冲突，请核对原图"},
      {"<lcel><fcel>a", "表格合并区域缺少起始单元格，请核对原图"},
      {"<ucel><fcel>a", "表格合并区域缺少起始单元格，请核对原图"},
      {"<fcel>a<nl><fcel>b<ucel>", "表格合并区域缺少起始单元格，请核对原图"},
      {"<fcel>a<fcel>b<nl><fcel>c<xcel>", "表格合并区域缺少起始单元格，请核对原图"},
      {"<fcel>a<fcel>b<nl><fcel>c", "表格行列不齐，请核对原图"},
      {"<fcel>a<lcel><nl><ucel><ecel>", "表格合并区域不完整，请核对原图"},
      // Ragged rows are found before the incomplete cell of an earlier row is written.
      {"<fcel>a<lcel><nl><ucel><ecel><nl><fcel>x", "表格行列不齐，请核对原图"},
  };
  for (const Case& c : cases) {
    try {
      table_from_otsl(c.otsl);
      // Reached only when nothing was thrown; without it an accepted input would pass unnoticed.
      ADD_FAILURE() << "accepted: " << c.otsl;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.otsl;
    }
  }
}

}  // namespace
}  // namespace rovuqx::region_cutouts
