/*
 * Ranks an article's paragraphs against a question and returns the best ones within a character
 * budget. detail::terms turns the question into search terms; retrieve counts them in each
 * paragraph, sorts by score and cuts excerpts until the budget runs low. A selection, if given,
 * comes first and is charged to the same budget.
 */
#include <algorithm>

#include "base/text.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence_internal.h"
#include "platform/outside/paper_text/paper_text.h"

namespace rovuqx::dialogue_worker {

namespace {

constexpr std::size_t kExcerptCap = 2400;
constexpr std::int64_t kBudgetFloor = 150;

struct Candidate {
  std::string label;
  // Zero-based, whereas the number in the label is one-based.
  std::int64_t line = 0;
  std::string excerpt;
  std::int64_t score = 0;
};

// Non-overlapping occurrences, as str.count counts them (a UTF-8 needle cannot match inside a
// character, so bytes count as characters do).
std::int64_t occurrences(std::string_view haystack, std::string_view needle) {
  // An empty needle would be found at the same place forever, since the search advances by the
  // needle's size.
  if (needle.empty()) return 0;
  std::int64_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + needle.size())) ++n;
  return n;
}

std::int64_t line_breaks(std::string_view text) { return std::count(text.begin(), text.end(), '\n'); }

}  // namespace

namespace detail {

const std::set<std::string>& english_stop_words() {
  static const std::set<std::string> words{"the", "this", "that", "what", "which", "how", "why", "does", "paper", "article", "please"};
  return words;
}

// Two characters each, because they are compared with the two-character pieces that terms cuts.
const std::set<std::string>& chinese_stop_pieces() {
  static const std::set<std::string> pieces{"什么", "哪些", "如何", "文章", "本文", "这个", "一下", "可以"};
  return pieces;
}

// Lets a Chinese question score English paragraphs: a question containing the first word also
// searches for the second. The reverse is not done.
const std::vector<std::pair<std::string, std::string>>& key_words() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"均衡", "equilibrium"}, {"假设", "hypothesis"}, {"方法", "method"},     {"贡献", "contribution"},
      {"稳健", "robust"},      {"最优", "optimal"},    {"需求", "demand"},     {"库存", "inventory"},
      {"证明", "proof"},       {"定理", "theorem"},    {"推论", "corollary"},  {"实验", "experiment"},
      {"回归", "regression"},  {"识别", "identification"}, {"因果", "causal"}, {"局限", "limitation"},
      {"结论", "conclusion"},  {"成本", "cost"},       {"远程", "teleconsultation"}, {"线下", "offline"},
      {"预约", "appointment"}, {"数据", "data"},
  };
  return table;
}

std::set<std::string> terms(std::string_view question) {
  std::set<std::string> out;
  for (const std::string& word : pattern("ENGLISH_TERM").findall(text::lower(question))) {
    if (!english_stop_words().count(word)) out.insert(word);
  }
  std::set<std::string> pieces;
  for (const std::string& run : pattern("CJK_RUN").findall(question)) {
    const std::u32string chars = text::to_u32(run);
    // Overlapping pairs stand in for word boundaries: "库存成本" gives "库存", "存成" and "成本", and
    // key_words then adds "inventory" and "cost". A lone character gives no pair.
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) pieces.insert(text::from_u32(chars.substr(i, 2)));
  }
  for (const std::string& piece : pieces) {
    if (!chinese_stop_pieces().count(piece)) out.insert(piece);
  }
  for (const auto& [chinese, english] : key_words()) {
    if (question.find(chinese) != std::string_view::npos) out.insert(english);
  }
  return out;
}

}  // namespace detail

Json retrieve(std::string_view article_in, std::string_view question_in, std::string_view selected_in, std::int64_t limit) {
  const std::string article = paper_text::for_context(article_in);
  const std::string question = paper_text::for_context(question_in);
  const std::string selected = paper_text::for_context(selected_in);
  const std::set<std::string> terms = detail::terms(question);

  std::vector<Candidate> candidates;
  std::int64_t counter = 1;
  for (const std::string& piece : text::split(article, "\n\n")) {
    const std::int64_t start = counter;
    counter += line_breaks(piece) + 2;
    if (text::strip(piece).empty()) continue;
    const std::string low = text::lower(piece);
    std::int64_t score = 0;
    for (const std::string& term : terms) score += occurrences(low, term);
    if (detail::pattern("KEY_SECTION").search(low)) score += 2;
    // The first three non-blank paragraphs get a point, so a question with no matching term still
    // favours the opening.
    if (candidates.size() < 3) score += 1;
    // The score covers the whole paragraph, though only its first 2400 characters are kept.
    candidates.push_back({"L" + std::to_string(start), start - 1, text::head(piece, kExcerptCap), score});
  }

  Json result = Json::array();
  std::int64_t remaining = limit;
  if (!text::strip(selected).empty()) {
    const std::size_t at = article.find(selected);
    Json entry = Json::object();
    if (at != std::string::npos) {
      const std::int64_t line = line_breaks(std::string_view(article).substr(0, at));
      entry = {{"label", "L" + std::to_string(line + 1)}, {"excerpt", selected}, {"selected", true}, {"line", line}};
    } else {
      // A selection not found in the article gets no line, and its label L0 cannot equal a
      // paragraph's, as those start at L1.
      entry = {{"label", "L0"}, {"excerpt", selected}, {"selected", true}};
    }
    result.push_back(std::move(entry));
    // The selection is never cut, so this can go below zero; the floor check then stops before any
    // paragraph is added.
    remaining -= static_cast<std::int64_t>(text::length(selected));
  }

  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.score != b.score ? a.score > b.score : a.line < b.line;
  });
  for (const Candidate& c : candidates) {
    // Avoids a uselessly short last excerpt: with a limit of 2500, one of 2400 leaves 100 and the
    // loop ends. It also keeps the cast below from seeing a negative number.
    if (remaining < kBudgetFloor) break;
    // Only the selection can share a paragraph's label.
    if (!result.empty() && result[0]["label"] == c.label) continue;
    const std::string excerpt = text::head(c.excerpt, static_cast<std::size_t>(remaining));
    remaining -= static_cast<std::int64_t>(text::length(excerpt));
    result.push_back({{"label", c.label}, {"line", c.line}, {"excerpt", excerpt}});
  }
  return result;
}

}  // namespace rovuqx::dialogue_worker
