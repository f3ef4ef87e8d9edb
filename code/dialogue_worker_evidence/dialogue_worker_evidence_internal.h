// Inside dialogue_worker_evidence: the named patterns, the retrieval tables and the Markdown
// escaping of public text, for the library's tests.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/rx.h"

namespace rovuqx::dialogue_worker::detail {

const rx::PatternTable& pattern_table();
inline const rx::Regex& pattern(std::string_view name) { return pattern_table().get(name); }

// The search terms of a (normalised) question.
std::set<std::string> terms(std::string_view question);
const std::set<std::string>& english_stop_words();
const std::set<std::string>& chinese_stop_pieces();
const std::vector<std::pair<std::string, std::string>>& key_words();

// The excerpt's first sentence, stripped.
std::string first_sentence(std::string_view excerpt);

// Public text as inert Markdown inside one line: white space runs as one space, and the
// characters that would open emphasis, code, links, HTML or math escaped with a backslash.
std::string inert_markdown(std::string_view text);

}  // namespace rovuqx::dialogue_worker::detail
