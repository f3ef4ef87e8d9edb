// The printed title of a paper and the identity units of its front matter.
//
// title_from_page finds the printed title on a PDF page (the empty text when none, or when two
// compete); format_pdf_title makes it the converted first page's one level-1 heading; frontmatter_identity_indices
// picks, among a paper's translation units, the author, affiliation, address, e-mail and ORCID units between the
// verified title and the Abstract, which stay untranslated. The text tests behind them (institution, authors) and the
// HTML character helpers are shared with the first-page reader.
//
// Everything is a pure function over its arguments and constants compiled once; any thread may
// call it. Only title_from_page reads a PDF, and it lets the pdf layer's errors pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::paper_facts {

inline constexpr std::string_view VERSION = "paper-facts-v1";

// The printed title of the page, as one line of text; empty when there is none.
std::string title_from_page(const pdf::Page& page);
// The same from a text page already extracted as title_from_page does it (images left out,
// ligatures and white space as drawn), the page's height and its document's metadata title.
std::string title_from_text(const pdf::TextPage& text, double height, std::string_view metadata_title);

// The converted first page with the title as its one level-1 heading at the top: the head lines
// that spell the title go, masthead lines become plain text, other level-1 head headings become
// level 2. Without a title, a single credible level-1 heading over an Abstract is promoted.
std::string format_pdf_title(std::string_view markdown, std::string_view title);
// True when the Markdown opens with a level-1 heading that is the PDF's file name or a masthead.
bool has_legacy_pdf_heading(std::string_view markdown, std::string_view source_stem);

struct PaperFactsOptions {
  bool generated_heading = false;        // the caller put the file-name heading in front itself
  std::optional<std::string> pdf_title;  // a title verified on the PDF's first page; empty: none
};
// The record {"version", "text", "changed", "title", "metadata", "source_sha256",
// "result_sha256"}: the Markdown with a level-1 file-name heading in front of the real title
// removed when the evidence is complete, else unchanged. Offsets count code points of the input.
Json prepare_paper_facts(std::string_view markdown, std::string_view source_path,
                         const PaperFactsOptions& options = {});

// One translation unit as this module reads it; `index` < 0 stands for "its list position".
struct UnitRow {
  long long index = -1;
  std::string source;
  std::string kind = "prose";
};

// The identity record {"version", "indices", "metadata", "title_index", "abstract_index",
// "localizable_labels", "enabled"}; detection is off (empty lists) without a title.
Json frontmatter_identity_indices(const std::vector<UnitRow>& units, const std::string* title = nullptr);
// The same for units given as JSON objects with optional "index", "source" and "kind".
Json frontmatter_identity_indices(const Json& units, const std::string* title = nullptr);

// True when the plain text names an institution (a university, department, laboratory, ...)
// and reads like no prose.
bool institution(std::string_view value);

// HTML text escaping without quotes: "&", "<" and ">" as character references.
std::string html_escape(std::string_view text);
// Character references decoded by the HTML5 rules (named with or without ";", decimal, hex).
std::string html_unescape(std::string_view text);

}  // namespace rovuqx::paper_facts
