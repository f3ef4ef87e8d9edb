// One translation run: set-up, the unit loop with its cache and drafts, the final review, the
// whole-document checks and the publication of paper.zh.md.
#include <chrono>
#include <cmath>
#include <optional>

#include "base/clock.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/locks.h"
#include "base/py.h"
#include "base/text.h"
#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation/paper_translation_internal.h"
#include "code/rendition_finish/rendition_finish.h"
#include "platform/outside/markup_outline/markup_outline.h"

namespace rovuqx::paper_translation {

// Takes one English file from the locked output folder to a checked publication.
// translate_document holds the lock and starts a Run; its set-up plans the units and derives the
// run key, the unit loop fills the results and failures from cache or model, and the completion
// step checks the whole text before it publishes. These steps share the Run's members and must
// keep this order, since each reads what an earlier one filled. The state record grows along the
// way and is saved whenever a draft is attempted. Accepted translations are cached per unit, so a
// later run with the same key can reuse them.
settings::RootBinding ROOT;

namespace detail {

std::string read_markdown(const fs::path& path) {
  std::string text = files::read_text(path, json::Bom::Optional);
  // The pairs go first: replacing "\r" before them would turn each "\r\n" into two line breaks.
  text = text::replace_all(text, "\r\n", "\n");
  return text::replace_all(text, "\r", "\n");
}

fs::path cache_file(const fs::path& folder, std::int64_t index, const std::string& source_sha256) {
  // The name carries only part of the digest. The full digest is inside the file, and
  // cached_translation compares that one, so a matching name alone is not enough.
  return folder / files::path_from_utf8(std::to_string(index) + "-" + source_sha256.substr(0, 16) + ".json");
}

void write_cache(const fs::path& file, const std::string& source_sha256, const std::string& translation) {
  // cached_translation reads back these same three keys and treats a record with another version
  // or digest as no cache at all.
  settings::atomic_json(file,
                        Json{{"version", VERSION}, {"source_sha256", source_sha256}, {"translation", translation}});
}

}  // namespace detail

namespace {

constexpr double kDraftInterval = 12.0;  // seconds between unforced drafts
// Caps each of the two neighbour texts separately, so a unit gets at most one such piece from
// either side.
constexpr std::size_t kNeighbourChars = 400;
constexpr const char* kLockName = ".translation-run.lock";
// Units whose first attempts the model may do together: short units give a model that batches
// pieces enough of them to fill its batches.
constexpr std::size_t kPreparedUnits = 16;


// The chunk limit: cfg "translation_chunk_chars" as a positive integer, else 1100 for a 0.6B text
// model and 1800 for any other.
std::int64_t chunk_limit(const Json& cfg) {
  if (json::has(cfg, "translation_chunk_chars")) {
    const Json& value = json::get(cfg, "translation_chunk_chars");
    const auto limit = py::to_int(value);
    // A bad setting is refused rather than replaced by a default; zero and negative numbers count
    // as bad.
    if (!limit || *limit <= 0) throw ValueError("translation_chunk_chars 必须是正整数，当前为 " + py::repr(value));
    return *limit;
  }
  // The name is lowered before the search, so one ending in "0.6B" gives 1100 as well. An empty
  // name gives 1800.
  return text::lower(json::text_or_empty(cfg, "text_model")).find("0.6b") != std::string::npos ? 1100 : 1800;
}

// The earlier run's state, read only to compare run keys: an unreadable or damaged file counts
// as none, so one bad file never blocks the folder.
Json previous_state(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  try {
    Json state = files::read_json(file, json::Bom::Forbidden);
    // Valid JSON that is not an object also counts as no earlier state, so the caller can look up
    // the run key without testing the type.
    return state.is_object() ? state : Json::object();
  } catch (const Error&) {
    return Json::object();
  }
}

// English source text from around a unit, never its translation. A side stays empty at the ends of
// the document, and both stay empty for units that take no part in the context.
struct Neighbours {
  std::string before, after;
};

// State of a single run, meant to be used once through run(). It keeps references to the model,
// settings, status callback and options, so these must outlive it.
class Run {
 public:
  Run(const fs::path& out, Model& model, const Json& cfg, const progress::Status& status, const RunOptions& options)
      : out_(out),
        model_(model),
        cfg_(cfg),
        status_(status),
        options_(options),
        clock_(options.clock != nullptr ? *options.clock : clock::current()),
        evidence_(out / "translation-state.json") {}

  Json run(const fs::path& source_file);

 private:
  void set_up(const fs::path& source_file);
  void unit_loop();
  Json complete();
  void translate(const Unit& unit, const Neighbours& neighbours);
  // The unit's cached translation when it is still accepted.
  std::optional<std::string> cached_translation(const Unit& unit, const fs::path& cache, const std::string& digest) const;
  // Hands the model the first-attempt texts of up to kPreparedUnits translatable units without a
  // cached translation, from `first` on; returns the index after the last unit looked at.
  std::size_t prepare_from(std::size_t first);
  bool partial_write(bool force);
  void capture_restoration_counts();
  void report(const std::string& message, Json extra);
  // The divisor is at least 1, so a document with nothing to translate gives 0 instead of dividing
  // by zero. Three accepted units out of four give 0.75.
  double coverage() const {
    return static_cast<double>(accepted_) / static_cast<double>(std::max<std::size_t>(1, translatable_count_));
  }
  // A model without an event list counts as having 0 events. translate() takes this count before
  // an attempt to find the events which the attempt added.
  std::size_t event_count() const {
    const Json* events = model_.math_restore_events();
    return events != nullptr && events->is_array() ? events->size() : 0;
  }
  // Null unless the model has settings and they are a JSON object, so callers can index the result
  // after one null test.
  Json* model_cfg() const {
    Json* cfg = model_.cfg();
    return cfg != nullptr && cfg->is_object() ? cfg : nullptr;
  }

  const fs::path out_;
  Model& model_;
  const Json& cfg_;
  const progress::Status& status_;
  const RunOptions& options_;
  clock::Clock& clock_;
  const fs::path evidence_;

  fs::path source_file_;  // the repaired file when the repair changed the text
  fs::path input_file_;   // the file the caller named
  std::string input_sha256_;
  std::string source_;
  std::string source_sha256_;
  fs::path cache_folder_;
  Json glossary_ = Json::array();
  std::vector<Unit> units_;
  // Indexed by unit index, like neighbours_. The code also uses that index as a position in
  // units_, so the plan must number its units from 0 without holes.
  std::vector<bool> translatable_;
  std::size_t translatable_count_ = 0;
  std::vector<Neighbours> neighbours_;
  // Text by unit index. Preserved units hold their own source; a failed unit has no entry, and
  // that absence is what makes the assembly mark it as untranslated.
  Translations results_;
  Json failures_ = Json::array();
  // Counts translatable units only; preserved ones are in results_ but not here.
  std::size_t accepted_ = 0;
  // Units answered from the cache. They are counted in accepted_ too.
  std::size_t cache_hits_ = 0;
  // Translatable units finished either way, accepted or failed; the progress message shows this
  // number plus one.
  std::size_t processed_ = 0;
  Json state_ = Json::object();
  std::optional<Json> saved_context_;  // the model's document_context before the run; none: absent
  bool had_model_cfg_ = false;
  // Seconds by clock_. model_secs_ sums the batch preparation and the unit attempts, failed ones
  // included; draft_secs_ sums the drafts.
  double started_ = 0, model_secs_ = 0, draft_secs_ = 0;
  // Empty until the first draft, which is therefore never throttled.
  std::optional<double> last_draft_;
};

void Run::report(const std::string& message, Json extra) { status_("translate", message, extra); }

// Reads and repairs the source, derives the run key, plans the units, and only then moves earlier
// outputs. It does not write the state file, so an error in here leaves the earlier run's state on
// disk.
void Run::set_up(const fs::path& source_file) {
  input_file_ = source_file;
  source_file_ = source_file;
  const std::string input = detail::read_markdown(source_file);
  // Taken from the normalised text before any repair. complete() reads the file the same way, so a
  // change of line endings alone does not count as a changed source.
  input_sha256_ = hash::sha256_hex(input);
  const markup_outline::Repaired repaired = markup_outline::repair(input);
  const Json& repairs = repaired.issues;
  // One issue of this type is enough to stop the run. Other repairs go ahead and are listed in the
  // state.
  const bool review = std::any_of(repairs.begin(), repairs.end(), [](const Json& issue) {
    return issue.is_object() && issue.value("type", Json()) == "markdown-delimiter-review";
  });
  const fs::path repairs_file = out_ / "source-structure-repairs.json";
  if (review) {
    Json evidence = markup_outline::evidence(input, repaired.text, repairs);
    evidence["original_file"] = files::utf8(source_file);
    // Saved before the throw, because the error message sends the user to this file.
    settings::atomic_json(repairs_file, evidence);
    throw ValueError(
        "英文稿存在尚未确认的公式定界符边界，已停止翻译以避免将正文误作公式跳过；请查看 source-structure-repairs.json");
  }
  source_ = repaired.text;
  // When the repair changes nothing, the caller's own file stays the source and no repaired copy
  // is written.
  if (source_ != input) {
    source_file_ = out_ / "source-structure-repaired.en.md";
    settings::atomic_text(source_file_, source_);
    Json evidence = markup_outline::evidence(input, source_, repairs);
    evidence["original_file"] = files::utf8(source_file);
    evidence["repaired_file"] = files::utf8(source_file_);
    settings::atomic_json(repairs_file, evidence);
  }

  source_sha256_ = hash::sha256_hex(source_);
  const Json identity = detail::identity(cfg_);
  // The key covers the version, the repaired text and the model identity. A change in one of them
  // leads to another cache folder, where the old entries are not looked up.
  const std::string run_key =
      hash::sha256_hex(json::canonical(Json{{"version", VERSION}, {"source", source_sha256_}, {"identity", identity}}));
  const fs::path cache_root =
      options_.cache_root.empty() ? ROOT() / "work" / "cache" / "paper-rendition" : options_.cache_root;
  cache_folder_ = cache_root / files::path_from_utf8(run_key);
  files::make_folders(cache_folder_);
  units_ = plan(source_, chunk_limit(cfg_));
  // Must be read before the first draft, which overwrites the same file with this run's state.
  const Json previous = previous_state(evidence_);
  glossary_ = glossary_entries(json::get(cfg_, "glossary"));

  state_ = Json{{"version", VERSION},
                {"run_key", run_key},
                {"source_file", files::utf8(source_file_)},
                {"source_sha256", source_sha256_},
                {"original_source_file", files::utf8(source_file)},
                {"original_source_sha256", input_sha256_},
                {"source_structure_issues", repairs},
                {"model_identity", identity},
                {"state", "running"},
                {"total_units", units_.size()},
                {"accepted_units", 0},
                {"failed_units", Json::array()},
                {"coverage", 0},
                {"units", Json::array()}};
  Json plan_units = Json::array();
  for (const Unit& unit : units_) plan_units.push_back(unit.to_json());
  // Written before the first model call, so the unit boundaries are on record even if the run
  // fails later.
  settings::atomic_json(out_ / "translation-plan.json",
                        Json{{"version", VERSION}, {"source_sha256", source_sha256_}, {"units", plan_units}});

  translatable_.assign(units_.size(), false);
  for (const Unit& unit : units_) {
    // The same three tests as in readable_translation, so a unit that is not sent for translation
    // here is not marked as untranslated there.
    if (unit.kind != "gap" && unit.kind != "reference" && !ordinary(unit.source).empty()) {
      translatable_[static_cast<std::size_t>(unit.index)] = true;
      ++translatable_count_;
    }
  }
  state_["translatable_units"] = translatable_count_;
  report("完整英文 Markdown 已保存，开始按章节连续翻译",
         Json{{"completed", 0}, {"total", translatable_count_}, {"english_ready", true}});

  // Earlier outputs move aside only now that set-up has succeeded: a refused run leaves the last
  // published translation where it was.
  archive(out_ / "paper.zh.md");
  // A partial file from a run with the same key stays in place. With another key, or without
  // readable earlier state, it is archived.
  if (previous.value("run_key", Json()) != run_key) archive(out_ / "paper.translation.partial.md");

  if (Json* cfg = model_cfg()) {
    // Keeps apart three cases for the restore at the end: no settings object, settings without
    // this key, and settings with a value to put back.
    had_model_cfg_ = true;
    if (const auto it = cfg->find("document_context"); it != cfg->end()) saved_context_ = *it;
  }
  // The clock starts after the planning, so the reported total leaves out most of the set-up.
  started_ = clock_.seconds();

  // Neighbour context: the trimmed sources of the nearest context units on either side.
  neighbours_.assign(units_.size(), {});
  std::optional<std::size_t> previous_unit;
  for (const Unit& unit : units_) {
    // The test is for non-blank text and not for translatable_, so a unit that is preserved for
    // lack of ordinary text can still serve as context.
    if (unit.kind == "gap" || unit.kind == "reference") continue;
    const std::string trimmed = text::strip(unit.source);
    if (trimmed.empty()) continue;
    const std::size_t i = static_cast<std::size_t>(unit.index);
    // One step links both directions. For unit A, a gap and unit B, reaching B sets B's "before"
    // from A and A's "after" from B; the gap does not break the chain.
    if (previous_unit) {
      // Each side gives the text nearest to the unit: a neighbour of 1000 characters passes its
      // last 400 to the unit after it and its first 400 to the unit before it.
      neighbours_[i].before = text::tail(text::strip(units_[*previous_unit].source), kNeighbourChars);
      neighbours_[*previous_unit].after = text::head(trimmed, kNeighbourChars);
    }
    previous_unit = i;
  }
}

void Run::capture_restoration_counts() {
  static const char* const kCounters[] = {"visible_formula_attempts", "formulas_checked", "changed_formulas_restored",
                                          "formula_alignment_fallbacks"};
  const Json* events = model_.math_restore_events();
  const Json empty = Json::array();
  const Json& list = events != nullptr && events->is_array() ? *events : empty;
  Json record{{"scope", "all-inference-attempts"}, {"mode", "formula-visible-post-restore"}, {"events", list.size()}};
  for (const char* counter : kCounters) {
    std::int64_t sum = 0;
    for (const Json& event : list) {
      // An event without this counter adds nothing, while one that has it in unreadable form
      // throws, so the totals are never silently short.
      if (!event.is_object() || !event.contains(counter)) continue;
      const auto value = py::to_int(event[counter]);
      // partial_write calls this method outside its try block, so this error ends the run and does
      // not pass for a refused draft.
      if (!value)
        throw ValueError(std::string("公式还原记录的计数无法读作整数：") + counter + " = " + py::repr(event[counter]));
      sum += *value;
    }
    record[counter] = sum;
  }
  // Replaced whole, because the sums are taken over the model's full event list each time;
  // repeated calls do not count an event twice.
  state_["formula_restoration"] = record;
}

// Publishes a draft and saves the state; false when throttled or when the draft was refused (the
// previous paper.zh.md then stays, so no new draft exists).
bool Run::partial_write(bool force) {
  const double now = clock_.seconds();
  // After a draft that ended at 100 s, an unforced call at 105 s returns here and one at 112 s
  // goes on. A throttled call does not save the state either.
  if (!force && last_draft_ && now - *last_draft_ < kDraftInterval) return false;
  capture_restoration_counts();
  state_["accepted_units"] = accepted_;
  state_["failed_units"] = failures_;
  state_["failed_count"] = failures_.size();
  state_["content_coverage"] = 1;
  state_["coverage"] = coverage();
  state_["cache_hits"] = cache_hits_;
  bool written = false;
  try {
    const Json published = publish_readable_translation(out_, source_, units_, results_, failures_, false);
    state_["last_publication"] =
        Json{{"accepted_units", accepted_}, {"formatting_fallback", published.value("formatting_fallback", false)}};
    written = true;
  } catch (const ValueError& error) {
    // A refused draft is noted and the run continues, since later units or the final checks may
    // still succeed. Exceptions of other kinds pass through to run().
    if (!state_.contains("publication_errors")) state_["publication_errors"] = Json::array();
    state_["publication_errors"].push_back(Json{{"accepted_units", accepted_}, {"error", error.what()}});
    report("译稿组装需复核，已保留上次可读结果；继续处理其余原文段",
           Json{{"completed", accepted_}, {"total", translatable_count_}});
  }
  // Saved for refused drafts as well, and after the publication, so a recorded last_publication
  // describes a file already written.
  settings::atomic_json(evidence_, state_);
  // The interval runs from the end of the draft, so a slow write does not shorten the pause before
  // the next one.
  last_draft_ = clock_.seconds();
  draft_secs_ += *last_draft_ - now;
  return written;
}

std::optional<std::string> Run::cached_translation(const Unit& unit, const fs::path& cache,
                                                   const std::string& digest) const {
  std::error_code ec;
  if (!fs::exists(cache, ec)) return std::nullopt;
  // A stale, damaged or now-rejected cache file is ignored and replaced by the next acceptance.
  try {
    const Json cached = files::read_json(cache, json::Bom::Forbidden);
    if (cached.is_object() && cached.value("source_sha256", Json()) == digest &&
        cached.value("version", Json()) == VERSION && cached.contains("translation") &&
        cached["translation"].is_string()) {
      // The text is checked again with the current glossary, so a translation accepted earlier can
      // be turned down now. An Error thrown here ends in "no cache", as for a damaged file.
      validate_translation(unit.source, cached["translation"].get<std::string>(), glossary_);
      return cached["translation"].get<std::string>();
    }
  } catch (const Error&) {
  }
  return std::nullopt;
}

// What a unit's first attempt sends to the model: the unit translated with every answer its own
// text, which asks for the same pieces, since a first attempt never chooses its pieces by an answer.
class Recorder final : public Model {
 public:
  Recorder(Model& model, std::vector<std::string>& texts) : model_(model), texts_(texts) {}
  std::string translate(const std::string& text) override {
    texts_.push_back(text);
    return text;
  }
  // Hands on the real settings object, so the recording pass reads the same settings as the model
  // and not a copy.
  Json* cfg() override { return model_.cfg(); }
  const Json* math_restore_events() const override { return nullptr; }

 private:
  Model& model_;
  std::vector<std::string>& texts_;
};

std::size_t Run::prepare_from(std::size_t first) {
  std::vector<std::string> texts;
  std::size_t next = first, units = 0;
  // Only units that need the model use up the 16 places. Preserved and cached units are skipped
  // for free, so the returned index can lie well beyond first + 16.
  for (; next < units_.size() && units < kPreparedUnits; ++next) {
    const Unit& unit = units_[next];
    if (!translatable_[next]) continue;
    const std::string digest = hash::sha256_hex(unit.source);
    if (cached_translation(unit, detail::cache_file(cache_folder_, unit.index, digest), digest)) continue;
    ++units;
    // Each unit records into its own list, which is merged only on success; a unit that throws
    // halfway leaves none of its pieces in the batch.
    std::vector<std::string> sent;
    try {
      Recorder recorder(model_, sent);
      detail::translate_unit(unit.source, recorder, 0);
    } catch (const std::exception&) {
      continue;  // the attempt itself meets the same error and records it
    }
    texts.insert(texts.end(), sent.begin(), sent.end());
  }
  // With every unit in reach cached or preserved, the model is not called at all.
  if (texts.empty()) return next;
  const double began = clock_.seconds();
  try {
    model_.prepare(texts);
  } catch (const std::exception&) {
    // Nothing was prepared: each attempt goes its own way and meets the error itself.
  }
  model_secs_ += clock_.seconds() - began;
  return next;
}

// Brings one unit to "accepted" or "failed": the cache first, then up to three attempts, then the
// record, a draft and the report. Errors from the model or the checks become part of the record
// instead of leaving this method, so the next unit still gets its turn.
void Run::translate(const Unit& unit, const Neighbours& neighbours) {
  const std::string digest = hash::sha256_hex(unit.source);
  // "kind" tells the model object that a heading's title, sent alone, heads a heading unit.
  const Json context{{"section", unit.section},
                     {"previous_source", neighbours.before},
                     {"next_source", neighbours.after},
                     {"kind", unit.kind}};
  Json record{{"index", unit.index},     {"start", unit.start},     {"end", unit.end},
              {"section", unit.section}, {"source_sha256", digest}, {"attempts", Json::array()}};
  Json& attempts = record["attempts"];
  const fs::path cache = detail::cache_file(cache_folder_, unit.index, digest);
  std::optional<std::string> translation;

  // A hit keeps the attempt loop from running, so the record has an empty attempt list and the
  // cache mark explains why.
  if ((translation = cached_translation(unit, cache, digest))) {
    ++cache_hits_;
    record["cache"] = true;
  }

  const std::size_t translatable = translatable_count_;
  const std::string section = unit.section.empty() ? "正文" : text::head(unit.section, 55);
  for (int attempt = 0; attempt < 3 && !translation; ++attempt) {
    report("连续翻译 " + std::to_string(processed_ + 1) + " / " + std::to_string(translatable) + "：" + section +
               (attempt > 0 ? "，自动重试 " + std::to_string(attempt) : ""),
           Json{{"completed", accepted_}, {"total", translatable}, {"block", unit.index + 1}});
    // Set anew for each attempt, because the attempt number and the last error change. The first
    // attempt sends an empty "repair"; a retry sends the error of the one before.
    if (Json* cfg = model_cfg()) {
      Json document_context = context;
      document_context["attempt"] = attempt;
      document_context["repair"] = attempts.empty() ? "" : attempts.back().value("error", "");
      (*cfg)["document_context"] = std::move(document_context);
    }
    // The event list grows over the whole run. With 7 events before the attempt and 9 after it,
    // the last 2 go into this attempt's record.
    const std::size_t events_before = event_count();
    // Lives outside the try so that the handler can keep a text that was produced but rejected. It
    // stays empty when the model call itself failed.
    std::optional<std::string> candidate;
    Json attempt_record;
    try {
      const double began = clock_.seconds();
      try {
        candidate = detail::translate_unit(unit.source, model_, attempt);
      } catch (...) {
        // The exception skips the normal timing line below, so the time of a failed call is added
        // here.
        model_secs_ += clock_.seconds() - began;
        throw;
      }
      model_secs_ += clock_.seconds() - began;
      validate_translation(unit.source, *candidate, glossary_);
      // Set only after the validation, because a value here ends the loop and counts the unit as
      // accepted.
      translation = candidate;
      attempt_record = Json{{"attempt", attempt + 1}, {"accepted", true}};
      // The translation passed every check, so a cache that cannot be written costs only the resume.
      try {
        detail::write_cache(cache, digest, *translation);
      } catch (const std::exception& error) {
        attempt_record["cache_error"] = std::string(error.what());
      }
    } catch (const std::exception& error) {
      attempt_record = Json{{"attempt", attempt + 1}, {"accepted", false}, {"error", std::string(error.what())}};
      if (candidate) attempt_record["rejected_translation"] = *candidate;
    }
    if (const Json* events = model_.math_restore_events();
        events != nullptr && events->is_array() && events->size() > events_before) {
      attempt_record["formula_restoration"] =
          Json(std::vector<Json>(events->begin() + static_cast<std::ptrdiff_t>(events_before), events->end()));
    }
    attempts.push_back(std::move(attempt_record));
  }

  ++processed_;
  if (translation) {
    results_[unit.index] = *translation;
    ++accepted_;
    record["state"] = "accepted";
  } else {
    // "block" is the unit index plus 1, which readable_translation turns back into the index.
    // Reading the last attempt is possible because a unit only gets here after three of them.
    failures_.push_back(Json{{"page", 0},
                             {"type", "translation-incomplete"},
                             {"detail", attempts.back().value("error", "")},
                             {"block", unit.index + 1},
                             {"source_start", unit.start},
                             {"source_end", unit.end},
                             {"source", unit.source},
                             {"attempts", attempts}});
    record["state"] = "failed";
  }
  // Both this method and unit_loop add one record per unit in plan order, so record i belongs to
  // unit i. complete() relies on that when it looks up records by index.
  state_["units"].push_back(std::move(record));
  // A failure forces a draft, so its marker and the state are saved at once; an accepted unit
  // waits for the interval.
  const bool draft_written = partial_write(!translation);
  report(checked_message(static_cast<std::int64_t>(accepted_), static_cast<std::int64_t>(translatable), failures_.size()),
         Json{{"completed", accepted_}, {"total", translatable}, {"draft_written", draft_written}});
}

void Run::unit_loop() {
  std::size_t prepared_until = 0;  // the units before it had their first attempts prepared
  for (const Unit& unit : units_) {
    const std::size_t i = static_cast<std::size_t>(unit.index);
    if (!translatable_[i]) {
      // Entering the source as the result lets the assembly and the final review treat this unit
      // as finished.
      results_[unit.index] = unit.source;
      state_["units"].push_back(
          Json{{"index", unit.index},
               {"start", unit.start},
               {"end", unit.end},
               {"kind", unit.kind},
               {"state", "preserved"},
               {"reason", unit.kind == "reference" ? "bibliography" : "structure/math/code/identity"}});
      continue;
    }
    // If the last batch stopped before index 20, units up to 19 go straight on and the first
    // translatable unit from 20 onwards starts the next batch.
    if (i >= prepared_until) prepared_until = prepare_from(i);
    translate(unit, neighbours_[i]);
  }
}

// Runs the optional review, then the whole-document checks, then the final publication. A check
// that throws leaves paper.zh.md as the last draft wrote it, and run() records the failure.
Json Run::complete() {
  if (py::truthy(json::get(cfg_, "final_review_enabled"))) {
    ReviewOutcome outcome =
        options_.review_units
            ? options_.review_units(units_, results_, failures_, model_, cfg_, status_)
            : rendition_finish::review_units(units_, results_, failures_, model_.models(), cfg_, status_);
    results_ = std::move(outcome.translations);
    failures_ = outcome.failures.is_array() ? std::move(outcome.failures) : Json::array();
    const Json& summary = outcome.summary;
    // A count that does not read as an integer is taken as 0.
    const auto count = [&](const char* key) { return py::to_int(json::get(summary, key)).value_or(0); };
    // With 10 accepted units, 2 newly accepted and 1 regressed, this gives 11. The sum is signed
    // and held at 0 or more before it becomes an unsigned count.
    accepted_ = static_cast<std::size_t>(
        std::max<std::int64_t>(0, static_cast<std::int64_t>(accepted_) + count("accepted") - count("regressed")));
    Json& records = state_["units"];
    for (const Json& reviewed : json::get(summary, "records")) {
      const auto index = py::to_int(json::get(reviewed, "index"));
      // The summary may come from a review function supplied in the options, so an index outside
      // the records is skipped rather than used.
      if (!index || *index < 0 || static_cast<std::size_t>(*index) >= records.size()) continue;
      Json& unit_record = records[static_cast<std::size_t>(*index)];
      Json final_review = reviewed;
      // The unit's record already has its index, so the nested copy would only repeat it.
      final_review.erase("index");
      unit_record["final_review"] = final_review;
      // A refused re-translation takes no accepted text away, and so not the unit's state either.
      if (json::get(reviewed, "state") == "accepted-final") {
        unit_record["state"] = "accepted-final";
      } else if (!results_.contains(*index)) {
        unit_record["state"] = "failed";
      }
    }
    for (const Json& accepted_index : json::get(summary, "accepted_indices")) {
      const auto index = py::to_int(accepted_index);
      if (!index || *index < 0 || static_cast<std::size_t>(*index) >= units_.size()) continue;
      const auto it = results_.find(*index);
      if (it == results_.end()) continue;
      const Unit& unit = units_[static_cast<std::size_t>(*index)];
      const std::string digest = hash::sha256_hex(unit.source);
      // Review results go into the same cache files as the loop's own, so a later run with this
      // key can start from them.
      detail::write_cache(detail::cache_file(cache_folder_, unit.index, digest), digest, it->second);
    }
    state_["final_review"] = summary;
    if (count("candidates") != 0) {
      // Forced, so that the texts from the review can reach the readable file even if a check
      // below refuses the final one.
      partial_write(true);
      report("末轮复核完成：新补译 " + std::to_string(count("accepted")) + " 段，仍有 " +
                 std::to_string(failures_.size()) + " 段待复核",
             Json{{"completed", accepted_}, {"total", translatable_count_}});
    }
  }

  // Written before the checks, so the list of failed units exists even when they refuse the
  // document. Without failures the list is empty.
  settings::atomic_json(out_ / "translation-failures.json",
                        Json{{"source_file", files::utf8(source_file_)}, {"issues", failures_}});
  // Left ungrouped so that the checks below compare the translation itself and not changes made by
  // the caption layout.
  const std::string zh =
      readable_translation(source_, units_, results_, failures_, {.final = true, .format_figures = false});
  if (!(detail::atoms(source_) == detail::atoms(zh))) throw ValueError("整篇译稿公式数量／内容不一致，未发布中文成稿");
  if (detail::equation_tags(source_) != detail::equation_tags(zh))
    throw ValueError("整篇公式编号顺序不一致，未发布中文成稿");
  // Read and normalised as in set_up, which makes the two digests comparable. A source edited
  // during the run would otherwise get a translation of its old text.
  if (hash::sha256_hex(detail::read_markdown(source_file_)) != source_sha256_)
    throw ValueError("英文 Markdown 在翻译期间发生变化，未发布可能过期的译稿；请重新开始翻译");
  // After a repair this is a different file from the one checked above; without one, both names
  // lead to the same file.
  if (hash::sha256_hex(detail::read_markdown(input_file_)) != input_sha256_)
    throw ValueError("原始英文稿在翻译期间发生变化，未发布可能过期的译稿");
  if (!(detail::numbers(raw_prose(source_)) == detail::numbers(raw_prose(zh))))
    throw ValueError("整篇数字或引用号数量不一致，未发布中文成稿");

  Json published = publish_readable_translation(out_, source_, units_, results_, failures_, true);
  // Counted again because the final review may have used the model since the last draft.
  capture_restoration_counts();
  state_["accepted_units"] = accepted_;
  state_["failed_units"] = failures_;
  state_["cache_hits"] = cache_hits_;
  // Three decimals, with ties going to the even digit: 0.0625 becomes 0.062.
  const auto seconds = [](double value) { return py::round_half_even(value, 3); };
  state_["timing_seconds"] = Json{{"total", seconds(clock_.seconds() - started_)},
                                  {"translation_attempts", seconds(model_secs_)},
                                  {"drafts", seconds(draft_secs_)}};
  // Failed units do not make the run fail; their source text stands in the document under a
  // marker.
  state_["state"] = failures_.empty() ? "completed" : "completed_with_issues";
  state_["coverage"] = coverage();
  state_["content_coverage"] = 1;
  state_["failed_count"] = failures_.size();
  const fs::path final_file = out_ / "paper.zh.md";
  state_["final_file"] = files::utf8(final_file);
  // Hashes the file on disk, so this has to follow the publication.
  state_["final_sha256"] = hash::sha256_file_hex(final_file);
  settings::atomic_json(evidence_, state_);

  const fs::path partial = out_ / "paper.translation.partial.md";
  std::error_code ec;
  if (fs::is_regular_file(partial, ec)) {
    const std::string bytes = files::read_bytes(partial);
    // Only a file that begins with the known header is removed; other content under that name
    // stays. The error code keeps a failed removal from failing a finished run.
    if (text::starts_with(bytes, PARTIAL_HEADER)) fs::remove(partial, ec);
  }

  published["state"] = state_["state"];
  published["coverage"] = state_["coverage"];
  published["translated_units"] = accepted_;
  // Here the total means translatable units, while "total_units" in the state file counts the
  // whole plan, preserved units included.
  published["total_units"] = translatable_count_;
  published["cache_hits"] = cache_hits_;
  published["issues"] = failures_;
  return published;
}

Json Run::run(const fs::path& source_file) {
  set_up(source_file);
  // The failure guard: from the first unit on, every failure is recorded in the state file.
  struct RestoreContext {
    Run& run;
    ~RestoreContext() {
      // The destructor runs on success and on failure alike. It asks the model for its settings
      // again instead of keeping a pointer from before the run.
      Json* cfg = run.had_model_cfg_ ? run.model_cfg() : nullptr;
      if (cfg == nullptr) return;
      if (run.saved_context_) {
        (*cfg)["document_context"] = *run.saved_context_;
      } else {
        // The key was absent before the run, so it is removed rather than left with the last
        // unit's context.
        cfg->erase("document_context");
      }
    }
  } restore{*this};
  try {
    unit_loop();
    return complete();
  } catch (const std::exception& error) {
    // The state still holds the records of the units finished so far, so the saved file shows how
    // far the run got.
    state_["state"] = "failed";
    state_["error"] = std::string(error.what());
    try {
      settings::atomic_json(evidence_, state_);
    } catch (const std::exception&) {
      // The run's own failure is the one the caller must see.
    }
    throw;
  }
}

}  // namespace

// With 5 accepted, 8 translatable and 1 failure, the text gives "5 / 8" and adds 1 unit awaiting a
// retry; without failures that second part is left out.
std::string checked_message(std::int64_t accepted, std::int64_t translatable, std::size_t failures) {
  std::string message = "已校验 " + std::to_string(accepted) + " / " + std::to_string(translatable) + " 个连续译段";
  if (failures > 0) message += "，" + std::to_string(failures) + " 个译段待重试";
  return message;
}

Json translate_document(const fs::path& source_file, const fs::path& out, Model& model, const Json& cfg,
                        const progress::Status& status, const RunOptions& options) {
  files::make_folders(out);
  // Two runs on one folder would interleave drafts, state and archives; the second fails at once.
  auto lock = locks::ByteLock::try_acquire(out / kLockName);
  // The lock object lives until this function returns, so it covers the whole run, the final
  // publication and the last state write.
  if (!lock) throw RuntimeError("输出文件夹正被另一个翻译任务使用，请等待其结束后再试：" + files::utf8(out));
  chunk_limit(cfg);  // a bad chunk limit is refused before anything is read or written
  return Run(out, model, cfg, status, options).run(source_file);
}

}  // namespace rovuqx::paper_translation
