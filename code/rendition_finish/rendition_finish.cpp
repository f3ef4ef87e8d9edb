/*
 * Gives the units of a paper that are still untranslated or still read as English one more attempt
 * and folds the outcome back into the translations and failure records. An audit picks the units;
 * for each one the pass gathers surrounding text, asks the model once, audits the reply, and then
 * stores it or notes the refusal. A stored reply becomes context for later units, so findings are
 * handled one after another. A stage that cannot run does not stop the pass: the reason is
 * recorded against each finding and the model is not called.
 */
#include "code/rendition_finish/rendition_finish.h"

#include <algorithm>
#include <memory>
#include <set>

#include "base/json.h"
#include "base/errors.h"
#include "base/py.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/prompted_rendition/prompted_rendition.h"
#include "code/rendition_survey/rendition_survey.h"
#include "code/template_preferences/template_preferences.h"

namespace rovuqx::rendition_finish {

namespace pt = paper_translation;

namespace {

// The template the final stage renders: its own when the store has one, else the repair stage's.
std::string template_stage() {
  return template_preferences::STAGES().contains(std::string(STAGE)) ? std::string(STAGE) : "translation_repair";
}

// Closes a Models this call made, on every way out.
struct Owned {
  // Stays null when the caller handed in its own model object, so that one is left open.
  std::unique_ptr<engine::Models> models;
  ~Owned() {
    if (models) models->close();
  }
};

// Tells whether a unit's source is useful as context; the searches step over the others. With a
// gap between units 0 and 2, the previous source of unit 2 comes from unit 0.
bool neighbour(const pt::Unit& unit) {
  return unit.kind != "gap" && unit.kind != "reference" && !text::strip(unit.source).empty();
}

}  // namespace

Json effective(const Json& cfg) { return flow_preferences::stage_config(cfg, STAGE); }

// Looks at the route entry first, then at the merged settings, and returns the first obstacle
// found.
std::string route_error(const Json& cfg) {
  const Json& route = json::get(json::get(json::get(cfg, "pipeline"), "stages"), STAGE);
  if (py::truthy(route) && route.is_object()) {
    const Json& available = json::get(route, "available");
    // A missing or null "available" does not block the stage; only an explicit false or otherwise
    // falsy value does.
    if (!available.is_null() && !py::truthy(available)) {
      const std::string reason = py::str_or_empty(json::get(route, "reason"));
      return reason.empty() ? "末轮复核模型不可用" : reason;
    }
  }
  // Checking the merged settings catches the backend whether the task or the stage's route names
  // it.
  const Json settings = effective(cfg);
  if (py::truthy(json::get(settings, "final_review_unavailable"))) return py::str(settings["final_review_unavailable"]);
  if (json::get(settings, "text_backend") == "opus-mt") return "末轮复核与补译需要指令模型，不能使用 OPUS-MT 专用翻译模型";
  return "";
}

Json translate_final_unit(const std::string& source, const Json& cfg, const progress::Status& status,
                          const Json& context, engine::Models* model, Attempt* attempt) {
  // Comes first, so that a blocked stage creates no model object and sends nothing.
  if (const std::string unavailable = route_error(cfg); !unavailable.empty()) throw ValueError(unavailable);
  const Json settings = effective(cfg);
  // A copy, because three keys are added below and the caller's context must stay as it was.
  Json render_context = py::truthy(context) && context.is_object() ? context : Json::object();
  Owned owned;
  if (!model) {
    owned.models = std::make_unique<engine::Models>(cfg, status);
    model = owned.models.get();
  }
  const prompted_rendition::TranslationServices& services = *model->options().services;
  // Outside slot mode the text is the plain source and nothing is saved, which also skips the
  // restoring step below.
  engine::Protected prepared{source, {}};
  if (json::get(settings, "math_input") == "context-source-slots")
    prepared = engine::protect(source, {.translate_refs = true});
  const Json& glossary_setting = json::get(settings, "glossary");
  const Json glossary = glossary_setting.is_null() ? Json::array() : glossary_setting;
  render_context["current_source"] = source;
  render_context["current_piece"] = prepared.text;
  render_context["glossary"] = services.with_defaults(glossary);
  const Json& frozen = json::get(settings, "prompt_snapshot");
  // The snapshot stored with the task wins over the store's present templates, so one task keeps
  // one wording.
  const Json snapshot = py::truthy(frozen) ? frozen : template_preferences::snapshot();
  const std::string prompt = template_preferences::render(template_stage(), render_context, snapshot)["system"];

  Attempt local;
  // Writes go straight into the caller's Attempt, so they survive when a later step throws.
  Attempt& made = attempt ? *attempt : local;
  const Json& section = json::get(render_context, "section");
  if (status)
    status("translate", "末轮复核与补译：" + (py::truthy(section) ? py::str(section) : "当前片段"), Json::object());
  const Json messages =
      Json::array({{{"role", "system"}, {"content", prompt}}, {{"role", "user"}, {"content", prepared.text}}});
  const std::string raw = model->generate(messages, {.stage = std::string(STAGE)}).text;
  if (!raw.empty()) made.raw_generation = raw;
  made.candidate = prompted_rendition::unfence(raw);
  // Markers can come back with math delimiters added: "$ROVUKEEP000000END$" is first unwrapped,
  // then restored to "$c$". Restoring alone would double the dollar signs. If restore throws, the
  // candidate keeps its unwrapped-fence form from the line above.
  if (!prepared.saved.empty())
    made.candidate = engine::restore(engine::unwrap_atom_delimiters(*made.candidate), prepared.saved);
  // Throws on refusal, so the return below is reached only with an accepted candidate.
  services.validate_translation(source, *made.candidate, services.with_defaults(glossary));
  return {{"translation", *made.candidate}, {"raw_generation", raw}, {"model_called", true}};
}

// Malformed input ends the whole pass with an error: a failure record without a usable "block", or
// a finding that matches no unit. Only errors raised inside one unit's attempt are kept to that
// unit.
pt::ReviewOutcome review_units(const std::vector<pt::Unit>& units, pt::Translations translations, const Json& failures,
                               engine::Models* model, const Json& cfg, const progress::Status& status) {
  const Json pending = rendition_survey::scan_untranslated(units, translations, failures);
  Json summary = {{"candidates", pending.size()},      {"accepted", 0},        {"regressed", 0},
                  {"accepted_indices", Json::array()}, {"unavailable", false}, {"records", Json::array()}};
  // Returns before the route is examined, so a paper with nothing left to do is never reported as
  // unavailable.
  if (pending.empty()) return {std::move(translations), failures, std::move(summary)};

  const std::string unavailable = route_error(cfg);
  if (!unavailable.empty()) {
    summary["unavailable"] = true;
    summary["reason"] = unavailable;
  }
  std::map<std::int64_t, Json> remaining;
  for (const Json& record : failures.is_array() ? failures : Json::array()) {
    const std::optional<std::int64_t> block = py::to_int(json::get(record, "block"));
    if (!block) throw ValueError("译文失败记录缺少有效的 block：" + json::dumps(record, {}));
    // Blocks count from 1 and unit indices from 0, so block 4 is filed under index 3. A later
    // record for the same block replaces the earlier one.
    remaining[*block - 1] = record;
  }
  std::map<std::int64_t, std::size_t> position;
  // A unit's index need not equal its place in the vector, and the neighbour searches need the
  // place.
  for (std::size_t i = 0; i < units.size(); ++i) position[units[i].index] = i;

  for (const Json& finding : pending) {
    const std::int64_t index = finding["index"].get<std::int64_t>();
    const auto at = position.find(index);
    if (at == position.end()) throw ValueError("末轮复核找不到译段：" + std::to_string(index));
    const pt::Unit& unit = units[at->second];
    // Read before the attempt, because success erases the record that the "accepted" count depends
    // on.
    const bool existing = remaining.contains(index);

    Json context = {
        {"section", unit.section}, {"previous_source", ""}, {"previous_translation", ""}, {"next_source", ""}};
    // The condition tests and then decrements: from place 2 the body sees 1, then 0, and from
    // place 0 it does not run.
    for (std::size_t i = at->second; i-- > 0;) {
      if (neighbour(units[i])) {
        context["previous_source"] = text::tail(text::strip(units[i].source), 400);
        break;
      }
    }
    // Searched separately from the source, so it may come from a different unit. It also finds
    // translations accepted earlier in this pass.
    for (std::size_t i = at->second; i-- > 0;) {
      if (const auto found = translations.find(units[i].index); found != translations.end()) {
        context["previous_translation"] = text::tail(text::strip(found->second), 400);
        break;
      }
    }
    for (std::size_t i = at->second + 1; i < units.size(); ++i) {
      if (neighbour(units[i])) {
        context["next_source"] = text::head(text::strip(units[i].source), 400);
        break;
      }
    }
    context["failure_reason"] = py::str_or_empty(json::get(finding, "reason")) + " " + py::str_or_empty(json::get(finding, "evidence"));

    Json record = {{"index", index}, {"source_sha256", finding["source_sha256"]}};
    try {
      // Thrown inside the try so that an unavailable stage takes the same recording path as a
      // failed attempt.
      if (!unavailable.empty()) throw ValueError(unavailable);
      const std::string candidate = translate_final_unit(unit.source, cfg, status, context, model)["translation"];
      if (!rendition_survey::scan_untranslated({unit}, {{index, candidate}}).empty()) {
        throw ValueError("末轮复核后仍检测到未翻译英文");
      }
      // State changes only after every check has passed, so a refusal leaves the old translation
      // and record in place.
      translations[index] = candidate;
      remaining.erase(index);
      // Counts only units that had a failure record; "accepted_indices" lists every accepted unit.
      if (existing) summary["accepted"] = summary["accepted"].get<int>() + 1;
      summary["accepted_indices"].push_back(index);
      record["state"] = "accepted-final";
      record["message"] = "末轮复核已通过完整性检查";
    } catch (const std::exception& error) {
      const std::string detail = error.what();
      // A unit with an accepted translation keeps it: a refused new text takes nothing away, and
      // the unit gets no failure record. One without any translation gets a record if it had none.
      if (!existing && !translations.contains(index)) {
        remaining[index] = {{"page", 0},
                            {"type", "translation-incomplete"},
                            {"block", index + 1},
                            {"source_start", unit.start},
                            {"source_end", unit.end},
                            {"source", unit.source},
                            {"attempts", Json::array()}};
      }
      if (remaining.contains(index)) {
        Json& failure = remaining[index];
        failure["final_review"] = {{"state", unavailable.empty() ? "failed" : "unavailable"}, {"detail", detail}};
        if (!unavailable.empty()) {
          std::string previous = py::str_or_empty(json::get(failure, "detail"));
          // Cuts off the note of an earlier pass, so repeated passes do not pile up notes behind
          // the original detail.
          if (const std::size_t note = previous.find("；末轮复核不可用："); note != std::string::npos)
            previous.erase(note);
          failure["detail"] = previous + "；末轮复核不可用：" + detail;
        } else {
          failure["detail"] = detail;
        }
      }
      record["state"] = unavailable.empty() ? "final-failed" : "final-unavailable";
      record["message"] = detail;
    }
    summary["records"].push_back(std::move(record));
  }

  std::vector<Json> sorted;
  for (auto& [index, record] : remaining) sorted.push_back(std::move(record));
  std::stable_sort(sorted.begin(), sorted.end(), [](const Json& a, const Json& b) {
    // Every record here has a readable block: incoming ones were checked above and new ones set
    // it.
    return py::to_int(a["block"]).value_or(0) < py::to_int(b["block"]).value_or(0);
  });
  return {std::move(translations), Json(sorted), std::move(summary)};
}

}  // namespace rovuqx::rendition_finish
