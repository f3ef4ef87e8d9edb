// The abstract of a first page put back whole when the page's Markdown split it or mixed it with
// the column beside it.
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "base/rx.h"
#include "base/text.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/outside/paper_scrub/paper_scrub_internal.h"

namespace rovuqx::paper_scrub {

namespace {

using detail::Block;
using detail::Kind;

// Words are compared by their letters and digits alone, without case: the page and the front
// matter may differ in punctuation, escapes and inline math delimiters.
std::string word_key(std::string_view word) {
  static const rx::Regex other(R"([\W_]+)");
  return text::casefold(other.sub(word, ""));
}

// Runs shorter than this, unless they carry on a longer run, are common phrases rather than the
// abstract.
constexpr std::size_t kMinRun = 4;
// Below this share of the abstract's words found, the Markdown does not hold the abstract.
constexpr double kMinCoverage = 0.8;
// Words that differ between two runs that meet (inline math, a ligature) belong to the abstract.
constexpr std::size_t kMaxSubstitution = 3;

struct Word {
  std::size_t block, line;
  std::string text, key;
  long at = -1;  // the abstract position this word stands for; -1: not the abstract's
};

bool label(const std::string& text) {
  static const rx::Regex heading(R"([#*_\s]*abstract[\s.:*_—–-]*)", rx::IGNORECASE);
  return heading.fullmatch(text).has_value();
}

bool searched(const Block& block) {
  return block.kind == Kind::Prose || block.kind == Kind::Heading || block.kind == Kind::List;
}

}  // namespace

std::string repair_column_abstract(std::string_view markdown, const Json& front) {
  const std::string abstract = text::strip(json::text_or_empty(front, "abstract"));
  if (abstract.empty()) return std::string(markdown);
  std::vector<std::string> keys;
  for (const std::string& word : text::split(abstract)) {
    std::string key = word_key(word);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  if (keys.size() < kMinRun) return std::string(markdown);
  std::map<std::string, std::vector<std::size_t>> positions;
  for (std::size_t j = 0; j < keys.size(); ++j) positions[keys[j]].push_back(j);

  std::vector<Block> blocks = detail::blocks(markdown);
  std::vector<Word> words;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (!searched(blocks[b])) continue;
    for (std::size_t l = 0; l < blocks[b].lines.size(); ++l) {
      for (std::string& word : text::split(blocks[b].lines[l])) {
        std::string key = word_key(word);
        words.push_back({b, l, std::move(word), std::move(key)});
      }
    }
  }
  // The words with a key, in text order; runs of the abstract are matched over them.
  std::vector<std::size_t> keyed;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (!words[i].key.empty()) keyed.push_back(i);
  // Runs: stretches of words that read as the abstract does from one of its positions, never
  // across a block. The longest are taken first, each word and each abstract position once, so a
  // title or a later sentence that repeats a phrase of the abstract never takes it from the
  // abstract's own text.
  struct Run {
    std::size_t from, j, length;
  };
  auto key_at = [&](std::size_t t) -> const std::string& { return words[keyed[t]].key; };
  auto same_block = [&](std::size_t a, std::size_t b) { return words[keyed[a]].block == words[keyed[b]].block; };
  std::vector<Run> runs;
  for (std::size_t t = 0; t < keyed.size(); ++t) {
    const auto found = positions.find(key_at(t));
    if (found == positions.end()) continue;
    for (std::size_t j : found->second) {
      if (t > 0 && j > 0 && same_block(t - 1, t) && key_at(t - 1) == keys[j - 1]) continue;  // not a start
      std::size_t n = 1;
      while (t + n < keyed.size() && j + n < keys.size() && same_block(t, t + n) && key_at(t + n) == keys[j + n]) ++n;
      runs.push_back({t, j, n});
    }
  }
  std::stable_sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.length > b.length; });
  std::vector<long> at(keyed.size(), -1);
  std::vector<bool> used(keys.size(), false);
  auto free = [&](const Run& r) {
    for (std::size_t k = 0; k < r.length; ++k)
      if (at[r.from + k] >= 0 || used[r.j + k]) return false;
    return true;
  };
  auto take = [&](const Run& r) {
    for (std::size_t k = 0; k < r.length; ++k) {
      at[r.from + k] = static_cast<long>(r.j + k);
      used[r.j + k] = true;
    }
  };
  for (const Run& r : runs)
    if (r.length >= kMinRun && free(r)) take(r);
  // A short piece counts where it carries the abstract on from the run before it or into the run
  // after it, as the last words of a line that the side column interrupted do.
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.from < b.from; });
  for (const Run& r : runs) {
    if (r.length >= kMinRun || !free(r)) continue;
    long before = -1, after = -1;
    for (std::size_t t = r.from; t-- > 0;)
      if (at[t] >= 0) {
        before = at[t];
        break;
      }
    for (std::size_t t = r.from + r.length; t < keyed.size(); ++t)
      if (at[t] >= 0) {
        after = at[t];
        break;
      }
    if (before == static_cast<long>(r.j) - 1 || after == static_cast<long>(r.j + r.length)) take(r);
  }
  for (std::size_t t = 0; t < keyed.size(); ++t) words[keyed[t]].at = at[t];
  // Words between two runs of one block that stand where the abstract has as many words of its
  // own, and keyless words between two words of the abstract, are the abstract's too.
  std::size_t last = words.size();
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i].at < 0) continue;
    if (last != words.size() && words[last].block == words[i].block && i - last > 1) {
      std::size_t gap_keys = 0;
      for (std::size_t k = last + 1; k < i; ++k) gap_keys += !words[k].key.empty();
      const long gap = words[i].at - words[last].at - 1;
      if (gap >= 0 && static_cast<std::size_t>(gap) == gap_keys && gap_keys <= kMaxSubstitution) {
        for (std::size_t k = last + 1; k < i; ++k) words[k].at = words[last].at;
      }
    }
    last = i;
  }

  std::set<long> covered;
  std::set<std::size_t> holding;
  for (const Word& w : words) {
    if (w.at < 0) continue;
    covered.insert(w.at);
    holding.insert(w.block);
  }
  if (static_cast<double>(covered.size()) < kMinCoverage * static_cast<double>(keys.size()))
    return std::string(markdown);
  if (holding.size() == 1) {
    // One block, in order, with nothing else in it but its label: the abstract is whole.
    bool whole = true;
    long previous = -1;
    for (const Word& w : words) {
      if (w.block != *holding.begin()) continue;
      if (w.at < 0) {
        if (previous >= 0 || !label(w.text)) whole = false;
        continue;
      }
      if (w.at < previous) whole = false;
      previous = w.at;
    }
    if (whole) return std::string(markdown);
  }

  // Take the abstract's words out of the blocks that hold them; what else they held stays.
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string>> rest;
  for (const Word& w : words) {
    if (holding.count(w.block) && w.at < 0) rest[{w.block, w.line}].push_back(w.text);
  }
  std::vector<Block> out;
  std::optional<std::size_t> heading, first_holder;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    Block block = std::move(blocks[b]);
    if (holding.count(b)) {
      if (!first_holder) first_holder = out.size();
      std::vector<std::string> lines;
      for (std::size_t l = 0; l < block.lines.size(); ++l) {
        const auto left = rest.find({b, l});
        if (left != rest.end()) lines.push_back(text::join(left->second, " "));
      }
      if (lines.empty()) continue;
      block.lines = std::move(lines);
    }
    if (!heading && searched(block) && label(text::join(block.lines, " "))) heading = out.size();
    out.push_back(std::move(block));
  }
  Block whole{Kind::Prose, {abstract}};
  if (heading) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*heading) + 1, std::move(whole));
  } else {
    const auto at = out.begin() + static_cast<std::ptrdiff_t>(*first_holder);
    out.insert(out.insert(at, std::move(whole)), Block{Kind::Heading, {"## Abstract"}});
  }
  return detail::join_blocks(out);
}

}  // namespace rovuqx::paper_scrub
