#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "code/engine_native/engine_native.h"
#include "code/engine_native/tests/native_fixtures.h"
#include "platform/outside/footnotes/footnotes.h"
#include "platform/outside/paper_scrub/paper_scrub.h"

namespace rovuqx::engine {
namespace {

using namespace testing;

struct Converted {
  std::string markdown;
  Json records = Json::array();
};

Converted convert(const pdf::Page& page, const fs::path& out, int number,
                  const paper_scrub::IgnoredLines& ignored = {}) {
  Converted c;
  c.markdown = native_markdown(page, out, number, c.records, ignored);
  return c;
}

std::vector<std::string> kinds(const Json& records) {
  std::vector<std::string> out;
  for (const Json& r : records) out.push_back(r["kind"].get<std::string>());
  return out;
}

std::vector<std::string> keys(const Json& record) {
  std::vector<std::string> out;
  for (const auto& [k, v] : record.items()) out.push_back(k);
  return out;
}

pdf::Raster png(const fs::path& file) { return pdf::load_image(file); }

TEST(NativeMarkdown, OneColumnProseHeadingsAndLineEndHyphens) {
  std::string c;
  c += line(72, 80, "Introduction", 18);
  c += paragraph(72, 130, {"We study inter-", "national collaboration in the Fourier-", "Bessel setting of this text."});
  c += line(72, 200, "Size fifteen stays a paragraph", 15);
  // Six lines of 39 characters: 239 characters of prose make a heading, 240 do not.
  std::vector<std::string> short_lines, long_lines;
  for (int i = 0; i < 6; ++i) short_lines.push_back("Forty characters of a long heading, " + std::to_string(i) + "..");
  long_lines = short_lines;
  long_lines.back() += ".";
  c += paragraph(72, 250, short_lines, 15.5);
  c += paragraph(72, 400, long_lines, 15.5);
  c += line(72, 550, "Short at fifteen and a half", 15.5);
  TempDir dir;
  const Converted r = convert(one_page(c).page(0), dir.path(), 3);

  const std::string short_text = text::join(short_lines, " "), long_text = text::join(long_lines, " ");
  ASSERT_EQ(text::length(short_text), 239u);
  EXPECT_EQ(r.markdown, "## Introduction\n\n"
                        "We study international collaboration in the Fourier- Bessel setting of this text.\n\n"
                        "Size fifteen stays a paragraph\n\n## " +
                            short_text + "\n\n" + long_text + "\n\n## Short at fifteen and a half");
  ASSERT_EQ(r.records.size(), 6u);
  EXPECT_EQ(keys(r.records[1]), (std::vector<std::string>{"id", "page", "bbox", "native_text", "kind"}));
  EXPECT_EQ(r.records[0]["id"], "p3-b0");
  EXPECT_EQ(r.records[1]["id"], "p3-b1");
  EXPECT_EQ(r.records[1]["page"], 3);
  EXPECT_EQ(r.records[1]["kind"], "text");
  // The record keeps the text as extracted, before de-hyphenation.
  EXPECT_EQ(r.records[1]["native_text"],
            "We study inter-\nnational collaboration in the Fourier-\nBessel setting of this text.");
  EXPECT_EQ(r.records[1]["bbox"].size(), 4u);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

std::string two_column_page(bool with_wide_block, bool third_on_each_side) {
  std::string c;
  c += paragraph(72, 120, {"Left one first line", "left one second line"});
  c += paragraph(72, 170, {"Left two first line", "left two second line"});
  c += paragraph(320, 120, {"Right one first line", "right one second line"});
  c += paragraph(320, 170, {"Right two first line", "right two second line"});
  if (with_wide_block)
    c += line(72, 260, "A wide paragraph runs across both columns of this page and separates the upper band from the lower one");
  if (third_on_each_side) {
    c += paragraph(72, 320, {"Left three first line", "left three second line"});
    c += paragraph(320, 320, {"Right three first line", "right three second line"});
    c += line(250, 400, "Middle start");  // starts between 0.4 and 0.45 of the width
  }
  return c;
}

TEST(NativeMarkdown, TwoColumnsAreReadBandByBandLeftBeforeRight) {
  TempDir dir;
  const Converted r = convert(one_page(two_column_page(true, true)).page(0), dir.path(), 1);
  EXPECT_EQ(r.markdown,
            "Left one first line left one second line\n\nLeft two first line left two second line\n\n"
            "Right one first line right one second line\n\nRight two first line right two second line\n\n"
            "A wide paragraph runs across both columns of this page and separates the upper band from the lower one\n\n"
            "Left three first line left three second line\n\nMiddle start\n\n"
            "Right three first line right three second line");
  for (std::size_t i = 0; i < r.records.size(); ++i) EXPECT_EQ(r.records[i]["id"], "p1-b" + std::to_string(i));

  // Two blocks on each side are not enough for columns: top to bottom, then left to right.
  const Converted one = convert(one_page(two_column_page(false, false)).page(0), dir.path(), 1);
  EXPECT_EQ(one.markdown,
            "Left one first line left one second line\n\nRight one first line right one second line\n\n"
            "Left two first line left two second line\n\nRight two first line right two second line");
}

TEST(NativeMarkdown, MathFontAndDamagedBlocksBecomeFormulaCrops) {
  std::string c;
  c += line(72, 100, "Consider the following relation.");
  c += line(72, 150, "where the symbols are");
  c += line(72, 162, "xyz", 10, "F2");  // three characters in a math font
  c += line(72, 220, "Let the value be");
  c += line(72, 232, "ab", 10, "F2");   // two are still prose
  c += line(72, 300, "(cid:12)(cid:13) broken glyphs");
  TempDir dir;
  const pdf::Document doc = one_page(c);
  const Converted r = convert(doc.page(0), dir.path(), 1);
  EXPECT_EQ(r.markdown,
            "Consider the following relation.\n\n"
            "> ![待识别数学区块，第 1 页](formula-p001-b001.png)\n\n"
            "Let the value be ab\n\n"
            "> ![待识别数学或编码异常区块，第 1 页](formula-p001-b003.png)");
  EXPECT_EQ(kinds(r.records), (std::vector<std::string>{"text", "math-review", "text", "math-review"}));
  const Json& math = r.records[1];
  EXPECT_EQ(keys(math), (std::vector<std::string>{"id", "page", "bbox", "native_text", "kind", "image"}));
  EXPECT_EQ(math["native_text"], "where the symbols are\nxyz");
  EXPECT_EQ(math["image"], "formula-p001-b001.png");
  const pdf::Rect box{math["bbox"][0].get<double>(), math["bbox"][1].get<double>(), math["bbox"][2].get<double>(),
                      math["bbox"][3].get<double>()};
  const pdf::PixelBox expected = pdf::pixel_box(box.grown(3, 3, 3, 3), 2.0);
  const pdf::Raster crop = png(dir.path() / "formula-p001-b001.png");
  EXPECT_EQ(crop.width, expected.width());
  EXPECT_EQ(crop.height, expected.height());
  EXPECT_TRUE(fs::exists(dir.path() / "formula-p001-b003.png"));
}

// Crops are bulk output cut again on demand: each still goes through a temporary file and a
// rename, but without an fsync of its own.
TEST(NativeMarkdown, CropsAreReplacedWholeWithoutAnFsyncEach) {
  std::string c;
  c += line(72, 150, "where the symbols are");
  c += line(72, 162, "xyz", 10, "F2");
  c += line(72, 300, "(cid:12)(cid:13) broken glyphs");
  TempDir dir;
  const pdf::Document doc = one_page(c);
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> steps;  // crop name -> the atomic write's steps
  files::testing::set_fault_hook([&](std::string_view step, const fs::path& target) {
    std::lock_guard lock(mutex);
    steps[target.filename().string()].emplace_back(step);
  });
  const Converted r = convert(doc.page(0), dir.path(), 1);
  files::testing::set_fault_hook({});
  const std::map<std::string, std::vector<std::string>> expected = {
      {"formula-p001-b000.png", {"write", "rename"}},
      {"formula-p001-b001.png", {"write", "rename"}},
  };
  EXPECT_EQ(steps, expected) << r.markdown;
}

TEST(NativeMarkdown, ImagesPageScansAndOffPageImages) {
  pdf::Builder b = builder();
  b.page(PAGE_W, PAGE_H, line(72, 100, "Text before the picture.") + place_image("Im1", 100, 300, 300, 450));
  b.page(PAGE_W, PAGE_H, place_image("Im1", 0, 0, PAGE_W, PAGE_H) + line(72, 780, "p. 2"));
  b.page(PAGE_W, PAGE_H, place_image("Im1", 0, 0, PAGE_W, PAGE_H) + line(72, 780, "Thirty or more characters of text here."));
  b.page(PAGE_W, PAGE_H,
         place_image("Im1", 650, 100, 750, 200) + place_image("Im1", 100, 792, 200, 850) + line(72, 100, "Still here.") +
             place_image("Im1", 100, 300, 200, 400));
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  TempDir dir;

  const Converted figure = convert(doc.page(0), dir.path(), 1);
  EXPECT_EQ(figure.markdown, "Text before the picture.\n\n> ![原文图片](figure-p001-001.png)");
  ASSERT_EQ(figure.records.size(), 2u);
  EXPECT_EQ(keys(figure.records[1]), (std::vector<std::string>{"page", "kind", "image", "bbox"}));
  EXPECT_EQ(figure.records[1]["kind"], "figure");
  EXPECT_EQ(figure.records[1]["bbox"], Json::parse("[100.0, 300.0, 300.0, 450.0]"));
  const pdf::Raster crop = png(dir.path() / "figure-p001-001.png");
  EXPECT_EQ(crop.width, 400);
  EXPECT_EQ(crop.height, 300);

  const Converted scan = convert(doc.page(1), dir.path(), 2);
  EXPECT_EQ(scan.markdown, "p. 2");
  EXPECT_EQ(kinds(scan.records), (std::vector<std::string>{"text", "page-raster"}));
  EXPECT_TRUE(fs::exists(dir.path() / "figure-p002-000.png"));

  const Converted busy = convert(doc.page(2), dir.path(), 3);
  EXPECT_EQ(kinds(busy.records), (std::vector<std::string>{"text", "figure"}));
  EXPECT_NE(busy.markdown.find("> ![原文图片](figure-p003-000.png)"), std::string::npos);

  // Images off the page have no pixels to crop; the page converts without them.
  const Converted off = convert(doc.page(3), dir.path(), 4);
  EXPECT_EQ(off.markdown, "Still here.\n\n> ![原文图片](figure-p004-003.png)");
  EXPECT_EQ(kinds(off.records), (std::vector<std::string>{"text", "crop-skipped", "crop-skipped", "figure"}));
  EXPECT_EQ(off.records[1]["crop"], "figure-p004-000.png");
  EXPECT_EQ(off.records[1]["detail"], "第 4 页的图片裁剪区域宽或高为零，已跳过。");
  EXPECT_FALSE(off.records[1].contains("image"));
  EXPECT_FALSE(fs::exists(dir.path() / "figure-p004-000.png"));
}

TEST(NativeMarkdown, VectorClustersBySizeWithTheirIndexes) {
  pdf::Builder b = builder();
  b.page(PAGE_W, PAGE_H,
         fill_rect(50, 100, 139, 160) +       // 89 wide: skipped, index 0
             fill_rect(100, 300, 300, 400) +  // kept, index 1
             fill_rect(400, 600, 600, 650) +  // 50 high: skipped, index 2
             line(72, 60, "A page with drawings."));
  b.page(PAGE_W, PAGE_H, fill_rect(10, 10, 600, 700));  // more than 0.65 of the page
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  TempDir dir;
  const Converted r = convert(doc.page(0), dir.path(), 1);
  EXPECT_EQ(r.markdown, "A page with drawings.\n\n> ![原文矢量图表区域，第 1 页](vector-p001-001.png)");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[1], Json::parse(R"({"page": 1, "kind": "vector-review", "image": "vector-p001-001.png",
                                          "bbox": [100.0, 300.0, 300.0, 400.0]})"));
  // Grown by 25, 15, 25 and 30 points, at scale 2.
  const pdf::Raster crop = png(dir.path() / "vector-p001-001.png");
  EXPECT_EQ(crop.width, 500);
  EXPECT_EQ(crop.height, 290);

  const Converted big = convert(doc.page(1), dir.path(), 2);
  EXPECT_EQ(big.markdown, "");
  EXPECT_TRUE(big.records.empty());
}

TEST(NativeMarkdown, RuledTableGivesCropAndQuotedPipeTable) {
  std::string c = line(72, 60, "Results are below.");
  for (double y : {100.0, 120.0, 140.0, 160.0}) c += hline(100, 340, y);
  for (double x : {100.0, 220.0, 340.0}) c += vline(x, 100, 160);
  c += line(105, 114, "Model") + line(225, 114, "Score") + line(105, 134, "Base") + line(225, 134, "0.81") +
       line(105, 154, "Large") + line(225, 154, "0.93");
  TempDir dir;
  const Converted r = convert(one_page(c).page(0), dir.path(), 2);
  const std::string table = "|Model|Score|\n|---|---|\n|Base|0.81|\n|Large|0.93|";
  const std::string quoted =
      "> |Model|Score|\n> |---|---|\n> |Base|0.81|\n> |Large|0.93|\n>\n> ![原表，第 2 页](table-p002-000.png)";
  ASSERT_GE(r.markdown.size(), quoted.size());
  EXPECT_EQ(r.markdown.substr(r.markdown.size() - quoted.size()), quoted);
  // The rules are drawings too: their cluster comes before the table.
  EXPECT_NE(r.markdown.find("> ![原文矢量图表区域，第 2 页](vector-p002-000.png)\n\n" + quoted), std::string::npos);
  const Json& rec = r.records.back();
  EXPECT_EQ(keys(rec), (std::vector<std::string>{"page", "kind", "image", "bbox", "markdown"}));
  EXPECT_EQ(rec["kind"], "table-review");
  EXPECT_EQ(rec["markdown"], table);
  EXPECT_NEAR(rec["bbox"][0].get<double>(), 100, 0.5);
  EXPECT_NEAR(rec["bbox"][3].get<double>(), 160, 0.5);
  const pdf::Raster crop = png(dir.path() / "table-p002-000.png");
  EXPECT_NEAR(crop.width, 480, 2);
  EXPECT_NEAR(crop.height, 120, 2);
}

// A table ruled only across, set in Times, whose header cells stack two lines closely: the
// upper line's subscript and tall symbols reach into the line below, so their boxes overlap. Each
// cell reads line by line, and the table's text stands once, in the table, not as prose above
// it too (where its "Table 2 ..." row would pass for a caption).
TEST(NativeMarkdown, StackedCellsReadLineByLineAndATableStandsOnce) {
  const double page_h = PAGE_H;
  auto runs = [&](double x, double y, const std::vector<pdf::TextRun>& r) { return pdf::text_line(x, y, page_h, r); };
  std::string c = line(72, 80, "The scores of the readers stand in the table below, which the reader reads once.");
  c += hline(72, 420, 110) + hline(72, 420, 150) + hline(72, 420, 200);
  c += line(80, 134, "Reader", 9);
  c += runs(170, 128, {{"References when ", 9}, {"<", 9, 0, "F4"}, {" 9", 9}});
  c += runs(170, 135, {{"Refs. ", 9}, {">", 9, 0, "F4"}, {" 10", 9}});
  c += runs(320, 128, {{"e(T", 9}, {"1", 6, -3}, {")", 9}});
  c += line(320, 135, "0.7258", 9);
  c += line(80, 168, "Table 2 readers", 9) + line(170, 168, "12", 9) + line(320, 168, "0.81", 9);
  c += line(80, 186, "Careful", 9) + line(170, 186, "14", 9) + line(320, 186, "0.94", 9);
  c += line(72, 230, "The careful reader keeps every caption with its table, as a reviewer expects of it.");
  TempDir dir;
  const Converted r = convert(one_page(c).page(0), dir.path(), 1);
  std::vector<std::string> tables;
  for (const Json& rec : r.records)
    if (rec["kind"] == "table-review") tables.push_back(rec["markdown"]);
  ASSERT_EQ(tables.size(), 1u) << r.markdown;
  EXPECT_EQ(tables[0],
            "|Reader|References when < 9 Refs. > 10|e(T1) 0.7258|\n|---|---|---|\n|Table 2 readers|12|0.81|\n"
            "|Careful|14|0.94|");
  for (const char* once : {"Reader", "Careful", "0.7258", "Table 2 readers"}) {
    const std::size_t first = r.markdown.find(once);
    EXPECT_NE(first, std::string::npos) << once;
    EXPECT_EQ(r.markdown.find(once, first + 1), std::string::npos) << once << " twice in\n" << r.markdown;
  }
  EXPECT_NE(r.markdown.find("The scores of the readers"), std::string::npos);
  EXPECT_NE(r.markdown.find("The careful reader keeps"), std::string::npos);
  // No row of the table is quoted as a caption.
  EXPECT_EQ(quote_tables(r.markdown).find("> Table 2"), std::string::npos) << r.markdown;
}

TEST(NativeMarkdown, WatermarksAndIgnoredLinesLeaveNoTrace) {
  std::string c;
  c += paragraph(72, 100, {"Body paragraph text here.", "Preprint. Under review.", "and it goes on."});
  c += "BT /F1 10 Tf 0 1 -1 0 30 300 Tm " + pdf::pdf_string("arXiv:2101.01234v2 [cs.CL] 5 Jan 2021") + " Tj ET\n";
  c += "BT /F1 10 Tf 0 1 -1 0 580 300 Tm " + pdf::pdf_string("Sideways margin note") + " Tj ET\n";
  TempDir dir;
  const pdf::Document stamped = one_page(c);
  const Converted r = convert(stamped.page(0), dir.path(), 1, paper_scrub::ignored_pdf_lines(stamped)[0]);
  EXPECT_EQ(r.markdown, "Body paragraph text here. and it goes on.\n\nSideways margin note");
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0]["native_text"], "Body paragraph text here.\nand it goes on.");
  EXPECT_EQ(r.records[1]["id"], "p1-b1");

  pdf::Builder b = builder();
  for (int i = 1; i <= 3; ++i)
    b.page(PAGE_W, PAGE_H, line(72, 40, "Journal of Tests") + line(72, 300, "Page body " + std::to_string(i)));
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes());
  const auto ignored = paper_scrub::ignored_pdf_lines(doc);
  EXPECT_EQ(convert(doc.page(0), dir.path(), 1, ignored[0]).markdown, "Page body 1");
  EXPECT_EQ(convert(doc.page(0), dir.path(), 1).markdown, "Journal of Tests\n\nPage body 1");
}

// Characters on the page are text: printed HTML and printed TeX alike.
TEST(NativeMarkdown, TextThatLooksLikeHtmlOrTeXIsEscaped) {
  TempDir dir;
  const std::string printed = R"(<script>alert(1)</script> shows a < b and <!-- x --> and $x<y$ or \[ x \] too)";
  const Converted r = convert(one_page(line(72, 100, printed)).page(0), dir.path(), 1);
  EXPECT_EQ(r.markdown,
            R"(&lt;script>alert(1)&lt;/script> shows a < b and &lt;!-- x --> and \$x&lt;y\$ or &#92;[ x &#92;] too)");
  EXPECT_EQ(r.records[0]["native_text"], printed);
  EXPECT_EQ(escape_text(R"(a<b <?x $$ \$ \\[ </p)"), R"(a&lt;b &lt;?x \$\$ &#92;\$ &#92;&#92;[ &lt;/p)");
}

// Printed emphasis, code and link marks render as the characters they are, in a title as in the
// text; brackets of citations and underscores inside words stay as they are.
TEST(NativeMarkdown, MarkdownMarksFromThePdfAreEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"Tags *stars* and [link](x)", "Tags &#42;stars&#42; and &#91;link](x)"},
      {R"(\eval[^=@]{x})", "&#92;eval&#91;^=@]{x}"},
      {"use `code` here", "use &#96;code&#96; here"},
      {"_under_ and snake_case_name", "&#95;under&#95; and snake_case_name"},
      {"see [12] and [3, 4]", "see [12] and [3, 4]"},
      {"[ref]: target and [a][b]", "&#91;ref]: target and &#91;a][b]"},
  };
  for (const auto& [printed, escaped] : cases) EXPECT_EQ(escape_text(printed), escaped) << printed;
  TempDir dir;
  const Converted r = convert(one_page(line(72, 100, "Tags *stars* and [link](x)", 18)).page(0), dir.path(), 1);
  EXPECT_EQ(r.markdown, "## Tags &#42;stars&#42; and &#91;link](x)");
}

// A drop cap is the first letter of its paragraph, not a heading; beside a heading in body type
// it does not make the heading's block a heading either.
TEST(NativeMarkdown, ADropCapJoinsTheWordItBegins) {
  const std::string body = line(96, 112, "his is an example of a paper that opens its first section") +
                           line(96, 124, "with a drop cap set beside the first two lines of the text.");
  TempDir dir;
  EXPECT_EQ(convert(one_page(line(72, 124, "T", 32) + body).page(0), dir.path(), 1).markdown,
            "This is an example of a paper that opens its first section with a drop cap set beside the first two "
            "lines of the text.");
  const std::string caps = line(72, 90, "I. INTRODUCTION") + line(72, 124, "T", 32) +
                           line(96, 112, "HIS demo file is intended to serve as a starter file for papers") +
                           line(96, 124, "produced under the class, and its second line continues it.");
  const std::string md = convert(one_page(caps).page(0), dir.path(), 1).markdown;
  EXPECT_EQ(md.find("## "), std::string::npos) << md;
  EXPECT_NE(md.find("THIS demo file"), std::string::npos) << md;
}

// A justified manuscript, double spaced, its lines numbered in the margin: the text layer gives
// each word of a widely spaced line as a line of its own. Its lines join into paragraphs again,
// the abstract set in from the column as well, and a heading stays apart from the text below.
TEST(NativeMarkdown, AJustifiedLineNumberedManuscriptJoinsItsParagraphs) {
  std::string c;
  double y = 100;
  int n = 1;
  // Words spread over [x, x + width]; a short last line keeps its word spaces.
  auto print = [&](double x, const std::string& text, double width) {
    const std::vector<std::string> words = text::split(text);
    double used = 0;
    for (const std::string& w : words) used += 5.0 * static_cast<double>(w.size());
    const double gap = width > 0 ? (width - used) / static_cast<double>(words.size() - 1) : 2.5;
    double at = x;
    for (const std::string& w : words) {
      c += line(at, y, w);
      at += 5.0 * static_cast<double>(w.size()) + gap;
    }
    c += line(50, y, std::to_string(n++), 7);
    y += 24;
  };
  print(108, "The abstract of this manuscript is set in from both edges of", 396);
  print(108, "the column and justified, so that each of its lines is spread", 396);
  print(108, "wide and the text layer breaks it into words.", 0);
  print(72, "6. SOFTWARE AND THIRD PARTY DATA REPOSITORY CITATIONS", 468);
  print(90, "The journals would like to encourage authors to cite the software", 450);
  print(72, "they used, and the data that they took from third party repositories,", 468);
  print(72, "so that readers find them and the people who made them get credit.", 468);
  print(72, "This is the end of the paragraph.", 0);
  print(90, "A second paragraph opens with an indent, as every paragraph of the", 450);
  print(72, "manuscript does, and closes on a short line of its own at the end.", 468);
  print(72, "Its last line.", 0);
  const pdf::Document doc = one_page(c);
  TempDir dir;
  const std::string md = convert(doc.page(0), dir.path(), 1, paper_scrub::ignored_pdf_lines(doc)[0]).markdown;
  EXPECT_EQ(md,
            "The abstract of this manuscript is set in from both edges of the column and justified, so that each of "
            "its lines is spread wide and the text layer breaks it into words.\n\n"
            "6. SOFTWARE AND THIRD PARTY DATA REPOSITORY CITATIONS\n\n"
            "The journals would like to encourage authors to cite the software they used, and the data that they "
            "took from third party repositories, so that readers find them and the people who made them get credit. "
            "This is the end of the paragraph.\n\n"
            "A second paragraph opens with an indent, as every paragraph of the manuscript does, and closes on a "
            "short line of its own at the end. Its last line.");
}

// Review copies number their lines in the margin. The numbers are ignored lines; kept, they were
// paragraphs of their own, and a column of them beside one column of text made the page read as
// two columns.
TEST(NativeMarkdown, MarginLineNumbersLeaveTheTextInOneColumn) {
  std::string c;
  int n = 1;
  auto numbered = [&](double y, const std::vector<std::string>& lines) {
    for (std::size_t k = 0; k < lines.size(); ++k) c += line(500, y + 12.0 * k, std::to_string(n++), 7);
    c += paragraph(150, y, lines);
  };
  numbered(100, {"A short first paragraph of the page", "that ends on its second line."});
  numbered(150, {"A second paragraph of the same kind", "set in the one column of the page."});
  numbered(200, {"A third paragraph follows them, and", "it too is narrower than half the page."});
  numbered(250, {"The fourth and last paragraph ends", "the page with one more line."});
  const pdf::Document doc = one_page(c);
  TempDir dir;
  const auto ignored = paper_scrub::ignored_pdf_lines(doc);
  ASSERT_EQ(ignored[0].size(), 8u);
  EXPECT_EQ(convert(doc.page(0), dir.path(), 1, ignored[0]).markdown,
            "A short first paragraph of the page that ends on its second line.\n\n"
            "A second paragraph of the same kind set in the one column of the page.\n\n"
            "A third paragraph follows them, and it too is narrower than half the page.\n\n"
            "The fourth and last paragraph ends the page with one more line.");
}

TEST(NativeMarkdown, EmptyDamagedAndLockedPages) {
  TempDir dir;
  Json records = nullptr;
  EXPECT_EQ(native_markdown(one_page("").page(0), dir.path(), 1, records), "");
  EXPECT_EQ(records, Json::array());

  // A content stream of nonsense: MuPDF skips what it cannot run; the page still converts.
  const std::string junk = line(72, 100, "Readable words remain.") +
                           "BT /F9 12 Tf (lost) Tj ET q q 1 0 0 RG re re S Q ] >> << ( \\377 /Im9 Do 0 0 m 1e30 1e30 l S";
  const Converted r = convert(one_page(junk).page(0), dir.path(), 1);
  EXPECT_NE(r.markdown.find("Readable words remain."), std::string::npos);

  pdf::Builder b = builder();
  b.page(PAGE_W, PAGE_H, line(72, 100, "Secret"));
  pdf::Builder::SaveOptions locked;
  locked.user_password = "pw";
  const pdf::Document doc = pdf::Document::from_bytes(b.bytes(locked));
  EXPECT_THROW(doc.page(0), ValueError);
  EXPECT_THROW(detail::plain_prose(doc, 1, 1), ValueError);

  // Crops into a missing folder fail with the file error, after the records made before it.
  records = Json::array();
  EXPECT_THROW(native_markdown(one_page(line(72, 100, "xyz", 10, "F2")).page(0), dir.path() / "missing", 1, records),
               OSError);
}

// Damaged and hostile files, each run down the whole native road (open, ignored lines, every
// page): each ends with the damaged-file error or converts with the fallback its part allows.
TEST(NativeMarkdown, DamagedInputsEndWithTheDamagedFileErrorOrTheFallback) {
  pdf::Builder three = builder();
  for (int i = 0; i < 3; ++i) three.page(PAGE_W, PAGE_H, line(72, 400, "Page text " + std::to_string(i)));
  pdf::Builder::SaveOptions plain;
  plain.compress = false;
  const std::string whole = three.bytes(plain);
  const std::size_t at = whole.find("/Count 3/Kids[");
  const std::string tree = whole.substr(at, whole.find(']', at) + 1 - at);
  const std::string one_kid = "/Count 2147483647/Kids[" + tree.substr(14, tree.find('R') - 13) + "]";
  // A page larger than the renderer allows at scale 2, filled by one image.
  pdf::Builder big = builder();
  big.page(4600, 4600,
           "q 4600 0 0 4600 0 0 cm /Im1 Do Q\n" +
               line(72, 100, "A poster with a caption long enough for a figure.", 10, "F1", 4600));

  const struct {
    const char* name;
    std::string bytes;
    const char* error;     // the start of the expected message, or null
    const char* markdown;  // what the pages' Markdown must hold otherwise
  } cases[] = {
      {"forged page count", pdf::forge(whole, tree, one_kid), "无法读取 PDF 第 2 页（damaged.pdf），文件可能已损坏",
       nullptr},
      {"cut before the pages", whole.substr(0, 310), "无法读取 PDF 第 1 页（damaged.pdf），文件可能已损坏", nullptr},
      {"cut after the first page", whole.substr(0, 1010), "无法读取 PDF 第 2 页（damaged.pdf），文件可能已损坏",
       nullptr},
      {"cut in the middle of an object", whole.substr(0, whole.size() / 2),
       "无法打开 PDF 文件，文件可能已损坏或不是 PDF", nullptr},
      {"no pages", builder().bytes(plain), "PDF 文件没有可读取的页面（文件可能已损坏或不完整）", nullptr},
      {"not a PDF", "%PDF-1.7\nnothing here\n", "无法打开 PDF 文件，文件可能已损坏或不是 PDF", nullptr},
      {"cut before the trailer", whole.substr(0, whole.size() - 60), nullptr, "Page text 2"},
      {"oversized figure", big.bytes(), nullptr, "> ![原文图片](figure-p001-000.png)"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string markdown, error;
    try {
      const pdf::Document doc = pdf::Document::from_bytes(c.bytes, "damaged.pdf");
      const auto ignored = paper_scrub::ignored_pdf_lines(doc);
      ASSERT_LE(doc.page_count(), 50) << c.name;
      Json records = Json::array();
      for (int n = 1; n <= doc.page_count(); ++n)
        markdown += native_markdown(doc.page(n - 1), dir.path(), n, records, ignored[static_cast<std::size_t>(n - 1)]);
    } catch (const Error& e) {
      error = e.what();
    }
    if (c.error) {
      EXPECT_TRUE(text::starts_with(error, c.error)) << c.name << ": " << error;
      continue;
    }
    EXPECT_EQ(error, "") << c.name;
    EXPECT_NE(markdown.find(c.markdown), std::string::npos) << c.name << ": " << markdown;
    if (fs::exists(dir.path() / "figure-p001-000.png")) {
      // Rendered at the largest scale that fits the renderer, not refused.
      const pdf::Raster crop = png(dir.path() / "figure-p001-000.png");
      EXPECT_LE(static_cast<std::int64_t>(crop.width) * crop.height, pdf::MAX_RENDER_PIXELS);
      EXPECT_GT(crop.width, 8000);
    }
  }
}

// A two-column page as the Oxford journals set it: a paragraph runs from the foot of the left
// column to the top of the right one, and the note its mark calls for stands at the foot of the
// left column, in smaller type below a short rule, as a block of its own or, set close, as the
// last lines of the paragraph's block. Read column by column, the note stood between the
// paragraph's halves; it is the page's footnote, and the paragraph is one again.
TEST(NativeMarkdown, AColumnFootnoteLeavesTheParagraphItInterrupts) {
  for (const double gap : {26.0, 12.0}) {
    std::string c;
    c += paragraph(54, 100, {"The first paragraph of the left column opens", "the page with two lines of its own."});
    c += paragraph(54, 150, {"A second paragraph follows it in the same", "column and closes on its second line."});
    c += paragraph(54, 640, {"The third paragraph starts low in the left", "column and it reads the pages in order"});
    c += pdf::text_line(54, 664, PAGE_H, {{"as the printer set them", 10}, {"1", 6, 4}, {" and it goes on", 10}});
    c += line(54, 676, "across the foot of the column into the");
    c += hline(54, 130, 676 + gap / 2);
    c += line(54, 676 + gap, "1 The printer is named in the front matter of", 8);
    c += line(54, 685 + gap, "the volume.", 8);
    c += line(318, 100, "next one, where it ends at last.");
    c += paragraph(318, 150, {"The right column has a paragraph of its", "own below the one that ends there."});
    c += paragraph(318, 200, {"And a last paragraph closes the right", "column of the page with two lines."});
    const pdf::Document doc = one_page(c);
    TempDir dir;
    const Converted r = convert(doc.page(0), dir.path(), 1, paper_scrub::ignored_pdf_lines(doc)[0]);
    const footnotes::Processed notes =
        footnotes::process_document_pages(Json::array({{{"number", 1}, {"en", r.markdown}}}), doc, 1);
    EXPECT_EQ(notes.pages[0]["en"],
              "The first paragraph of the left column opens the page with two lines of its own.\n\n"
              "A second paragraph follows it in the same column and closes on its second line.\n\n"
              "The third paragraph starts low in the left column and it reads the pages in order as the printer set "
              "them[^1] and it goes on across the foot of the column into the next one, where it ends at last.\n\n"
              "The right column has a paragraph of its own below the one that ends there.\n\n"
              "And a last paragraph closes the right column of the page with two lines.\n\n"
              "[^1]: The printer is named in the front matter of the volume.")
        << "gap " << gap << ", read as:\n"
        << r.markdown;
    EXPECT_EQ(notes.records, Json::array({{{"page", 1},
                                           {"marker", "1"},
                                           {"text", "The printer is named in the front matter of the volume."},
                                           {"label", 1},
                                           {"needs_review", false}}}))
        << "gap " << gap;
  }
}

}  // namespace
}  // namespace rovuqx::engine
