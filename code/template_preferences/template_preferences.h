// The two editable system-prompt templates of the text translation stages.
//
// Stores the user's templates in prompt-templates.json (ROVUQX_PROMPT_TEMPLATES_FILE, else
// .private/prompt-templates.json under the data root), validates and merges template texts over
// the built-in Chinese defaults, computes the revision token (SHA-256 of canonical JSON), builds
// the settings-page record and saves it under the file lock with a revision test. Tasks carry a
// prompt snapshot ({"version", "revision", "templates"}) and render their system prompt from it.
//
// Every call reads the file anew; nothing is cached. Every refusal is a TemplatePreferencesError
// (http_status 400), a stale revision a PromptConflictError (409); a refused save writes nothing.
// Any number of threads and processes may call these functions at once: saves are serialised by
// the file lock, reads rely on whole-file replacement.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/json.h"
#include "platform/settings/settings.h"

namespace rovuqx::template_preferences {

inline constexpr int VERSION = 1;
inline constexpr std::size_t MAX_TEMPLATE_CHARS = 32000;
inline constexpr std::size_t MAX_CONTEXT_CHARS = 128000;

// Ordered maps: stage id -> title, variable name -> description, stage id -> built-in template.
const Json& STAGES();
const Json& VARIABLES();
const Json& DEFAULTS();

// This module's data root.
extern settings::RootBinding ROOT;

class TemplatePreferencesError : public ValueError {
 public:
  explicit TemplatePreferencesError(const std::string& message, int http_status = 400)
      : ValueError(message, http_status) {}
  const char* kind() const override { return "TemplatePreferencesError"; }
};

class PromptConflictError : public TemplatePreferencesError {
 public:
  explicit PromptConflictError(const std::string& message) : TemplatePreferencesError(message, 409) {}
  const char* kind() const override { return "PromptConflictError"; }
};

std::filesystem::path settings_path();

// The settings-page record of the effective stored set.
Json get_settings();
// Saves {"version"?, "revision", "reset"?, "templates"?}; returns the page record of the saved set.
Json save_settings(const Json& data);

// The effective stored set with `overrides` (stage id -> text, possibly partial) laid over it.
// Never writes. Null overrides: none.
Json snapshot(const Json& overrides = nullptr);
// The system prompt of `stage` from `snapshot` (null: the stored set) and a context of template
// variables: {"system", "template_sha256", "system_sha256", "revision", "version", "stage"}.
Json render(std::string_view stage, const Json& context, const Json& snapshot = nullptr);
// render(stage, {}, snapshot)["template_sha256"].
std::string stage_fingerprint(std::string_view stage, const Json& snapshot = nullptr);

namespace detail {
// `values` validated and merged over a copy of `base` (null: DEFAULTS).
Json templates(const Json& values, const Json& base = nullptr);
std::string revision(const Json& templates);
Json make_snapshot(const Json& templates);
// The prompt snapshot of the stored set (DEFAULTS when there is no file).
Json stored();
}  // namespace detail

}  // namespace rovuqx::template_preferences
