/*
 * Keeps the user's system-prompt templates in one JSON file and fills them in for a model call.
 * Templates are laid over the built-in defaults and carried in a snapshot whose revision is a hash
 * of the version and the full template set. That revision does two jobs: save_settings() compares
 * it to detect an edit made elsewhere, and render() recomputes it to make sure a snapshot's text
 * still belongs to its label. Reading never writes the file; only save_settings() does, under a
 * file lock.
 */
#include "code/template_preferences/template_preferences.h"

#include <cstdlib>
#include <map>
#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/rx.h"
#include "base/text.h"

namespace rovuqx::template_preferences {

namespace fs = std::filesystem;

// Supplies the base folder for settings_path(), which consults it on each call when the
// environment names no file.
settings::RootBinding ROOT;

namespace {

// The built-in templates, line for line.
const char* const kTranslation =
    "将用户消息中的学术论文 Markdown 完整翻译成简体中文。逐句保留原意，只输出当前译段的译文，不概括、不解释、不添加原文没有的信息。保留标题、列表、表格、引文和数字。作者姓名、机构、邮箱、ORCID 与程序保管的身份信息保持原样。数学公式、LaTeX 命令、定界符、变量、公式编号和保护标记须按输入原样保留。\n"
    "\n"
    "章节或题目：{{section}}\n"
    "术语表：{{glossary}}\n"
    "上一段原文（仅供理解）：{{previous_source}}\n"
    "上一段译文（仅供统一术语）：{{previous_translation}}\n"
    "下一段原文（仅供理解）：{{next_source}}\n"
    "以上是参考上下文；只翻译用户消息中的当前片段。";

// Adds {{failure_reason}} to the placeholders of the first template. Editing either text changes
// the revision of the default set, so a page that loaded the old defaults has to read them again
// before it can save.
const char* const kRepair =
    "重新对照用户消息中的原英文翻译当前段落，修复上次未通过的内容。只输出完整译文，不输出分析、解释或术语表。不省略句子，不增加原文没有的含义。保留 Markdown 结构、数字、引用、作者身份、数学公式及所有保护标记。\n"
    "\n"
    "章节或题目：{{section}}\n"
    "未通过原因：{{failure_reason}}\n"
    "术语表：{{glossary}}\n"
    "上一段原文：{{previous_source}}\n"
    "上一段已通过译文：{{previous_translation}}\n"
    "下一段原文：{{next_source}}\n"
    "上下文只用于理解。只翻译用户消息中的当前原文，不重译周边段落。";

const char* const kReadFailure = "无法读取提示词设置，请保留原文件并重新保存或恢复默认";
const char* const kVersionMismatch = "提示词设置版本不兼容";

// Python's `value == 1`: true for 1, 1.0 and true; a text "1" is not equal.
bool equals_version(const Json& value) {
  // is_number() is false for a JSON boolean, so true needs a branch of its own to count as 1.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() == VERSION;
  return false;
}

bool has_version(const Json& record) {
  return record.is_object() && record.contains("version") && equals_version(record["version"]);
}

// A load failure that a reset may replace: the file exists but its content cannot be used.
class StoredFileError : public TemplatePreferencesError {
 public:
  using TemplatePreferencesError::TemplatePreferencesError;
};

// Built from VARIABLES(), so a new variable is recognised without touching the pattern. Spaces
// inside the braces are allowed: "{{ section }}" captures "section". A name not in the list does
// not match and stays in the prompt as typed.
const rx::Regex& variable_pattern() {
  static const rx::Regex pattern = [] {
    std::string names;
    for (const auto& [name, description] : VARIABLES().items()) {
      if (!names.empty()) names += "|";
      names += rx::escape(name);
    }
    return rx::Regex(R"(\{\{\s*()" + names + R"()\s*\}\})");
  }();
  return pattern;
}

// Null becomes empty and text passes unquoted; other values, such as a glossary given as an
// object, are written as JSON with Chinese characters left readable.
std::string context_text(const Json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  json::DumpOptions options;
  options.ensure_ascii = false;
  return json::dumps(value, options);
}

// Expects a snapshot from make_snapshot() and adds what the settings page needs to draw and check
// its form. Its revision is the one the page must send back when saving.
Json page_record(const Json& snap) {
  Json stages = Json::array();
  for (const auto& [id, title] : STAGES().items()) stages.push_back({{"id", id}, {"title", title}});
  Json variables = Json::array();
  for (const auto& [name, description] : VARIABLES().items())
    variables.push_back({{"name", name}, {"description", description}});
  return Json{
      {"version", VERSION},
      {"revision", snap["revision"]},
      {"templates", snap["templates"]},
      {"defaults", DEFAULTS()},
      {"stages", stages},
      {"variables", variables},
      {"limits", {{"max_template_chars", MAX_TEMPLATE_CHARS}, {"empty_template_allowed", true}}},
      {"scope", "next-task"},
      {"applies_to", "主翻译和自动修复阶段的指令模型与在线模型；OPUS-MT 不使用 system 提示词。"},
  };
}

}  // namespace

// The keys are the only stage names accepted on saving and rendering. Each needs an entry in
// DEFAULTS() too, because render() reads the merged template of a known stage without checking
// that it is there.
const Json& STAGES() {
  static const Json stages = {{"translation", "连续 Markdown 翻译"}, {"translation_repair", "自动重译与修复"}};
  return stages;
}

const Json& VARIABLES() {
  static const Json variables = {
      {"section", "当前章节或论文题目"},
      {"previous_source", "上一个原文段落"},
      {"previous_translation", "上一个已通过的译文段落"},
      {"next_source", "下一个原文段落"},
      {"current_source", "当前完整原文段落"},
      {"current_piece", "本次送入模型的当前片段"},
      {"glossary", "本次可用的术语表"},
      {"failure_reason", "上次未通过校验的原因"},
  };
  return variables;
}

const Json& DEFAULTS() {
  static const Json defaults = {{"translation", kTranslation}, {"translation_repair", kRepair}};
  return defaults;
}

fs::path settings_path() {
  // An empty variable counts as unset, so it falls back to the default file rather than giving an
  // empty path.
  if (const auto value = process::environment("ROVUQX_PROMPT_TEMPLATES_FILE"); value && !value->empty())
    return files::path_from_utf8(*value);
  return ROOT() / ".private" / "prompt-templates.json";
}

namespace detail {

// Lays values over base, or over the defaults when base is null; stages not mentioned keep their
// base text. The work is done on a copy, so a rejected entry leaves nothing half merged. An empty
// template is valid and does not bring the default back.
Json templates(const Json& values, const Json& base) {
  if (!values.is_object()) throw TemplatePreferencesError("提示词模板必须是按阶段保存的对象");
  Json merged = base.is_null() ? DEFAULTS() : base;
  for (const auto& [key, value] : values.items()) {
    if (!STAGES().contains(key)) throw TemplatePreferencesError("未知提示词阶段：" + key);
    const std::string title = STAGES()[key].get<std::string>();
    if (!value.is_string()) throw TemplatePreferencesError(title + "：模板必须是文本");
    const std::string& text = value.get_ref<const std::string&>();
    if (text::length(text) > MAX_TEMPLATE_CHARS)
      throw TemplatePreferencesError(title + "：模板超过 " + std::to_string(MAX_TEMPLATE_CHARS) + " 字符");
    if (text.find('\0') != std::string::npos) throw TemplatePreferencesError("提示词不能包含空字符");
    merged[key] = text;
  }
  return merged;
}

// Hashes the canonical form together with VERSION, so equal template sets get equal revisions and
// a new VERSION changes them all.
std::string revision(const Json& templates) {
  return hash::sha256_hex(json::canonical(Json{{"version", VERSION}, {"templates", templates}}));
}

Json make_snapshot(const Json& templates) {
  return Json{{"version", VERSION}, {"revision", revision(templates)}, {"templates", templates}};
}

// Returns a fresh snapshot, never the file as read: the revision is recomputed and any revision in
// the file is ignored. With no regular file at the path, the defaults are returned and nothing is
// created.
Json stored() {
  const fs::path path = settings_path();
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return make_snapshot(DEFAULTS());
  Json data;
  try {
    data = files::read_json(path, json::Bom::Optional);
  } catch (const Error& error) {
    StoredFileError failure(kReadFailure);
    failure.with_cause(error.what());
    throw failure;
  }
  if (!has_version(data)) throw StoredFileError(kVersionMismatch);
  Json kept = Json::object();
  if (data.contains("templates")) {
    const Json& stored_templates = data["templates"];
    if (!stored_templates.is_object()) throw StoredFileError(kReadFailure);
    // Unknown stages are dropped here, whereas templates() would throw on them, so a file with an
    // extra stage still loads.
    for (const auto& [key, value] : stored_templates.items())
      if (STAGES().contains(key)) kept[key] = value;
  }
  try {
    return make_snapshot(templates(kept));
  } catch (const TemplatePreferencesError& error) {
    // Rethrown as the narrower type because save_settings() lets a reset past StoredFileError
    // alone. Without this, a file holding an overlong template could not be reset.
    throw StoredFileError(error.what());
  }
}

}  // namespace detail

Json get_settings() { return page_record(detail::stored()); }

Json save_settings(const Json& data) {
  if (!data.is_object()) throw TemplatePreferencesError("提示词保存数据格式无效");
  if (data.contains("version") && !equals_version(data["version"]))
    throw TemplatePreferencesError(kVersionMismatch);
  const fs::path path = settings_path();
  // The file's folder is the private folder (or one the user named for it): created 0700.
  if (path.has_parent_path()) files::make_private_folder(path.parent_path());

  // Taken before the stored file is read and held until the write is done. Otherwise two windows
  // could both pass the revision check and the later one would overwrite the earlier.
  locks::FileLock lock(path);
  // Only a JSON true asks for a reset; 1 or "true" is an ordinary save. The type is tested first
  // because get<bool>() throws on other types.
  const bool reset = data.contains("reset") && data["reset"].is_boolean() && data["reset"].get<bool>();
  Json current;
  try {
    current = detail::stored();
  } catch (const StoredFileError&) {
    // A file that cannot be loaded has no revision for the page to send back; only a reset gets
    // past it, and the unusable file is kept beside the new one.
    if (!reset) throw;
    files::keep_copy(path);
    Json snap = detail::make_snapshot(DEFAULTS());
    files::atomic_json(path, snap, files::kPrivateFile);
    return page_record(snap);
  }
  const Json revision = data.contains("revision") ? data["revision"] : Json(nullptr);
  // A missing revision becomes null and is refused like an outdated one. This holds for a reset as
  // well, as long as the stored file can be loaded.
  if (!revision.is_string() || revision.get<std::string>() != current["revision"].get<std::string>())
    throw PromptConflictError("提示词已在其他窗口更新，请重新读取后再保存；当前草稿仍可保留");
  // DEFAULTS() covers every stage, so a reset leaves nothing of the current text. A save without
  // "templates" writes the current set again under the same revision.
  Json values = reset ? DEFAULTS() : (data.contains("templates") ? data["templates"] : Json::object());
  Json snap = detail::make_snapshot(detail::templates(values, current["templates"]));
  files::atomic_json(path, snap, files::kPrivateFile);
  return page_record(snap);
}

// Lays overrides over the stored templates without saving them. The result can be passed to
// render() later, which then no longer depends on the settings file.
Json snapshot(const Json& overrides) {
  Json current = detail::stored();
  return detail::make_snapshot(
      detail::templates(overrides.is_null() ? Json::object() : overrides, current["templates"]));
}

Json render(std::string_view stage, const Json& context, const Json& snapshot) {
  if (!STAGES().contains(std::string(stage)))
    throw TemplatePreferencesError("未知提示词阶段：" + std::string(stage));
  const Json snap = snapshot.is_null() ? detail::stored() : snapshot;
  if (!has_version(snap)) throw TemplatePreferencesError("提示词快照版本不兼容");
  // Stages absent from the snapshot are filled from the defaults before the hash is checked, so
  // the revision must have been computed over the full set. An edited template or a missing
  // revision ends in an exception.
  const Json merged = detail::templates(snap.contains("templates") ? snap["templates"] : Json::object());
  const Json revision = snap.contains("revision") ? snap["revision"] : Json(nullptr);
  if (!revision.is_string() || revision.get<std::string>() != detail::revision(merged))
    throw TemplatePreferencesError("提示词快照内容与版本标识不一致");
  if (!context.is_object()) throw TemplatePreferencesError("提示词上下文必须是对象");

  std::map<std::string, std::string> values;
  for (const auto& [name, description] : VARIABLES().items()) {
    std::string value = context.contains(name) ? context_text(context[name]) : std::string();
    if (text::length(value) > MAX_CONTEXT_CHARS) throw TemplatePreferencesError("提示词上下文过长：" + name);
    // Every variable gets an entry, empty when the context lacks it, so the at() lookup in the
    // substitution below always finds the captured name.
    values.emplace(name, std::move(value));
  }
  const std::string& templ = merged[std::string(stage)].get_ref<const std::string&>();
  // Values are inserted in one pass over the template. A paragraph that itself contains
  // "{{glossary}}" therefore reaches the model as written and is not expanded again.
  std::string system = variable_pattern().sub(
      templ, [&](const rx::Match& match) { return values.at(std::string(match.group(1))); });
  return Json{
      {"system", system},
      {"template_sha256", hash::sha256_hex(templ)},
      {"system_sha256", hash::sha256_hex(system)},
      {"revision", revision},
      {"version", VERSION},
      {"stage", std::string(stage)},
  };
}

// An empty context is enough, since template_sha256 is taken before substitution. Unlike the
// revision, the result stays the same when only another stage's template changes.
std::string stage_fingerprint(std::string_view stage, const Json& snapshot) {
  return render(stage, Json::object(), snapshot)["template_sha256"].get<std::string>();
}

}  // namespace rovuqx::template_preferences
