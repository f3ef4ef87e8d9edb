// Helpers shared by the sources of flow_preferences; no other module includes this header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"

namespace rovuqx::flow_preferences::detail {

namespace fs = std::filesystem;

inline constexpr const char* kInvalidStage = "无效模型步骤";
inline constexpr const char* kNotDeployed = "：请选择已完整部署、具备对应适配器的本地模型";
inline constexpr const char* kAutoNotDeployed = "：自动选择的本地模型尚未完整部署或没有指令模板，请下载适配模型或选择在线模型";
inline constexpr const char* kDocumentFallbackName = "PaddleOCR-VL（按需加载）";

// The preferences file exists but cannot be used (unreadable, not JSON, wrong shape, another
// version). Only a reset gets past it.
class StoredFileError : public ValueError {
 public:
  using ValueError::ValueError;
};

// The saved API profiles (profiles()), read from the store at the first choice that runs online
// and kept for the rest of the call: a store that cannot be loaded then fails only what needs a
// profile, with the store's own message.
class OnlineProfiles {
 public:
  // The profiles when `choice` is an online one, else an empty list.
  const Json& for_choice(const Json& choice);

 private:
  std::optional<Json> loaded_;
};

// The live settings with their model folders, by weights_folders::live_config().
Json live_config();

// A stage choice's mode: its "mode" member, "auto" when the choice has none.
Json mode_of(const Json& choice);
bool is_mode(const Json& choice, std::string_view mode);
// The resolved absolute form of a path text, as text.
std::string resolved(const std::string& path);
// The first entry of `pool` (a list of records) whose "path" equals `path`, or null.
const Json* find_path(const Json& pool, const Json& path);
// A path's own last name, trailing separators ignored.
std::string own_name(const fs::path& path);

}  // namespace rovuqx::flow_preferences::detail
