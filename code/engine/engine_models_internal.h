// Helpers shared by the sources of engine_models; no other library includes this header.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/py.h"

namespace rovuqx::engine::detail {

// cfg.get(key): the member of an object, or null for a missing key or a non-object.
inline const Json& member(const Json& object, std::string_view key) {
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// str(value), or "" for null (a missing setting reads as no text).
inline std::string text_of(const Json& value) { return value.is_null() ? std::string() : py::str(value); }

// The stage route cfg["pipeline"]["stages"][stage], each missing level counting as empty.
inline const Json& stage_route(const Json& cfg, std::string_view stage) {
  return member(member(member(cfg, "pipeline"), "stages"), stage);
}

// An integer setting: its value when present and not null, else `fallback`; ValueError naming the
// key when it is not a whole number.
std::int64_t int_setting(const Json& cfg, std::string_view key, std::int64_t fallback);

// Creates a folder with its missing parents; OSError naming the folder when that fails.
void ensure_folder(const std::filesystem::path& folder);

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
