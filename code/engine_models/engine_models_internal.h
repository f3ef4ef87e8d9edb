// Helpers shared by the sources of engine_models; no other library includes this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/py.h"

namespace rovuqx::engine {
class MarianTranslation;
}

namespace rovuqx::engine::detail {

// The stage route cfg["pipeline"]["stages"][stage], each missing level counting as empty.
inline const Json& stage_route(const Json& cfg, std::string_view stage) {
  return json::get(json::get(json::get(cfg, "pipeline"), "stages"), stage);
}

// An integer setting: its value when present and not null, else `fallback`; ValueError naming the
// key when it is not a whole number.
std::int64_t int_setting(const Json& cfg, std::string_view key, std::int64_t fallback);

// The Marian translation of a Models built without one (ModelsOptions::marian empty): every call
// raises that the Marian model is unavailable.
std::shared_ptr<const MarianTranslation> unavailable_marian();

}  // namespace rovuqx::engine::detail
