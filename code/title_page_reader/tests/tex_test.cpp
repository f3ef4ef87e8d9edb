// First pages made with pdflatex (tools/make_front_matter_fixtures.sh remakes them from tex/).
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/testing.h"
#include "code/paper_facts/paper_facts.h"
#include "code/title_page_reader/title_page_reader_internal.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::title_page_reader {
namespace {

// The path starts from the source directory, so the tests do not depend on the directory they are
// run from.
std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(ROVUQX_SOURCE_DIR) / "code/title_page_reader/tests/tex" / (name + ".pdf");
}

// The `json` delimiter is needed because the masthead text contains a parenthesis followed by a
// quote, which would end a plain raw string early. In the funding field "<" is escaped and ">" is
// not, while the abstract keeps its "$\alpha$", the one formula that `formula_count` reports.
const char* JOURNAL_RECORD = R"json({
 "page": 1,
 "title": "Reading the Front Matter of Papers from Their Character Layer",
 "abstract": "We read the first page of a paper from its character layer and keep the title, the abstract and the history fields only when the whole layout is verified, so that a page we cannot prove gives an empty record with rate $\\alpha$ and size x instead of a guess.",
 "sidebar": {"Received": "3 May 2020", "Accepted": "9 June 2021", "DOI": "https://doi.org/10.1287/opre.2021.1"},
 "fields": {"Keywords": "front matter, character layer, layout evidence",
            "Funding": "This work was funded by the Example Foundation &lt;grant 42>"},
 "masthead": ["Operations Letters", "Vol. 68, No. 1, pp. 1–20", "ISSN 0030-364X (print), ISSN 1526-5463 (online)"],
 "affiliations": ["<sup>a</sup> Department of Physics, Example University, Springfield; <sup>b</sup> School of Chemistry, Example Institute of Technology, Shelbyville"],
 "evidence": {"heading": "Abstract", "end_label": "Keywords", "column_x": 186.7, "start_y": 229.75,
              "end_y": 298.5, "body_start_y": 348.35, "formula_count": 1}
})json";

// Reads the same page through both overloads, by path and by open page, and expects one identical
// record. The record's own texts then serve as input for the identity check.
TEST(TitlePageTex, TwoColumnJournalPageGivesTheWholeRecord) {
  const Json expected = Json::parse(JOURNAL_RECORD);
  EXPECT_EQ(read_front_matter(fixture("journal")), expected);
  const pdf::Document doc = pdf::Document::open(fixture("journal"));
  EXPECT_EQ(read_front_matter(doc.page(0)), expected);
  // The identity units of the page: author line and affiliations, between title and Abstract.
  const std::string title = expected["title"];
  // Positions matter, since the results below are indices into this array: 0 is the masthead, 1
  // the title, 2 the authors, 3 the affiliations, 4 the abstract heading and 5 its text.
  const Json units = Json::array({
      {{"source", "Operations Letters"}},
      {{"source", "# " + title}, {"kind", "heading"}},
      {{"source", "Jane Doe<sup>a</sup> and John Roe<sup>b</sup>"}},
      {{"source", expected["affiliations"][0]}},
      {{"source", "## Abstract"}, {"kind", "heading"}},
      {{"source", expected["abstract"]}},
  });
  const Json identity = paper_facts::frontmatter_identity_indices(units, &title);
  // Just the two units between the title at 1 and the heading at 4 are identity; the masthead
  // before the title and the abstract text are not.
  EXPECT_EQ(identity["indices"], Json::parse("[2, 3]"));
  // The metadata entries follow the order of the indices, so entry 0 describes unit 2 and entry 1
  // unit 3.
  EXPECT_EQ(identity["metadata"][0]["reason"], "author-name-identity");
  EXPECT_EQ(identity["metadata"][1]["reason"], "institution-address-identity");
  EXPECT_EQ(identity["title_index"], 1);
  EXPECT_EQ(identity["abstract_index"], 4);
}

// The title does not depend on the record: `title_from_page` still finds it on pages where
// `read_front_matter` gives the empty object.
TEST(TitlePageTex, PagesThatFailClosedStillHaveTheirTitle) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"math_abstract",
       "Inline Mathematics in an Abstract of a Journal Paper Read from Its Glyphs"},  // sub/superscripts
      {"no_intro", "Reading the Front Matter of Papers from Their Character Layer"},
      {"two_abstracts", "Reading the Front Matter of Papers from Their Character Layer"},
      {"no_abstract", "Reading the Front Matter of Papers"},  // its metadata title names the first line
      {"one_column", "A Study of Titles That Run Over Three Lines of Larger Type in a One-Column Article"},
  };
  for (const auto& [name, title] : cases) {
    const pdf::Document doc = pdf::Document::open(fixture(name));
    EXPECT_EQ(read_front_matter(doc.page(0)), Json::object()) << name;
    EXPECT_EQ(paper_facts::title_from_page(doc.page(0)), title) << name;
  }
}

TEST(TitlePageTex, OnlyTheFirstPageOfAReadableDocument) {
  rovuqx::testing::TempDir dir(false, "front-matter");
  pdf::Builder b;
  b.font("F1", "Times-Roman");
  b.page(612, 792, "BT /F1 10 Tf 72 700 Td (Abstract) Tj ET").page(612, 792, "");
  const auto two = dir.path() / "two.pdf";
  b.save(two);
  // Page indices start at 0, so this is the second page, and front matter is read from the first
  // page only.
  EXPECT_EQ(read_front_matter(pdf::Document::open(two).page(1)), Json::object());
  // The path overload turns a failure to open the file into the empty object, so callers see no
  // exception for a missing, damaged or locked file.
  EXPECT_EQ(read_front_matter(dir.path() / "missing.pdf"), Json::object());
  const auto damaged = dir.path() / "damaged.pdf";
  // The file has a PDF header line but no objects behind it, so it exists and can be read but
  // holds no document.
  files::atomic_text(damaged, "%PDF-1.7\nnot a pdf");
  EXPECT_EQ(read_front_matter(damaged), Json::object());
  const auto locked = dir.path() / "locked.pdf";
  pdf::Builder::SaveOptions locked_options;
  // A user password is required just to open the file, and `read_front_matter` has no parameter to
  // pass one.
  locked_options.user_password = "secret";
  b.save(locked, locked_options);
  EXPECT_EQ(read_front_matter(locked), Json::object());
}

}  // namespace
}  // namespace rovuqx::title_page_reader
