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

const std::vector<NamedPattern>& pattern_table();

// The compiled pattern of that name. An unknown name is a programming error (std::logic_error).
const rx::Regex& pattern(std::string_view name);

}  // namespace rovuqx::paper_translation::detail
