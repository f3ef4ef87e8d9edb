// Internal to marian_runner: its named pattern table, which the golden test compares with
// Python's `re` (tools/golden_marian_runner.py).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/rx.h"

namespace rovuqx::marian_runner::detail {

using rx::NamedPattern;
const rx::PatternTable& pattern_table();
// The compiled pattern of that name (compiled once, on first use).
inline const rx::Regex& pattern(std::string_view name) { return pattern_table().get(name); }

}  // namespace rovuqx::marian_runner::detail
