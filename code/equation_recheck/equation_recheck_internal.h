// Internal pieces of equation_recheck, open to its tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::equation_recheck::detail {

// The clean-up of a second reading before it stands in the page.
std::string sanitize_tex(std::string_view text);
// The review model's label from the task configuration.
std::string review_label(const Json& cfg);
// A model answer without code fences, math delimiters, \tag commands and a trailing "(number)".
std::string clean_reading(std::string_view answer, std::string_view number);
// Why a cleaned reading may not be used (empty, structurally broken, far too long), or none.
std::optional<std::string> reading_fault(std::string_view cleaned, std::string_view latex);

}  // namespace rovuqx::equation_recheck::detail
