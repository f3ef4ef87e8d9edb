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

#include "base/json.h"

namespace rovuqx::glossary {

Json merged();

// The merge rule over a given term list (for callers that hold one already).
Json merge(const Json& terms);

}  // namespace rovuqx::glossary
