// Pieces shared by the files of the upper library; no other module includes this header.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"

namespace rovuqx::paper_translation::detail {

namespace fs = std::filesystem;

// An English Markdown file as the run reads it: UTF-8, a leading byte-order mark dropped, "\r\n"
// and "\r" read as "\n".
std::string read_markdown(const fs::path& path);

// The unit cache file of a unit: "<index>-<16 hex of its source digest>.json" in the run's folder.
fs::path cache_file(const fs::path& folder, std::int64_t index, const std::string& source_sha256);
// Writes {"version", "source_sha256", "translation"} whole.
void write_cache(const fs::path& file, const std::string& source_sha256, const std::string& translation);

}  // namespace rovuqx::paper_translation::detail
