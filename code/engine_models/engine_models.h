// engine_models, the model object of the module `engine`: every recognition and translation step
// of a job goes through one `Models`.
//
// - A Models holds a task configuration (`cfg`), a status callback, at most one loaded local model
//   (an instruction text model on the runtime's causal LM, a Marian translation model through the
//   Marian loader, or a vision or document model on the runtime's vision-language model) with its
//   tokenizer or processor, and the stage in effect. using_stage() switches `cfg` to one model
//   step's frozen route for a scope; load(kind) loads the model the configuration names
//   for "text", "vision" or "document" and reuses it while the load identity (kind, resolved
//   folder, device, thread count) stays the same; close() drops it.
// - generate is a per-instance replaceable function: every generation the object starts itself
//   (region OCR, checked translation) and every generation of code handed the object goes through
//   the instance's `generate`, so a wrapper put there on one instance sees all of them. Its default
//   runs default_generate(): the stage choice, then the routes in order: online OCR for
//   "document" and "vision" on an online recognition route (online_document_route()), the online
//   chat service for "text" with provider
//   "online", the refusal of a Marian text model, and local greedy generation with the chat
//   template (images decoded and expanded by the processor for "vision" and "document"), the output
//   cap, streamed progress, the thinking budget (text models), <think> removal and, for document
//   crops, the family's prompts and the table or formula form of the answer.
// - recognize() reads a page image region by region through the vision model with a region cache;
//   translate() translates one English Markdown segment with every check of the checked
//   translation (glossary, heading table, Marian segment path with its cache, instruction route of
//   prompted_rendition, the small local model with keep-marker checks and fallbacks).
//
// Ownership: the object owns the loaded model, its tokenizer or processor and nothing else; `cfg`
// and `status` are the caller's values, kept by copy. Threads: no lock; one thread at a time uses
// an object. Callbacks run on the calling thread, between generation steps. The object is neither
// copyable nor movable (its `generate` refers to it).
//
// Errors: rejected input or output is ValueError with its Chinese sentence, a missing model folder
// FileNotFoundError, a failed operation RuntimeError, as each operation says. A failed load leaves
// the object empty.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/progress.h"
#include "code/prompted_rendition/prompted_rendition.h"
#include "platform/settings/settings.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::engine {

namespace fs = std::filesystem;

// The module's data root: caches live under ROOT/work/cache.
extern settings::RootBinding ROOT;

// The result of one generation. `finish_reason` is set only for a local generation asked for with
// return_finish: "length" when the output reached the cap, else "stop".
struct Generation {
  std::string text;
  std::optional<std::string> finish_reason;
};

struct GenerateOptions {
  std::string kind = "text";                 // "text", "vision" or "document"
  std::optional<std::int64_t> max_tokens{};  // the output cap; none: the prompt-size rule (text); 0: max_new_tokens
  std::optional<std::string> stage{};        // the stage to run under; none: the active one, else the kind's default
  std::function<void(const std::string& text)> on_text{};  // the whole output decoded so far, after each step
  bool return_finish = false;                              // return the finish reason instead of failing at the cap
  std::function<void(std::int64_t count)> on_tokens{};     // output tokens so far, after each step
};

// The outcome of one Marian piece: its translation, or the error its generation raised; `tokens`
// counts the target tokens generated for it.
struct PieceOutcome {
  std::string text;
  std::exception_ptr error;
  std::int64_t tokens = 0;
};
// Outcomes of pieces generated beforehand, by piece text.
using ReadyPieces = std::map<std::string, PieceOutcome, std::less<>>;

// What the Marian segment path needs of the Marian model translation (marian_runner). That module
// lies above this library: a job makes its Models with marian_runner::job_models(), which gives
// them the real one. A Models made here without one (a test's, or one that never takes the Marian
// route) has a stand-in whose every operation raises RuntimeError
// "OPUS-MT 专用翻译模块尚未接入，暂不能使用 OPUS-MT 模型翻译". Calls run on the Models' thread.
class MarianTranslation {
 public:
  virtual ~MarianTranslation() = default;
  // The loaded pair for a Marian folder, on the CPU with `cpu_threads` threads unless CUDA is
  // available and `device` is not "cpu".
  struct Loaded {
    transformers::Seq2SeqLM model;
    std::shared_ptr<const transformers::Tokenizer> tokenizer;
  };
  virtual Loaded load_model(const fs::path& path, const std::string& device, std::int64_t cpu_threads) const = 0;
  // Further spans become keep markers; their atoms are appended to `saved` in marker order.
  virtual std::string prepare_protected(const std::string& text, std::vector<std::string>& saved, const Json& glossary,
                                        bool freeze_numbers) const = 0;
  virtual std::int64_t token_limit(const transformers::Tokenizer& tokenizer,
                                   const transformers::Seq2SeqLM& model) const = 0;
  virtual std::string generate_piece(const std::string& piece, const transformers::Tokenizer& tokenizer,
                                     const transformers::Seq2SeqLM& model, int retry) const = 0;
  // Translates a Markdown segment piece by piece as generate_piece does at attempt `retry`, taking
  // the outcome of a piece found in `ready` instead of generating it. Adds the counters
  // visible_formula_attempts, formulas_checked, changed_formulas_restored and
  // formula_alignment_fallbacks to `audit`.
  virtual std::string translate_markdown(const std::string& text, const transformers::Tokenizer& tokenizer,
                                         const transformers::Seq2SeqLM& model, int retry, std::int64_t limit,
                                         const std::string& reserved_text,
                                         const std::map<std::string, std::string>& visible_math, Json& audit,
                                         const ReadyPieces& ready) const = 0;
  // The pieces translate_markdown asks for when every translation keeps its copy numbers and
  // formulas, in order; none when it cannot tell.
  virtual std::vector<std::string> foresee_pieces(const std::string&, const transformers::Tokenizer&, std::int64_t,
                                                  const std::string&,
                                                  const std::map<std::string, std::string>&) const {
    return {};
  }
  // generate_piece for each piece at attempt `retry`, each outcome what that piece gives alone.
  virtual std::vector<PieceOutcome> generate_pieces(const std::vector<std::string>& pieces,
                                                    const transformers::Tokenizer& tokenizer,
                                                    const transformers::Seq2SeqLM& model, int retry) const {
    std::vector<PieceOutcome> out(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      try {
        out[i].text = generate_piece(pieces[i], tokenizer, model, retry);
      } catch (const ValueError&) {
        out[i].error = std::current_exception();
      }
    }
    return out;
  }
  virtual std::string normalize_translation(const std::string& source, const std::string& target,
                                            const Json& glossary) const = 0;
  virtual std::vector<std::string> repair_parts(const std::string& text, int depth) const = 0;
};

struct ModelsOptions {
  clock::Clock* clock = nullptr;                      // none: clock::current(); must outlive the object
  std::shared_ptr<const MarianTranslation> marian{};  // none: the stand-in (marian_runner::job_models puts the real one)
  // What the translation borrows from the paper translation and the outside modules; none:
  // prompted_rendition::default_services().
  std::shared_ptr<const prompted_rendition::TranslationServices> services{};
  // The wait for data of every online request; none: the client's default.
  std::optional<std::chrono::milliseconds> online_timeout{};
};

// The stages whose images the recognition callers read: region OCR and the hybrid renderer's
// text and table regions, and the formula re-reading of a page that was not parsed or failed its
// checks.
inline constexpr const char* kRegionStage = "document_ocr";
inline constexpr const char* kFormulaStage = "formula_recognition";

// True when a configuration in effect (a stage's effective one) sends document and vision
// recognition to the online recognition service. Frozen routes write document_backend
// "ocr-remote"; job files and configurations written before hold "ocr-api".
bool online_document_route(const Json& cfg);
// The stage formula re-recognition runs under: kFormulaStage, or kRegionStage for a task frozen
// with a route for kRegionStage and none for kFormulaStage.
std::string formula_recognition_stage(const Json& cfg);
// The model that reads the images of document stage `stage` under the task configuration `cfg`:
// the online model on an online route; else the local route's model name; else the last
// component of the document_model folder; "文档识别模型" when nothing names one. Never raises.
std::string document_reader(const Json& cfg, std::string_view stage);
// Why region OCR cannot run under the task configuration `cfg` (a Chinese sentence), or none:
// its stage routes online with a model and a credential snapshot, or vision_model names a folder
// whose config.json names a Qwen3-VL architecture.
std::optional<std::string> region_reader_unavailable(const Json& cfg);
// What decides a region OCR answer besides the crop, for the page and region caches: the online
// model and service of an online route, else the vision model folder's content identity
// (ValueError when vision_model is missing or not a text).
std::string region_reader_identity(const Json& cfg);

class Models;

// The replaceable generation entry of one instance. Messages are [{"role", "content"}]; a content
// is a text, or for "vision" and "document" a list of {"type": "image", "image": PNG or JPEG bytes
// as a JSON binary value} and {"type": "text", "text"} items.
using GenerateFunction = std::function<Generation(const Json& messages, const GenerateOptions& options)>;

// The scoped switch of using_stage(): restores `cfg` and the active stage when it ends.
class StageScope {
 public:
  ~StageScope();
  StageScope(const StageScope&) = delete;
  StageScope& operator=(const StageScope&) = delete;
  Models& models() const { return models_; }

 private:
  friend class Models;
  StageScope(Models& models, std::string_view stage);
  Models& models_;
  std::optional<Json> saved_cfg_;  // set when the stage had a route of its own
  std::optional<std::string> saved_stage_;
};

class Models {
 public:
  // The loaded model: an instruction, Marian, vision or document model; monostate when none.
  using LoadedModel =
      std::variant<std::monostate, transformers::CausalLM, transformers::Seq2SeqLM, transformers::VisionLM>;

  // Keeps `cfg` and `status`; loads, imports and checks nothing.
  Models(Json cfg, progress::Status status, ModelsOptions options = {});
  ~Models();
  Models(const Models&) = delete;
  Models& operator=(const Models&) = delete;

  // --- the configuration ---
  // The task configuration in effect (inside a stage: the stage's).
  const Json& cfg() const { return cfg_; }
  // The same, to set what later uses read (a "document_context", a glossary); inside a stage
  // with a route of its own, the change ends with the stage.
  Json& edit_cfg() { return cfg_; }
  // The innermost using_stage(), or none.
  const std::optional<std::string>& active_stage() const { return active_stage_; }
  // The status callback: phases "loading", "recognize", "translate".
  const progress::Status& status() const { return status_; }

  // --- the loaded model (all empty when none is) ---
  const LoadedModel& model() const { return model_; }
  // The loaded model's tokenizer; of a vision or document model, its processor's tokenizer.
  const std::shared_ptr<const transformers::Tokenizer>& processor() const { return processor_; }
  // The processor (images and chat template) of a loaded vision or document model; null otherwise.
  const std::shared_ptr<const transformers::VisionProcessor>& vision_processor() const { return vision_processor_; }
  // "text", "vision" or "document" while loaded.
  const std::optional<std::string>& kind() const { return loaded_kind_; }
  // [kind, resolved folder, device, cpu_threads], null when empty.
  const Json& loaded_identity() const { return loaded_identity_; }
  // Of a loaded document model; "" otherwise.
  const std::string& document_family() const { return document_family_; }

  // --- what the last operations recorded ---
  // Null until the first recognize(); then that call's review records.
  const Json& recognition_issues() const { return recognition_issues_; }
  // Null until the first Marian attempt; then every event of the formula restoration.
  const Json& math_restore_events() const { return math_restore_events_; }
  // Null until the first Marian attempt; then the last of those events.
  const Json& last_math_restore() const { return last_math_restore_; }
  // Fixed-formula fallbacks of the small-model path so far.
  int safety_fallback_count() const { return safety_fallback_count_; }

  // --- operations ---
  // One generation through the instance's generate function (by default default_generate()).
  Generation generate(const Json& messages, const GenerateOptions& options) { return generate_(messages, options); }
  // Puts `generate` in place of the instance's generate function, for every generation the
  // object starts itself and every one of code handed the object. A wrapper that goes on to the
  // object's own routes calls default_generate(); one that goes on to the function in place
  // before it takes that first from generate_function().
  void replace_generate(GenerateFunction generate) { generate_ = std::move(generate); }
  const GenerateFunction& generate_function() const { return generate_; }
  // stage_identity(cfg, stage) of flow_preferences over the configuration in effect.
  std::string stage_identity(std::string_view stage) const;
  // Switches to the route of `stage` until the returned scope ends (also by an exception). A stage
  // without a route of its own keeps the same configuration in place; one with a route gets the
  // route's config laid over a copy. A failure of the route lookup changes nothing.
  [[nodiscard]] StageScope using_stage(std::string_view stage);
  // Loads the local model of `kind` named by `cfg` (see models_load.cpp for the checks and
  // messages); on any failure closes the object and rethrows.
  void load(std::string_view kind);
  // Drops the loaded model and tokenizer; the object stays usable. Never raises.
  void close();

  // The body of the default `generate`: the stage choice, then default_route().
  Generation default_generate(const Json& messages, const GenerateOptions& options);
  // The routes and the local generation, on the configuration in effect (no stage handling).
  Generation default_route(const Json& messages, const GenerateOptions& options);

  // Region OCR of a page image (PNG or JPEG). `boxes` are pixel boxes (left, top, right, bottom)
  // in reading order; none or empty: the whole image. `hint` is accepted and unused. The regions
  // are read under kRegionStage: online on its online route, else by the vision_model folder.
  std::string recognize(const fs::path& image, std::string_view hint = "",
                        const std::vector<std::array<int, 4>>& boxes = {});

  // The checked translation of one English Markdown segment into Simplified Chinese. Rejections
  // are ValueError with the Chinese reason.
  std::string translate(std::string_view text, int retry = 0);
  // True when the text route in effect is a local Marian model.
  bool is_mt() const;
  // Says that the first attempts (retry 0) of `texts` come next: on the Marian route their pieces
  // are generated now, together in batches of similar length, and their translate() calls take
  // those outcomes, each the one that piece gives alone, so no translation changes. Texts with a
  // fixed rendering or a segment cache entry are left out; on other routes nothing happens.
  // Errors of the loading pass through; the next prepare or close() drops the outcomes.
  void prepare_translations(const std::vector<std::string>& texts);

  const ModelsOptions& options() const { return options_; }

 private:
  friend class StageScope;
  void load_model(std::string_view kind);
  std::string translate_checked(const std::string& text, int retry);
  std::string translate_mt(const std::string& text, int retry, int depth);
  // The translation without the model: a glossary entry for the whole text or a known heading.
  std::optional<std::string> fixed_translation(const std::string& text) const;
  // The Marian segment cache entry of `text` and its accepted translation, when it still passes.
  struct Segment {
    fs::path entry;
    std::optional<std::string> cached;
  };
  Segment cached_segment(const std::string& text) const;
  std::string translate_small(const std::string& text, int retry);
  clock::Clock& clock() const;
  void report(const std::string& phase, const std::string& message);

  Json cfg_;
  progress::Status status_;
  std::optional<std::string> active_stage_;
  LoadedModel model_;
  std::shared_ptr<const transformers::Tokenizer> processor_;
  std::shared_ptr<const transformers::VisionProcessor> vision_processor_;
  std::optional<std::string> loaded_kind_;
  Json loaded_identity_;
  std::string document_family_;
  Json recognition_issues_;
  Json math_restore_events_;
  Json last_math_restore_;
  int safety_fallback_count_ = 0;
  GenerateFunction generate_;
  ModelsOptions options_;
  std::size_t last_event_ = static_cast<std::size_t>(-1);  // the event last_math_restore_ mirrors
  ReadyPieces ready_pieces_;  // first-attempt outcomes of prepare_translations()
  Json ready_identity_;       // the loaded model they were generated with
};

// Device memory caps for a load onto CUDA: {"0": GPU cap, "cpu": CPU cap}, each "<n>GiB" in the
// shortest form with at most six significant digits; with `cuda_memory` (free, total bytes) the GPU
// entry is an integer of bytes. `vram_gb` is the hardware description's GPU memory in GiB (0:
// unknown), consulted only when `device` is "auto". Raises ValueError "GPU 显存与 CPU 内存上限必须是数字"
// or "GPU 显存与 CPU 内存上限超出有效范围".
Json memory_limits(const Json& cfg, std::optional<std::pair<std::int64_t, std::int64_t>> cuda_memory = std::nullopt,
                   double vram_gb = 0);

// The 26 known section titles, lower-case English -> Chinese, in table order.
const std::vector<std::pair<std::string, std::string>>& HEADINGS();
// True when `title` (already case-folded) is a key of HEADINGS().
bool is_heading_key(std::string_view title);
// The Chinese of a known section title with its "#" marks and section number, or none.
std::optional<std::string> translate_heading(std::string_view text);

namespace detail {

// The load identity of a configuration for `kind`: [kind, resolved folder, device or null,
// cpu_threads or 8]. Raises FileNotFoundError "本地模型目录无效：未设置模型目录（<key>）" when the folder
// setting is missing or empty.
Json load_identity(const Json& cfg, std::string_view kind);
// The display name of a model folder for the loading message.
std::string display_name(const fs::path& folder);
// True when the configured text model names a base checkpoint.
bool base_checkpoint(std::string_view text_model);
// True when a model's config.json names a Qwen3-VL architecture (the vision kind's models).
bool names_qwen3_vl(const Json& config);
// The identity of a model folder's content: SHA-256 over its resolved path, the content identity
// of its weights (transformers::weight_stamps) and the SHA-256 of its config.json.
std::string folder_identity(const fs::path& folder);

// The number multiset of a text (the checked translation's number check).
std::map<std::string, int> numbers(std::string_view text);

// The Marian segment cache entry of one key record.
fs::path segment_cache_path(const Json& key_record);

// The output cap of a local generation: `max_tokens` when given and non-zero, else
// `max_new_tokens`; when no cap was given at all and the prompt's last message was counted
// (`prompt_tokens`, text calls), min(max(int(n * 2.8 + 128), 256), that cap).
std::int64_t output_cap(std::optional<std::int64_t> max_tokens, std::int64_t max_new_tokens,
                        std::optional<std::size_t> prompt_tokens);
// A decoded output without its thinking: trimmed, every "<think>…</think>" removed, trimmed again;
// with `thinking` on, only what follows the last "</think>".
std::string clean_output(std::string_view text, bool thinking);

// What one local generation produced.
struct LocalOutput {
  std::string decoded;                       // the new tokens decoded, special tokens skipped
  std::int64_t produced = 0;                 // the number of new tokens
  std::int64_t cap = 0;                      // the call's output cap
  bool thinking = false;                     // a text model generated with a thinking budget
  std::optional<std::string> result_format;  // of a document crop: "otsl", "formula" or none
};
// The answer of a local generation: clean_output(), then the cap check (ValueError
// "模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。" when the output reached the cap
// and no finish was asked for), then the crop's result format ("otsl": the HTML table, whose
// ValueError passes; "formula": the number written as \tag).
Generation local_result(const LocalOutput& output, bool return_finish);

// The streamer of one local generation: counts output tokens, feeds on_tokens and on_text (the
// whole output decoded so far) and reports progress through `status` at the first output step and
// then at most once per more than 4 seconds.
class Progress {
 public:
  Progress(std::string kind, std::function<void(const std::string&)> on_text,
           std::function<void(std::int64_t)> on_tokens, progress::Status status,
           std::shared_ptr<const transformers::Tokenizer> decoder, clock::Clock& clock);
  // The tokens chosen at one generation step (one per row).
  void put(std::span<const std::int64_t> tokens);
  std::int64_t tokens() const { return tokens_; }

 private:
  std::string kind_;
  std::function<void(const std::string&)> on_text_;
  std::function<void(std::int64_t)> on_tokens_;
  progress::Status status_;
  std::shared_ptr<const transformers::Tokenizer> decoder_;
  clock::Clock& clock_;
  std::int64_t tokens_ = 0;
  std::optional<double> last_;  // time of the last report; none: report at once
  std::vector<std::int64_t> ids_;
};

// Caps a text model's thinking: once `budget` output tokens are out and the model has not closed
// its thinking itself, forces the ids of "</think>" one by one. The first row decides; the forcing
// applies to every row.
class ThinkingBudget : public transformers::LogitsProcessor {
 public:
  ThinkingBudget(std::size_t prompt_length, std::int64_t budget, std::vector<std::int64_t> closing);
  void process(const transformers::TokenRows& sequences, transformers::ScoresView scores) override;

 private:
  std::size_t prompt_length_;
  std::int64_t budget_;
  std::vector<std::int64_t> closing_;
};

}  // namespace detail
}  // namespace rovuqx::engine
