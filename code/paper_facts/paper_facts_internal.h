// The text forms and tests of paper_facts, shared by its sources and tests only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/rx.h"
#include "code/paper_facts/paper_facts.h"

namespace rovuqx::paper_facts::detail {

const rx::Regex& heading_rx();
const rx::Regex& comment_rx();
const rx::Regex& section_rx();     // whole match
const rx::Regex& masthead_rx();    // whole match
const rx::Regex& body_start_rx();  // start match
const rx::Regex& org_rx();
const rx::Regex& email_rx();
const rx::Regex& orcid_rx();
const rx::Regex& label_rx();  // start match

bool body_word(std::string_view folded);
bool particle(std::string_view folded);

std::string plain(std::string_view value);
bool same(std::string_view left, std::string_view right);
std::string front_plain(std::string_view value);
std::string title_key(std::string_view value);
std::vector<std::string> words(std::string_view value);

bool authors(std::string_view raw, std::string_view value, bool allow_unmarked = false);
bool address_identity(std::string_view raw);
bool passive(std::string_view value);

bool possible_title(std::string_view value);
bool paper_title_words(std::string_view value);
std::string join_title_lines(const std::vector<std::string>& lines);

// One line of a page's text layer as the title detection reads it.
struct TitleRow {
  pdf::Rect box;
  double size = 0;
  std::string font;
  std::string text;
};
// The title among `rows` (extraction order) of a page `height` high, by the metadata title.
std::string title_from_rows(std::vector<TitleRow> rows, double height, std::string_view metadata_title);
std::vector<TitleRow> title_rows(const pdf::TextPage& page);

}  // namespace rovuqx::paper_facts::detail
