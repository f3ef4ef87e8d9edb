// The named pattern table of the module `paper_translation`; no other module includes this header.
//
// Every pattern of the paper translation is written once here, with its flags, and compiled once
// on first use. The golden test compares each text and its matches with Python's `re`
// (tools/golden_paper_translation.py holds the same table).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/rx.h"

namespace rovuqx::paper_translation::detail {

using rx::NamedPattern;

const rx::PatternTable& pattern_table();

// The compiled pattern of that name (compiled once, on first use).
inline const rx::Regex& pattern(std::string_view name) { return pattern_table().get(name); }

}  // namespace rovuqx::paper_translation::detail
