// Clean-up helpers for papers: watermark lines and the lines of a PDF that page extraction leaves
// out (running heads and feet, folios, margin line numbers, repository stamps).
//
// WATERMARK(): the pattern of a watermark line, to be matched against a line's whole trimmed
// text (fullmatch): download and licence notices, "Preprint", "Draft", "Confidential" and the
// like. A repository stamp is told by its position as well as its text, so it is not here but
// among the ignored lines.
// ignored_pdf_lines(doc): one entry per page (index = page number - 1), the boxes of the page's
// furniture:
// - running heads and feet: lines in the top or bottom 15 % of the page, or in its first or last
//   row within 25 % of that edge, whose text with digits ignored holds a letter and recurs in
//   such a place on at least 2 pages and on at least 30 % of the readable pages, or on at least 3
//   pages and half the pages from its first to its last (a chapter's head); the lines of the
//   first page set more than 1.1 times that page's body type (its title, which the later pages
//   may repeat as their head) count as occurrences but are never removed;
// - folios: bare numbers in those places, not set larger than that (a section number is not one),
//   whose value minus the page number is the same on at least as many pages, and the lines that
//   share a row with a folio there (the running head of a class that alternates its heads);
// - margin line numbers: three or more bare numbers on one page, aligned on one edge, rising
//   from top to bottom, three in four of them beside a line of text that is set larger or is
//   long (not a section number, not a table column); then, on every page, each bare number on
//   the edge of a column so found on any page and in its type (within 0.5 points);
// - repository stamps set vertically ("arXiv:2101.01234v2 [cs.CL] 5 Jan 2021": identifier,
//   version, category and date).
// A page that cannot be read gets an empty entry (its extraction reports the fault). A locked
// document raises ValueError.
// overlaps_ignored(rect, ignored): true when at least half of `rect` lies within one ignored box.
// clean_generated_markdown, join_pages and repair_column_abstract rewrite Markdown and never
// raise; fenced code, display math and tables pass through them unchanged.
// Thread-safe; the patterns are compiled once.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/rx.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::paper_scrub {

// The ignored lines of one page.
using IgnoredLines = std::vector<pdf::Rect>;

const rx::Regex& WATERMARK();

bool overlaps_ignored(const pdf::Rect& rect, const IgnoredLines& ignored);

std::vector<IgnoredLines> ignored_pdf_lines(const pdf::Document& doc);
// The same over copies of one PDF (such as Document::open_isolated gives), each read on a thread
// of its own. The pages [first, end) (0-based) are read first, each copy its copy_share of them,
// then each copy its share of the pages before and after: a copy that goes on to convert its
// share of that range finds its pages read. Each copy is used by its thread alone meanwhile.
std::vector<IgnoredLines> ignored_pdf_lines(const std::vector<pdf::Document>& copies, int first, int end);
// The indexes [from, to) of the run of [begin, end) that copy k of `copies` takes: one run of
// neighbouring pages each, since neighbours share fonts and objects, which every copy that reads
// them loads (and a kept reading holds) again.
std::pair<int, int> copy_share(int begin, int end, int copies, int k);

// Markdown with each figure caption kept with its figure: a paragraph that opens with a figure label
// ("Figure 3", "Fig. 3", "图 3") and follows, after blank lines, a line that is only an image
// comes directly under that line. Fenced code is left alone. Never raises (captions.cpp).
std::string group_figure_captions(std::string_view markdown);

// {"text": the Markdown cleaned}: a model's ```markdown fence around the whole page taken off
// (comment lines such as the source-page marker may stand before it), trailing white space and
// watermark lines (WATERMARK()) removed, runs of blank lines made one, "\r\n" made "\n", and
// no blank line at either end. Blocks are otherwise kept line for line (markdown.cpp).
Json clean_generated_markdown(std::string_view markdown);

// One document from the page texts in page order, empty pages left out, one blank line between
// pages. A paragraph that a page break cut is mended: when a page's last block is a paragraph that
// ends without sentence punctuation and the next page's first block after its comment lines (the
// source-page marker) is a paragraph that begins with a lower-case letter, the two become one
// paragraph at the end of the first page (a word hyphenated across the break is joined), and the
// next page's marker follows it. Headings, lists, quotes, tables, math, fences and pages with an
// unclosed fence or math block are never joined (markdown.cpp).
std::string join_pages(const std::vector<std::string>& texts);

// The page Markdown with the abstract of `front` (a front matter record; only "abstract" is read)
// put back whole: when at least 80 % of the abstract's words are found in the Markdown's
// paragraphs but not as one paragraph in order, the abstract's words are taken out of the
// paragraphs that hold them (what else they hold, such as the side column's lines, stays) and the
// abstract stands whole after its "Abstract" heading, or under a new "## Abstract" heading where
// its first piece stood. Otherwise, and for a record without an abstract, the Markdown comes back
// unchanged; a repaired page is unchanged by a second repair (abstract.cpp).
std::string repair_column_abstract(std::string_view markdown, const Json& front);

}  // namespace rovuqx::paper_scrub
