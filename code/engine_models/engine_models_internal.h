// Helpers shared by the sources of engine_models; no other library includes this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/py.h"

namespace rovuqx::engine::detail {

// The stage route cfg["pipeline"]["stages"][stage], each missing level counting as empty.
inline const Json& stage_route(const Json& cfg, std::string_view stage) {
  return json::get(json::get(json::get(cfg, "pipeline"), "stages"), stage);
}

// An integer setting: its value when present and not null, else `fallback`; ValueError naming the
// key when it is not a whole number.
std::int64_t int_setting(const Json& cfg, std::string_view key, std::int64_t fallback);

}  // namespace rovuqx::engine::detail

#include <memory>

namespace rovuqx::engine {
class MarianTranslation;
namespace detail {
// The stand-in for the Marian model translation until that module is given to a Models.
std::shared_ptr<const MarianTranslation> unavailable_marian();
}  // namespace detail
}  // namespace rovuqx::engine

namespace rovuqx::engine::detail {}  // namespace rovuqx::engine::detail
