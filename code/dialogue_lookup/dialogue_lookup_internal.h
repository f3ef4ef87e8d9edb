// Inside dialogue_lookup: the named pattern table and the stop words, for the module's tests.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/rx.h"
#include "code/dialogue_lookup/dialogue_lookup.h"

namespace rovuqx::dialogue_lookup::detail {

const rx::PatternTable& pattern_table();
const rx::Regex& pattern(std::string_view name);
const std::set<std::string>& stop_words();
// The decision step alone: none when the model declines; ValueError for a bad reply.
std::optional<std::pair<std::string, std::vector<std::string>>> model_plan(const Json& request, const Generate& generate,
                                                                           const LookupServices& services);
// The two chat messages for a planning request.
Json planning_messages(const Json& request);

}  // namespace rovuqx::dialogue_lookup::detail
