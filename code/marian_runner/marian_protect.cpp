// Atom protection of the Marian path and the copy-number supply.
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/marian_runner/marian_runner.h"
#include "code/marian_runner/marian_runner_internal.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "platform/outside/glossary/glossary.h"

namespace rovuqx::marian_runner {

namespace {

// Swaps the parts of a text that the model must not alter for keep markers, and supplies short
// numbers that do not occur in the source. prepare_protected() runs its passes in a fixed order,
// each over text that already holds the markers of the passes before it. Protector appends every
// atom to the caller's vector and puts its index into the marker, so entries must not be removed
// or reordered while markers are in use. SentinelIds works apart from this and scans its source
// once, at the first request.
const rx::Regex& marker_pattern() { return detail::pattern("MARKER"); }

// The month whose name the match spelled. Case folding, not an upper-cased first letter, so that
// a case-insensitive match such as "Auguſt" still finds August.
const Month& month_of(std::string_view matched) {
  const std::string folded = text::casefold(matched);
  for (const Month& month : MONTHS())
    if (text::casefold(month.name) == folded) return month;
  // The month alternation in the patterns comes from the same MONTHS() list, so this is reached
  // only when a matched spelling folds to none of its names.
  throw ValueError("无法识别的英文月份名：" + std::string(matched));
}

// Binds each pattern by name once, so the passes need no table lookup per call. The references
// rely on the table being static.
struct Patterns {
  const rx::Regex& date = detail::pattern("DATE");
  const rx::Regex& month_year = detail::pattern("MONTH_YEAR");
  const rx::Regex& grouped = detail::pattern("GROUPED");
  const rx::Regex& full_width = detail::pattern("FULL_WIDTH");
  const rx::Regex& identifier = detail::pattern("IDENTIFIER");
  const rx::Regex& names = detail::pattern("NAMES");
  const rx::Regex& abbreviation = detail::pattern("ABBREVIATION");
  const rx::Regex& range = detail::pattern("RANGE");
  const rx::Regex& labels = detail::pattern("LABELS");
  const rx::Regex& number = detail::pattern("NUMBER");
  const rx::Regex& citation = detail::pattern("CITATION");
  const rx::Regex& year = detail::pattern("YEAR");
  const rx::Regex& word = detail::pattern("WORD");
  const rx::Regex& refs = detail::pattern("REFS");
  const rx::Regex& digit_run = detail::pattern("DIGIT_RUN");
  const rx::Regex& comma_number = detail::pattern("COMMA_NUMBER");
  const rx::Regex& separators = detail::pattern("SEPARATORS");
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

// Ordinary words that ABBREVIATION would take for acronyms when a text is set in capitals. The
// lookup is exact and upper-case: "AND" stays in the text for the model, "NASA" is saved.
const std::set<std::string, std::less<>>& connectors() {
  static const std::set<std::string, std::less<>> words = {"A",  "AN", "THE", "AND", "OR",  "IF",  "IN",  "ON",
                                                           "AT", "BY", "TO",  "OF",  "FOR", "AS",  "IS",  "ARE",
                                                           "BE", "NOT", "NO", "YES", "WITH", "FROM"};
  return words;
}

// Lower-case words a citation may hold and still count as one. The words of REFS are among them,
// since citation() translates those itself.
const std::set<std::string, std::less<>>& allowed() {
  static const std::set<std::string, std::less<>> words = {
      "et", "al", "and", "de", "la", "le", "van", "von", "der", "del", "dos", "da", "see", "also", "theorem",
      "proposition", "lemma", "corollary", "section", "figure", "table"};
  return words;
}

std::string number_word(std::string_view word) {
  // at() throws for a missing key, so these keys must cover the words that RANGE accepts.
  static const std::map<std::string, std::string, std::less<>> numerals = {
      {"zero", "零"}, {"one", "一"}, {"two", "二"}, {"three", "三"}};
  return numerals.at(text::lower(word));
}

std::string reference_word(std::string_view word) {
  static const std::map<std::string, std::string, std::less<>> chinese = {
      {"see", "参见"},   {"also", "另见"},    {"theorem", "定理"}, {"proposition", "命题"}, {"lemma", "引理"},
      {"corollary", "推论"}, {"section", "节"}, {"figure", "图"},    {"table", "表"}};
  return chinese.at(text::lower(word));
}

// A lower-case cased letter opens the word.
bool starts_lower(std::string_view word) {
  // Decoded first, so that the test sees a whole character and not the first byte of one.
  const std::u32string chars = text::to_u32(word);
  if (chars.empty()) return false;
  const std::string first = text::from_u32(chars.substr(0, 1));
  // The second test rules out characters without case: a Chinese character equals both its lower
  // and upper form and gives false.
  return text::lower(first) == first && text::upper(first) != first;
}

class Protector {
 public:
  explicit Protector(std::vector<std::string>& saved) : saved_(saved) {}

  // The marker number is the index of the entry just added: with two atoms saved, the next gets
  // number 2. Equal atoms are not merged; each occurrence has its own entry.
  std::string save(std::string atom) {
    saved_.push_back(std::move(atom));
    return engine::keep_marker(saved_.size() - 1);
  }
  // A match that already holds a marker is returned unchanged, so no marker ends up inside another
  // saved atom.
  std::string identifier(const rx::Match& match) {
    if (marker_pattern().search(match.group())) return std::string(match.group());
    return save(std::string(match.group()));
  }
  // Tells a citation from a remark in parentheses by its lower-case words. "(Smith et al., 2020)"
  // is saved; "(introduced in 2020)" goes back unchanged because "introduced" is not in allowed().
  std::string citation(const rx::Match& match) {
    const std::string_view value = match.group();
    if (marker_pattern().search(value)) return std::string(value);
    const Patterns& p = patterns();
    // Years go first because the suffix of "2020a" could otherwise count as a lower-case word.
    const std::string plain = p.year.sub(value, "");
    for (const rx::Match& word : p.word.finditer(plain)) {
      if (starts_lower(word.group()) && !allowed().contains(text::lower(word.group()))) return std::string(value);
    }
    // The model never sees the saved text, so its reference words are translated here: "(see
    // Smith, 2020)" is saved as "(参见 Smith, 2020)".
    return save(p.refs.sub(value, [](const rx::Match& m) { return reference_word(m.group()); }));
  }

 private:
  std::vector<std::string>& saved_;
};

}  // namespace

std::string prepare_protected(std::string_view input, std::vector<std::string>& saved, const Json& glossary,
                              bool freeze_numbers) {
  const Patterns& p = patterns();
  Protector keep(saved);
  const auto identifier = [&keep](const rx::Match& m) { return keep.identifier(m); };

  const Json expanded = glossary::with_defaults(glossary);
  Json terms = Json::array();
  for (const Json& entry : paper_translation::glossary_entries(expanded)) terms.push_back(entry);
  for (const Json& entry : paper_translation::technical_terms(input, expanded)) terms.push_back(entry);
  // Terms come before the patterns, while none of the passes below has yet put a marker inside
  // one.
  std::string text = glossary::protect_terms(input, saved, terms);

  // Must precede the number pass, which would turn day and year into markers and leave no date to
  // match. The atom is saved in Chinese order: year, month numeral, day.
  text = p.date.sub(text, [&keep](const rx::Match& m) {
    return keep.save(std::string(m.group(3)) + "年" + month_of(m.group(1)).numeral + "月" + std::string(m.group(2)) + "日");
  });
  text = p.month_year.sub(text, [&keep](const rx::Match& m) {
    return keep.save(std::string(m.group(2)) + "年" + month_of(m.group(1)).numeral + "月");
  });
  text = p.grouped.sub(text, [&keep](const rx::Match& m) { return keep.save(std::string(m.group())); });
  // Precedes the identifier pass: a marker set inside "（模型 GPT4）" would stop the whole span from
  // being saved.
  text = p.full_width.sub(text, identifier);
  text = p.identifier.sub(text, identifier);
  text = p.names.sub(text, identifier);
  text = p.abbreviation.sub(text, [&keep](const rx::Match& m) {
    return connectors().contains(m.group()) ? std::string(m.group()) : keep.identifier(m);
  });
  text = p.range.sub(text, [&keep](const rx::Match& m) {
    return keep.save("从" + number_word(m.group(1)) + "到" + number_word(m.group(2)));
  });
  text = p.labels.sub(text, identifier);
  // save() needs no marker check here, because the pattern's lookbehind rejects digits that follow
  // a letter or digit, as those in a marker do.
  if (freeze_numbers) text = p.number.sub(text, [&keep](const rx::Match& m) { return keep.save(std::string(m.group())); });
  text = p.citation.sub(text, [&keep](const rx::Match& m) { return keep.citation(m); });
  return text;
}

std::string SentinelIds::next() {
  if (!ready_) {
    const Patterns& p = patterns();
    std::vector<std::string> runs = p.digit_run.findall(source_);
    // "12,345" also counts as 12345, which rules out 234, a string that neither 12 nor 345
    // contains.
    for (const std::string& grouped : p.comma_number.findall(source_)) runs.push_back(p.separators.sub(grouped, ""));
    for (const std::string& run : runs) {
      const std::u32string digits = text::to_u32(run);
      for (std::size_t width : {3u, 4u}) {
        // The run 12345 forbids 123, 234, 345, 1234 and 2345; a run shorter than three digits
        // forbids nothing. Adding width to i avoids the unsigned wrap of subtracting it from a
        // smaller size.
        for (std::size_t i = 0; i + width <= digits.size(); ++i) forbidden_.insert(text::from_u32(digits.substr(i, width)));
      }
    }
    ready_ = true;
  }
  while (true) {
    ++current_;
    if (current_ == 1000) current_ = 1001;
    if (current_ > 9999) {
      // Set back so that a further call steps past the end and throws again.
      current_ = 9999;
      throw ValueError("当前译段没有可安全使用的短占位编号，请缩小选区后重试");
    }
    std::string candidate = std::to_string(current_);
    if (!forbidden_.contains(candidate)) return candidate;
  }
}

}  // namespace rovuqx::marian_runner
