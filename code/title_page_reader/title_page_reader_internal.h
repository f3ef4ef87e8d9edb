// The steps of the first-page reader, shared by its source files and its tests; no other module
// includes this header.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/rx.h"
#include "code/title_page_reader/title_page_reader.h"

namespace rovuqx::title_page_reader::detail {

// Fonts that look mathematical and whose glyphs are decoded here; any other such font is refused.
bool known_math(std::string_view font);
// "math|pxmi|symbol|dingbat|^(?:cmmi|cmsy|cmex)\d*", searched in a lower-case font name.
const rx::Regex& special_font();

// The page's raw character layer, as native_spans and the title detection read it.
pdf::TextPage raw_text(const pdf::Page& page);
// The page's spans in character-layer order (text blocks only; alpha-0 and empty spans left out).
std::vector<Span> native_spans(const pdf::Page& page);
// The same for an extracted text page, which must hold character records.
std::vector<Span> spans_of(const pdf::TextPage& page);
// Lower case, and only the part after the last "+".
std::string font_key(std::string_view font);

// Rows by baseline: a span joins the last row while its baseline lies within `tolerance` of that
// row's first (smallest) baseline. Rows top to bottom, each sorted by x (stable).
std::vector<Row> nearby_rows(const std::vector<const Span*>& spans, double tolerance = 1);
std::vector<const Span*> pointers(const std::vector<Span>& spans);

// A token: a decimal number or a run of what is neither white space nor a digit.
const rx::Regex& token_rx();
// The tokens of one span, TeX for its mathematical glyphs; raises UncertainLayout.
std::vector<Token> span_tokens(const Span& s);

// Plain text of a row, a space where the gap exceeds 0.18 of the span's size, white space collapsed.
std::string plain(const Row& row);
// `previous` and `text` joined as lines of one paragraph (soft hyphen dropped, "-" kept).
std::string append_line(std::string_view previous, std::string_view text);
// "root", "bar" or "" for a drawn piece of a radical sign; raises UncertainLayout.
std::string radical_part(const Span& s);
std::string tex(const std::vector<Token>& tokens);
void add_radicals(std::vector<Token>& tokens, const Row& ornaments, double size);
// The row's text with inline math between "$" signs, and the number of formulas in it.
std::pair<std::string, int> render_line(const Row& row, const Row& ornaments, double size);

const rx::Regex& sidebar_rx();      // whole match
const rx::Regex& doi_link_rx();     // whole match
const rx::Regex& issn_rx();         // search
const rx::Regex& pages_rx();        // search
const rx::Regex& journal_url_rx();  // whole match

// Side-bar history fields, keys in first-seen order; raises UncertainLayout.
Json side_fields(const std::vector<Row>& rows);
// The masthead lines found by the topmost ISSN line; empty when there is none.
std::vector<std::string> masthead(const std::vector<const Span*>& spans, double height, double abstract_y);
// The abstract's text with inline TeX and its formula count; raises UncertainLayout.
std::pair<std::string, int> abstract_body(const std::vector<const Span*>& spans);

// The affiliation paragraphs above the abstract heading's baseline; empty on any doubt.
std::vector<std::string> affiliations(const std::vector<const Span*>& spans, double abstract_y);

const rx::Regex& abstract_rx();  // whole match of a trimmed span
const rx::Regex& field_rx();     // start match
const rx::Regex& intro_rx();     // start match
// Text with inline math: escaped for Markdown outside its "$" pairs.
std::string escape_prose(std::string_view text);
// The record of one open page; raises UncertainLayout.
Json from_page(const pdf::Page& page);

}  // namespace rovuqx::title_page_reader::detail
