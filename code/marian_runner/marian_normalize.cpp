// Corrections of a Marian model's Chinese output, each triggered by evidence in the English
// source.
#include <algorithm>

#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/marian_runner/marian_runner.h"
#include "code/marian_runner/marian_runner_internal.h"
#include "platform/outside/glossary/glossary.h"

namespace rovuqx::marian_runner {

namespace {

// english is plain text in the term lists, where it is escaped before the search, but a regex
// fragment in the observed table, as in "prices?".
struct Pair {
  std::string english, chinese;
};

// A glossary entry with the same English, ignoring case, takes the place of a row here.
const std::vector<Pair>& builtin_terms() {
  static const std::vector<Pair> terms = {
      {"nonconvex", "非凸"},          {"convex", "凸"},
      {"neural networks", "神经网络"}, {"neural network", "神经网络"},
      {"lot-sizing", "生产批量计划"},  {"lot sizing", "生产批量计划"},
      {"lot sizes", "生产批量"},       {"lot size", "生产批量"},
      {"makespan", "完工时间"},        {"Lagrangian relaxation", "拉格朗日松弛"},
      {"Lagrangian", "拉格朗日"},      {"branch-and-bound", "分支定界"},
      {"branch-and-cut", "分支割"},    {"first-stage", "第一阶段"},
      {"second-stage", "第二阶段"},    {"funded", "资助"},
      {"Funding", "资助"},
  };
  return terms;
}

// The index is the number itself, from 0 to 20, so the order must not change.
const std::vector<std::string>& chinese_numbers() {
  static const std::vector<std::string> numerals = {"零",   "一",   "二",   "三",   "四",   "五",   "六",
                                                    "七",   "八",   "九",   "十",   "十一", "十二", "十三",
                                                    "十四", "十五", "十六", "十七", "十八", "十九", "二十"};
  return numerals;
}

// Placed inside a character class to see whether a numeral stands next to another one: the 二 of 二十
// is then not taken for a 2.
constexpr const char* NUMERALS = "零〇一二两三四五六七八九十百千万亿点";
// Measure words and units after which a Chinese numeral is a count, not part of a word such as
// 一种, 统一, 唯一 or 零件.
constexpr const char* COUNTED = "(?:个|项|次|倍|条|类|组|层|维|位|步|名|篇|张|份|台|轮|列|块|章|段|元|米|度|年|月|日|天|周|秒|小时|分钟|%|％)";

using Counter = std::map<std::string, std::int64_t, std::less<>>;

// Keys are the matched strings, not their values, so "07" and "7" would be different entries.
Counter digits(std::string_view value) {
  const rx::Regex& run = detail::pattern("DIGIT_COUNT");
  Counter counts;
  for (const std::string& digits : run.findall(value)) ++counts[digits];
  return counts;
}

// An absent key counts as 0 and is not inserted.
std::int64_t at(const Counter& counts, const std::string& key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

// The text is used as a regex, so a caller with a plain word must escape it first.
bool found_in(std::string_view source, const std::string& pattern) {
  return rx::Regex(pattern, rx::IGNORECASE).search(source).has_value();
}

std::int64_t count_in(std::string_view source, const std::string& pattern) {
  return static_cast<std::int64_t>(rx::Regex(pattern, rx::IGNORECASE).finditer(source).size());
}

// The replacement comes from a callback, so a backslash or group reference in a glossary
// translation is inserted as it stands. A count of 0 sets no bound.
std::string literal(std::string_view target, const std::string& pattern, const std::string& replacement,
                    std::size_t count = 0, unsigned flags = rx::NONE) {
  return rx::Regex(pattern, flags).sub(target, [&replacement](const rx::Match&) { return replacement; }, count);
}

}  // namespace

// Protected stretches of both texts are swapped for markers first, the corrections edit the target
// in place, and the stretches return at the end. Each correction needs its evidence in the source,
// so the same Chinese wording is left alone when the English does not call for it.
std::string normalize_translation(std::string_view source_text, std::string_view target_text, const Json& glossary_list) {
  const Json glossary = glossary::with_defaults(glossary_list);
  const engine::Protected source_protected = engine::protect(source_text);
  const std::string& source = source_protected.text;
  const std::vector<std::string>& source_atoms = source_protected.saved;
  engine::Protected target_protected = engine::protect(target_text);
  std::string& target = target_protected.text;
  const std::vector<std::string>& frozen = target_protected.saved;

  if (found_in(source, R"(\bspinning reserves?\b)") && found_in(source, R"(\btype of reserve\b)"))
    target = literal(target, "一种(?:类型的)?(?:金融)?(?:储备金|准备金)", "一种备用");
  // Here the replacement does use a group reference: \1 keeps the matched 旋转备用, with its direction
  // if there is one, and drops the rest.
  if (found_in(source, R"(\bspinning reserves?\b)"))
    target = rx::Regex("((?:向上|向下)?旋转备用)(?:个|项)(?:准备金|储备金)").sub(target, R"(\1)");
  if (found_in(source, R"(\bmarket[- ]clearing procedure\b)"))
    target = text::replace_all(target, "市场出清项程序", "市场出清程序");
  // The lookahead limits this to the end of a phrase, so 线性规划项 followed by further words stays.
  if (found_in(source, R"(\binstance of linear programming\b)"))
    target = literal(target, "线性规划项(?=[。：:，,；;。]|$)", "线性规划问题");

  static const std::vector<Pair> observed = {{"demand", "需求"}, {"prices?", "价格"}, {"costs?", "成本"}, {"inventory", "库存"}};
  for (const Pair& row : observed) {
    // Accepts both word orders, "observed the demand" and "demand was observed"; either one turns
    // 遵守需求 into 观察到需求.
    const std::string pattern = R"(\b(?:observ(?:e|es|ed|ing)\s+(?:the\s+)?)" + row.english + "|" + row.english +
                                R"(\s+(?:(?:is|are|was|were|can be|has been)\s+)?observed)\b)";
    if (found_in(source, pattern)) target = text::replace_all(target, "遵守" + row.chinese, "观察到" + row.chinese);
  }

  static const rx::Regex order(R"(\border quantit(?:y|ies)\s+ROVUKEEP(\d+)END)", rx::IGNORECASE);
  for (const rx::Match& match : order.finditer(source)) {
    const auto index = py::parse_int(match.group(1));
    // The number comes from the text, so it may not parse or may lie beyond the saved atoms.
    if (!index || *index < 0 || static_cast<std::size_t>(*index) >= source_atoms.size()) continue;
    const std::string& atom = source_atoms[static_cast<std::size_t>(*index)];
    if (!text::starts_with(atom, "$") && !text::starts_with(atom, "\\(")) continue;
    // Markers are numbered separately in each text, so the atom is looked up by content: number 2
    // in the source may be number 0 in the target. If it occurs there twice or not at all, the
    // right marker is unknown and nothing changes.
    if (std::count(frozen.begin(), frozen.end(), atom) != 1) continue;
    const std::string marker = engine::keep_marker(
        static_cast<std::size_t>(std::find(frozen.begin(), frozen.end(), atom) - frozen.begin()));
    target = text::replace_all(target, marker + "号订单数量", "订货量 " + marker);
  }

  for (const Month& month : MONTHS()) {
    for (const rx::Match& match : rx::Regex(R"(\b)" + std::string(month.name) + R"(\s+(\d{4})\b)", rx::IGNORECASE).finditer(source)) {
      // For "March 2021" this is 2021年三月, and the two replacements remove a doubled ending, as in
      // 2021年三月年 or 2021年三月月.
      const std::string canonical = std::string(match.group(1)) + "年" + month.numeral + "月";
      target = text::replace_all(target, canonical + "年", canonical);
      target = text::replace_all(target, canonical + "月", canonical);
    }
  }

  std::set<std::string> overridden;
  for (const Json& entry : glossary)
    if (entry.is_object()) overridden.insert(text::casefold(py::str(entry.value("source", Json("")))));
  std::vector<Pair> entries;
  for (const Pair& term : builtin_terms())
    if (!overridden.contains(text::casefold(term.english))) entries.push_back(term);
  for (const Json& entry : glossary)
    if (entry.is_object()) entries.push_back({py::str(entry.value("source", Json(""))), py::str(entry.value("target", Json("")))});
  // Longer terms go first, so "Lagrangian relaxation" is replaced whole before "Lagrangian" could
  // break it up. Being stable, the sort keeps built-in terms ahead of glossary entries of equal
  // length.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Pair& a, const Pair& b) { return text::length(a.english) > text::length(b.english); });
  for (const auto& [word, translation] : entries) {
    if (word.empty() || translation.empty()) continue;
    const std::string escaped = rx::escape(word);
    // The two boundaries differ on purpose: in the target, Chinese characters may touch the
    // English word and would count as \w, so only ASCII letters, digits and the underscore block a
    // match there.
    if (found_in(source, "(?<!\\w)" + escaped + "(?!\\w)"))
      target = literal(target, "(?<![A-Za-z0-9_])" + escaped + "(?![A-Za-z0-9_])", translation, 0, rx::IGNORECASE);
  }

  static const std::vector<std::string> words = text::split(
      "zero one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
      "seventeen eighteen nineteen twenty");
  static const std::vector<std::string> ordinals = text::split(
      "first second third fourth fifth sixth seventh eighth ninth tenth eleventh twelfth thirteenth fourteenth "
      "fifteenth sixteenth seventeenth eighteenth nineteenth twentieth");
  // Three passes compare digit counts, first to turn surplus digits into numerals and then to
  // bring lost digits back. The source counts stay fixed, while the target is counted anew before
  // each pass, so a surplus already used up is not spent twice.
  const Counter required = digits(source);
  Counter produced = digits(target);
  for (int k = 1; k <= 20; ++k) {
    const std::string key = std::to_string(k);
    const std::int64_t excess = at(produced, key) - at(required, key);
    const std::int64_t occurrences = count_in(source, R"(\b)" + ordinals[k - 1] + R"(\b)");
    // For "third" translated as 第3阶段, the target has one 3 more than the source and the source has
    // one "third", so one 第3 becomes 第三. A surplus larger than the ordinals can explain is left
    // alone.
    if (excess > 0 && excess <= occurrences)
      target = literal(target, R"(第\s*)" + key + R"((?![\d.]))", "第" + chinese_numbers()[k], excess);
  }
  produced = digits(target);
  for (int k = 0; k <= 20; ++k) {
    const std::string key = std::to_string(k);
    const std::int64_t excess = at(produced, key) - at(required, key);
    std::int64_t available = count_in(source, R"(\b)" + words[k] + R"(\b)");
    // These words also state a three, so they too can explain a surplus 3.
    if (k == 3) available += count_in(source, R"(\b(?:triples?|triplets?)\b)");
    if (k >= 1 && k <= 3) available += count_in(source, R"(\b)" + ordinals[k - 1] + R"(\b)");
    // The lookarounds spare digits within longer numbers, decimals such as 3.5 and names such as
    // x3.
    if (excess > 0 && excess <= available)
      target = literal(target, R"((?<![A-Za-z\d.]))" + key + R"((?![\d.]))", chinese_numbers()[k], excess);
  }
  produced = digits(target);
  for (int k = 0; k <= 20; ++k) {
    const std::string key = std::to_string(k);
    // The reverse case: "3 items" translated as 三个项目 lacks one 3, and 三 before the measure word 个
    // becomes 3个项目.
    const std::int64_t missing = at(required, key) - at(produced, key);
    if (missing <= 0) continue;
    // Only a numeral that counts something stands for a lost digit.
    const rx::Regex pattern("(?<![" + std::string(NUMERALS) + "])" + chinese_numbers()[k] + "(?![" + NUMERALS + "])(?=" +
                            COUNTED + ")");
    // Nothing is changed unless there are enough numerals for all the missing digits; then the
    // first ones found are replaced, as many as are missing.
    if (static_cast<std::int64_t>(pattern.finditer(target).size()) >= missing)
      target = pattern.sub(target, [&key](const rx::Match&) { return key; }, static_cast<std::size_t>(missing));
  }
  // Must come last, so that no correction touches the protected stretches themselves.
  return engine::restore(target, frozen);
}

}  // namespace rovuqx::marian_runner
