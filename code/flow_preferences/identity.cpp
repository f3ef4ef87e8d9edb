// Stage identity: one digest of everything that decides what a model step produces.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "base/errors.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/text.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/flow_preferences/flow_preferences_internal.h"
#include "code/template_preferences/template_preferences.h"

namespace rovuqx::flow_preferences {

namespace {

struct WeightFile {
  std::string name;
  std::string order;  // lower-cased name: the platform order of the listing
  std::int64_t bytes;
  std::int64_t mtime_ns;
};

// Name, size and modification time of every *.safetensors entry directly in the folder. A
// missing folder holds none; a file that cannot be examined fails the call.
std::vector<WeightFile> weight_files(const fs::path& folder) {
  std::vector<WeightFile> out;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::ends_with(name, ".safetensors")) continue;
    struct stat st;
    if (::stat(it->path().c_str(), &st) != 0)
      throw OSError("无法读取模型文件状态：" + it->path().string() + "（" + errno_text(errno) + "）");
    out.push_back({name, text::lower(name), static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  if (ec) throw OSError("无法列出模型文件夹：" + folder.string() + "（" + ec.message() + "）");
  std::sort(out.begin(), out.end(), [](const WeightFile& a, const WeightFile& b) {
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
  return out;
}

}  // namespace

std::string stage_identity(const Json& cfg, std::string_view stage) {
  const Json effective = stage_config(cfg, stage);
  const bool text_stage = is_text_stage(stage);
  const Json& folder_value = json::get(effective, text_stage ? "text_model" : "document_model");
  const std::string folder = py::truthy(folder_value) ? py::str(folder_value) : std::string();

  Json record = Json::object();
  for (const char* key : {"provider", "text_backend", "text_model", "document_model", "online_model", "api_base_url",
                          "profile_id", "api_config_sha256", "max_new_tokens"}) {
    record[key] = json::get(effective, key);
  }
  if (text_stage) {
    record["math_input"] = json::get(effective, "math_input");
    const Json& snapshot = json::get(cfg, "prompt_snapshot");
    if (py::truthy(snapshot)) {
      // A Marian model renders no prompt, so template edits must not make its results stale.
      record["prompt_template_sha256"] = json::get(effective, "text_backend") == "opus-mt"
                                             ? "not-used-by-opus-mt"
                                             : template_preferences::stage_fingerprint(stage, snapshot);
    }
  }
  if (json::get(effective, "provider") != "online" && !folder.empty()) {
    Json listed = Json::array();
    for (const WeightFile& file : weight_files(folder)) listed.push_back(Json::array({file.name, file.bytes, file.mtime_ns}));
    record["files"] = std::move(listed);
    std::error_code ec;
    const fs::path config = fs::path(folder) / "config.json";
    if (fs::is_regular_file(config, ec)) record["config_sha256"] = hash::sha256_file_hex(config);
  }
  return hash::sha256_hex(json::canonical(record));
}

}  // namespace rovuqx::flow_preferences
