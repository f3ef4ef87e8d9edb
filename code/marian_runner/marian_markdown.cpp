// Markdown translation: frames kept, prose runs translated sentence by sentence with their atoms
// as copy numbers, and the visible-formula variant of a run.
#include <algorithm>
#include <tuple>

#include "base/rx.h"
#include "base/text.h"
#include "code/engine_models/engine_models.h"
#include "code/marian_runner/marian_runner.h"
#include "code/marian_runner/marian_runner_internal.h"

namespace rovuqx::marian_runner {

namespace tf = transformers;

namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// What this pattern matches is copied through as a unit: translate_run replaces it by a copy
// number and restores it afterwards.
const rx::Regex& atom_pattern() { return detail::pattern("ATOM"); }
// Matches are copied unchanged between translated runs, unless they lie inside an atom.
const rx::Regex& frame_pattern() { return detail::pattern("HARD"); }

// The copy number found with commas, full-width commas, spaces or no-break spaces between its
// digits, never inside a longer run of digits.
rx::Regex copy_pattern(std::string_view token) {
  std::string pattern = R"((?<!\d))";
  // The separator class goes before each character but the first, so "123" also finds "1,23" and
  // "1 2 3". The characters are not escaped, which relies on copy numbers being plain digits.
  for (std::size_t i = 0; i < token.size(); ++i) pattern += (i ? "[,， \u00a0]*" : "") + std::string(1, token[i]);
  return rx::Regex(pattern + R"((?!\d))");
}

// Splits `text` into its leading white space, body and trailing white space.
struct Trimmed {
  std::string leading, body, trailing;
};
// The three parts joined give the input back. For text of white space alone, leading takes all of
// it and body is empty, which callers test to return early.
Trimmed trim(std::string_view text) {
  const std::string left = text::lstrip(text);
  const std::string body = text::rstrip(left);
  return {std::string(text.substr(0, text.size() - left.size())), body, left.substr(body.size())};
}

// Replaces byte spans of `text`; the spans do not overlap.
std::string replace_spans(std::string text, std::vector<std::tuple<std::size_t, std::size_t, std::string>> spans) {
  // Descending order replaces the last span first, so the offsets of earlier spans stay valid:
  // with spans at 2 and 10, a longer atom put in at 10 does not move 2.
  std::sort(spans.begin(), spans.end(), std::greater<>());
  for (const auto& [a, b, atom] : spans) text.replace(a, b - a, atom);
  return text;
}

// A missing key or a value that is not an integer counts as 0.
void add_counter(Json& audit, const char* key, std::int64_t amount) {
  const Json& old = audit.contains(key) ? audit[key] : Json(0);
  audit[key] = (old.is_number_integer() ? old.get<std::int64_t>() : 0) + amount;
}

// Blank parts never reach the model, and the results are joined by single spaces. An exception
// from translate_piece ends the run and passes to the caller.
std::string run_pieces(const std::vector<std::string>& parts, const PieceTranslator& translate_piece) {
  std::vector<std::string> translated;
  for (const std::string& part : parts) {
    const std::string value = text::strip(part);
    if (!value.empty()) translated.push_back(translate_piece(value));
  }
  return text::join(translated, " ");
}

// One atom of a run. A visible formula has two copy numbers around its readable form; for other
// atoms open alone stands for the atom, and close and formula stay empty.
struct Slot {
  std::string atom, open, close, formula;
  bool visible = false;
};

// Shows the model the readable form of each known formula between two copy numbers, then replaces
// the whole stretch, numbers included, by the source atom. The output must pass all the checks
// below; a ValueError from any of them, or from translating, drops the attempt, and translate_run
// starts again from the source with formulas masked.
std::string translate_visible_run(std::string_view text, const tf::Tokenizer& tokenizer, const PieceTranslator& translate_piece,
                                  std::int64_t limit, const std::string& reserved_text,
                                  const std::map<std::string, std::string>& visible_math, Json& audit) {
  const Trimmed t = trim(text);
  if (t.body.empty()) return std::string(text);
  SentinelIds available(reserved_text);
  std::vector<Slot> slots;
  Spans regions;  // code points of `prepared`
  std::string prepared;
  // length counts code points of prepared, while position is a byte offset in t.body. The two must
  // not be mixed: one Chinese character adds 1 to length but 3 bytes.
  std::size_t length = 0, position = 0;
  for (const rx::Match& match : atom_pattern().finditer(t.body)) {
    const std::string before = t.body.substr(position, match.start() - position);
    prepared += before;
    length += text::length(before);
    Slot slot;
    slot.atom = std::string(match.group());
    std::string rendered;
    if (const auto found = visible_math.find(slot.atom); found != visible_math.end()) {
      slot.visible = true;
      slot.open = available.next();
      slot.close = available.next();
      slot.formula = found->second;
      rendered = slot.open + " " + slot.formula + " " + slot.close;
      // The region covers the formula and both its numbers, and is taken before length moves on:
      // with length 10 and a rendered form of 12 code points it is 10 to 22.
      regions.emplace_back(length, length + text::length(rendered));
    } else {
      slot.open = available.next();
      rendered = slot.open;
    }
    slots.push_back(slot);
    prepared += rendered;
    length += text::length(rendered);
    position = match.end();
  }
  prepared += t.body.substr(position);
  const std::int64_t formulas = std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return s.visible; });
  // The call passes no formula map, so translate_run goes on to masking instead of coming back
  // here.
  if (formulas == 0) return detail::translate_run(text, tokenizer, translate_piece, limit, reserved_text);
  // Counted before the attempt, so both checked and fallen-back formulas are included.
  add_counter(audit, "visible_formula_attempts", formulas);

  try {
    // The regions are code point offsets, so the slices are taken from UTF-32 and not from the
    // UTF-8 bytes.
    const std::u32string chars = text::to_u32(prepared);
    std::int64_t formula_budget = 0;
    for (const auto& [a, b] : regions)
      formula_budget = std::max(formula_budget, token_count(text::from_u32(chars.substr(a, b - a)), tokenizer) + 40);
    // The budget makes room for the longest formula plus 40 tokens, is at least 160 and never
    // exceeds limit. With a limit of 504, a formula of 150 tokens gives 190 and one of 30 gives
    // 160.
    const std::int64_t budget = std::min(std::max<std::int64_t>(formula_budget, 160), limit);
    std::string result = run_pieces(detail::split_visible(prepared, tokenizer, budget, regions), translate_piece);

    std::map<std::string, std::pair<std::size_t, std::size_t>> found;
    for (const Slot& slot : slots) {
      for (const std::string* number : {&slot.open, &slot.close}) {
        // Atoms that are not visible have no closing number.
        if (number->empty()) continue;
        const std::vector<rx::Match> matches = copy_pattern(*number).finditer(result);
        // No match means the number was lost, and two mean it was repeated; either way the place
        // of the atom is unknown.
        if (matches.size() != 1) throw ValueError("公式边界标记丢失或重复，无法可靠恢复对应位置");
        found[*number] = {matches[0].start(), matches[0].end()};
      }
    }
    const rx::Regex& han = detail::pattern("HAN");
    const rx::Regex& word = detail::pattern("ASCII_WORD");
    const rx::Regex& dollar_word = detail::pattern("DOLLAR_WORD");
    const rx::Regex& dollar_after = detail::pattern("DOLLAR_AFTER");
    // Sorted lists compare equal when the same matches occur equally often, whatever their order.
    const auto multiset = [](const rx::Regex& p, std::string_view s) {
      std::vector<std::string> all = p.findall(s);
      std::sort(all.begin(), all.end());
      return all;
    };
    std::vector<std::tuple<std::size_t, std::size_t, std::string>> intervals;
    std::int64_t changed = 0;
    for (const Slot& slot : slots) {
      if (!slot.visible) continue;
      // These are byte offsets in result, unlike regions, which hold code points of prepared.
      const auto [begin_start, begin_end] = found[slot.open];
      const auto [end_start, end_end] = found[slot.close];
      // Equal offsets pass: the numbers then stand side by side with nothing between them, and the
      // checks below judge an empty candidate.
      if (begin_end > end_start) throw ValueError("公式边界次序改变");
      // Half-open ranges overlap when each starts before the other ends. Overlapping intervals
      // would also break the replacement by spans further down.
      for (const auto& [a, b, atom] : intervals)
        if (a < end_end && begin_start < b) throw ValueError("公式边界交叉");
      const std::string candidate = text::strip(std::string_view(result).substr(begin_end, end_start - begin_end));
      // The whole interval is about to be overwritten, so Chinese text the model moved between the
      // numbers would vanish. The Han matches must therefore equal those of the formula, in any
      // order.
      if (multiset(han, candidate) != multiset(han, slot.formula))
        throw ValueError("公式定位区间含新增说明文字，固定源公式位置以免丢失定义");
      const std::vector<std::string> formula_words = multiset(word, slot.formula);
      // Looser than the Han check: words may be dropped, repeated or reordered, but a word absent
      // from the formula rejects the result. The binary search relies on multiset() having sorted
      // the list.
      for (const std::string& w : word.findall(candidate))
        if (!std::binary_search(formula_words.begin(), formula_words.end(), w))
          throw ValueError("公式定位区间出现额外文字，不能整段覆盖");
      // The search covers the rest of the result after the closing number, and a match is accepted
      // when the source itself has a DOLLAR_WORD match.
      if (dollar_after.search(std::string_view(result).substr(end_end)) && !dollar_word.search(reserved_text))
        throw ValueError("模型把数学定界符误作美元，固定源公式位置");
      // A changed formula is no failure: the source atom replaces the interval either way, and the
      // count only records that the model altered it.
      if (candidate != slot.formula) ++changed;
      intervals.emplace_back(begin_start, end_end, slot.atom);
    }
    // A second pass, because the intervals of all formulas must be known first. A plain atom whose
    // number fell inside one would be overwritten with it and lost.
    for (const Slot& slot : slots) {
      if (slot.visible) continue;
      const auto [start, end] = found[slot.open];
      for (const auto& [a, b, atom] : intervals)
        if (a <= start && start < b) throw ValueError("图片或结构标记被移入公式");
      intervals.emplace_back(start, end, slot.atom);
    }
    result = replace_spans(std::move(result), std::move(intervals));
    const rx::Regex& delimiter = detail::pattern("DELIMITER");
    if (delimiter.search(result) && !delimiter.search(atom_pattern().sub(t.body, [](const rx::Match&) { return ""; })))
      throw ValueError("公式区间之外残留模型新增定界符，重新对齐完整句子");
    // Reached only when every check has passed, so these two counters never include a fallback.
    add_counter(audit, "formulas_checked", formulas);
    add_counter(audit, "changed_formulas_restored", changed);
    return t.leading + result + t.trailing;
  } catch (const ValueError&) {
    // Nothing of the failed attempt is kept; the run is translated anew below.
    add_counter(audit, "formula_alignment_fallbacks", formulas);
  }
  return detail::translate_run(text, tokenizer, translate_piece, limit, reserved_text);
}

}  // namespace

namespace detail {

// Works in stages: several sentences are split and each goes through this method again; a single
// sentence goes to translate_visible_run if formulas are given; otherwise its atoms are masked by
// copy numbers, the text is translated in pieces and the atoms are put back. If the numbers do not
// survive, the text between the atoms is translated separately.
std::string translate_run(std::string_view text, const tf::Tokenizer& tokenizer, const PieceTranslator& translate_piece,
                          std::int64_t limit, const std::string& reserved_text,
                          const std::map<std::string, std::string>* visible_math, Json* audit) {
  const rx::Regex& sentence_end = detail::pattern("RUN_SENTENCE_END");
  const rx::Regex& abbreviation = detail::pattern("RUN_ABBREVIATION");
  const rx::Regex& letters = detail::pattern("LETTERS");

  std::vector<std::size_t> edges = {0};
  for (const rx::Match& match : sentence_end.finditer(text)) {
    // The prefix runs from the last accepted edge, so a sentence end after an abbreviation is
    // skipped and the sentence grows on to the next one.
    const std::string prefix = text::rstrip(text.substr(edges.back(), match.start() - edges.back()));
    if (!abbreviation.search(prefix)) edges.push_back(match.end());
  }
  // The parts are joined without a separator, since each call returns the white space at both ends
  // of its part.
  if (edges.size() > 1) {
    edges.push_back(text.size());
    std::string out;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i)
      out += translate_run(text.substr(edges[i], edges[i + 1] - edges[i]), tokenizer, translate_piece, limit,
                           reserved_text, visible_math, audit);
    return out;
  }
  if (visible_math && !visible_math->empty()) {
    // Takes the counters when the caller passed no audit, as translate_visible_run needs an object
    // to write to.
    Json fresh = Json::object();
    return translate_visible_run(text, tokenizer, translate_piece, limit, reserved_text, *visible_math,
                                 audit ? *audit : fresh);
  }

  const Trimmed t = trim(text);
  if (t.body.empty()) return std::string(text);
  // A heading that translate_heading knows is answered without asking the model.
  if (const auto label = engine::translate_heading(t.body)) return t.leading + *label + t.trailing;

  // Parallel lists: tokens[i] is the copy number that stands for atoms[i].
  std::vector<std::string> atoms, tokens;
  SentinelIds available(reserved_text);
  const std::string masked = atom_pattern().sub(t.body, [&](const rx::Match& m) {
    atoms.emplace_back(m.group());
    tokens.push_back(available.next());
    return tokens.back();
  });
  // Without letters outside the atoms there is nothing to translate, as in a run holding just a
  // formula, and the source is returned unchanged.
  if (!letters.search(masked)) return std::string(text);

  std::vector<std::string> translated;
  bool repeated = false;
  for (const std::string& part : split_source(masked, tokenizer, std::min<std::int64_t>(limit, 160))) {
    const std::string value = text::strip(part);
    if (value.empty()) continue;
    try {
      translated.push_back(translate_piece(value));
    } catch (const RepeatedOutput&) {
      // With atoms present, the text can still be translated in the stretches between them, so the
      // results so far are given up. Without atoms there is no such way out, and the error goes to
      // the caller.
      if (atoms.empty()) throw;
      repeated = true;
      break;
    } catch (const OutputLimit&) {
      // Splits the piece again at half its tokens, but not below 16: 100 tokens give a budget of
      // 50. If that yields no second part, the error is passed on. So is an error from one of the
      // smaller pieces, because the handlers of this try block do not cover code inside a handler.
      const std::vector<std::string> smaller =
          split_source(value, tokenizer, std::max<std::int64_t>(token_count(value, tokenizer) / 2, 16));
      if (smaller.size() <= 1) throw;
      for (const std::string& small : smaller) {
        const std::string piece = text::strip(small);
        if (!piece.empty()) translated.push_back(translate_piece(piece));
      }
    }
  }
  std::string result = text::join(translated, " ");

  // Every copy number must appear exactly once; then all are put back by their spans in one
  // pass, so that no copy number is ever looked for inside an atom already restored.
  bool valid = !repeated;
  std::vector<std::tuple<std::size_t, std::size_t, std::string>> spans;
  for (std::size_t i = 0; valid && i < tokens.size(); ++i) {
    const std::vector<rx::Match> matches = copy_pattern(tokens[i]).finditer(result);
    if (matches.size() != 1) {
      valid = false;
    } else {
      spans.emplace_back(matches[0].start(), matches[0].end(), atoms[i]);
    }
  }
  if (valid) {
    result = replace_spans(std::move(result), std::move(spans));
  } else {
    // The atoms are copied in source order and each stretch between them is a run of its own.
    // Their places are then certain, at the price of the model not seeing the sentence whole.
    std::string pieces;
    std::size_t position = 0;
    for (const rx::Match& match : atom_pattern().finditer(t.body)) {
      pieces += translate_run(std::string_view(t.body).substr(position, match.start() - position), tokenizer,
                              translate_piece, limit, reserved_text);
      pieces += match.group();
      position = match.end();
    }
    pieces += translate_run(std::string_view(t.body).substr(position), tokenizer, translate_piece, limit, reserved_text);
    result = pieces;
  }
  return t.leading + result + t.trailing;
}

}  // namespace detail

// The pieces come in the order they are asked for, repeats included; translate_segment removes the
// repeats.
std::vector<std::string> foresee_pieces(std::string_view text, const tf::Tokenizer& tokenizer,
                                        const MarkdownOptions& options) {
  // A dry run whose every piece comes back as it went in: copy numbers and formulas are then
  // kept, so the run asks for the pieces that a translation keeping them does.
  std::vector<std::string> foreseen;
  MarkdownOptions dry = options;
  // Must be cleared: translate_markdown would otherwise call foresee_pieces again from inside the
  // dry run, without end.
  dry.prepare = nullptr;
  Json scratch = Json::object();
  // A separate audit keeps the dry run from adding to the caller's counters.
  dry.audit = &scratch;
  try {
    translate_markdown(text, tokenizer, [&foreseen](const std::string& piece) {
      foreseen.push_back(piece);
      return piece;
    }, dry);
  } catch (const ValueError&) {
  }
  // After a ValueError the list holds the pieces seen up to then. That suffices, as
  // translate_segment generates a piece it does not find ready.
  return foreseen;
}

// Copies the frames as they are and sends the text before, between and after them to
// translate_run. If options.prepare is set, it first gets the foreseen pieces, so they can be
// generated together.
std::string translate_markdown(std::string_view text, const tf::Tokenizer& tokenizer, const PieceTranslator& translate_piece,
                               const MarkdownOptions& options) {
  if (options.prepare) options.prepare(foresee_pieces(text, tokenizer, options));
  // A limit of 0 counts as not given.
  const std::int64_t limit = options.limit ? options.limit : token_limit(tokenizer);
  // By default the whole text is reserved, not just the run at hand, so every run is given the
  // same text to reserve.
  const std::string reserved = options.reserved_text.value_or(std::string(text));
  const std::map<std::string, std::string>* visible = options.visible_math.empty() ? nullptr : &options.visible_math;
  Spans regions;
  for (const rx::Match& match : atom_pattern().finditer(text)) regions.emplace_back(match.start(), match.end());
  std::string result;
  std::size_t position = 0;
  for (const rx::Match& frame : frame_pattern().finditer(text)) {
    const bool inside = std::any_of(regions.begin(), regions.end(), [&frame](const auto& region) {
      return region.first <= frame.start() && frame.end() <= region.second;
    });
    // position stays where it is, so the frame remains part of the next run and is handled there
    // with its atom.
    if (inside) continue;
    result += detail::translate_run(text.substr(position, frame.start() - position), tokenizer, translate_piece, limit,
                                    reserved, visible, options.audit);
    result += frame.group();
    position = frame.end();
  }
  result += detail::translate_run(text.substr(position), tokenizer, translate_piece, limit, reserved, visible,
                                  options.audit);
  return result;
}

// On retry 0 the foreseen pieces are generated in one batch, except those already in prepared. On
// other retries ready stays empty, prepared is not consulted and each piece is generated when
// asked for.
std::string translate_segment(std::string_view text, const tf::Tokenizer& tokenizer, const tf::Seq2SeqLM& model,
                              int retry, MarkdownOptions options, const ReadyPieces* prepared) {
  ReadyPieces ready;
  if (retry == 0)
    options.prepare = [&](const std::vector<std::string>& pieces) {
      std::vector<std::string> distinct;
      for (const std::string& piece : pieces) {
        if (ready.contains(piece)) continue;
        if (prepared != nullptr) {
          if (const auto found = prepared->find(piece); found != prepared->end()) {
            ready.emplace(piece, found->second);
            continue;
          }
        }
        // The empty outcome marks the piece as seen, so a repeat is not queued twice; the real
        // outcome replaces it below.
        ready.emplace(piece, PieceOutcome{});
        distinct.push_back(piece);
      }
      if (distinct.empty()) return;
      std::vector<PieceOutcome> outcomes = generate_pieces(distinct, tokenizer, model, retry);
      // Relies on the outcomes coming back in the order of distinct.
      for (std::size_t i = 0; i < distinct.size(); ++i) ready[distinct[i]] = std::move(outcomes[i]);
    };
  const auto piece = [&](const std::string& source) {
    const auto found = ready.find(source);
    // Covers pieces the dry run could not foresee, such as the smaller parts made after an
    // OutputLimit.
    if (found == ready.end()) return generate_piece(source, tokenizer, model, retry);
    // A stored error is thrown when its piece is asked for, not when the batch ran, so the
    // RepeatedOutput and OutputLimit handlers in translate_run work as they do for single
    // generation.
    if (found->second.error) std::rethrow_exception(found->second.error);
    return found->second.text;
  };
  return translate_markdown(text, tokenizer, piece, options);
}

}  // namespace rovuqx::marian_runner
