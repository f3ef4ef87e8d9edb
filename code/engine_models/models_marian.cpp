// The Marian segment path: segment cache, keep markers, visible formulas, restoration events,
// rejected-segment records and repair by smaller parts.
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_models/engine_models.h"
#include "code/engine_models/engine_models_internal.h"
#include "code/engine_text/engine_text.h"
#include "code/marian_runner_folders/marian_runner_folders.h"

namespace rovuqx::engine {

namespace {

// The Marian translation of a Models given none: it refuses every call.
class Unavailable final : public MarianTranslation {
 public:
  [[noreturn]] static void refuse() { throw RuntimeError("OPUS-MT 专用翻译模块尚未接入，暂不能使用 OPUS-MT 模型翻译"); }
  Loaded load_model(const fs::path&, const std::string&, std::int64_t) const override { refuse(); }
  std::string prepare_protected(const std::string&, std::vector<std::string>&, const Json&, bool) const override {
    refuse();
  }
  std::int64_t token_limit(const transformers::Tokenizer&, const transformers::Seq2SeqLM&) const override { refuse(); }
  std::string generate_piece(const std::string&, const transformers::Tokenizer&, const transformers::Seq2SeqLM&,
                             int) const override {
    refuse();
  }
  std::string translate_markdown(const std::string&, const transformers::Tokenizer&, const transformers::Seq2SeqLM&, int,
                                 std::int64_t, const std::string&, const std::map<std::string, std::string>&, Json&,
                                 const ReadyPieces&) const override {
    refuse();
  }
  std::string normalize_translation(const std::string&, const std::string&, const Json&) const override { refuse(); }
  std::vector<std::string> repair_parts(const std::string&, int) const override { refuse(); }
};

}  // namespace

namespace detail {

std::shared_ptr<const MarianTranslation> unavailable_marian() {
  static const auto stand_in = std::make_shared<const Unavailable>();
  return stand_in;
}

}  // namespace detail

}  // namespace rovuqx::engine

namespace rovuqx::engine {

namespace detail {

fs::path segment_cache_path(const Json& key_record) {
  const std::string key = hash::sha256_hex(json::canonical(key_record));
  // The first two hex digits of the key name a subfolder, so a key starting "ab12" lies under "ab"
  // and no single folder collects all entries.
  return ROOT() / "work" / "cache" / "opus-translation-segments" / files::path_from_utf8(key.substr(0, 2)) / files::path_from_utf8(key + ".json");
}

}  // namespace detail

namespace {

// A single mathematical character that the Marian model should see inside the sentence.
bool math_character(std::string_view atom) {
  // Counted in code points, not bytes: U+1D465 takes four bytes in UTF-8 but is one character and
  // falls in the range below.
  const std::u32string chars = text::to_u32(atom);
  if (chars.size() != 1) return false;
  if (chars[0] >= 0x1D400 && chars[0] <= 0x1D7FF) return true;
  return text::to_u32(BARE_MATH_SYMBOLS).find(chars[0]) != std::u32string::npos;
}

fs::path rejected_path(const fs::path& entry) {
  // "<key>.json" becomes "<key>.rejected.json" beside it. cached_segment() opens only the first
  // name, so a rejected text is not returned as a translation.
  return entry.parent_path() / files::path_from_utf8(files::utf8(entry.stem()) + ".rejected.json");
}

}  // namespace

Models::Segment Models::cached_segment(const std::string& text) const {
  const prompted_rendition::TranslationServices& services = *options_.services;
  const Json& configured = json::get(cfg_, "glossary");
  // A null glossary becomes an empty list, so both spellings lead to the same cache key.
  const Json glossary = configured.is_null() ? Json::array() : configured;
  // Everything that can change the result belongs in this key. A new adapter version, stage
  // identity, model path or glossary leads to another file, and old entries are simply not found.
  const Json key = {{"version", marian_runner::VERSION},
                    {"model_identity", stage_identity(active_stage_.value_or("translation"))},
                    {"path", py::str(json::get(cfg_, "text_model"))},
                    {"glossary", glossary},
                    {"source", text}};
  Segment segment{detail::segment_cache_path(key), std::nullopt};
  std::error_code ec;
  if (fs::is_regular_file(segment.entry, ec)) {
    try {
      const Json cached = files::read_json(segment.entry, json::Bom::Forbidden);
      // The source is stored in full and compared, so a file whose content belongs to another text
      // counts as a miss.
      if (json::get(cached, "source") != text) throw ValueError("段落缓存原文不一致");
      const Json& translation = json::get(cached, "translation");
      if (translation.is_string()) {
        // Stored translations pass the current validation again before use. A failure raises
        // ValueError, which is caught below, and the segment is then translated anew.
        services.validate_translation(text, translation.get<std::string>(), services.with_defaults(glossary));
        segment.cached = translation.get<std::string>();
      }
    } catch (const ValueError&) {
    } catch (const OSError&) {
    }
  }
  return segment;
}

void Models::prepare_translations(const std::vector<std::string>& texts) {
  // Cleared before any early return, so that outcomes from an earlier batch cannot be left over.
  ready_pieces_.clear();
  if (texts.empty() || (active_stage_ && active_stage_ != "translation")) return;
  // The stage's route may replace the configuration, so is_mt() and the glossary are read only
  // inside the scope.
  auto scope = using_stage("translation");
  if (!is_mt()) return;
  const MarianTranslation& marian = *options_.marian;
  const Json& configured = json::get(cfg_, "glossary");
  const Json glossary = configured.is_null() ? Json::array() : configured;
  std::vector<std::string> pieces;
  std::set<std::string, std::less<>> seen;
  for (const std::string& text : texts) {
    // Marker-like source text goes piece by piece around the markers (translate()).
    if (text.find("ROVUKEEP") != std::string::npos || fixed_translation(text) || cached_segment(text).cached) continue;
    // Inside the loop, so that a batch already answered from the cache loads no model. After the
    // first load the identity matches and the call returns at once.
    load("text");
    Protected prepared = protect(text, {.translate_refs = true});
    // The final false matches what translate_mt() passes on a first attempt; a different value
    // could produce other pieces than the ones it will ask for.
    const std::string protected_text = marian.prepare_protected(prepared.text, prepared.saved, glossary, false);
    std::map<std::string, std::string> visible_math;
    // Runs after prepare_protected(), which receives `saved` by mutable reference and may change
    // it. The index in the list gives the marker that stands for the formula.
    for (std::size_t i = 0; i < prepared.saved.size(); ++i) {
      if (MATH().search(prepared.saved[i]) || math_character(prepared.saved[i]))
        visible_math[keep_marker(i)] = prepared.saved[i];
    }
    const auto& model = std::get<transformers::Seq2SeqLM>(model_);
    for (std::string& piece : marian.foresee_pieces(protected_text, *processor_, marian.token_limit(*processor_, model),
                                                    text, visible_math)) {
      // A piece that occurs in several texts is generated only once.
      if (seen.insert(piece).second) pieces.push_back(std::move(piece));
    }
  }
  // With no pieces a Marian model may not be loaded at all, and the std::get below would throw.
  if (pieces.empty()) return;
  std::vector<PieceOutcome> outcomes =
      marian.generate_pieces(pieces, *processor_, std::get<transformers::Seq2SeqLM>(model_), 0);
  // Filled only after the last load(), because a load that replaces the model goes through
  // close(), which empties this map.
  for (std::size_t i = 0; i < pieces.size() && i < outcomes.size(); ++i)
    ready_pieces_.emplace(std::move(pieces[i]), std::move(outcomes[i]));
  // Ties the outcomes to the model that produced them; translate_mt() ignores them when another
  // one is loaded.
  ready_identity_ = loaded_identity_;
}

// `retry` and `depth` are 0 for the caller's text, and both grow by one for each level of parts.
// The parts go through this same method, so each has its own cache entry and validation.
std::string Models::translate_mt(const std::string& text, int retry, int depth) {
  const MarianTranslation& marian = *options_.marian;
  const prompted_rendition::TranslationServices& services = *options_.services;
  const Json& configured = json::get(cfg_, "glossary");
  const Json glossary = configured.is_null() ? Json::array() : configured;
  const Json validation = services.with_defaults(glossary);
  const Segment segment = cached_segment(text);
  if (segment.cached) return *segment.cached;
  const fs::path& entry = segment.entry;

  load("text");
  Protected prepared = protect(text, {.translate_refs = true});
  std::vector<std::string>& saved = prepared.saved;
  const std::string protected_text = marian.prepare_protected(prepared.text, saved, glossary, retry != 0 || depth != 0);
  std::map<std::string, std::string> visible_math;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (MATH().search(saved[i]) || math_character(saved[i])) visible_math[keep_marker(i)] = saved[i];
  }

  if (math_restore_events_.is_null()) math_restore_events_ = Json::array();
  math_restore_events_.push_back({{"mode", "formula-visible-post-restore"},
                                  {"stage", active_stage_ ? Json(*active_stage_) : Json()},
                                  {"source_sha256", hash::sha256_hex(text)}});
  // The event is addressed by index, because repairing parts appends more events and may move the
  // array's elements.
  const std::size_t event = math_restore_events_.size() - 1;
  last_event_ = event;
  // last_math_restore shows the newest event as it stands, until a newer one starts.
  const auto sync = [this, event] {
    if (last_event_ == event) last_math_restore_ = math_restore_events_[event];
  };
  sync();
  report("translate", std::string(active_stage_ == "translation_repair" ? "原英文片段重译" : "连续翻译") +
                          "：OPUS-MT 公式随文翻译，译后校核恢复");

  std::optional<std::string> answer;
  try {
    const auto& model = std::get<transformers::Seq2SeqLM>(model_);
    const std::int64_t limit = marian.token_limit(*processor_, model);
    // Only a first attempt may take the outcomes prepared for it, and only from the same model.
    static const ReadyPieces none;
    const bool prepared = retry == 0 && depth == 0 && !ready_pieces_.empty() && ready_identity_ == loaded_identity_;
    const std::string markdown = marian.translate_markdown(protected_text, *processor_, model, retry, limit, text,
                                                           visible_math, math_restore_events_[event],
                                                           prepared ? ready_pieces_ : none);
    sync();
    // The formulas must be back in place before normalisation and validation, which compare the
    // result with the original text.
    answer = marian.normalize_translation(text, restore(markdown, saved), glossary);
    services.validate_translation(text, *answer, validation);
    math_restore_events_[event]["accepted"] = true;
    sync();
    const Json& changed = json::get(math_restore_events_[event], "changed_formulas_restored");
    if (py::truthy(changed)) report("translate", "已对照原文恢复 " + py::str(changed) + " 处被模型改动的公式");
  } catch (const ValueError& rejection) {
    // This records the first attempt and stays false even when the parts below succeed; their own
    // events show how they went.
    math_restore_events_[event]["accepted"] = false;
    math_restore_events_[event]["error"] = rejection.what();
    sync();
    files::make_folders(entry.parent_path());
    // `answer` is still empty when the failure came before normalisation finished, and the record
    // then holds null as its translation.
    files::atomic_json(rejected_path(entry), {{"source", text},
                                              {"translation", answer ? Json(*answer) : Json()},
                                              {"error", rejection.what()},
                                              {"adapter", marian_runner::VERSION}});
    // Limits the splitting to the whole text, its parts and the parts of those.
    if (depth >= 2) throw;
    std::vector<std::string> parts = marian.repair_parts(text, depth);
    // If the coarse split of the whole text yields a single part, the finer level is tried. With
    // fewer than two parts a retry would gain nothing, so the original error is raised again.
    if (parts.size() <= 1 && depth == 0) parts = marian.repair_parts(text, 1);
    if (parts.size() < 2) throw;
    report("translate", "原译段未通过检查，按 " + std::to_string(parts.size()) + " 个原文句段分别重译并合并");
    static const rx::Regex letters("[A-Za-z]{2}");
    std::string joined;
    // Parts without two adjacent Latin letters, such as "(3) ", are copied unchanged. The pieces
    // are joined with nothing in between. This loop runs inside the handler, so a part that fails
    // for good ends the whole translation.
    for (const std::string& part : parts)
      joined += letters.search(part) ? translate_mt(part, retry + 1, depth + 1) : part;
    // Parts that pass one by one can still fail together, so the joined text is validated against
    // the full source before it may be cached.
    services.validate_translation(text, joined, validation);
    answer = std::move(joined);
  }
  // Reached by a direct success and by a repair alike, so the next request for this text finds the
  // joined result without splitting again.
  files::make_folders(entry.parent_path());
  files::atomic_json(entry, {{"source", text}, {"translation", *answer}, {"adapter", marian_runner::VERSION}});
  return *answer;
}

}  // namespace rovuqx::engine
