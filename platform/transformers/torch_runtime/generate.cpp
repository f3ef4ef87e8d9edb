// Decoding loops: greedy, sampled and beam search over a DecodeSession.
//
// Scores are processed on the CPU as float32 (a copy of one step's logits from another device is
// small next to the step itself), so processors are plain loops over rows.
#include <ATen/CPUGeneratorImpl.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_set>

#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/torch_internal.h"

namespace rovuqx::transformers {

namespace detail {

namespace {

// Softmax turns this into weight zero, and adding any finite beam score leaves it unchanged, so a
// masked token stays masked through later steps of the scoring.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Every option resolved against the folder's defaults and checked once.
struct Settings {
  Decoding decoding = Decoding::Greedy;
  std::int64_t max_new_tokens = 20;
  double temperature = 1.0;
  std::int64_t top_k = 50;
  double top_p = 1.0;
  std::uint64_t seed = 0;
  std::int64_t num_beams = 1;
  // Exponent applied to the generated length in penalised(); 0 ranks hypotheses by their plain
  // sum, larger values favour longer ones.
  double length_penalty = 1.0;
  bool early_stopping = false;
  std::int64_t no_repeat_ngram_size = 0;
  double repetition_penalty = 1.0;
  bool renormalize = false;
  TokenRows bad_words;
  std::optional<std::int64_t> forced_eos;
  std::vector<std::int64_t> stop_ids;  // end-of-sequence and stop tokens, sorted
  // Fed to the session for rows that have already ended, so the batch keeps its shape. It stays 0
  // when the setup names no pad token and there are no stop ids.
  std::int64_t pad_id = 0;
  std::int64_t vocab = 0;

  // The binary search relies on resolve() having sorted stop_ids.
  bool stops(std::int64_t id) const { return std::binary_search(stop_ids.begin(), stop_ids.end(), id); }
};

[[noreturn]] void bad_option(const std::string& name, const std::string& why) {
  throw ValueError("生成参数 " + name + " 无效：" + why);
}

// Bad-word and forced-end ids later index a raw row of scores with no bounds check, so an id
// outside [0, vocab) has to be refused here, before decoding starts.
void check_id(const Settings& s, std::int64_t id, const std::string& name) {
  if (id < 0 || id >= s.vocab) bad_option(name, "词元 id " + std::to_string(id) + " 超出词表范围");
}

// Settles each option in the same order: the caller's value, then the folder's config, then a
// fixed default. The decoding loops read the result and do not look at the config again.
Settings resolve(const GenerationOptions& o, const GenerationSetup& setup, std::int64_t max_new_tokens) {
  const GenerationConfig& g = setup.config;
  Settings s;
  s.vocab = setup.vocab_size;
  s.max_new_tokens = max_new_tokens;
  const bool sample = o.do_sample.value_or(g.do_sample.value_or(false));
  s.num_beams = o.num_beams.value_or(g.num_beams.value_or(1));
  if (s.num_beams < 1) bad_option("num_beams", "应为正整数");
  // Auto derives the mode: more than one beam gives beam search, otherwise do_sample picks between
  // sampling and greedy. An explicit mode is taken as given, so Greedy with num_beams 4 stays
  // greedy.
  switch (o.decoding) {
    case Decoding::Auto:
      s.decoding = s.num_beams > 1 ? Decoding::BeamSearch : sample ? Decoding::Sampling : Decoding::Greedy;
      break;
    default:
      s.decoding = o.decoding;
  }
  // The clash is an error only when the mode was derived. A caller who asks for BeamSearch
  // outright may do so even if the folder's config turns sampling on.
  if (s.decoding == Decoding::BeamSearch && sample && o.decoding == Decoding::Auto)
    bad_option("do_sample", "束搜索不能与采样同时使用");
  s.temperature = o.temperature.value_or(g.temperature.value_or(1.0));
  s.top_k = o.top_k.value_or(g.top_k.value_or(50));
  s.top_p = o.top_p.value_or(g.top_p.value_or(1.0));
  // Checked for sampling only, so a folder that carries temperature 0 still works for greedy
  // decoding. The negated comparisons also reject NaN, which `temperature <= 0` would let through.
  if (s.decoding == Decoding::Sampling) {
    if (!(s.temperature > 0)) bad_option("temperature", "采样时应为正数");
    if (s.top_k < 0) bad_option("top_k", "不能为负");
    if (!(s.top_p > 0 && s.top_p <= 1)) bad_option("top_p", "应在 (0, 1] 之间");
  }
  s.seed = o.seed.value_or(0);
  s.length_penalty = o.length_penalty.value_or(g.length_penalty.value_or(1.0));
  s.early_stopping = o.early_stopping.value_or(g.early_stopping.value_or(false));
  s.no_repeat_ngram_size = o.no_repeat_ngram_size.value_or(g.no_repeat_ngram_size.value_or(0));
  if (s.no_repeat_ngram_size < 0) bad_option("no_repeat_ngram_size", "不能为负");
  s.repetition_penalty = o.repetition_penalty.value_or(g.repetition_penalty.value_or(1.0));
  // process() divides by this value, hence strictly positive.
  if (!(s.repetition_penalty > 0)) bad_option("repetition_penalty", "应为正数");
  s.renormalize = o.renormalize_logits.value_or(g.renormalize_logits.value_or(false));
  // The caller's list replaces the folder's rather than extending it. Empty sequences are refused
  // because process() computes size() - 1 and reads back().
  s.bad_words = o.bad_words_ids.value_or(g.bad_words_ids);
  for (const auto& seq : s.bad_words) {
    if (seq.empty()) bad_option("bad_words_ids", "不能含空序列");
    for (auto id : seq) check_id(s, id, "bad_words_ids");
  }
  s.forced_eos = o.forced_eos_token_id ? o.forced_eos_token_id : g.forced_eos_token_id;
  if (s.forced_eos) check_id(s, *s.forced_eos, "forced_eos_token_id");
  // Caller end-of-sequence ids replace the configured ones, while stop_token_ids are added to
  // whichever set won. Config {7} with stop tokens {7, 3} ends up as {3, 7} after sorting and
  // removing duplicates.
  s.stop_ids = o.eos_token_ids.value_or(g.eos_token_ids);
  s.stop_ids.insert(s.stop_ids.end(), o.stop_token_ids.begin(), o.stop_token_ids.end());
  for (auto id : s.stop_ids) check_id(s, id, "eos_token_ids");
  std::sort(s.stop_ids.begin(), s.stop_ids.end());
  s.stop_ids.erase(std::unique(s.stop_ids.begin(), s.stop_ids.end()), s.stop_ids.end());
  // Without a pad token the smallest stop id serves, since the list is sorted by now.
  if (setup.pad_token_id)
    s.pad_id = *setup.pad_token_id;
  else if (!s.stop_ids.empty())
    s.pad_id = s.stop_ids.front();
  return s;
}

// Built-in processors, then the caller's, in place on CPU float32 scores [rows, vocab].
void process(const Settings& s, const GenerationOptions& o, const TokenRows& seqs, at::Tensor& scores,
             std::int64_t step) {
  const std::int64_t rows = scores.size(0), vocab = scores.size(1);
  float* data = scores.data_ptr<float>();
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = data + r * vocab;
    const auto& seq = seqs[static_cast<std::size_t>(r)];
    // Tokens are made unique first, so one that occurs five times is penalised once. Whatever is
    // in the row's sequence counts, not just the newly generated part.
    if (s.repetition_penalty != 1.0) {
      std::vector<std::int64_t> seen(seq.begin(), seq.end());
      std::sort(seen.begin(), seen.end());
      seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
      const float p = static_cast<float>(s.repetition_penalty);
      // Dividing a negative score would raise it, so the sign decides. With a penalty of 2, a
      // score of 3 becomes 1.5 and -3 becomes -6; both get less likely.
      for (auto id : seen) row[id] = row[id] < 0 ? row[id] * p : row[id] / p;
    }
    const std::size_t n = static_cast<std::size_t>(s.no_repeat_ngram_size);
    // The size test guarantees that n-1 tokens exist to compare, so the iterator taken back from
    // the end stays inside the sequence.
    if (n > 0 && seq.size() + 1 >= n) {
      // The last n-1 tokens followed by any token that completed the same prefix before.
      const std::size_t prefix = n - 1, len = seq.size();
      // With n = 3 and the sequence 5 6 7 5 6, the prefix is 5 6; it matches at i = 0, so token 7
      // is masked. The bound i + n <= len ensures that a following token exists. For n = 1 the
      // prefix is empty and every token already present is masked.
      for (std::size_t i = 0; i + n <= len; ++i) {
        if (std::equal(seq.begin() + static_cast<std::ptrdiff_t>(i), seq.begin() + static_cast<std::ptrdiff_t>(i + prefix),
                       seq.end() - static_cast<std::ptrdiff_t>(prefix)))
          row[seq[i + prefix]] = kNegInf;
      }
    }
    // Just the last token of a bad sequence is masked, and only when the tokens before it are the
    // current ending. For {8, 9}, token 9 is blocked right after an 8; a one-token sequence has an
    // empty prefix and is blocked at each step.
    for (const auto& bad : s.bad_words) {
      const std::size_t prefix = bad.size() - 1;
      if (prefix > seq.size()) continue;
      if (std::equal(bad.begin(), bad.end() - 1, seq.end() - static_cast<std::ptrdiff_t>(prefix)))
        row[bad.back()] = kNegInf;
    }
    // On the last permitted step one token remains. This runs after the other built-in masks and
    // so overrides them, even if the forced token was itself masked. A score of 0 is
    // log-probability zero, which leaves a beam's sum unchanged.
    if (s.forced_eos && step == s.max_new_tokens - 1) {
      std::fill(row, row + vocab, kNegInf);
      row[*s.forced_eos] = 0.0f;
    }
  }
  // The caller's processors run in list order on the same buffer after the built-in rules, so they
  // see the masks and can overwrite them.
  for (const auto& processor : o.logits_processors) {
    if (!processor) continue;
    processor->process(seqs, ScoresView{data, rows, vocab});
  }
}

// The order matters: temperature reshapes the distribution, top-k then cuts it, and top-p measures
// its mass over what top-k left. Swapping steps would keep a different set of tokens.
void warp_for_sampling(const Settings& s, at::Tensor& scores) {
  if (s.temperature != 1.0) scores.div_(s.temperature);
  const std::int64_t vocab = scores.size(1);
  // A top_k of 0 turns the filter off, and one at or above the vocabulary size has nothing to
  // remove.
  if (s.top_k > 0 && s.top_k < vocab) {
    // topk returns values in descending order, so the last kept column is the threshold. The
    // comparison is strict: tokens tied with the k-th score survive, and more than k may remain.
    at::Tensor kth = std::get<0>(at::topk(scores, s.top_k, -1)).narrow(-1, s.top_k - 1, 1);
    scores.masked_fill_(scores < kth, kNegInf);
  }
  if (s.top_p < 1.0) {
    // Ascending order makes the running sum the mass of the unlikely tail, which is dropped while
    // it stays within 1 - top_p. For probabilities 0.1, 0.2, 0.7 and top_p 0.75 the sums are 0.1,
    // 0.3, 1.0 against a limit of 0.25, so one token goes.
    auto [sorted, order] = at::sort(scores, -1, /*descending=*/false);
    at::Tensor cumulative = at::softmax(sorted, -1).cumsum(-1);
    at::Tensor remove = cumulative <= (1.0 - s.top_p);
    remove.select(-1, vocab - 1).fill_(false);  // the most likely token always stays
    // The flags are in sorted positions; scattering through `order` puts them back at their token
    // ids before masking.
    scores.masked_fill_(remove.scatter(-1, order, remove), kNegInf);
  }
}

// The loops and kernels walk these scores by raw pointer, which needs contiguous float32. Logits
// that already qualify come back as the same storage, so later in-place edits write into the
// session's own buffer.
at::Tensor cpu_scores(const at::Tensor& logits) {
  at::Tensor cpu = logits.to(at::kCPU, at::kFloat);
  return cpu.is_contiguous() ? cpu : cpu.contiguous();
}

// Each step scores every row, picks one token per row and feeds the picks back. Finished rows stay
// in the batch and receive padding, but their sequences stop growing.
GenerationResult greedy_or_sample(DecodeSession& session, TokenRows seqs, std::vector<std::size_t> output_start,
                                  const Settings& s, const GenerationOptions& o) {
  const std::size_t rows = seqs.size();
  std::vector<bool> done(rows, false);
  // Length is the starting assumption; it survives for rows that reach the token limit without a
  // stop token or a caller's stop.
  std::vector<FinishReason> finish(rows, FinishReason::Length);
  // A generator of its own per call makes the draws depend on the seed and not on LibTorch's
  // global random state.
  at::Generator generator = at::make_generator<at::CPUGeneratorImpl>(s.seed);
  const bool sampling = s.decoding == Decoding::Sampling;

  at::Tensor logits = session.first();
  std::vector<std::int64_t> chosen(rows);
  // The exits sit in the body, after the pick, so the session is not run for logits that nobody
  // would use.
  for (std::int64_t step = 0;; ++step) {
    at::Tensor scores = cpu_scores(logits);
    process(s, o, seqs, scores, step);
    at::Tensor next;
    if (sampling) {
      warp_for_sampling(s, scores);
      if (s.renormalize) kernels::log_softmax_rows_(scores);
      next = at::multinomial(at::softmax(scores, -1), 1, false, generator).squeeze(1);
    } else {
      if (s.renormalize) kernels::log_softmax_rows_(scores);
      next = at::argmax(scores, -1);
    }
    auto picked = next.accessor<std::int64_t, 1>();
    for (std::size_t r = 0; r < rows; ++r) {
      if (done[r]) {
        chosen[r] = s.pad_id;
        continue;
      }
      chosen[r] = picked[static_cast<std::int64_t>(r)];
      // A stop token is appended before it is tested, so it is part of the returned sequence.
      seqs[r].push_back(chosen[r]);
      if (s.stops(chosen[r])) {
        done[r] = true;
        finish[r] = FinishReason::EndOfSequence;
      }
    }
    // The callback gets one id per row, with the pad id for rows that ended earlier. The span
    // covers a buffer that the next step overwrites, so ids to be kept must be copied.
    if (o.on_tokens) o.on_tokens(std::span<const std::int64_t>(chosen));
    // Asked after the new tokens are in place. A true answer ends the remaining rows together,
    // while rows that had already met a stop token keep that reason.
    if (o.should_stop && o.should_stop(seqs)) {
      for (std::size_t r = 0; r < rows; ++r)
        if (!done[r]) {
          done[r] = true;
          finish[r] = FinishReason::Stopped;
        }
    }
    if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) break;
    if (step + 1 >= s.max_new_tokens) break;
    logits = session.next(at::tensor(chosen, at::kLong));
  }
  GenerationResult result;
  result.sequences = std::move(seqs);
  result.output_start = std::move(output_start);
  result.finish = std::move(finish);
  return result;
}

// The finished hypotheses of one source, best kept.
struct Hypotheses {
  struct Entry {
    double score;
    std::vector<std::int64_t> tokens;
    FinishReason reason;
  };
  std::vector<Entry> entries;
  // The lowest score kept. It starts high so that the first std::min in add() replaces it.
  double worst = 1e9;
  bool done = false;

  // Accepts anything until `beams` entries exist, then only scores above the worst, evicting the
  // lowest. With two beams holding -1 and -3, adding -2 drops -3 and moves `worst` to -2; adding
  // -4 changes nothing.
  void add(std::size_t beams, double score, std::vector<std::int64_t> tokens, FinishReason reason) {
    if (entries.size() < beams || score > worst) {
      entries.push_back({score, std::move(tokens), reason});
      if (entries.size() > beams) {
        auto lowest = std::min_element(entries.begin(), entries.end(),
                                       [](const Entry& a, const Entry& b) { return a.score < b.score; });
        entries.erase(lowest);
        worst = std::min_element(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
                  return a.score < b.score;
                })->score;
      } else {
        worst = std::min(worst, score);
      }
    }
  }
};

// Length: the hypothesis' generated tokens, its end-of-sequence token counted; the prompt (or the
// decoder start token) is not.
double penalised(double sum, std::size_t length, double penalty) {
  // Sums of log-probabilities are negative, so dividing by a larger number raises them: -6 over 4
  // tokens scores -1.5 with penalty 1 and -6 with penalty 0. The length must be at least 1.
  return sum / std::pow(static_cast<double>(length), penalty);
}

// Rows b * beams up to (b + 1) * beams - 1 belong to the item at position b. Each step ranks the
// continuations of an item's beams together, moves ended ones to its Hypotheses and carries the
// best others on.
GenerationResult beam_search(DecodeSession& session, TokenRows seqs, std::vector<std::size_t> output_start,
                             std::int64_t batch, const Settings& s, const GenerationOptions& o) {
  const std::int64_t beams = s.num_beams;
  const std::size_t k = static_cast<std::size_t>(beams);
  // One beam is greedy search: its first finished hypothesis ends the search.
  const bool early = s.early_stopping || beams == 1;
  std::vector<Hypotheses> hyps(static_cast<std::size_t>(batch));
  // The batch items whose beams the session still runs, in order; `seqs`, `output_start` and the
  // scores hold their rows only. A session that cannot drop an item keeps running it.
  std::vector<std::int64_t> live(static_cast<std::size_t>(batch));
  // Kept per batch item because output_start shrinks when finished items leave, whereas the result
  // covers the whole batch.
  std::vector<std::size_t> item_start(static_cast<std::size_t>(batch));
  for (std::int64_t b = 0; b < batch; ++b) {
    live[static_cast<std::size_t>(b)] = b;
    item_start[static_cast<std::size_t>(b)] = output_start[static_cast<std::size_t>(b * beams)];
  }
  // A caller's processor or stop rule sees every row, as it does without beam search.
  const bool may_drop = o.logits_processors.empty() && !o.should_stop;
  at::Tensor beam_scores = at::zeros({batch, beams}, at::kFloat);
  // If the beams of an item start out identical, equal scores would let them all pick the same
  // token. The large handicap makes the first step draw its candidates from beam 0; it is finite,
  // so those beams still rank above masked tokens.
  if (beams > 1) beam_scores.narrow(1, 1, beams - 1).fill_(-1e9);
  beam_scores = beam_scores.view({batch * beams});
  bool stopped = false;
  // Bad words, repeated n-grams and the forced end only set scores to minus infinity (or force
  // one token); a repetition penalty or a caller's processor may change values.
  const bool masks_only = s.repetition_penalty == 1.0 && o.logits_processors.empty();

  at::Tensor logits = session.first();
  for (std::int64_t step = 0;; ++step) {
    const std::int64_t items = static_cast<std::int64_t>(live.size());
    const std::int64_t rows = items * beams;
    // The step's scores are the session's buffer: worked on in place, never kept.
    at::Tensor scores = cpu_scores(logits);
    if (s.renormalize && masks_only) {
      // Masking the raw scores and normalising once equals normalising, masking and normalising
      // again: the log-softmax ignores a shift of the whole row.
      process(s, o, seqs, scores, step);
      kernels::log_softmax_rows_(scores, beam_scores);
    } else {
      // Normalising first lets a penalty or a caller's processor work on log-probabilities. The
      // running beam score joins afterwards, so these rules do not touch the history.
      kernels::log_softmax_rows_(scores);
      process(s, o, seqs, scores, step);
      if (s.renormalize)
        kernels::log_softmax_rows_(scores, beam_scores);
      else
        scores.add_(beam_scores.unsqueeze(1));
    }
    const std::int64_t vocab = scores.size(1);
    // Flattening an item's beams into one row makes their continuations compete directly.
    at::Tensor total = scores.view({items, beams * vocab});
    // Twice the beam count leaves replacements for candidates that end the sequence. With 2 beams
    // and 4 candidates, if ranks 0 and 2 are stop tokens, ranks 1 and 3 still fill both beams.
    auto [top_values, top_indices] = kernels::topk_rows(total, 2 * beams);
    auto values = top_values.accessor<float, 2>();
    auto indices = top_indices.accessor<std::int64_t, 2>();
    const std::int64_t candidates = top_values.size(1);

    std::vector<std::int64_t> next_rows(static_cast<std::size_t>(rows));
    std::vector<std::int64_t> next_tokens(static_cast<std::size_t>(rows), s.pad_id);
    at::Tensor next_scores = at::zeros({rows}, at::kFloat);
    auto next_score = next_scores.accessor<float, 1>();
    for (std::int64_t b = 0; b < items; ++b) {
      Hypotheses& h = hyps[static_cast<std::size_t>(live[static_cast<std::size_t>(b)])];
      // A finished item that is still in the session maps its rows to themselves and is fed
      // padding; its hypotheses are final.
      if (h.done) {
        for (std::int64_t j = 0; j < beams; ++j) next_rows[static_cast<std::size_t>(b * beams + j)] = b * beams + j;
        continue;
      }
      std::int64_t filled = 0;
      for (std::int64_t rank = 0; rank < candidates && filled < beams; ++rank) {
        // The flat index encodes beam and token: with a vocabulary of 100, index 237 is beam 2,
        // token 37.
        const std::int64_t index = indices[b][rank];
        const std::int64_t row = b * beams + index / vocab;
        const std::int64_t token = index % vocab;
        const auto& seq = seqs[static_cast<std::size_t>(row)];
        if (s.stops(token)) {
          // An ending counts only if it ranks among the first `beams` candidates. Lower ones are
          // skipped without using up a slot.
          if (rank >= beams) continue;
          std::vector<std::int64_t> tokens = seq;
          tokens.push_back(token);
          // The sequence does not hold the candidate token yet, hence the + 1 in the length below.
          const std::size_t generated = seq.size() - output_start[static_cast<std::size_t>(row)];
          h.add(k, penalised(values[b][rank], generated + 1, s.length_penalty), std::move(tokens),
                FinishReason::EndOfSequence);
        } else {
          const std::size_t slot = static_cast<std::size_t>(b * beams + filled);
          next_rows[slot] = row;
          next_tokens[slot] = token;
          next_score[b * beams + filled] = values[b][rank];
          ++filled;
        }
      }
      for (; filled < beams; ++filled) {
        // Only possible when most candidates end the sequence: keep a dead beam.
        next_rows[static_cast<std::size_t>(b * beams + filled)] = b * beams;
        // The token stays the pad id set at allocation, and the low score lets ordinary candidates
        // outrank this beam in the next step.
        next_score[b * beams + filled] = -1e9f;
      }
      if (h.entries.size() >= k) {
        // With early stopping, enough finished hypotheses end the item. Otherwise the worst one
        // kept has to match the top candidate: -0.9 against a sum of -4 over 4 tokens, which is -1
        // at penalty 1, ends it, while a sum of -3.2 gives -0.8 and continues.
        if (early) {
          h.done = true;
        } else {
          const std::size_t generated = seqs[static_cast<std::size_t>(b * beams)].size() -
                                        output_start[static_cast<std::size_t>(b * beams)];
          // The best a running beam can reach: its next token, at that length.
          h.done = h.worst >= penalised(values[b][0], generated + 1, s.length_penalty);
        }
      }
    }

    // A fresh set of rows is needed because several new beams may descend from one old beam;
    // moving or overwriting in place would destroy a parent that is still needed.
    TokenRows next_seqs(static_cast<std::size_t>(rows));
    for (std::int64_t r = 0; r < rows; ++r) {
      next_seqs[static_cast<std::size_t>(r)] = seqs[static_cast<std::size_t>(next_rows[static_cast<std::size_t>(r)])];
      if (!hyps[static_cast<std::size_t>(live[static_cast<std::size_t>(r / beams)])].done)
        next_seqs[static_cast<std::size_t>(r)].push_back(next_tokens[static_cast<std::size_t>(r)]);
    }
    seqs = std::move(next_seqs);
    beam_scores = next_scores;

    if (o.should_stop && o.should_stop(seqs)) stopped = true;
    const bool all_done = std::all_of(hyps.begin(), hyps.end(), [](const Hypotheses& h) { return h.done; });
    if (all_done || stopped || step + 1 >= s.max_new_tokens) break;
    // The session's rows must follow their parents before the next token is fed. It also has to
    // precede keep_items, whose positions refer to the new order.
    session.reorder(next_rows);
    // Items that finished leave the session: their rows would cost a whole step each.
    std::vector<std::int64_t> kept;
    for (std::int64_t b = 0; b < items; ++b)
      if (!hyps[static_cast<std::size_t>(live[static_cast<std::size_t>(b)])].done) kept.push_back(b);
    // The list cannot be empty here, as the loop has already ended if every item is done. When the
    // session declines, nothing is compacted and finished items keep running on padding.
    if (may_drop && static_cast<std::int64_t>(kept.size()) < items && session.keep_items(kept, beams)) {
      // The per-row data shrinks in step with the session. With 2 beams and item 1 of three
      // finished, `kept` is {0, 2} and the rows are {0, 1, 4, 5}.
      std::vector<std::int64_t> kept_rows;
      for (std::int64_t b : kept)
        for (std::int64_t j = 0; j < beams; ++j) kept_rows.push_back(b * beams + j);
      TokenRows kept_seqs;
      std::vector<std::size_t> kept_start;
      std::vector<std::int64_t> kept_tokens, kept_live;
      for (std::int64_t r : kept_rows) {
        kept_seqs.push_back(std::move(seqs[static_cast<std::size_t>(r)]));
        kept_start.push_back(output_start[static_cast<std::size_t>(r)]);
        kept_tokens.push_back(next_tokens[static_cast<std::size_t>(r)]);
      }
      // `kept` holds positions in the current list, not batch numbers, so after an earlier drop
      // they must be translated through `live`.
      for (std::int64_t b : kept) kept_live.push_back(live[static_cast<std::size_t>(b)]);
      seqs = std::move(kept_seqs);
      output_start = std::move(kept_start);
      next_tokens = std::move(kept_tokens);
      live = std::move(kept_live);
      beam_scores = beam_scores.index_select(0, at::tensor(kept_rows, at::kLong));
    }
    logits = session.next(at::tensor(next_tokens, at::kLong));
  }

  auto final_scores = beam_scores.accessor<float, 1>();
  // Items cut off by the limit or the caller offer their running beams next to whatever they had
  // finished. Finished items are left alone.
  for (std::size_t a = 0; a < live.size(); ++a) {
    Hypotheses& h = hyps[static_cast<std::size_t>(live[a])];
    if (h.done) continue;
    for (std::int64_t j = 0; j < beams; ++j) {
      const std::size_t row = a * k + static_cast<std::size_t>(j);
      // The last token has been appended by now, so no + 1 is needed, unlike during the search.
      const std::size_t generated = seqs[row].size() - output_start[row];
      h.add(k, penalised(final_scores[static_cast<std::int64_t>(row)], generated, s.length_penalty), seqs[row],
            stopped ? FinishReason::Stopped : FinishReason::Length);
    }
  }
  GenerationResult result;
  for (std::int64_t b = 0; b < batch; ++b) {
    Hypotheses& h = hyps[static_cast<std::size_t>(b)];
    // There is at least one entry: a done item holds `beams` of them, and an unfinished one had
    // its running beams offered just above.
    auto best = std::max_element(h.entries.begin(), h.entries.end(),
                                 [](const Hypotheses::Entry& a, const Hypotheses::Entry& c) { return a.score < c.score; });
    result.sequences.push_back(best->tokens);
    result.output_start.push_back(item_start[static_cast<std::size_t>(b)]);
    result.finish.push_back(best->reason);
    result.scores.push_back(best->score);
  }
  return result;
}

}  // namespace

// The caller's limit wins and must be positive; a config limit that is not positive is passed
// over. Otherwise max_length, 20 by default, includes the prompt: a prompt of 12 leaves 8 new
// tokens, and one of 20 is an error.
std::int64_t resolve_max_new_tokens(const GenerationOptions& options, const GenerationConfig& config,
                                    std::int64_t prompt_length) {
  if (options.max_new_tokens) {
    if (*options.max_new_tokens < 1) bad_option("max_new_tokens", "应为正整数");
    return *options.max_new_tokens;
  }
  if (config.max_new_tokens && *config.max_new_tokens > 0) return *config.max_new_tokens;
  const std::int64_t max_length = config.max_length.value_or(20);
  if (max_length - prompt_length < 1)
    throw ValueError("提示长度 " + std::to_string(prompt_length) + " 已达到 max_length " + std::to_string(max_length) +
                     "，没有生成余量；请设置 max_new_tokens");
  return max_length - prompt_length;
}

// Has to agree with resolve(): the explicit greedy and sampling modes use one row per item
// whatever num_beams says.
std::int64_t resolve_num_beams(const GenerationOptions& options, const GenerationConfig& config) {
  if (options.decoding == Decoding::Greedy || options.decoding == Decoding::Sampling) return 1;
  const std::int64_t beams = options.num_beams.value_or(config.num_beams.value_or(1));
  if (beams < 1) bad_option("num_beams", "应为正整数");
  return beams;
}

GenerationResult run_generation(DecodeSession& session, const TokenRows& rows_at_start,
                                std::vector<std::size_t> output_start, std::int64_t batch, const GenerationSetup& setup,
                                const GenerationOptions& options) {
  // The longest row decides the remaining room, so one limit holds for the whole batch.
  std::int64_t longest = 0;
  for (const auto& row : rows_at_start) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(row.size()));
  const std::int64_t max_new = resolve_max_new_tokens(options, setup.config, longest);
  Settings s = resolve(options, setup, max_new);
  if (s.decoding == Decoding::BeamSearch) {
    // The rows already laid out decide the beam count, so the row arithmetic in beam_search fits
    // them: 6 rows for a batch of 2 means 3 beams. The row count must be a multiple of the batch.
    s.num_beams = static_cast<std::int64_t>(rows_at_start.size()) / batch;
    return beam_search(session, rows_at_start, std::move(output_start), batch, s, options);
  }
  return greedy_or_sample(session, rows_at_start, std::move(output_start), s, options);
}

}  // namespace detail
}  // namespace rovuqx::transformers
