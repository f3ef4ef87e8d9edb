// The user's glossary, as tasks freeze it.
//
// merged() reads the user's terms from the live settings (`glossary` in settings.json: a list of
// {"source", "target", "case_sensitive"}) and returns them merged into one clean list: source and
// target as trimmed text, entries with an empty source or target dropped, "case_sensitive" a
// boolean (false when absent). A later entry for the same source (compared case-folded unless the
// entry is case-sensitive) replaces the earlier one in its place. A fresh list at each call.
// A `glossary` value that is not a list raises ValueError; settings read errors pass through.
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::glossary {

Json merged();

// The merge rule over a given term list (for callers that hold one already).
Json merge(const Json& terms);

// The term list in use for a task: the given entries (merged as above) followed by the built-in
// default entries whose source the list does not already hold (terms.cpp). A fresh list.
Json with_defaults(const Json& glossary);

// `text` with every occurrence of a term's source replaced by a keep marker ("ROVUKEEP", the
// six-digit index into `saved`, "END"); the term's target is appended to `saved` for each one, so
// restoring the markers writes the rendering. Longer sources win over shorter ones; a source that
// begins or ends with an ASCII letter or digit must stand as a whole word there; matching ignores
// case unless the entry is case-sensitive; existing keep markers are left alone. Entries without
// a source or target are skipped. A `terms` value that is not a list raises ValueError.
std::string protect_terms(std::string_view text, std::vector<std::string>& saved, const Json& terms);

}  // namespace rovuqx::glossary
