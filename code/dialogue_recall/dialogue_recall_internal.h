// Inside dialogue_recall: the identifier rules, the summary of one file and the recall patterns,
// for the module's tests.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/rx.h"

namespace rovuqx::dialogue_recall::detail {

namespace fs = std::filesystem;

// The conversations folder (created when missing).
fs::path base();
// The file an identifier names and its kind ("active" or "archive"); the file need not exist.
std::pair<fs::path, std::string> path(const Json& identifier);
// The history_item of the record `data` read from `file` of kind `kind`.
Json metadata(const fs::path& file, const std::string& kind, const Json& data);
Json activate_record(const Json& identifier, const std::optional<std::string>& document, bool copy_binding);

// The named patterns (recall and identifiers), compiled once.
const rx::PatternTable& pattern_table();
inline const rx::Regex& pattern(std::string_view name) { return pattern_table().get(name); }

}  // namespace rovuqx::dialogue_recall::detail
