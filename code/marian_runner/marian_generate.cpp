// Cutting text into pieces that fit the model, and the generation of one piece.
#include <algorithm>
#include <exception>

#include "base/rx.h"
#include "base/text.h"
#include "code/marian_runner/marian_runner.h"
#include "code/marian_runner/marian_runner_internal.h"
#include "code/paper_translation_units/paper_translation_units.h"

namespace rovuqx::marian_runner {

namespace tf = transformers;

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Cuts source text into pieces that fit the model's token limit and generates the translation of
// each piece. split_source and split_visible advance through the text by code points: longest_fit
// finds how far a piece can reach, and the cut falls back to the last usable gap. repair_parts
// cuts at sentences or clauses without counting tokens. generate_pieces prepares the inputs, runs
// them in batches sorted by length and passes each result through check_output, keeping refusals
// per piece. generate_piece does the same for one text and throws its error.
const rx::Regex& sentence_gap() { return detail::pattern("SENTENCE_GAP"); }
const rx::Regex& any_gap() { return detail::pattern("SPACE_GAP"); }

// Code-point ends of the matches of `pattern` in `window`.
std::vector<std::size_t> gap_ends(const rx::Regex& pattern, const std::string& window) {
  // Matches are in bytes while the callers add these ends to code-point positions. In "é b" a
  // match ending at byte 3 becomes 2.
  const text::CodePointIndex index(window);
  std::vector<std::size_t> ends;
  for (const rx::Match& match : pattern.finditer(window)) ends.push_back(index.to_code_point(match.end()));
  return ends;
}

// The edges are allowed: for a region 5..9, positions 5 and 9 are outside and 6 to 8 inside.
// Position and regions must share one unit: code points in split_visible, bytes in repair_parts.
bool strictly_inside(std::size_t position, const Spans& regions) {
  for (const auto& [a, b] : regions)
    if (a < position && position < b) return true;
  return false;
}

std::int64_t count(const std::u32string& text, std::size_t start, std::size_t end, const tf::Tokenizer& tokenizer) {
  return token_count(text::from_u32(std::u32string_view(text).substr(start, end - start)), tokenizer);
}

}  // namespace

namespace detail {

// Binary search for the largest end whose slice from `s` fits, on the assumption that a longer
// slice has no fewer tokens. `s` must be before the end of the text. The result is at least s + 1,
// and that minimum is returned untested when nothing fits.
std::size_t longest_fit(const std::u32string& text, std::size_t s, const tf::Tokenizer& tokenizer, std::int64_t limit) {
  std::size_t low = s + 1, high = text.size();
  while (low < high) {
    // Rounds up so that the search ends: with low 4 and high 5 it tries 5, while rounding down
    // would give 4 again and `low = mid` would not move.
    const std::size_t mid = (low + high + 1) / 2;
    if (count(text, s, mid, tokenizer) <= limit) {
      low = mid;
    } else {
      high = mid - 1;
    }
  }
  return low;
}

std::vector<std::string> split_visible(std::string_view input, const tf::Tokenizer& tokenizer, std::int64_t limit,
                                       const Spans& regions) {
  // `regions` are code-point spans of the whole input, not of the current piece, and no cut may
  // fall inside one.
  const std::u32string text = text::to_u32(input);
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    if (count(text, start, text.size(), tokenizer) <= limit) {
      result.push_back(text::from_u32(std::u32string_view(text).substr(start)));
      break;
    }
    std::size_t end = longest_fit(text, start, tokenizer, limit);
    for (const auto& [a, b] : regions) {
      // A region that would be cut moves the end back to its start. With start 10 and end 40, a
      // region 30..50 gives end 30; a region 10..50 leaves no room before it, so it cannot fit in
      // a piece and is refused.
      if (a < end && end < b) {
        end = a;
        if (end <= start) throw OutputLimit("完整公式超过 OPUS-MT 上下文窗口，保留原公式并单独翻译周围文字");
        break;
      }
    }
    const std::string window = text::from_u32(std::u32string_view(text).substr(start, end - start));
    std::vector<std::size_t> boundaries;
    // Sentence gaps are preferred; other gaps are tried only when no sentence gap lies outside the
    // regions.
    for (const rx::Regex* pattern : {&sentence_gap(), &any_gap()}) {
      for (std::size_t m : gap_ends(*pattern, window))
        if (!strictly_inside(start + m, regions)) boundaries.push_back(m);
      if (!boundaries.empty()) break;
    }
    // Ends come in text order, so the last one gives the longest piece. Without a gap the piece
    // ends where the fit or the region ended it.
    if (!boundaries.empty()) end = start + boundaries.back();
    // Each round must advance `start`, or the loop would not end.
    if (end <= start) throw OutputLimit("OPUS-MT 无法在完整公式之外安全分段");
    result.push_back(text::from_u32(std::u32string_view(text).substr(start, end - start)));
    start = end;
  }
  // Pieces keep their spaces, so joining them must give back the input byte for byte.
  if (text::join(result, "") != input) throw ValueError("含公式译段覆盖不完整");
  return result;
}

// The first attempt has no control on repetition; later ones forbid repeated 3-grams and penalize
// repetition. Every value other than 0 and 1 gets the last, strongest penalty.
AttemptSettings attempt_settings(int retry) {
  if (retry == 0) return {4, std::nullopt, std::nullopt};
  if (retry == 1) return {6, 3, 1.12};
  return {3, 3, 1.25};
}

std::string check_output(std::string_view text, std::string result, bool punctuate) {
  const rx::Regex& trailing = detail::pattern("TRAILING");
  const rx::Regex& repeated = detail::pattern("REPEATED");
  const rx::Regex& doubled_word = detail::pattern("DOUBLED_WORD");
  result = text::strip(result);
  // Undoes the full stop that model_input added, once at most. It comes before the empty test, so
  // an output that this leaves empty is refused.
  if (punctuate) result = text::rstrip(trailing.sub(result, "", 1));
  if (result.empty()) throw ValueError("OPUS-MT 返回空译文");
  const rx::Regex& subtitle = paper_translation::SUBTITLE_STYLE();
  // Both tests below compare with the source: a style or repetition that the source has itself is
  // no reason to refuse.
  if (subtitle.search(result) && !subtitle.search(text)) throw RepeatedOutput(SUBTITLE_MESSAGE);
  if (repeated.search(result) && !doubled_word.search(text)) throw RepeatedOutput(REPEATED_MESSAGE);
  return result;
}

}  // namespace detail

std::vector<std::string> split_source(std::string_view input, const tf::Tokenizer& tokenizer, std::int64_t limit) {
  const std::u32string text = text::to_u32(input);
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    if (count(text, start, text.size(), tokenizer) <= limit) {
      pieces.push_back(text::from_u32(std::u32string_view(text).substr(start)));
      break;
    }
    const std::size_t low = detail::longest_fit(text, start, tokenizer, limit);
    // longest_fit returns start + 1 even if that one character is over the limit, so the count is
    // taken again.
    if (count(text, start, low, tokenizer) > limit) throw ValueError("单个字符超过 OPUS-MT 输入上限");
    const std::string prefix = text::from_u32(std::u32string_view(text).substr(start, low - start));
    std::vector<std::size_t> candidates = gap_ends(sentence_gap(), prefix);
    if (candidates.empty()) candidates = gap_ends(any_gap(), prefix);
    // With start 100, low 180 and gaps ending at 30 and 62 in the prefix, the cut is at 162.
    // Without any gap it falls at 180, even within a word.
    const std::size_t cut = candidates.empty() ? low : start + candidates.back();
    pieces.push_back(text::from_u32(std::u32string_view(text).substr(start, cut - start)));
    start = cut;
  }
  if (text::join(pieces, "") != input) throw ValueError("OPUS-MT 分段覆盖不完整");
  return pieces;
}

// Depth 0 cuts at sentences, any other depth at clauses. The parts join to the input; a single
// part means that no cut was found, and empty text gives none.
std::vector<std::string> repair_parts(std::string_view text, int depth) {
  const rx::Regex& citation = detail::pattern("REPAIR_CITATION");
  const rx::Regex& sentences = detail::pattern("REPAIR_SENTENCES");
  const rx::Regex& clauses = detail::pattern("REPAIR_CLAUSES");
  Spans regions = paper_translation::atom_regions(text);  // byte spans
  // Citations are protected like the atoms, so punctuation inside them does not cut.
  for (const rx::Match& match : citation.finditer(text)) regions.emplace_back(match.start(), match.end());
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Ignores an empty stretch, so a match that ends at the end of the text leaves no empty last
  // part.
  const auto close = [&](std::size_t end) {
    if (end > start) {
      parts.emplace_back(text.substr(start, end - start));
      start = end;
    }
  };
  // The start of the match decides whether it is protected, but the cut is at its end, so the
  // separator stays with the part before it.
  for (const rx::Match& match : (depth == 0 ? sentences : clauses).finditer(text))
    if (!strictly_inside(match.start(), regions)) close(match.end());
  close(text.size());
  return parts;
}

namespace {

// A piece as the model sees it: a phrase gets a full stop (taken off the output again) and a
// word in capitals is lowered after its first letter.
struct Input {
  std::vector<std::int64_t> ids;
  bool punctuate = false;
};

Input model_input(std::string_view text, const tf::Tokenizer& tokenizer, std::int64_t limit) {
  const rx::Regex& phrase = detail::pattern("PHRASE");
  const rx::Regex& capitals = detail::pattern("CAPITALS");
  Input input;
  input.punctuate = phrase.fullmatch(text::strip(text)).has_value();
  std::string source(text);
  if (capitals.fullmatch(text)) source = source.substr(0, 1) + text::lower(source.substr(1));
  if (input.punctuate) source += ".";
  const std::vector<tf::TokenId> ids = tokenizer.encode(source, true);
  // Counted after the full stop was added, so a piece that was cut to exactly the limit can still
  // be refused here. The input is not shortened.
  if (static_cast<std::int64_t>(ids.size()) > limit) throw ValueError("OPUS-MT 输入超过模型 token 上限，已拒绝截断");
  input.ids.assign(ids.begin(), ids.end());
  return input;
}

tf::GenerationOptions attempt_options(const tf::Seq2SeqLM& model, int retry, std::int64_t maximum) {
  const detail::AttemptSettings settings = detail::attempt_settings(retry);
  tf::GenerationOptions options;
  options.decoding = tf::Decoding::BeamSearch;
  options.max_new_tokens = maximum;
  // Without sampling, a retry differs by its settings and not by chance.
  options.do_sample = false;
  options.num_beams = settings.num_beams;
  // 0 and 1.0 are the neutral values that switch these two controls off.
  options.no_repeat_ngram_size = settings.no_repeat_ngram_size.value_or(0);
  options.repetition_penalty = settings.repetition_penalty.value_or(1.0);
  // The folder's generation configuration may not override what an attempt leaves off.
  options.bad_words_ids = model.pad_token_id() ? tf::TokenRows{{*model.pad_token_id()}} : tf::TokenRows{};
  // Penalties and banned tokens change the scores; this makes them log probabilities again before
  // beams are compared.
  options.renormalize_logits = true;
  options.use_cache = true;
  return options;
}

// Pieces generated together: rows that finish early are carried until the batch ends, so pieces
// of similar length go together. At four threads a batch of 32 gave 1.3-2x the target tokens per
// second of batches of 8; batches of 64 gave no more and twice the caches.
constexpr std::size_t kBatchPieces = 32;

}  // namespace

// Outcomes stand at the index of their text, whatever order the batches ran in. A ValueError is
// stored in the outcome of its piece; other exceptions end the whole call.
std::vector<PieceOutcome> generate_pieces(const std::vector<std::string>& texts, const tf::Tokenizer& tokenizer,
                                          const tf::Seq2SeqLM& model, int retry) {
  const std::int64_t limit = token_limit(tokenizer, &model);
  const std::int64_t maximum = detail::output_maximum(model);
  const tf::GenerationOptions options = attempt_options(model, retry, maximum);
  std::vector<PieceOutcome> outcomes(texts.size());
  std::vector<Input> inputs(texts.size());
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    try {
      inputs[i] = model_input(texts[i], tokenizer, limit);
      // Only accepted inputs enter `order`; a refused one keeps its error and never reaches the
      // model.
      order.push_back(i);
    } catch (const ValueError&) {
      outcomes[i].error = std::current_exception();
    }
  }
  // Sorts indices, not inputs, so that finish() can still address the text and outcome of each
  // row. Of 40 accepted texts, the 32 shortest form the first batch and the other 8 the second.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return inputs[a].ids.size() < inputs[b].ids.size(); });
  const auto finish = [&](std::size_t i, const std::vector<std::int64_t>& sequence) {
    try {
      // The first id of a sequence is not counted: 13 ids are 12 tokens. The count stays set when
      // a check below fails.
      outcomes[i].tokens = static_cast<std::int64_t>(sequence.size()) - 1;
      // Reaching the maximum counts as cut off, even if the text happened to end there.
      if (outcomes[i].tokens >= maximum) throw OutputLimit(OUTPUT_LIMIT_MESSAGE);
      const std::vector<tf::TokenId> decoded(sequence.begin(), sequence.end());
      // The check gets the original text, not the form that model_input made of it.
      outcomes[i].text = detail::check_output(texts[i], tokenizer.decode(decoded, true), inputs[i].punctuate);
    } catch (const ValueError&) {
      outcomes[i].error = std::current_exception();
    }
  };
  // A batch the runtime refuses is generated piece by piece, so each piece gets its own outcome.
  const auto run = [&](const std::vector<std::size_t>& batch, const auto& self) -> void {
    tf::TokenRows rows;
    for (std::size_t i : batch) rows.push_back(inputs[i].ids);
    try {
      const tf::GenerationResult output = model.generate(rows, options);
      // Rows were added in batch order, so sequence k belongs to piece batch[k].
      for (std::size_t k = 0; k < batch.size(); ++k) finish(batch[k], output.sequences.at(k));
    } catch (const ValueError&) {
      // A batch of one cannot be divided further, so its error is recorded and the recursion goes
      // no deeper than one level.
      if (batch.size() == 1) {
        outcomes[batch[0]].error = std::current_exception();
        return;
      }
      for (std::size_t i : batch) self({i}, self);
    }
  };
  // The last batch takes what is left; with no accepted input, nothing runs.
  for (std::size_t first = 0; first < order.size(); first += kBatchPieces)
    run({order.begin() + static_cast<std::ptrdiff_t>(first),
         order.begin() + static_cast<std::ptrdiff_t>(std::min(order.size(), first + kBatchPieces))},
        run);
  return outcomes;
}

std::string generate_piece(std::string_view text, const tf::Tokenizer& tokenizer, const tf::Seq2SeqLM& model, int retry) {
  PieceOutcome outcome = generate_pieces({std::string(text)}, tokenizer, model, retry).at(0);
  // Rethrows the stored exception with its own type, so a caller can still tell an output limit
  // from other refusals.
  if (outcome.error) std::rethrow_exception(outcome.error);
  return std::move(outcome.text);
}

}  // namespace rovuqx::marian_runner
