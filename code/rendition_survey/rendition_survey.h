// The audit of untranslated English in a translated paper: which units still lack an accepted
// translation or still read as English.
//
// scan_untranslated() walks the paper translation's units with their accepted translations and
// failure records and returns one finding per unit that needs another translation, in unit order:
// {"index", "source_sha256", "reason", "evidence"}, reason "missing", "primary_failed",
// "unchanged_english", "no_chinese" or "english_sentence". Units of the kinds in SKIP_KINDS, blank
// units, contact lines, author-name lines, text with nothing to translate and one-token headings
// of names or acronyms are never flagged. The text tests behind it (identity_links, view,
// name_line, strong_residue) are offered in `detail`.
//
// Pure functions: no state, files, model or clock; compiled patterns are shared read-only, so any
// thread may call them. Nothing here raises for any text; a unit index that is not an integer
// cannot occur (units carry integers).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "code/paper_translation_units/paper_translation_units.h"

namespace rovuqx::rendition_survey {

inline constexpr std::string_view VERSION = "rendition-survey-v1-source-aligned";

// Unit kinds that are never audited.
const std::set<std::string, std::less<>>& SKIP_KINDS();

struct ScanOptions {
  std::vector<std::int64_t> metadata_indices{};  // units never audited
};

// `failures` are paper-translation failure records (a JSON list; records that are not objects, or
// whose "index"/"block" is not an integer, are ignored).
// `translations` holds the accepted text of each unit by unit index.
Json scan_untranslated(const std::vector<paper_translation::Unit>& units,
                       const std::map<std::int64_t, std::string>& translations, const Json& failures = Json::array(),
                       const ScanOptions& options = {});

namespace detail {

// SHA-256 of the UTF-8 text, 64 lower-case hex digits.
std::string digest(std::string_view source);
// The text with links that only carry an identity (an e-mail address, a web address, a domain,
// a mailto link labelled with its own address) replaced by one space.
std::string identity_links(std::string_view text);
// The visible prose the audit compares: identity links, the paper translation's prose filter,
// bracketed and quoted spans, identifiers and acronyms removed (headings keep brackets, quotes and
// acronyms), blanks folded, trimmed.
std::string view(std::string_view text, bool heading = false);
// True when `source` is a line of author names with superscript affiliation marks.
bool name_line(std::string_view source, bool heading);
// The first run of English words of `target` carried over from `source` (at most 240 characters),
// or "" when there is none.
std::string strong_residue(std::string_view source, std::string_view target, bool heading);

}  // namespace detail
}  // namespace rovuqx::rendition_survey
