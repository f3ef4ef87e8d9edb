// Clean-up helpers for papers: watermark lines and the lines of a PDF that page extraction leaves
// out (running heads and feet, page numbers).
//
// WATERMARK(): the pattern of a watermark line, to be matched against a line's whole trimmed
// text (fullmatch): repository stamps ("arXiv:2101.01234v2 [cs.CL] 5 Jan 2021"), download and
// licence notices, "Preprint", "Draft", "Confidential" and the like.
// ignored_pdf_lines(doc): one entry per page (index = page number - 1), the boxes of the lines in
// the top or bottom tenth of the page whose text, with digits ignored, recurs in the same band on
// at least 3 pages and on at least 30 % of the document's pages. Documents of fewer than 3 pages
// ignore nothing; a page that cannot be read gets an empty entry (its extraction reports the
// fault). A locked document raises ValueError.
// overlaps_ignored(rect, ignored): true when at least half of `rect` lies within one ignored box.
// Thread-safe; the pattern is compiled once.
#pragma once

#include <vector>

#include "base/rx.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::paper_scrub {

// The ignored lines of one page.
using IgnoredLines = std::vector<pdf::Rect>;

const rx::Regex& WATERMARK();

bool overlaps_ignored(const pdf::Rect& rect, const IgnoredLines& ignored);

std::vector<IgnoredLines> ignored_pdf_lines(const pdf::Document& doc);

}  // namespace rovuqx::paper_scrub
