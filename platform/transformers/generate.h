// Generation options, logits processors, streaming and stopping rules.
//
// Decoding is greedy, sampled (temperature, top-k, top-p, seeded) or beam search with a length
// penalty, always with a key-value cache unless `use_cache` is false (then every step recomputes
// the whole sequence; used to check the cache). Each call keeps its own cache and state, so one
// loaded model serves several generations, also at the same time from different threads.
//
// Order of work at each step: the model's next-token scores (float32; for beam search their
// log-softmax), the built-in processors (repetition penalty, no-repeat n-grams, bad words, forced
// end of sequence), the caller's processors in their order, then for sampling temperature, top-k
// and top-p, and last the renormalisation to log-probabilities when asked. Callbacks run on the
// calling thread between steps; an exception thrown from one ends the generation and propagates.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace rovuqx::transformers {

using TokenRows = std::vector<std::vector<std::int64_t>>;

// The scores of one step, rows x vocab float32 values, row-major, changed in place by processors.
struct ScoresView {
  float* data = nullptr;
  std::int64_t rows = 0;
  std::int64_t vocab = 0;
  float* row(std::int64_t i) const { return data + i * vocab; }
};

// A caller's logits processor. `sequences` holds every row's tokens so far: the prompt and the
// output for a causal model, the decoder start token and the output for an encoder-decoder model.
// With beam search there is one row per beam, batch-major.
class LogitsProcessor {
 public:
  virtual ~LogitsProcessor() = default;
  virtual void process(const TokenRows& sequences, ScoresView scores) = 0;
};

// Why a row stopped.
enum class FinishReason {
  EndOfSequence,  // an end-of-sequence or stop token was produced (it ends the row's output)
  Length,         // the maximum of new tokens was reached
  Stopped,        // the caller's stop callback asked to stop
};

// Which decoding loop runs.
enum class Decoding {
  Auto,        // beam search when num_beams > 1, else sampling when do_sample, else greedy
  Greedy,
  Sampling,
  BeamSearch,  // also with one beam, which then decodes exactly as greedy does
};

struct GenerationOptions {
  Decoding decoding = Decoding::Auto;
  // Unset values come from the model folder's generation configuration, then from the defaults
  // given on each line.
  std::optional<std::int64_t> max_new_tokens;   // default: max_length minus the prompt, else 20
  std::optional<bool> do_sample;                // default false (greedy or beam search)
  std::optional<double> temperature;            // default 1.0 (sampling only)
  std::optional<std::int64_t> top_k;            // default 50, 0 turns it off (sampling only)
  std::optional<double> top_p;                  // default 1.0 (sampling only)
  std::optional<std::uint64_t> seed;            // sampling seed; default a fixed seed of 0
  std::optional<std::int64_t> num_beams;        // default 1; more than 1 is beam search
  std::optional<double> length_penalty;         // default 1.0: score / length^penalty
  std::optional<bool> early_stopping;           // default false: stop a batch item only when no
                                                // running beam can beat its finished ones
  std::optional<std::int64_t> no_repeat_ngram_size;  // default 0 (off)
  std::optional<double> repetition_penalty;          // default 1.0 (off)
  std::optional<bool> renormalize_logits;            // default false
  std::optional<TokenRows> bad_words_ids;            // token sequences that may never be produced
  std::optional<std::int64_t> forced_eos_token_id;   // forced at the last allowed step
  std::optional<std::vector<std::int64_t>> eos_token_ids;  // replaces the configured ones
  std::vector<std::int64_t> stop_token_ids;  // end a row as the end-of-sequence tokens do
  std::vector<std::shared_ptr<LogitsProcessor>> logits_processors;

  // Streaming: after each step, the token chosen for each row (batch order; a finished row
  // shows the padding token). Not called for beam search, whose rows change between steps.
  std::function<void(std::span<const std::int64_t> tokens)> on_tokens;
  // Asked after each step with every row's tokens so far; true stops the whole generation.
  std::function<bool(const TokenRows& sequences)> should_stop;

  bool use_cache = true;
};

struct GenerationResult {
  // Per input row: the full sequence (prompt + output for a causal model; decoder start token +
  // output for an encoder-decoder model), ending with its end-of-sequence token when it stopped
  // on one. Beam search returns the best hypothesis of each input.
  TokenRows sequences;
  // Per input row: where the output starts in `sequences` (the prompt length, or 1).
  std::vector<std::size_t> output_start;
  std::vector<FinishReason> finish;
  // Beam search: the length-penalised score of each returned hypothesis; empty otherwise.
  std::vector<double> scores;

  std::vector<std::int64_t> output(std::size_t row) const;
};

}  // namespace rovuqx::transformers
