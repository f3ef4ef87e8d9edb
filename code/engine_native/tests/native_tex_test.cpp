// The native road on papers made by pdfTeX (tests/tex/*.pdf, remade from their .tex sources by
// tools/make_tex_fixtures.sh): running heads, folios and line numbers stay out, every word of the
// body stays in, printed TeX stays text and the booktabs table is found; cells of stacked lines
// and of glyphs without text, a title repeated as the running head and a loosely spaced
// line-numbered manuscript.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/files.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_native/engine_native.h"
#include "code/engine_text/engine_text.h"
#include "code/engine_native/tests/native_fixtures.h"
#include "platform/pdf_builder/pdf_reference.h"
#include "platform/outside/markup_outline/markup_outline.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::engine {
namespace {

using namespace testing;

fs::path fixture(const std::string& name) { return fs::path(ROVUQX_SOURCE_DIR) / "code/engine_native/tests/tex" / name; }

struct Paper {
  std::vector<std::string> pages;  // each page's Markdown
  std::string markdown;            // the pages joined
  Json records = Json::array();
  std::string seen;  // the Markdown and the text of every formula crop, lower case
};

Paper convert_paper(const std::string& name, const fs::path& out) {
  const pdf::Document doc = pdf::Document::open(fixture(name + ".pdf"));
  const auto ignored = paper_scrub::ignored_pdf_lines(doc);
  Paper p;
  for (int n = 1; n <= doc.page_count(); ++n)
    p.pages.push_back(native_markdown(doc.page(n - 1), out, n, p.records, ignored[static_cast<std::size_t>(n - 1)]));
  p.markdown = text::join(p.pages, "\n\n");
  p.seen = p.markdown;
  for (const Json& r : p.records)
    if (r["kind"] == "math-review") p.seen += "\n" + r["native_text"].get<std::string>();
  // The prose joins a line-end hyphen with the next line; the crops' text still has it.
  p.seen = text::lower(rx::Regex(R"(-\n)").sub(p.seen, ""));
  return p;
}

// The printed text of a fixture's body as its source gives it: comments, math, environment and
// reference arguments and command names left out, verbatim text kept.
std::string body_source(const std::string& name) {
  std::string tex = rovuqx::testing::read_file(fixture(name + ".tex"));
  tex = tex.substr(tex.find("\\begin{document}"));
  tex = rx::Regex(R"(%[^\n]*)").sub(tex, "");
  std::vector<std::string> verbatim;
  std::string protected_tex;
  std::size_t pos = 0;
  for (const rx::Match& m : rx::Regex(R"(\\verb\|([^|]*)\|)").finditer(tex)) {
    protected_tex += tex.substr(pos, m.start() - pos) + " \x01 ";
    verbatim.emplace_back(m.group(1));
    pos = m.end();
  }
  protected_tex += tex.substr(pos);
  std::string body =
      rx::Regex(R"(\$[^$]*\$|\\\[[\s\S]*?\\\]|\\begin\{equation\}[\s\S]*?\\end\{equation\})").sub(protected_tex, " ");
  body =
      rx::Regex(
          R"(\\(?:label|ref|cite|bibitem|thispagestyle|begin|end)\{[^}]*\}(?:\{[^}]*\})?|\\cmidrule\([^)]*\)\{[^}]*\}|\\multicolumn\{[^}]*\}\{[^}]*\})")
          .sub(body, " ");
  body = rx::Regex(R"(\\[A-Za-z]+)").sub(body, " ");
  for (const std::string& v : verbatim) body.replace(body.find('\x01'), 1, v);
  return body;
}

// Number tokens of the Markdown outside image links and character references: none may come
// from a folio or a line number.
std::set<std::string> numbers(const std::string& text) {
  const std::string prose = rx::Regex(R"(!\[[^\]]*\]\([^)]*\)|&#\d+;)").sub(text, " ");
  std::set<std::string> out;
  for (const rx::Match& m : rx::Regex(R"((?<![\w.])\d+(?![\w.]))").finditer(prose)) out.emplace(m.group());
  return out;
}

struct Expected {
  const char* name;
  std::vector<std::string> heads;  // running heads and feet, as the page prints them
  std::string reference;           // the reference line that holds only an identifier
  std::string table;               // the table's pipe rows
};

void PrintTo(const Expected& e, std::ostream* os) { *os << e.name; }

class TexPaper : public ::testing::TestWithParam<Expected> {};

TEST_P(TexPaper, FurnitureGoesBodyStaysTeXIsTextAndTheTableIsFound) {
  const Expected& e = GetParam();
  TempDir dir;
  const Paper p = convert_paper(e.name, dir.path());
  const std::string source = body_source(e.name);

  for (const std::string& part : text::split(p.markdown, "\n\n")) {
    for (const std::string& head : e.heads) EXPECT_NE(part, head);
    EXPECT_FALSE(rx::Regex(R"(\d+)").fullmatch(part)) << "a folio or line number: " << part;
  }
  // Numbers the paper prints: those of its source and of its sections, table and equation.
  std::set<std::string> source_numbers = numbers(source + " " + e.table);
  const std::string tex = rovuqx::testing::read_file(fixture(std::string(e.name) + ".tex"));
  for (std::size_t n = 1; n <= rx::Regex(R"(\\section\{)").findall(tex).size(); ++n)
    source_numbers.insert(std::to_string(n));
  for (const std::string& n : numbers(p.markdown)) EXPECT_TRUE(source_numbers.count(n)) << "not in the paper: " << n;

  for (const rx::Match& m : rx::Regex(R"([A-Za-z]{3,})").finditer(source))
    EXPECT_NE(p.seen.find(text::lower(m.group())), std::string::npos) << "lost: " << m.group();

  EXPECT_NE(p.markdown.find(e.reference), std::string::npos);
  EXPECT_EQ(p.markdown.find("arXiv:2406.01234v2"), std::string::npos);  // the stamp of the two-column paper

  // The printed TeX stays text through math normalisation: no delimiter to confirm, no display.
  EXPECT_TRUE(markup_outline::repair(p.markdown).issues.empty());
  const std::string normalized = normalize_math(p.markdown);
  EXPECT_EQ(normalized.find("$$"), std::string::npos);
  EXPECT_TRUE(MATH().findall(normalized).empty());
  EXPECT_NE(normalized.find("&#92;begin{equation}"), std::string::npos);

  std::size_t tables = 0;
  for (const Json& r : p.records) {
    if (r["kind"] != "table-review") continue;
    ++tables;
    EXPECT_TRUE(fs::exists(dir.path() / r["image"].get<std::string>()));
    EXPECT_EQ(r["markdown"], e.table);
  }
  EXPECT_EQ(tables, 1u);
  EXPECT_NE(quote_tables(normalized).find("> " + text::replace_all(e.table, "\n", "\n> ")), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, TexPaper,
    ::testing::Values(
        Expected{
            "one_column",
            {"A. EXAMPLE", "NATIVE LAYERS OF TYPESET PAPERS"},
            "arXiv:2101.01234",
            "|Reader|Pages|Accuracy|\n|---|---|---|\n|Baseline|120|0.81|\n|Careful|118|0.90|\n|Thorough|121|0.94|"},
        Expected{"two_column",
                 {"Journal of Fixture Studies 12 (2024)", "Columns and Furniture"},
                 "arXiv:2305.04321 [cs.DL]",
                 "||Line numbers||\n|---|---|---|\n|Reader|without|with|\n|Plain|0.97|0.61|\n|Careful|0.98|0.96|"}),
    [](const auto& info) { return std::string(info.param.name); });

// The prose paragraphs of a fixture's body as its source sets them: its lines other than
// commands and table rows, runs of them between blank lines, white space made single.
std::vector<std::string> source_paragraphs(const std::string& name) {
  std::string tex = rovuqx::testing::read_file(fixture(name + ".tex"));
  tex = tex.substr(tex.find("\\begin{document}"));
  std::vector<std::string> out;
  for (const std::string& chunk : text::split(tex, "\n\n")) {
    std::vector<std::string> words;
    for (const std::string& line : text::split(chunk, "\n")) {
      if (line.empty() || line[0] == '\\' || line.find('&') != std::string::npos) continue;
      for (const std::string& word : text::split(line)) words.push_back(word);
    }
    if (!words.empty()) out.push_back(text::join(words, " "));
  }
  return out;
}

TEST(TexTables, StackedCellsAreReadLineByLine) {
  TempDir dir;
  const Paper p = convert_paper("stacked_cells", dir.path());
  std::vector<std::string> tables;
  for (const Json& r : p.records)
    if (r["kind"] == "table-review") tables.push_back(r["markdown"]);
  EXPECT_EQ(tables, (std::vector<std::string>{"|Reader|Table Captions|Running Heads|\n|---|---|---|\n|Plain|kept|dropped|\n"
                                               "|Careful|kept|repeated only|"}));
}

TEST(TexTables, ACellOfBigDelimitersLeavesTheTableItsCropAndThePageItsProse) {
  TempDir dir;
  const Paper p = convert_paper("delimiter_cell", dir.path());
  ASSERT_EQ(p.pages.size(), 1u);
  // What the job checks, and falls back to, is clean: the page keeps its text.
  EXPECT_TRUE(quality::text_defects(quote_tables(normalize_math(p.markdown))).empty()) << p.markdown;
  for (const std::string& paragraph : source_paragraphs("delimiter_cell"))
    EXPECT_NE(p.markdown.find(paragraph), std::string::npos) << "lost: " << paragraph;
  EXPECT_EQ(p.markdown.find("> |"), std::string::npos);
  const std::vector<std::string> parts = text::split(p.markdown, "\n\n");
  EXPECT_EQ(parts.back(), "> ![原表，第 1 页](table-p001-000.png)");
  std::size_t tables = 0;
  for (const Json& r : p.records) {
    if (r["kind"] != "table-review") continue;
    ++tables;
    EXPECT_EQ(r["image"], "table-p001-000.png");
    EXPECT_TRUE(fs::exists(dir.path() / "table-p001-000.png"));
  }
  EXPECT_EQ(tables, 1u);
}

TEST(TexFurniture, TheTitleTheHeadsRepeatStaysOnTheFirstPage) {
  TempDir dir;
  const Paper p = convert_paper("running_title", dir.path());
  ASSERT_EQ(p.pages.size(), 2u);
  EXPECT_EQ(text::split(p.pages[0], "\n\n").front(), "## Heads That Repeat the Title");
  EXPECT_NE(p.pages[0].find("1 Introduction"), std::string::npos);
  EXPECT_EQ(p.pages[1].find("Heads That Repeat the Title"), std::string::npos);  // the head
  EXPECT_EQ(text::split(p.pages[1], "\n\n").front(), "2 Discussion");
}

TEST(TexFurniture, ALineNumberedManuscriptKeepsItsParagraphsAndLosesItsNumbers) {
  TempDir dir;
  const Paper p = convert_paper("line_numbered", dir.path());
  ASSERT_EQ(p.pages.size(), 2u);
  std::vector<std::string> expected = {"1 Introduction", "2 Method"};
  for (const std::string& paragraph : source_paragraphs("line_numbered")) expected.push_back(paragraph);
  const std::vector<std::string> parts = text::split(p.markdown, "\n\n");
  for (const std::string& paragraph : expected)
    EXPECT_NE(std::find(parts.begin(), parts.end(), paragraph), parts.end()) << "not a paragraph of its own: " << paragraph;
  EXPECT_EQ(parts.size(), expected.size()) << p.markdown;
  EXPECT_EQ(numbers(p.markdown), (std::set<std::string>{"1", "2"}));  // the section numbers
}

// The region a crop record's image was cut from (the crop files' rules), limited to the page.
pdf::Rect crop_region(const Json& record, const pdf::Rect& page) {
  const Json& b = record["bbox"];
  const pdf::Rect box{b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()};
  if (record["kind"] == "math-review") return box.grown(3, 3, 3, 3).intersect(page);
  if (record["kind"] == "vector-review") return box.grown(25, 15, 25, 30).intersect(page);
  return box.intersect(page);
}

// A decoded image as RGB, grey expanded.
std::vector<unsigned char> rgb_samples(const pdf::Raster& r) {
  if (r.channels == 3) return r.samples;
  std::vector<unsigned char> out;
  for (unsigned char g : r.samples) out.insert(out.end(), 3, g);
  return out;
}

// Converts every page and checks each crop against MuPDF's own render of its region: the same
// pixels, stored as grey exactly when all of them are grey. Returns the number of crops.
std::size_t check_crops(const std::string& bytes, const fs::path& out, const std::string& name) {
  const pdf::Document doc = pdf::Document::from_bytes(bytes);
  const auto ignored = paper_scrub::ignored_pdf_lines(doc);
  std::size_t crops = 0;
  for (int n = 1; n <= doc.page_count(); ++n) {
    const pdf::Page page = doc.page(n - 1);
    Json records = Json::array();
    native_markdown(page, out, n, records, ignored[static_cast<std::size_t>(n - 1)], NativeOptions{.crop_threads = 4});
    for (const Json& r : records) {
      if (!r.contains("image")) continue;
      ++crops;
      const std::string what = name + " " + r["image"].get<std::string>();
      const pdf::Rect region = crop_region(r, page.rect());
      const pdf::Raster want = pdf::testing::reference_render(bytes, n - 1, pdf::fitting_scale(region, 2.0), region);
      const pdf::Raster got = pdf::load_image(out / r["image"].get<std::string>());
      EXPECT_TRUE(got.width == want.width && got.height == want.height && rgb_samples(got) == want.samples) << what;
      bool grey = true;
      for (std::size_t i = 0; i < want.samples.size() && grey; i += 3)
        grey = want.samples[i] == want.samples[i + 1] && want.samples[i] == want.samples[i + 2];
      EXPECT_EQ(got.channels, grey ? 1 : 3) << what;
    }
  }
  return crops;
}

// Crops are cut from renders shared by those close together, draw only the glyphs that reach
// them and are compressed apart from the renders; every crop keeps the pixels of MuPDF's own
// render of its region. The generated page sets formulas around a coloured image, a stroke and
// rules, whose crops render alone or share as they may.
TEST(TexCrops, EveryCropHasThePixelsOfMuPDFsOwnRender) {
  TempDir dir;
  for (const char* name :
       {"math_paper", "one_column", "two_column", "stacked_cells", "delimiter_cell", "running_title", "line_numbered"}) {
    const std::string bytes = rovuqx::testing::read_file(fixture(std::string(name) + ".pdf"));
    const std::size_t crops = check_crops(bytes, dir.path(), name);
    if (std::string_view(name) == "math_paper") {
      EXPECT_GT(crops, 60u);
    }
  }

  pdf::Builder b = builder();
  std::string colours;
  for (int i = 0; i < 16; ++i) colours += {static_cast<char>(40 * (i % 4)), static_cast<char>(200 - 10 * i), '\x60'};
  b.image("Im2", 4, 4, 3, colours);
  std::string c;
  for (int k = 0; k < 6; ++k) c += line(150, 80 + 30.0 * k, "f(x) = a x + b y - c z", 11, "F2");
  c += place_image("Im2", 150, 262, 300, 330) + place_image("Im1", 320, 262, 400, 330);
  for (int k = 0; k < 6; ++k) c += line(150, 345 + 30.0 * k, "g(y) = a x + b y - c z", 11, "F2");
  c += "0 0 1 RG 2 w 100 600 m 300 700 l 400 620 l S\n";
  // Rules across crops, at fractions of a pixel.
  c += fill_rect(140.3, 421.37, 200.55, 421.77) + fill_rect(230.21, 440.1, 230.63, 470.9, 0.3);
  b.page(PAGE_W, PAGE_H, c);
  EXPECT_GT(check_crops(b.bytes(), dir.path(), "generated"), 12u);
}

}  // namespace
}  // namespace rovuqx::engine

namespace rovuqx::engine {
namespace {

// The workers' survey and pages are those of one document read page by page; pages converted
// ahead and never taken leave no crop behind, and pages are taken in order only.
TEST(TexWorkers, PagesOnSeveralCopiesAreThoseOfOneDocument) {
  const fs::path file = fixture("math_paper.pdf");
  const pdf::Document doc = pdf::Document::open(file);
  const auto ignored = paper_scrub::ignored_pdf_lines(doc);
  TempDir serial_dir, workers_dir;
  const auto files_in = [](const fs::path& folder) {
    std::map<std::string, std::string> bytes;
    for (const auto& e : fs::directory_iterator(folder)) bytes[e.path().filename().string()] = files::read_bytes(e.path());
    return bytes;
  };
  // No more copies than the document has pages: a copy beyond them would read nothing.
  ASSERT_EQ(doc.page_count(), 6);
  EXPECT_EQ(NativeWorkers(file, 8).workers(), 6);
  {
    NativeWorkers workers(file, 3);
    ASSERT_EQ(workers.workers(), 3);
    EXPECT_EQ(workers.survey(1, doc.page_count()), ignored);
    // The range only orders the reading: every page is surveyed.
    EXPECT_EQ(workers.survey(3, 4), ignored);
    workers.start(workers_dir.path(), 1, doc.page_count(), ignored);
    EXPECT_THROW(workers.take(2), ValueError);
    for (int n = 1; n <= 2; ++n) {
      Json records = Json::array();
      const pdf::Page page = doc.page(n - 1);
      const std::string markdown = native_markdown(page, serial_dir.path(), n, records, ignored[n - 1]);
      const NativePage converted = workers.take(n);
      EXPECT_EQ(converted.plain_text, page.plain_text());
      EXPECT_EQ(converted.markdown, markdown);
      EXPECT_EQ(converted.records, records);
    }
    EXPECT_THROW(workers.take(2), ValueError);
  }
  // Only the crops of the two pages taken remain, with the pixels of the serial road.
  const auto serial = files_in(serial_dir.path());
  ASSERT_FALSE(serial.empty());
  EXPECT_EQ(files_in(workers_dir.path()), serial);
}

}  // namespace
}  // namespace rovuqx::engine
