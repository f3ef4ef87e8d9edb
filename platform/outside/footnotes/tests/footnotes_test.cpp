// Footnotes found in PDFs the tests draw: small type at the foot of a column, opened by a marker,
// against the page Markdown the recognition routes give.
#include "platform/outside/footnotes/footnotes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::footnotes {
namespace {

// Checks footnote extraction by drawing small PDFs in memory and running them beside hand-written
// page Markdown. The text and rule helpers return page content as strings, which a case joins into
// one page; these become a parsed document on one side, while the Markdown becomes page records on
// the other. The two inputs are independent: the PDF's type sizes and positions decide what a note
// is, and the Markdown decides whether it can be moved. Tables of cases then compare the returned
// pages and records with exact expected values, so a change in spacing or labels shows up as a
// failure.
constexpr double W = 612, H = 792;

// Here y counts down from the top of the page, so a larger y is nearer the foot: with H at 792 the
// lower half begins at 396, and the notes drawn at 720 lie well inside it. Size 10 is the body
// size of the drawn pages.
std::string body(double x, double y, const std::string& text) { return pdf::text_line(x, y, H, {{text, 10}}); }
// Size 8 against the body's 10 is what makes a line a candidate for a note. Drawn at 10, the same
// words would count as body text, as the case with "2 Body type at the foot." relies on.
std::string foot(double x, double y, const std::string& text) { return pdf::text_line(x, y, H, {{text, 8}}); }
// A body line whose words before `mark` end in a superscript `mark`, then `after`.
std::string marked(double x, double y, const std::string& before, const std::string& mark, const std::string& after) {
  // The mark is set at size 6 and raised by 4, so it stands as a superscript between two runs of
  // body type. An empty `before` puts the mark first on its line, which forces the code to look at
  // the line above for the words that lead up to it.
  return pdf::text_line(x, y, H, {{before, 10}, {mark, 6, 4}, {after, 10}});
}
// Five plain body lines of one column, from baseline y.
std::string prose(double x, double y, int lines = 5) {
  std::string out;
  // Baselines lie 12 apart: from y = 100 the default five lines end at 148, clear of the marked
  // line the cases put at 170. These lines also give the page enough type at size 10 for size 8 to
  // stand out as smaller than the body.
  for (int i = 0; i < lines; ++i) out += body(x, y + 12 * i, "Plain words of the body fill this line again.");
  return out;
}

pdf::Document document(const std::vector<std::string>& pages, const pdf::Builder::SaveOptions& options = {}) {
  pdf::Builder builder;
  builder.font("F1", "Times-Roman");
  for (const std::string& content : pages) builder.page(W, H, content);
  // The document is read back from the finished bytes, so the code under test meets a parsed PDF
  // and not the builder's own state. The save options reach it the same way, which is how a test
  // gets a locked document.
  return pdf::Document::from_bytes(builder.bytes(options));
}

Json page_records(const std::vector<std::string>& markdown) {
  Json pages = Json::array();
  // Numbers run from 1 in list order, so record i belongs to the PDF page drawn from entry i. A
  // case must therefore list its Markdown in the same order as its PDF pages.
  for (std::size_t i = 0; i < markdown.size(); ++i) pages.push_back({{"number", i + 1}, {"en", markdown[i]}});
  return pages;
}

// The smallest page with a complete note: a superscript 1 in the body at 170 and a smaller line
// opening with the same 1 at 720. Other tests add a table or an appendix heading to it and still
// expect this one note.
const std::string kOneColumn = prose(72, 100) + marked(72, 170, "The method reads", "1", " every page in order.") +
                               foot(72, 720, "1 The method is described elsewhere.");
// The superscript is flattened to "reads1", as plain recognised text may have it, so the digit has
// to be found by the words around it. "Plain words." does not repeat the drawn prose: the Markdown
// needs to agree with the PDF at the mark and in the note, not everywhere.
const std::string kOneColumnMd =
    "<!-- source-page:1 -->\n\nPlain words.\n\nThe method reads1 every page in order.\n\n1 The method is described "
    "elsewhere.";

TEST(Footnotes, PlacedAtTheirMarksAndMovedToThePageEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> pdf_pages;
    // The same mark comes in several spellings, and each has to be replaced whole: "reads1",
    // "survey$^{†}$", "counts<sup>a</sup>" and "every 1 page". In the last one the space before
    // the mark stays, giving "every [^1] page".
    std::vector<std::string> markdown;
    // Moved notes gather at the page's end in reading order, even when the Markdown held the left
    // column's note between the two columns. Where a note cannot be placed, the expected text
    // equals the input, down to the escaped "\*".
    std::vector<std::string> expected;
    // Marker and label are separate: on the second page of the two-column case the printed marker
    // is "1" again, but the label is 3 because two notes came before it. A review flag does not
    // imply a null label: the note with "(cid:12)" is placed as 1 and still flagged, whereas a
    // note without a mark or without its text in the Markdown has a null label.
    Json records;
  };
  // Line lengths in the drawings matter. The dagger note's first line is the long one, so the note
  // runs on and "pro-" with "vince" becomes "province". In the permission case the note's line at
  // 700 is shorter than the lines below it, so the note ends there and the block from 710 stays in
  // the text.
  const std::vector<Case> cases = {
      {"one column, a numbered note",
       {kOneColumn},
       {kOneColumnMd},
       {"<!-- source-page:1 -->\n\nPlain words.\n\nThe method reads[^1] every page in order.\n\n[^1]: The method is "
        "described elsewhere."},
       {{{"page", 1}, {"marker", "1"}, {"text", "The method is described elsewhere."}, {"label", 1}, {"needs_review", false}}}},
      {"a dagger on two lines, hyphen joined, a recognised superscript",
       {prose(72, 100) + marked(72, 170, "Results of the survey", "†", " follow.") +
        foot(72, 712, "† The survey ran for two years and reached every pro-") + foot(72, 722, "vince of the country.")},
       {"<!-- source-page:1 -->\n\nResults of the survey$^{†}$ follow.\n\n† The survey ran for two years and reached "
        "every province of the country."},
       {"<!-- source-page:1 -->\n\nResults of the survey[^1] follow.\n\n[^1]: The survey ran for two years and reached "
        "every province of the country."},
       {{{"page", 1},
         {"marker", "†"},
         {"text", "The survey ran for two years and reached every province of the country."},
         {"label", 1},
         {"needs_review", false}}}},
      {"two columns and two pages: reading order and labels run on",
       {prose(72, 100) + marked(72, 170, "The left column", "1", " ends here.") + prose(320, 100) +
            marked(320, 170, "The right column", "2", " ends there.") + foot(72, 720, "1 A note of the left column.") +
            foot(320, 720, "2 A note of the right column."),
        kOneColumn},
       {"<!-- source-page:1 -->\n\nThe left column1 ends here.\n\n1 A note of the left column.\n\nThe right column2 ends "
        "there.\n\n2 A note of the right column.",
        kOneColumnMd},
       {"<!-- source-page:1 -->\n\nThe left column[^1] ends here.\n\nThe right column[^2] ends there.\n\n[^1]: A note of "
        "the left column.\n\n[^2]: A note of the right column.",
        "<!-- source-page:1 -->\n\nPlain words.\n\nThe method reads[^3] every page in order.\n\n[^3]: The method is "
        "described elsewhere."},
       {{{"page", 1}, {"marker", "1"}, {"text", "A note of the left column."}, {"label", 1}, {"needs_review", false}},
        {{"page", 1}, {"marker", "2"}, {"text", "A note of the right column."}, {"label", 2}, {"needs_review", false}},
        {{"page", 2}, {"marker", "1"}, {"text", "The method is described elsewhere."}, {"label", 3}, {"needs_review", false}}}},
      {"a letter marker, a superscript in the note too",
       {prose(72, 100) + marked(72, 170, "The table of counts", "a", " is below.") +
        pdf::text_line(72, 720, H, {{"a", 5, 3}, {"Counts are rounded.", 8}})},
       {"<!-- source-page:1 -->\n\nThe table of counts<sup>a</sup> is below.\n\naCounts are rounded."},
       {"<!-- source-page:1 -->\n\nThe table of counts[^1] is below.\n\n[^1]: Counts are rounded."},
       {{{"page", 1}, {"marker", "a"}, {"text", "Counts are rounded."}, {"label", 1}, {"needs_review", false}}}},
      {"a mark that opens a line takes its words from the line above",
       {prose(72, 100) + body(72, 170, "The method reads every") + marked(72, 182, "", "1", " page in order.") +
        foot(72, 720, "1 The method is described elsewhere.")},
       {"<!-- source-page:1 -->\n\nThe method reads every 1 page in order.\n\n1 The method is described elsewhere."},
       {"<!-- source-page:1 -->\n\nThe method reads every [^1] page in order.\n\n[^1]: The method is described "
        "elsewhere."},
       {{{"page", 1}, {"marker", "1"}, {"text", "The method is described elsewhere."}, {"label", 1}, {"needs_review", false}}}},
      {"glyph codes in the note: placed, and marked for review",
       {prose(72, 100) + marked(72, 170, "The method reads", "1", " every page.") +
        foot(72, 720, "1 Set in (cid:12) glyphs.")},
       {"<!-- source-page:1 -->\n\nThe method reads1 every page.\n\n1 Set in (cid:12) glyphs."},
       {"<!-- source-page:1 -->\n\nThe method reads[^1] every page.\n\n[^1]: Set in (cid:12) glyphs."},
       {{{"page", 1}, {"marker", "1"}, {"text", "Set in (cid:12) glyphs."}, {"label", 1}, {"needs_review", true}}}},
      {"no superscript in the body: kept where it is, for review",
       {prose(72, 100) + body(72, 170, "The method reads every page.") + foot(72, 720, "* Corresponding author.")},
       {"<!-- source-page:1 -->\n\nThe method reads every page.\n\n\\* Corresponding author."},
       {"<!-- source-page:1 -->\n\nThe method reads every page.\n\n\\* Corresponding author."},
       {{{"page", 1}, {"marker", "*"}, {"text", "Corresponding author."}, {"label", nullptr}, {"needs_review", true}}}},
      {"the route's text lost the note: nothing moves, for review",
       {kOneColumn},
       {"<!-- source-page:1 -->\n\nThe method reads1 every page in order."},
       {"<!-- source-page:1 -->\n\nThe method reads1 every page in order."},
       {{{"page", 1}, {"marker", "1"}, {"text", "The method is described elsewhere."}, {"label", nullptr}, {"needs_review", true}}}},
      {"small type that is no footnote: a caption, folios, body type at the foot",
       {prose(72, 100) + body(72, 660, "2 Body type at the foot.") + foot(72, 700, "Figure 1. The pages read in order.") +
        foot(72, 712, "a second line of the caption.") + foot(300, 760, "7") + foot(300, 772, "1 of 4") +
        foot(400, 772, "Page 2 of 9")},
       {"<!-- source-page:1 -->\n\n2 Body type at the foot.\n\nFigure 1. The pages read in order.\n\n7\n\n1 of 4"},
       {"<!-- source-page:1 -->\n\n2 Body type at the foot.\n\nFigure 1. The pages read in order.\n\n7\n\n1 of 4"},
       Json::array()},
      {"a note ends at its short line: the permission block below it is no part of it",
       {prose(72, 100) + marked(72, 170, "The method reads", "1", " every page in order.") +
        foot(72, 700, "1 The method is described elsewhere.") +
        foot(72, 710, "Permission to make digital or hard copies of all or part of this work for") +
        foot(72, 720, "personal or classroom use is granted without fee provided that copies are") +
        foot(72, 730, "not made or distributed for profit.")},
       {"<!-- source-page:1 -->\n\nThe method reads1 every page in order.\n\n1 The method is described elsewhere.\n\n"
        "Permission to make digital or hard copies of all or part of this work for personal or classroom use is "
        "granted without fee provided that copies are not made or distributed for profit."},
       {"<!-- source-page:1 -->\n\nThe method reads[^1] every page in order.\n\nPermission to make digital or hard "
        "copies of all or part of this work for personal or classroom use is granted without fee provided that copies "
        "are not made or distributed for profit.\n\n[^1]: The method is described elsewhere."},
       {{{"page", 1}, {"marker", "1"}, {"text", "The method is described elsewhere."}, {"label", 1}, {"needs_review", false}}}},
  };
  for (const Case& c : cases) {
    const Processed result = process_document_pages(page_records(c.markdown), document(c.pdf_pages), 1);
    // A fatal check, because the loop below indexes the result by the expected size. It also ends
    // the whole test, so later cases do not run after a wrong page count.
    ASSERT_EQ(result.pages.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(result.pages[i]["en"], c.expected[i]) << c.name;
      EXPECT_EQ(result.pages[i]["number"], i + 1) << c.name;
    }
    EXPECT_EQ(result.records, c.records) << c.name;
  }
}

std::string rule(double x0, double x1, double y) {
  // PDF space counts y up from the bottom, so the top-down y is flipped: a rule at 664 is drawn at
  // 792 - 664 = 128. The closing newline keeps the operators apart from the content joined after
  // it.
  return "0 G 0.5 w " + std::to_string(x0) + " " + std::to_string(H - y) + " m " + std::to_string(x1) + " " +
         std::to_string(H - y) + " l S\n";
}

// A note at the foot of the left column, where the paragraph that calls it goes on at the top of
// the right one: however the page's text holds the note (a block between the paragraph's halves,
// the last lines of the first half, or read into the line), the paragraph is whole again once the
// note is taken out; halves that are two paragraphs stay two.
TEST(Footnotes, AColumnNoteLeavesTheParagraphItInterruptsWhole) {
  // The left column breaks off in mid-sentence at 652, the note stands under a short rule at 676,
  // and the sentence goes on at the top of the right column at 100. All cases share this page;
  // what varies is how the Markdown holds the note.
  const std::vector<std::string> pdf_page = {
      prose(72, 100) + marked(72, 640, "and it reads the pages as the printer set", "1", " them and goes") +
      body(72, 652, "on across the foot of the column into the") + rule(72, 130, 664) +
      foot(72, 676, "1 The printer is named in the volume.") + body(320, 100, "next column, where it ends.") +
      prose(320, 112)};
  // Ends on "into the" with no full stop, which is what lets the next block count as the rest of
  // the same paragraph. The cases add a hyphen or a full stop here to change that outcome.
  const std::string first = "<!-- source-page:1 -->\n\nPlain words.\n\nAnd it reads the pages as the printer set1 them "
                            "and goes on across the foot of the column into the";
  const std::string note = "1 The printer is named in the volume.";
  // One text serves three layouts of the input: whether the note was a block, a last line or part
  // of the line, taking it out has to leave a single space between "the" and "next".
  const std::string whole = "<!-- source-page:1 -->\n\nPlain words.\n\nAnd it reads the pages as the printer set[^1] "
                            "them and goes on across the foot of the column into the next column, where it ends.\n\n"
                            "Plain words.\n\n[^1]: The printer is named in the volume.";
  struct Case {
    const char* name;
    std::string markdown, expected;
  };
  // The expected texts are cut from the shared strings. For the split word, `whole` is cut before
  // " column, where", its "into the next" becomes "into the second", and the new ending is added,
  // so "sec-" and "ond" must close up without a space. In the last two cases the 4 skips the
  // length of "set1" so that "set[^1]" takes its place. There a full stop, or a heading as the
  // next block, keeps the halves apart, even though "next" has a small initial.
  const std::vector<Case> cases = {
      {"a block between the halves", first + "\n\n" + note + "\n\nnext column, where it ends.\n\nPlain words.", whole},
      {"the first half's last lines", first + "\n" + note + "\n\nnext column, where it ends.\n\nPlain words.", whole},
      {"read into the line", first + " " + note + " next column, where it ends.\n\nPlain words.", whole},
      {"a word cut at the column's foot",
       text::replace_all(first, "into the", "into the sec-") + "\n\n" + note + "\n\nond column.",
       text::replace_all(whole.substr(0, whole.find(" column, where")), "into the next", "into the second") +
           " column.\n\n[^1]: The printer is named in the volume."},
      {"a sentence ends before the note",
       first + ".\n\n" + note + "\n\nnext column, where it ends.",
       first.substr(0, first.find("set1")) + "set[^1]" + first.substr(first.find("set1") + 4) +
           ".\n\nnext column, where it ends.\n\n[^1]: The printer is named in the volume."},
      {"a heading follows the note",
       first + "\n\n" + note + "\n\n## next column",
       first.substr(0, first.find("set1")) + "set[^1]" + first.substr(first.find("set1") + 4) +
           "\n\n## next column\n\n[^1]: The printer is named in the volume."},
  };
  for (const Case& c : cases) {
    const Processed result = process_document_pages(page_records({c.markdown}), document(pdf_page), 1);
    EXPECT_EQ(result.pages[0]["en"], c.expected) << c.name;
    // The record is the same for all cases, since the way the Markdown holds the note must not
    // change its marker, text or label.
    EXPECT_EQ(result.records, Json::array({{{"page", 1},
                                            {"marker", "1"},
                                            {"text", "The printer is named in the volume."},
                                            {"label", 1},
                                            {"needs_review", false}}}))
        << c.name;
  }
}

// Small type at the foot of a page that is no footnote: a table's cells, the entries of a
// numbered reference list. Only the real notes give records.
TEST(Footnotes, TableCellsAndReferenceEntriesAreNoFootnotes) {
  // The superscripts 1 and 2 match the numbers of the reference entries on purpose. Each entry
  // then has a mark in the body, so a matching mark is not enough to make it a note and the
  // heading has to rule it out.
  const std::string cited = prose(72, 100) + marked(72, 170, "As shown before", "1", " the pages read well.") +
                            marked(72, 182, "and in a later study", "2", " they read better.");
  // The entries look like notes in all other respects: size 8, in the lower half, opening with a
  // number and a full stop. The heading at 560 comes before them in reading order, which is what
  // excludes them.
  const std::string references = body(72, 560, "References") +
                                 foot(72, 600, "1. B. Writer, On the reading of typeset pages, 2021.") +
                                 foot(72, 612, "2. D. Scholar, Furniture of the printed page, 2019.");
  const Json real_note = {{"page", 1}, {"marker", "1"}, {"text", "The method is described elsewhere."}, {"label", 1},
                          {"needs_review", false}};
  struct Case {
    const char* name;
    std::vector<std::string> pdf_pages;
    std::vector<std::string> markdown;
    Json records;
  };
  // Each case removes a different false match. "3.001" opens with the cited 3 but its full stop
  // belongs to a decimal, and "12 0.75 0.80" has a number and a space but no letter. "1 Plain
  // reader" passes both tests and is excluded by the ruled table around it, while the note at 720
  // below the table still counts. In the last case the list stays open over page 2 until the
  // appendix heading on page 3, where the note gets label 1 because no reference entry used up a
  // number.
  const std::vector<Case> cases = {
      {"decimal cells of an unruled table",
       {prose(72, 100) + marked(72, 170, "The scores are", "3", " below.") + foot(72, 600, "3.001 0.520 0.610") +
        foot(72, 612, "12 0.75 0.80")},
       {"<!-- source-page:1 -->\n\nThe scores are3 below.\n\n3.001 0.520 0.610\n\n12 0.75 0.80"},
       Json::array()},
      {"rows of a ruled table that open with a number and words, above a real note",
       {kOneColumn + rule(72, 300, 590) + foot(80, 602, "Reader") + foot(220, 602, "Score") + rule(72, 300, 606) +
        foot(80, 618, "1 Plain reader") + foot(220, 618, "0.81") + foot(80, 630, "2 Careful reader") +
        foot(220, 630, "0.94") + rule(72, 300, 636)},
       {kOneColumnMd + "\n\n|Reader|Score|\n|---|---|\n|1 Plain reader|0.81|\n|2 Careful reader|0.94|"},
       {real_note}},
      {"a numbered reference list under its heading, cited by superscripts",
       {cited + references},
       {"<!-- source-page:1 -->\n\nAs shown before1 the pages read well.\n\nReferences\n\n1. B. Writer, On the "
        "reading of typeset pages, 2021.\n\n2. D. Scholar, Furniture of the printed page, 2019."},
       Json::array()},
      {"the list runs on over the next page, and an appendix brings the notes back",
       {cited + references,
        prose(72, 100, 3) + foot(72, 600, "3. E. Reader, Margins of the printed page, 2022."),
        body(72, 90, "Appendix A. Proofs") + kOneColumn},
       {"<!-- source-page:1 -->\n\nReferences",
        "<!-- source-page:2 -->\n\n3. E. Reader, Margins of the printed page, 2022.",
        "<!-- source-page:3 -->\n\nAppendix A. Proofs\n\n" + kOneColumnMd.substr(kOneColumnMd.find("Plain"))},
       {{{"page", 3}, {"marker", "1"}, {"text", "The method is described elsewhere."}, {"label", 1},
         {"needs_review", false}}}},
  };
  for (const Case& c : cases) {
    const Processed result = process_document_pages(page_records(c.markdown), document(c.pdf_pages), 1);
    EXPECT_EQ(result.records, c.records) << c.name;
    // Without a record nothing may move, so the pages must come back exactly as given. Cases with
    // a record do have changed text, and here just their records are compared.
    if (c.records.empty()) {
      EXPECT_EQ(result.pages, page_records(c.markdown)) << c.name;
    }
  }
}

TEST(Footnotes, OddInputComesBackUnchangedWithoutRecords) {
  const pdf::Document doc = document({kOneColumn});
  pdf::Builder::SaveOptions locked;
  // The document is later opened from its bytes without a password, so setting one here leaves it
  // locked to the code under test.
  locked.user_password = "secret";
  const Json one = page_records({kOneColumnMd});
  struct Case {
    const char* name;
    Json pages;
    // Held as a pointer so that cases can share a document. The documents are declared before the
    // table and outlive it.
    const pdf::Document* doc;
  };
  const pdf::Document locked_doc = document({kOneColumn}, locked);
  // Each input fails at a different point: the list itself, a page 4 in a one-page document, a
  // record without "en", a number given as text, and a PDF that cannot be read. The page text is
  // otherwise the one that yields a note, so an empty result comes from the odd part.
  const std::vector<Case> cases = {
      {"not a list", Json::object(), &doc},
      {"a page beyond the document", {{{"number", 4}, {"en", kOneColumnMd}}}, &doc},
      {"a page without English", {{{"number", 1}, {"zh", "译文"}}}, &doc},
      {"a page number that is no number", {{{"number", "one"}, {"en", kOneColumnMd}}}, &doc},
      {"a locked document", one, &locked_doc},
  };
  for (const Case& c : cases) {
    const Processed result = process_document_pages(c.pages, *c.doc, 1);
    // The input must come back in its own shape, so the object passed in place of a list is
    // returned as an object, while the records are still an empty array and not null.
    EXPECT_EQ(result.pages, c.pages) << c.name;
    EXPECT_EQ(result.records, Json::array()) << c.name;
  }
  // A record without a number stands for the page its place gives it.
  const Processed numbered = process_document_pages(Json::array({{{"en", kOneColumnMd}}}), doc, 1);
  // With start 1 and index 0 the record stands for page 1, where the note is. The colon in the
  // searched text matches the moved note itself and not its mark in the body.
  EXPECT_NE(numbered.pages[0]["en"].get<std::string>().find("[^1]: "), std::string::npos);
  // The same record with start 2 stands for page 2, which a one-page document does not have, so no
  // note is found. Together the two checks show that `start` is really used.
  EXPECT_TRUE(process_document_pages(Json::array({{{"en", kOneColumnMd}}}), doc, 2).records.empty());
}

}  // namespace
}  // namespace rovuqx::footnotes
