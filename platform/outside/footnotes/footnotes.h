// Footnotes of a converted paper, found as the PDF sets them and turned into Markdown footnotes.
//
// process_document_pages(pages, doc, start): takes the page records ({"number", "en"}) in page
// order and the source PDF; a record without a number stands for page start + its index. On each
// page a footnote is a run of lines at the foot of its column (no body-size line below it in that
// column, in the lower half of the page) set in type smaller than the page's body, whose first line
// opens with a marker: a number, *, ∗, †, ‡, §, ¶ or ‖ (set as a superscript, or a number followed by
// a space, "." or ")", not by a decimal's digits), or a lower-case letter set as a superscript, and
// whose text holds a letter; it runs on over the lines below it while each line above runs to
// the notes' right edge (a short line ends it). A folio ("7", "1 of 4", "Page 2") is none. Lines of a table the pdf layer finds on the page, and lines of the
// reference list (from its "References" or "Bibliography" heading, in reading order and over the
// later pages, to an appendix heading), are never footnotes. Returns the page records to keep and
// one record per footnote, in page and reading order:
//   {"page", "marker", "text" (the footnote's words without the marker, lines joined),
//    "label" (N of its Markdown footnote, or null when the page text keeps it as it was),
//    "needs_review" (true when quality::text_defects finds defects in the text, the marker has no
//    superscript of its own in the page's body, or the footnote cannot be placed in the Markdown)}.
// A footnote whose text and whose body mark are both found in the page's Markdown leaves its place
// there: the mark becomes "[^N]" and "[^N]: text" follows at the page's end, N counting the
// document's footnotes from 1; any other footnote stays as the page has it, so no text is lost.
// The text closes over a moved note's place: inside a line one space stays; between blocks (a
// note at a column's foot stands between the halves of the paragraph that goes on in the next
// column) the page is mended there as paper_scrub::join_pages mends a page break.
// Pages without such a footnote come back unchanged.
// Pure; never raises for odd input: a locked or unreadable page yields no records and is kept.
#pragma once

#include <utility>

#include "base/json.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::footnotes {

struct Processed {
  Json pages;
  Json records = Json::array();
};

Processed process_document_pages(const Json& pages, const pdf::Document& doc, int start);

}  // namespace rovuqx::footnotes
