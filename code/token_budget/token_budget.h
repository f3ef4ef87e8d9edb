// Token limits of chat models and the token budget of one chat turn.
//
// Three sources of limits: the per-model limits a provider published in its model list (stored in
// an API profile's "model_metadata"), a built-in table for DeepSeek's official service, and the
// configuration files of a local model folder. online_limits / local_limits turn them into one
// context limits record; budgets() reduces a record and the user's requested budget to the pair
// a chat turn works with.
//
// Every number from outside passes token_limit(): an integer from 1 to 2147483647, anything else
// counts as unknown. Nothing here raises on malformed or missing limit data, and unreadable model
// files count as empty. Pure functions without state or locks; any thread may call them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::token_budget {

// The context size assumed when nothing is published.
inline constexpr std::int64_t UNKNOWN_CONTEXT_LIMIT = 200000;

// The value as a token limit: booleans, floats, out-of-range integers and anything but a string of
// decimal digits (full-width digits included) give nothing.
std::optional<std::int64_t> token_limit(const Json& value);

// What one entry of a provider's model list says: {"window", "input", "output"}, each key only
// when the entry published a valid value for it. A non-object gives {}.
Json model_metadata(const Json& item);

// Context limits record of an online model: {"model_limit", "input_limit", "output_limit",
// "default_limit", "runtime_limit", "source"}. `profile` is an API profile (its "model_metadata"
// and "base_url" are read, both optional).
Json online_limits(const Json& profile, const std::string& model);

// Context limits record of a local model folder: {"model_limit", "runtime_limit",
// "default_limit", "input_limit", "output_limit", "source"}. Reads config.json and
// tokenizer_config.json; `device` "auto" allows the larger runtime budget.
Json local_limits(const std::filesystem::path& model, std::string_view device);

struct Budgets {
  std::int64_t requested;  // the user's request, or the record's default
  std::int64_t effective;  // requested, capped by the known model and runtime limits
};

// The budget pair of a turn. `manual` is the user's request in any form (null: none). A record
// without an integer "default_limit" raises ValueError when no valid request is given.
Budgets budgets(const Json& limits, const Json& manual = nullptr);

namespace detail {
// Host name of a URL as urllib's urlsplit gives it (lower case, no port or brackets); empty when
// the URL has none or cannot be split.
std::string url_hostname(std::string_view url);
}  // namespace detail

}  // namespace rovuqx::token_budget
