// The stage catalogue, the preferences file and the validation of one stage choice.
#include <cstdlib>

#include "base/clock.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/py.h"
#include "base/text.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/flow_preferences/flow_preferences_internal.h"
#include "code/weights_folders/weights_folders.h"
#include "platform/outside/ocr_remote/ocr_remote.h"

namespace rovuqx::flow_preferences {

// Holds the stage catalogue and loads, checks and fingerprints the file with the user's choice per
// stage. stored lays the file over defaults(), so each catalogued stage has a choice even when the
// file is absent or names only some. validate reduces a proposed choice to the few keys that are
// kept, and revision hashes the resulting record so that a save can notice a change made
// elsewhere. The file lies under ROOT unless the environment names another path.
settings::RootBinding ROOT;

namespace detail {

Json live_config() { return weights_folders::live_config(); }

// A choice without a mode counts as automatic.
Json mode_of(const Json& choice) { return json::has(choice, "mode") ? choice["mode"] : Json("auto"); }

bool is_mode(const Json& choice, std::string_view mode) {
  const Json value = mode_of(choice);
  // The type is tested first because get_ref throws on a value that is not a string.
  return value.is_string() && value.get_ref<const std::string&>() == mode;
}

std::string resolved(const std::string& path) { return files::utf8(files::resolve(files::path_from_utf8(path))); }

// The result points into pool and is valid only as long as pool is. Paths must match exactly,
// which is why validate resolves the given path before asking.
const Json* find_path(const Json& pool, const Json& path) {
  if (!pool.is_array()) return nullptr;
  for (const Json& entry : pool) {
    if (entry.is_object() && entry.contains("path") && entry["path"] == path) return &entry;
  }
  return nullptr;
}

// Steps up past a trailing separator, so "/m/Qwen/" gives "Qwen" and not an empty name.
std::string own_name(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  return files::utf8(p.filename());
}


namespace {

constexpr const char* kVersionMismatch = "模型步骤设置版本不兼容，请恢复自动设置";

// Python's `value == 1`: 1, 1.0 and true are equal to it; a text "1" is not.
bool equals_version(const Json& value) {
  // The JSON library does not count booleans as numbers, so true needs its own branch to equal 1.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() == VERSION;
  return false;
}

StoredFileError damaged(const fs::path& path, const std::string& cause) {
  StoredFileError error("模型步骤设置文件已损坏，请恢复自动设置：" + files::utf8(path) + "（" + cause + "）");
  error.with_cause(cause);
  return error;
}

}  // namespace

// Callers get defaults for an absent file and StoredFileError for one that cannot be used. cfg may
// be empty; the live configuration is then read, but only if a retired folder turns up.
Json stored(const Json& cfg) {
  const fs::path path = settings_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return defaults();
  Json data;
  try {
    data = files::read_json(path, json::Bom::Optional);
  } catch (const Error& error) {
    throw damaged(path, error.what());
  }
  if (!data.is_object()) throw damaged(path, "内容不是 JSON 对象");
  // A file without a version is refused in the same way as one with another version.
  if (!data.contains("version") || !equals_version(data["version"])) throw StoredFileError(kVersionMismatch);

  Json record = defaults();
  const Json& stages = json::get(data, "stages");
  if (!stages.is_null() && !stages.is_object()) throw damaged(path, "stages 不是对象");
  if (stages.is_object()) {
    for (const auto& [key, value] : stages.items()) {
      // Keys outside the catalogue are dropped. Values are taken as they stand, since validate
      // runs only when a choice is saved.
      if (STAGES().contains(key)) record["stages"][key] = value;
    }
  }

  // A retired OCR folder falls back to automatic, but only when the default OCR model is there
  // to take its place; otherwise the page keeps showing the stale choice with its warning.
  std::vector<std::string> retired;
  // Keys are collected first because one check below, whether the default OCR model is present,
  // settles the matter for all of them.
  for (const auto& [key, choice] : record["stages"].items()) {
    if (is_text_stage(key) || !is_mode(choice, "local")) continue;
    const Json& folder = json::get(choice, "model_path");
    if (folder.is_null() || folder.is_string()) {
      if (retired_ocr(files::path_from_utf8(folder.is_string() ? folder.get<std::string>() : std::string()))) retired.push_back(key);
    }
  }
  if (!retired.empty()) {
    const Json live = py::truthy(cfg) ? Json() : live_config();
    // live is a named local so that this reference has something to bind to for the rest of the
    // block.
    const Json& use = py::truthy(cfg) ? cfg : live;
    if (!document_model(files::path_from_utf8(default_ocr_path(use))).is_null()) {
      // Changes the returned record only; the file keeps the retired path until the next save.
      for (const std::string& key : retired) record["stages"][key] = Json{{"mode", "auto"}};
    }
  }
  return record;
}

// The first 20 of the digest's 64 hex digits. The stored record carries no version, so the
// revision follows the stage choices alone.
std::string revision(const Json& record) { return hash::sha256_hex(json::canonical(record)).substr(0, 20); }

// Returns a rebuilt choice, so unknown keys in the input never reach the file. Each refusal is a
// ValueError.
Json validate(std::string_view key, const Json& value, const Json& choices, const Json& profiles) {
  if (!STAGES().contains(std::string(key)) || !value.is_object()) throw ValueError(kInvalidStage);
  const std::string stage_title = title(key);
  const bool text_stage = is_text_stage(key);
  const Json mode = mode_of(value);

  if (mode == "auto") return Json{{"mode", "auto"}};

  if (mode == "local") {
    const Json& given = json::get(value, "model_path");
    // The resolved form is both looked up and saved, so a path written differently but resolving
    // to a listed folder is accepted.
    const std::string selected = resolved(given.is_null() ? std::string() : py::str(given));
    if (find_path(json::get(choices, text_stage ? "text" : "document"), selected) == nullptr)
      throw ValueError(stage_title + kNotDeployed);
    return Json{{"mode", "local"}, {"model_path", selected}};
  }

  if (mode == "online") {
    const Json& given_id = json::get(value, "profile_id");
    const std::string profile_id = given_id.is_null() ? std::string() : py::str(given_id);
    const Json* profile = nullptr;
    if (profiles.is_array()) {
      for (const Json& entry : profiles) {
        // profile_id is text by now, so an entry matches only if its own id is stored as text.
        if (json::get(entry, "id") == profile_id) {
          profile = &entry;
          break;
        }
      }
    }
    // A profile without a base URL is treated like a deleted one.
    if (profile == nullptr || !py::truthy(json::get(*profile, "base_url")))
      throw ValueError(stage_title + "：所选在线 API 配置不存在或已删除，请重新选择");

    const Json& given_model = json::get(value, "online_model");
    const std::string model = text::strip(given_model.is_null() ? std::string() : py::str(given_model));
    bool control = false;
    // Stripping comes first, so this concerns control characters left inside the id, such as a tab
    // between two words.
    for (char32_t cp : text::to_u32(model)) control = control || cp < 0x20;
    // A length of 240 still passes; 241 does not.
    if (model.empty() || text::length(model) > 240 || control) throw ValueError("请填写有效的在线模型 ID");

    // The two kinds of stage exclude each other's models: text refuses recognition models, while a
    // document stage takes only a supported one that is also the model set in the profile.
    if (text_stage) {
      if (ocr_remote::supported_model(model)) throw ValueError(stage_title + "：该模型专用于文档识别，请选择文字翻译模型");
    } else if (json::get(*profile, "model") != model || !ocr_remote::supported_model(model)) {
      throw ValueError(stage_title + "：请选择已配置且受支持的在线识别模型");
    }
    return Json{{"mode", "online"}, {"profile_id", profile_id}, {"online_model", model}};
  }

  // Any other mode ends here, including one that is not a string, since it equals none of the
  // three.
  throw ValueError(stage_title + "：当前不支持该模型来源（图片识别仅支持本地文档专用模型）");
}

}  // namespace detail

const Json& STAGES() {
  // The keys are the ids used in the settings file and in validate. Renaming one makes stored drop
  // the choice saved under the old id.
  static const Json stages = {
      {"document_ocr", {{"title", "文字与表格补识别"}, {"description", "页面需要补识别时，读取扫描文字、乱码或表格区域。"}}},
      {"formula_recognition",
       {{"title", "公式补识别"}, {"description", "页面未成功解析或未通过检查时，从原图重新识别公式。"}}},
      {"formula_review",
       {{"title", "公式对照核验"}, {"description", "自动解析时，将可定位的行间公式与原图复核，记录识别差异。"}}},
      {"translation",
       {{"title", "连续 Markdown 翻译"},
        {"description", "完整英文 Markdown 保存后，按连续章节翻译，保留公式、数字和文档结构。"}}},
      {"translation_repair",
       {{"title", "译文自动重译与修复"},
        {"description",
         "译段未通过完整性检查或仍有英文残留时调用；专用翻译模型会从原文重新翻译，全部重试仍须通过同一完整性检查。"}}},
  };
  return stages;
}

const Json& TEXT_STAGES() {
  static const Json stages = Json::array({"translation", "translation_repair"});
  return stages;
}

// Must name the same ids as TEXT_STAGES. Any other id, even an unknown one, is handled as a
// document stage.
bool is_text_stage(std::string_view stage) { return stage == "translation" || stage == "translation_repair"; }

const Json& FIXED_STEPS() {
  // Shown on the page for information; these ids are not in STAGES, so validate refuses a choice
  // for them.
  static const Json steps = Json::array({
      {{"id", "layout"},
       {"title", "基础版面解析（固定 AI 链）"},
       {"description",
        "MinerU basic ONNX：PP-DocLayoutV2 版面；PP-OCRv6 tiny_det / small_rec 文字；PP-FormulaNet_plus-M 公式；"
        "PP-LCNet_x1_0_table_cls、SLANet-Plus、UNet 表格专用模型。当前内置链不支持替换为聊天模型。"}},
      {{"id", "cleanup"},
       {"title", "原文提取与清理（非 AI）"},
       {"description", "原生 PDF 文字提取、页眉页脚/水印/行号处理、跨页衔接、脚注及出版信息整理采用规则与原文证据。"}},
      {{"id", "validation"},
       {"title", "完整性检查（非 AI）"},
       {"description",
        "MathJax 语法、公式/数字/占位符、文档结构和译段覆盖率校验固定执行；不以语言模型评分替代。"}},
  });
  return steps;
}

std::string title(std::string_view stage) {
  const std::string key(stage);
  // Checked before the lookup because operator[] on a const object must not be given a missing
  // key.
  if (!STAGES().contains(key)) throw ValueError(detail::kInvalidStage);
  return STAGES()[key]["title"].get<std::string>();
}

fs::path settings_path() {
  // Read at each call, and an empty value counts as unset.
  if (const auto value = process::environment("ROVUQX_FLOW_PREFERENCES_FILE"); value && !value->empty())
    return files::path_from_utf8(*value);
  return ROOT() / ".private" / "flow-preferences.json";
}

// Carries no version key; save adds it when it writes the file.
Json defaults() {
  Json stages = Json::object();
  for (const auto& [key, info] : STAGES().items()) stages[key] = Json{{"mode", "auto"}};
  return Json{{"stages", stages}};
}

}  // namespace rovuqx::flow_preferences
