// The final review pass of a translated paper and the unit translation through the frozen route of
// the final review stage ("rendition_finish").
//
// review_units() asks the untranslated-English audit (rendition_survey) which units still lack an
// accepted translation or still read as English, re-translates each once with
// translate_final_unit(), audits the new text again, and returns the updated translations and
// failure records with a summary. translate_final_unit() renders the stage's system prompt from
// the task's prompt snapshot, generates under the "rendition_finish" route, unwraps, restores and
// validates the candidate. route_error() says why the stage cannot run ("" when it can).
//
// Decisions where the rules leave room:
// - The prompt-template store holds the two translation stages only, and refuses any other stage.
//   The final stage renders its own template when the store has one, else the "translation_repair"
//   template of the same snapshot: the one meant for translating a unit again against its source
//   and a failure reason, with the same variables.
// - A re-translation that fails never takes an accepted translation away: the unit keeps it, its
//   review record says why the new text was refused, and no failure record is made for it. A unit
//   without any translation gets a failure record as before. "regressed" counts translations lost
//   in the pass, so it stays 0; the key is kept for the summary's shape.
//
// Everything runs on the caller's thread and takes no lock; a Models handed in is used in turn with
// its caller and never closed here, one made here is closed before returning. Errors: refusals are
// ValueError with the Chinese sentence; inside review_units() every error of one unit's attempt
// becomes that unit's failure and the pass goes on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "code/paper_translation_units/paper_translation_units.h"

namespace rovuqx::rendition_finish {

inline constexpr std::string_view STAGE = "rendition_finish";

// "" when the final stage can run, else the reason it cannot.
std::string route_error(const Json& cfg);
// The task configuration with the final stage's route laid over it.
Json effective(const Json& cfg);

// What one final-stage call produced, filled as far as it got (also when it failed).
struct Attempt {
  std::optional<std::string> candidate;       // the candidate text, once made
  std::optional<std::string> raw_generation;  // the model's reply, when non-empty
};

// {"translation", "raw_generation", "model_called": true}. `context` holds template variables
// (null: none); `model` null: a Models is made from `cfg` and `status` and closed at the end.
Json translate_final_unit(const std::string& source, const Json& cfg, const progress::Status& status,
                          const Json& context = nullptr, engine::Models* model = nullptr, Attempt* attempt = nullptr);

// The final review pass over a translated paper. `failures` are the paper translation's failure
// records (each with its "block"); the returned failures are sorted by "block".
paper_translation::ReviewOutcome review_units(const std::vector<paper_translation::Unit>& units,
                                              paper_translation::Translations translations, const Json& failures,
                                              engine::Models* model, const Json& cfg, const progress::Status& status);

}  // namespace rovuqx::rendition_finish
