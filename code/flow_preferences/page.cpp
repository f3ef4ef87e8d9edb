// The settings page model and the revision-checked save.
#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/py.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/flow_preferences/flow_preferences_internal.h"
#include "code/remote_models/remote_models.h"
#include "code/weights_registry/weights_registry.h"
#include "platform/outside/ocr_remote/ocr_remote.h"

namespace rovuqx::flow_preferences {

namespace {

// Builds the settings page as one JSON value and saves the edits made on it. describe reads the
// live configuration, the stored choices, the model lists and the online profiles, then gives each
// stage an entry with its modes, models and warning. save locks the settings file, compares
// revisions, validates the proposed stages, writes the file and returns a fresh describe. Both
// take the revision from detail::stored, so a change to that record's shape makes revisions held
// by open pages out of date.
constexpr const char* kMissingModel = "已保存模型当前不可用，请重新选择；新任务将明确报错。";
constexpr const char* kMissingProfile = "已保存在线 API 配置已被删除，请重新选择；不会自动切换到其他服务。";
constexpr const char* kChangedModel = "所选配置的识别模型已更改，请重新选择后再开始新任务。";
constexpr const char* kOcrMissing = "默认识别模型未安装";

// A null or empty model is tested as an empty string, so null is never turned into text first.
bool supported(const Json& model) { return ocr_remote::supported_model(py::truthy(model) ? py::str(model) : ""); }

// A mode without a text here, a null mode included, gives nullptr, which describe passes on as
// JSON null.
const char* input_description(const Json& mode) {
  if (mode == "latex-direct-restored") return "OPUS-MT 英译中；公式随文输入，译后对照原公式恢复。";
  if (mode == "latex-direct") return "直接输入含 LaTeX 的 Markdown；译后校验公式、数字与结构。";
  if (mode == "protected-instruction") return "当前指定 0.6B 模型使用兼容的精简提示与原子保护输入。";
  if (mode == "context-source-slots") return "含上下段上下文；原公式由程序保管，只翻译仍未翻译的自然语言，再校验并合并。";
  return nullptr;
}

// Ids are compared as JSON values, so the number 7 does not match the text "7".
bool any_id(const Json& list, const Json& id) {
  for (const Json& entry : list) {
    if (json::get(entry, "id") == id) return true;
  }
  return false;
}

// `store_error`: the profile store's message when it cannot be loaded, else empty.
std::string stage_warning(const std::string& stage, const Json& saved, const Json& models, const Json& page_profiles,
                          const Json& recognition, const std::string& store_error) {
  // A local choice is judged by its path alone, so a broken profile store cannot cause a warning
  // on it.
  if (detail::is_mode(saved, "local")) {
    if (detail::find_path(models, json::get(saved, "model_path")) == nullptr) return kMissingModel;
    return "";
  }
  if (!detail::is_mode(saved, "online")) return "";
  // The profile may well still be there; what stands in the way is the store.
  if (!store_error.empty()) return store_error;
  if (!any_id(page_profiles, json::get(saved, "profile_id"))) return kMissingProfile;
  // A text stage is content once the profile exists, whatever its model. A document stage needs id
  // and model to match the same recognition entry: if a choice was saved with model A and the
  // profile now holds model B, the id is found but the pair is not, and the result is
  // kChangedModel.
  if (!is_text_stage(stage)) {
    for (const Json& entry : recognition) {
      if (json::get(entry, "id") == json::get(saved, "profile_id") &&
          json::get(entry, "model") == json::get(saved, "online_model"))
        return "";
    }
    return kChangedModel;
  }
  return "";
}

// 0600 before the first byte, so the record never exists under its name with wider bits.
void write_record(const fs::path& path, const Json& record) { files::atomic_json(path, record, files::kPrivateFile); }

}  // namespace

// Copies five named fields from each stored profile, so other fields of the store reach neither
// the page nor validation. A store that cannot be loaded throws from here; describe catches that.
Json detail::profiles() {
  Json out = Json::array();
  const Json store = remote_models::profiles();
  for (const Json& view : json::get(store, "profiles")) {
    Json entry = Json::object();
    for (const char* key : {"id", "name", "base_url", "model", "key_saved"}) entry[key] = json::get(view, key);
    out.push_back(std::move(entry));
  }
  return out;
}

// Loads the profiles at the first online choice and keeps them for later ones. Saving only auto or
// local choices therefore does not touch the store and works even when it cannot be loaded. The
// loaded list belongs to this object, so the reference must not outlive it.
const Json& detail::OnlineProfiles::for_choice(const Json& choice) {
  static const Json none = Json::array();
  if (!is_mode(choice, "online")) return none;
  if (!loaded_) loaded_ = profiles();
  return *loaded_;
}

Json describe() {
  // One configuration is read here and passed to the calls below, so choices, default folder and
  // default model agree.
  const Json cfg = detail::live_config();
  const Json stored = detail::stored(cfg);
  const Json choices = model_choices(cfg);

  // A profile store that cannot be loaded takes only the online choices off the page; the page
  // shows its message and offers the store's reset.
  Json listed = Json::array();
  std::string store_error;
  try {
    listed = detail::profiles();
  } catch (const remote_models::ProfileStoreError& error) {
    store_error = error.what();
  }
  Json page_profiles = Json::array();
  for (Json entry : listed) {
    const Json model = entry["model"];
    // validate refuses a recognition model for text stages, so such a profile offers an empty
    // default there instead of a model that would be rejected.
    entry["text_default_model"] = supported(model) ? Json("") : model;
    page_profiles.push_back(std::move(entry));
  }

  const std::string ocr_path = detail::default_ocr_path(cfg);
  const Json* ocr_model = detail::find_path(choices["document"], ocr_path);

  // Document stages see only profiles that have both a base URL and a supported recognition model,
  // the same conditions validate applies to them.
  Json recognition = Json::array();
  for (const Json& entry : page_profiles) {
    if (py::truthy(entry["base_url"]) && supported(entry["model"])) recognition.push_back(entry);
  }

  const Json* picked = weights_registry::default_qwen(cfg, choices["text"]);
  // Null stands for "no default model"; the text stages below derive their availability flags from
  // it.
  const Json default_model = picked != nullptr ? *picked : Json();
  const bool default_found = default_model.is_object();

  Json stages = Json::array();
  for (const auto& [stage, info] : STAGES().items()) {
    const bool text_stage = is_text_stage(stage);
    const Json& models = choices[text_stage ? "text" : "document"];
    const Json& saved = stored["stages"][stage];
    const std::string warning = stage_warning(stage, saved, models, page_profiles, recognition, store_error);
    Json entry = {{"id", stage}, {"title", info["title"]}, {"description", info["description"]}};
    if (!text_stage) {
      bool other_folder = false;
      // True once any listed model lies outside the default OCR folder. A list holding just the
      // default folder leaves it false, as there is nothing else to pick.
      for (const Json& model : models) other_folder = other_folder || model["path"] != ocr_path;
      const Json automatic = ocr_model != nullptr ? (*ocr_model)["name"] : Json(kOcrMissing);
      entry["automatic"] = automatic;
      entry["models"] = models;
      entry["online_profiles"] = recognition;
      entry["modes"] = recognition.empty() ? Json::array({"auto", "local"}) : Json::array({"auto", "local", "online"});
      // A warning keeps the stage configurable even without alternatives, so a stale choice can
      // still be replaced.
      entry["configurable"] = other_folder || !recognition.empty() || !warning.empty();
      entry["available"] = !models.empty() || !recognition.empty();
      entry["warning"] = warning;
      entry["default_model_path"] = ocr_model != nullptr ? Json(ocr_path) : Json();
      entry["default_model_name"] = automatic;
      entry["default_available"] = ocr_model != nullptr;
    } else {
      const Json input = detail::math_input(saved, models, default_model, stage);
      const char* described = input_description(input);
      entry["automatic"] = default_found ? "默认 Qwen3-0.6B"
                           : stage == "translation" ? "沿用当前模型来源"
                                                    : "继承连续 Markdown 翻译模型";
      entry["modes"] = Json::array({"auto", "local", "online"});
      entry["models"] = models;
      entry["available"] = !models.empty() || !page_profiles.empty();
      entry["warning"] = warning;
      entry["default_model_name"] = default_found ? Json("Qwen3-0.6B") : Json();
      entry["default_model_path"] = default_found ? json::get(default_model, "path") : Json();
      entry["default_available"] = default_found;
      entry["independent"] = default_found;
      entry["math_input"] = input;
      entry["input_description"] = described != nullptr ? Json(described) : Json();
    }
    stages.push_back(std::move(entry));
  }

  return Json{
      {"version", VERSION},
      {"revision", detail::revision(stored)},
      {"settings", stored},
      {"stages", std::move(stages)},
      {"online_profiles", std::move(page_profiles)},
      {"online_profiles_error", store_error},
      {"fixed_steps", FIXED_STEPS()},
      {"scope", "next-task"},
  };
}

// Accepts an object with optional "reset", "revision" and "stages". Stages that are not sent keep
// their stored choice, and the answer is the rebuilt page model.
Json save(const Json& data) {
  if (!data.is_object()) throw ValueError("模型步骤设置格式无效");
  const fs::path path = settings_path();
  // A folder made here is private to the user.
  if (path.has_parent_path()) files::make_private_folder(path.parent_path());
  {
    // Held from the read to the write, so the revision is compared with the same content that is
    // then replaced. The block ends before describe runs, which releases the lock first.
    locks::FileLock lock(path);
    const bool reset = py::truthy(json::get(data, "reset"));

    Json current;
    bool unusable = false;
    try {
      current = detail::stored();
    } catch (const detail::StoredFileError&) {
      // A file that cannot be loaded has no revision the page could send back; only a reset gets
      // past it, and the bad file is kept beside the new one.
      if (!reset) throw;
      unusable = true;
    }
    const Json& sent = json::get(data, "revision");
    // A missing or empty revision skips the comparison. With a revision present, a mismatch ends
    // in error 409 before anything is written.
    if (!unusable && py::truthy(sent) && sent != detail::revision(current))
      throw ValueError("模型设置已在其他窗口更新，请重新打开后再修改", 409);

    // A reset ignores any stages sent along with it: the loop below has nothing to do and the
    // defaults are written.
    const Json proposed = reset ? Json::object() : (data.contains("stages") ? data["stages"] : Json::object());
    if (!proposed.is_object()) throw ValueError("模型步骤设置格式无效");

    const Json choices = model_choices();
    detail::OnlineProfiles profiles;
    Json record = reset ? defaults() : current;
    for (const auto& [key, value] : proposed.items()) {
      // The first invalid stage throws before write_record is reached, so a save takes effect for
      // all proposed stages or for none.
      record["stages"][key] = detail::validate(key, value, choices, profiles.for_choice(value));
    }
    // Must come before the write, which replaces the file at this same path.
    if (unusable) files::keep_copy(path);
    write_record(path, Json{{"version", VERSION}, {"stages", record["stages"]}});
  }
  return describe();
}

}  // namespace rovuqx::flow_preferences
