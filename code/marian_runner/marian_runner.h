// marian_runner, the translation library of the module `marian_runner` (above
// marian_runner_folders): English-to-Chinese translation with a local Marian model.
//
// Entry points: load_model() turns a ready folder into a model and tokenizer; token_limit() and
// token_count() measure pieces; prepare_protected() hides further atoms behind keep markers and
// sentinel_ids() supplies the short copy numbers that stand for atoms in the model input;
// split_source(), repair_parts(), generate_piece() and generate_pieces() cut and translate pieces;
// translate_markdown() translates one Markdown segment run by run around its frames and atoms,
// and translate_segment() does so with the model's pieces. marian_translation() returns the
// implementation that the model object (engine_models) calls on its Marian route, and
// job_models() makes the model object of a job with it: the plain way to make a job's Models
// (the model object's own library lies below this one and cannot name it).
//
// Nothing here loads the tensor runtime until load_model() or generate_piece() runs: the header
// holds no torch type and the patterns are compiled on first use. Every function keeps no state
// between calls and may run on any thread; the caller owns what it returns.
//
// Errors: ValueError with a fixed Chinese sentence for rejected input or output; OutputLimit and
// RepeatedOutput are kinds of ValueError (a ValueError handler catches both, neither catches the
// other); RuntimeError when the SentencePiece runtime is missing.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "platform/transformers/transformers.h"  // plain types; torch stays in its .cpp files

namespace rovuqx::marian_runner {

// The model output of a piece, or a whole formula, does not fit: cut the English smaller.
ROVUQX_ERROR_KIND(OutputLimit, ValueError)
// The model output is degenerate (repeated phrases, invented subtitle codes).
ROVUQX_ERROR_KIND(RepeatedOutput, ValueError)

inline constexpr const char* OUTPUT_LIMIT_MESSAGE = "OPUS-MT 输出达到长度上限，必须缩小原英文片段重译";
inline constexpr const char* SUBTITLE_MESSAGE = "OPUS-MT 增写了原文没有的字幕格式代码，需重新译原句";
inline constexpr const char* REPEATED_MESSAGE = "OPUS-MT 生成异常重复词组，已拒绝作为完整译文";

// English month name, its number and its Chinese numeral, January to December.
struct Month {
  const char* name;
  int number;
  const char* numeral;
};
const std::vector<Month>& MONTHS();

// ---- loading and token measures -------------------------------------------------------------

struct LoadedModel {
  transformers::Seq2SeqLM model;
  std::shared_ptr<const transformers::MarianTokenizer> tokenizer;
};

// Loads a ready folder (ValueError with the readiness reason otherwise). `device` "cpu" forces
// the processor (float32); any other value takes CUDA in float16 when available. `cpu_threads`
// sets the process-wide thread count. Refuses weights that do not fit the architecture, and a
// configuration whose max_position_embeddings leaves no room for output.
LoadedModel load_model(const fs::path& path, const std::string& device = "cpu", std::int64_t cpu_threads = 8);

// Usable input tokens of one piece: between 16 and 504.
std::int64_t token_limit(const transformers::Tokenizer& tokenizer, const transformers::Seq2SeqLM* model = nullptr);
// Tokens of `text` with the special tokens, never truncated.
std::int64_t token_count(std::string_view text, const transformers::Tokenizer& tokenizer);

// ---- atom protection --------------------------------------------------------------------------

// Appends the Marian-specific atoms of `text` (terms, dates, grouped numbers, identifiers,
// abbreviations, Chinese, word ranges, all numbers when `freeze_numbers`, author-year citations)
// to `saved` and returns the text with their keep markers. `glossary`: the task's glossary list.
std::string prepare_protected(std::string_view text, std::vector<std::string>& saved, const Json& glossary = Json::array(),
                              bool freeze_numbers = false);

// Copy numbers "101".."999", "1001".."9999" in order, skipping every three- or four-digit string
// found inside a number of `source`. next() past the last raises ValueError.
class SentinelIds {
 public:
  explicit SentinelIds(std::string source) : source_(std::move(source)) {}
  std::string next();

 private:
  std::string source_;
  std::set<std::string, std::less<>> forbidden_;  // filled at the first request
  int current_ = 100;
  bool ready_ = false;
};
inline SentinelIds sentinel_ids(std::string source) { return SentinelIds(std::move(source)); }

// ---- normalisation ------------------------------------------------------------------------------

// Corrects the Chinese `target` (atoms restored) against its English `source`.
std::string normalize_translation(std::string_view source, std::string_view target, const Json& glossary = Json::array());

// ---- cutting and generation ---------------------------------------------------------------------

// Consecutive non-empty pieces giving exactly `text`, each at most `limit` tokens, cut after
// sentence ends, else after white space, else inside a word.
std::vector<std::string> split_source(std::string_view text, const transformers::Tokenizer& tokenizer, std::int64_t limit);
// A rejected segment cut at sentence ends (depth 0) or also at clause ends, never inside an atom
// or an author-year citation.
std::vector<std::string> repair_parts(std::string_view text, int depth = 0);

// Translates one piece by beam search: retry 0 beam 4; retry 1 beam 6, no-repeat 3, penalty
// 1.12; any other retry beam 3, no-repeat 3, penalty 1.25; the padding token never produced.
std::string generate_piece(std::string_view text, const transformers::Tokenizer& tokenizer,
                           const transformers::Seq2SeqLM& model, int retry = 0);

// The outcome of one piece: its translation, or the error generate_piece raises for it, and the
// target tokens generated for it.
using engine::PieceOutcome;
using engine::ReadyPieces;
// generate_piece for each of `texts` at attempt `retry`, the pieces generated together in
// batches of similar length. Each row is padded and masked so that its tokens are those it gets
// alone: every outcome is what generate_piece gives for that piece.
std::vector<PieceOutcome> generate_pieces(const std::vector<std::string>& texts, const transformers::Tokenizer& tokenizer,
                                          const transformers::Seq2SeqLM& model, int retry = 0);

// Translates one Markdown segment (keep markers in place of protected atoms); `translate_piece`
// translates one stripped English piece. `limit` 0: token_limit(tokenizer). `reserved_text`
// none: `text`.
using PieceTranslator = std::function<std::string(const std::string&)>;
struct MarkdownOptions {
  std::int64_t limit = 0;
  std::optional<std::string> reserved_text;
  // Atom text to the text the model sees in its place; empty: every atom an opaque copy number.
  std::map<std::string, std::string> visible_math;
  Json* audit = nullptr;  // receives the formula counters when visible_math is not empty
  // Called once before any piece is translated with the pieces the segment asks for when every
  // translation keeps its copy numbers and formulas, in order; none: not foreseen.
  std::function<void(const std::vector<std::string>&)> prepare;
};
std::string translate_markdown(std::string_view text, const transformers::Tokenizer& tokenizer,
                               const PieceTranslator& translate_piece, const MarkdownOptions& options = {});

// The pieces translate_markdown asks for when every translation keeps its copy numbers and
// formulas, in order (options.prepare is not called); empty when the dry run fails.
std::vector<std::string> foresee_pieces(std::string_view text, const transformers::Tokenizer& tokenizer,
                                        const MarkdownOptions& options = {});

// translate_markdown with every piece translated by generate_piece at attempt `retry`. The pieces
// of a first attempt are independent: those foreseen are taken from `ready` (outcomes generated
// beforehand for this model at attempt 0) or generated first by generate_pieces, which gives the
// same text. Later attempts translate piece after piece and never read `ready`.
std::string translate_segment(std::string_view text, const transformers::Tokenizer& tokenizer,
                              const transformers::Seq2SeqLM& model, int retry, MarkdownOptions options = {},
                              const ReadyPieces* ready = nullptr);

// The implementation of the model object's Marian interface over the functions above.
std::shared_ptr<const engine::MarianTranslation> marian_translation();

// The model object of a job over `cfg` and `status`: `options` with marian_translation() unless
// they name a Marian translation of their own (a test's fake). Loads nothing.
std::unique_ptr<engine::Models> job_models(const Json& cfg, progress::Status status);
std::unique_ptr<engine::Models> job_models(const Json& cfg, progress::Status status,
                                           const engine::ModelsOptions& options);

namespace detail {

// The longest end e in (s, length] with token_count(text[s:e]) <= limit (code points), never
// less than s + 1.
std::size_t longest_fit(const std::u32string& text, std::size_t s, const transformers::Tokenizer& tokenizer,
                        std::int64_t limit);
// Pieces of a run keeping its formulas, never cut strictly inside one of `regions` (code points).
std::vector<std::string> split_visible(std::string_view text, const transformers::Tokenizer& tokenizer,
                                       std::int64_t limit, const std::vector<std::pair<std::size_t, std::size_t>>& regions);
std::string translate_run(std::string_view text, const transformers::Tokenizer& tokenizer,
                          const PieceTranslator& translate_piece, std::int64_t limit, const std::string& reserved_text,
                          const std::map<std::string, std::string>* visible_math = nullptr, Json* audit = nullptr);
// The generation settings of attempt `retry`, without max_new_tokens.
struct AttemptSettings {
  std::int64_t num_beams;
  std::optional<std::int64_t> no_repeat_ngram_size;
  std::optional<double> repetition_penalty;
};
AttemptSettings attempt_settings(int retry);
// min(510, max_position_embeddings - 2); ValueError when that leaves no room for output.
std::int64_t output_maximum(const transformers::Seq2SeqLM& model);
// The output checks of generate_piece on the decoded, trimmed `result`.
std::string check_output(std::string_view text, std::string result, bool punctuate);

}  // namespace detail

}  // namespace rovuqx::marian_runner
