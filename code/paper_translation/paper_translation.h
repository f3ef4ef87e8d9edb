// paper_translation, the upper library of the module `paper_translation`: one translation run of a
// converted paper, from its English Markdown to `paper.zh.md`.
//
// - translate_document() reads and checks the source, keys the run (source digest, version label,
//   model identity), cuts the units, translates each translatable unit through the model in up to
//   three attempts with its document context, caches every accepted unit under the run key (so a
//   rerun with the same key makes no model call for it), keeps a readable draft of `paper.zh.md`
//   and `translation-state.json` up to date, runs the optional final review, checks the whole
//   document and publishes it. It returns the run report.
// - readable_translation() / publish_readable_translation() assemble (and write) the readable
//   document; archive() moves an earlier output aside.
// - detail::translate_unit() translates one unit inside its Markdown frame; detail::identity() is
//   the model identity record that keys a run.
// - model_of() is the run's view of a job's model object (engine_models' Models).
//
// The run uses the model object through Model, and calls the final review pass of
// rendition_finish (which generates with the job's Models itself) when the configuration enables
// it. Everything runs on the caller's thread; one run at a time may use an output folder (a second
// one fails at once). Every file is replaced whole, so readers in other processes see the previous
// or the new file, never part of one. Errors: the run's own refusals are ValueError with Chinese
// messages (RuntimeError for a busy output folder); failures of the status callback, the final
// review and the file system reach the caller as they are, after the state file has recorded them
// once the unit loop has begun. A failure of one unit's attempt is recorded and retried, never
// raised.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/progress.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "platform/settings/settings.h"

namespace rovuqx::engine {
class Models;
}

namespace rovuqx::paper_translation {

namespace fs = std::filesystem;

// The data root of this module (its unit cache lives under ROOT/work/cache/paper-rendition).
extern settings::RootBinding ROOT;

// What the run and the unit translation use of the model object.
class Model {
 public:
  virtual ~Model() = default;
  // The checked Chinese translation of one piece of Markdown; ValueError with the Chinese reason
  // when every route rejects it. The attempt reaches the model only through the document context.
  virtual std::string translate(const std::string& text) = 0;
  // The task configuration the model reads ("glossary", "document_context"), or nullptr when it has
  // none. The run sets "document_context" before each attempt and puts the earlier value back.
  virtual Json* cfg() = 0;
  // The formula-restoration events of every attempt so far, or nullptr when there are none yet.
  virtual const Json* math_restore_events() const = 0;
  // The job's model object itself, with which the final review pass generates; nullptr when there
  // is none (the pass then makes one of its own from the configuration for each unit it retries).
  virtual engine::Models* models() { return nullptr; }
  // The texts the first attempts of the next units send to translate(), in order: a model may do
  // their work together now (the Marian route generates their pieces in batches), provided every
  // later translate() answers exactly as it would have without. By default nothing happens.
  virtual void prepare(const std::vector<std::string>& texts) { (void)texts; }
};

// The run's view of a job's model object: translate(), cfg and math_restore_events of `models`,
// which must outlive the view.
std::unique_ptr<Model> model_of(engine::Models& models);

// A stand-in for the final review pass (rendition_finish::review_units), for tests of the merge.
using ReviewUnits =
    std::function<ReviewOutcome(const std::vector<Unit>& units, const Translations& translations, const Json& failures,
                                Model& model, const Json& cfg, const progress::Status& status)>;

struct RunOptions {
  fs::path cache_root;            // root of the unit cache; empty: ROOT/work/cache/paper-rendition
  ReviewUnits review_units;       // replaces the final review pass; none: rendition_finish::review_units
  clock::Clock* clock = nullptr;  // times drafts and timings; none: clock::current()
};

// One translation run (see the top of this file). `cfg` is the task configuration: the run reads
// "text_model", "translation_chunk_chars", "glossary" and "final_review_enabled", the run key the
// identity keys. Returns the publication record with "state", "coverage", "translated_units",
// "total_units", "cache_hits" and "issues" added.
Json translate_document(const fs::path& source_file, const fs::path& out, Model& model, const Json& cfg,
                        const progress::Status& status, const RunOptions& options = {});

// The run's progress after a unit: "已校验 3 / 10 个连续译段", with "，2 个译段待重试" when units
// failed. The convert command shows it from the status record's `completed` and `total`, since
// the model's own reports overwrite the record's message while a unit is being translated.
std::string checked_message(std::int64_t accepted, std::int64_t translatable, std::size_t failures);

struct ReadableOptions {
  bool final = true;           // pending units carry the final marker, not the draft one
  bool format_figures = true;  // figure captions grouped with their figures
};

// The readable Chinese document: accepted translations, untranslatable units as they are, the
// rest in English behind "<!-- ROVU_UNTRANSLATED_SOURCE -->" (failed, or final) or
// "<!-- ROVU_UNTRANSLATED_DRAFT -->". `failures` are records whose "block" is the unit index + 1.
std::string readable_translation(std::string_view source, const std::vector<Unit>& units,
                                 const Translations& translations, const Json& failures = Json::array(),
                                 const ReadableOptions& options = {});

// Assembles the document, checks that it keeps every formula body and number of `source`, writes
// `out/paper.zh.md` whole and returns {"final", "failed_count", "failed_units", "content_coverage",
// "draft", "formatting_fallback"}. A failed check raises ValueError and writes nothing.
Json publish_readable_translation(const fs::path& out, std::string_view source, const std::vector<Unit>& units,
                                  const Translations& translations, const Json& failures = Json::array(),
                                  bool final = true);

// Moves an existing file into "translation-previous/" beside it as stem-<12 hex of its SHA-256>
// suffix (a time-stamped name when another file holds that name; the file is deleted when an
// identical copy is there already). A missing file is left alone.
void archive(const fs::path& path);

namespace detail {

// One unit's Chinese Markdown for the 0-based attempt; errors of model.translate pass through.
std::string translate_unit(const std::string& source, Model& model, int attempt);

// The model identity record of a translation configuration, hashed into the run key.
Json identity(const Json& cfg);

}  // namespace detail
}  // namespace rovuqx::paper_translation
