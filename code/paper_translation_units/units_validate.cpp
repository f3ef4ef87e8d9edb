// The acceptance checks of one unit translation, in their fixed order: the first failed check
// raises ValueError with its reason and nothing after it runs.
#include <algorithm>
#include <cmath>
#include <optional>

#include "base/py.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "code/paper_translation_units/paper_translation_units_internal.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::paper_translation {
namespace {

[[noreturn]] void reject(const std::string& reason) { throw ValueError(reason); }

Tally tally(const rx::Regex& pattern, std::string_view text) {
  Tally out;
  for (const rx::Match& m : pattern.finditer(text)) out.add(std::string(m.group()));
  return out;
}

// Each match replaced by as many line breaks as it holds, so the line structure stays and no text
// of a protected span remains.
std::string mask(const rx::Regex& pattern, std::string_view text, std::string_view filler) {
  return pattern.sub(text, [&](const rx::Match& m) {
    return std::string(filler) +
           std::string(static_cast<std::size_t>(std::count(m.group().begin(), m.group().end(), '\n')), '\n');
  });
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++n;
  return n;
}

// "{'12': 1, '1E+3': 2}": the numbers one side has more often, with the difference, in the order
// in which they first occur on that side.
std::string number_display(const Tally& more, const Tally& fewer) {
  std::string out = "{";
  bool first = true;
  for (const std::string& number : more.order()) {
    const std::int64_t difference = more.count(number) - fewer.count(number);
    if (difference <= 0) continue;
    if (!first) out += ", ";
    first = false;
    out += py::repr_string(number) + ": " + std::to_string(difference);
  }
  return out + "}";
}

bool ascii_alnum(char32_t cp) { return cp < 0x80 && std::isalnum(static_cast<int>(cp)); }

// The labels that open a reference entry: a bracketed number or mark at the start of a line
// that goes on to a year, as "[17] A. Author, Title, 2020." does.
std::vector<std::string> entry_labels(std::string_view masked) {
  static const rx::Regex& labels = detail::pattern("check.line_labels");
  static const rx::Regex year(R"(\b(?:19|20)\d{2}\b)");
  std::vector<std::string> out;
  for (const rx::Match& m : labels.finditer(masked)) {
    std::size_t line_end = masked.find('\n', m.end());
    if (line_end == std::string_view::npos) line_end = masked.size();
    if (year.search(masked.substr(m.end(), line_end - m.end()))) out.emplace_back(m.group(1));
  }
  return out;
}

// The labels that stand at a line start.
Tally line_labels(std::string_view masked) {
  static const rx::Regex& labels = detail::pattern("check.line_labels");
  Tally out;
  for (const rx::Match& m : labels.finditer(masked)) out.add(std::string(m.group(1)));
  return out;
}

// Each image and citation or footnote mark with its place: the table row and cell it stands in,
// or none outside pipe tables. Code, math and the other protected spans are blanked first, so
// neither their marks nor their "|" count.
Tally cell_markers(std::string_view text) {
  static const rx::Regex& markers = detail::pattern("check.cell_markers");
  static const rx::Regex& row = detail::pattern("unit.pipe_row");
  std::string blanked(text);
  for (const auto& [start, end] : atom_regions(text)) {
    const std::string head = text::lower(text.substr(start, std::min<std::size_t>(4, end - start)));
    if (text::starts_with(head, "![") || text::starts_with(head, "<img")) continue;
    for (std::size_t i = start; i < end; ++i)
      if (blanked[i] != '\n') blanked[i] = 'x';
  }
  // Each line's start and its ordinal among the table rows (none: no table row).
  std::vector<std::size_t> starts;
  std::vector<std::optional<std::size_t>> row_of;
  std::size_t rows = 0;
  for (std::size_t start = 0; start <= blanked.size();) {
    std::size_t end = blanked.find('\n', start);
    if (end == std::string::npos) end = blanked.size();
    starts.push_back(start);
    const bool table_row = row.match(std::string_view(blanked).substr(start, end - start)).has_value();
    row_of.push_back(table_row ? std::optional<std::size_t>(rows++) : std::nullopt);
    start = end + 1;
  }
  Tally out;
  for (const rx::Match& m : markers.finditer(blanked)) {
    const std::size_t line =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), m.start()) - starts.begin()) - 1;
    std::string place = "-";
    if (row_of[line]) {
      const auto from = blanked.begin() + static_cast<std::ptrdiff_t>(starts[line]);
      const auto cell = std::count(from, blanked.begin() + static_cast<std::ptrdiff_t>(m.start()), '|');
      place = std::to_string(*row_of[line]) + ":" + std::to_string(cell);
    }
    out.add(std::string(m.group()) + "@" + place);
  }
  return out;
}

struct KeyQualifier {
  std::string_view name;  // in the pattern table
  std::string_view pattern;
  std::vector<std::string_view> renderings;
};

const std::vector<KeyQualifier>& key_qualifiers() {
  static const std::vector<KeyQualifier> table = {
      {"check.qualifier.minimization", R"(\bminimization\b)", {"最小", "极小"}},
      {"check.qualifier.maximization", R"(\bmaximization\b)", {"最大", "极大"}},
      {"check.qualifier.fixed", R"(\bfixed\b)", {"固定", "给定", "已知"}},
      {"check.qualifier.inner", R"(\binner\b)", {"内层", "内部", "内最小", "内最大"}},
      {"check.qualifier.first_stage", R"(\bfirst[ -]+stage\b)", {"第一阶段", "一阶段", "初始阶段"}},
      {"check.qualifier.second_stage", R"(\bsecond[ -]+stage\b)", {"第二阶段", "二阶段"}},
      {"check.qualifier.scenario", R"(\bscenarios?\b)", {"场景", "情景", "情形"}},
  };
  return table;
}

void check_key_qualifiers(std::string_view english, std::string_view target, const Json& glossary) {
  static const std::vector<const rx::Regex*> patterns = [] {
    std::vector<const rx::Regex*> out;
    for (const KeyQualifier& row : key_qualifiers()) out.push_back(&detail::pattern(row.name));
    return out;
  }();
  static const rx::Regex& time_limit = detail::pattern("check.time_limit");
  static const rx::Regex& fixed_name = detail::pattern("check.fixed_name");
  static const rx::Regex& fixed_lower = detail::pattern("check.fixed_lower");
  static const rx::Regex& inner_loop = detail::pattern("check.inner_loop");
  for (std::size_t r = 0; r < key_qualifiers().size(); ++r) {
    const KeyQualifier& row = key_qualifiers()[r];
    std::vector<std::string> renderings(row.renderings.begin(), row.renderings.end());
    for (const Json& entry : glossary) {
      const auto target_value = entry.find("target");
      if (target_value == entry.end() || !py::truthy(*target_value)) continue;
      if (patterns[r]->search(json::text_or_empty(entry, "source"))) renderings.push_back(py::str(*target_value));
    }
    if (row.pattern == R"(\bfixed\b)") {
      if (time_limit.search(english)) renderings.insert(renderings.end(), {"设定", "设置", "设为", "限定"});
      if (fixed_name.search(english) && !fixed_lower.search(english)) renderings.push_back("Fixed");
    } else if (row.pattern == R"(\binner\b)") {
      if (inner_loop.search(english)) renderings.insert(renderings.end(), {"内循环", "内环"});
    }
    if (!patterns[r]->search(english)) continue;
    const bool rendered = std::any_of(renderings.begin(), renderings.end(),
                                      [&](const std::string& r) { return target.find(r) != std::string_view::npos; });
    if (!rendered) reject("译文可能漏译关键限定：" + std::string(row.pattern));
  }
}

void check_glossary_terms(std::string_view source_prose, std::string_view target_prose, const Json& glossary) {
  for (const Json& entry : glossary) {
    const std::string term = json::text_or_empty(entry, "source");
    const std::string rendering = json::text_or_empty(entry, "target");
    if (term.empty() || rendering.empty()) continue;
    const std::u32string letters = text::to_u32(term);
    const std::string pattern = (ascii_alnum(letters.front()) ? R"((?<!\w))" : "") + rx::escape(term) +
                                (ascii_alnum(letters.back()) ? R"((?!\w))" : "");
    const auto sensitive = entry.find("case_sensitive");
    const bool with_case = sensitive != entry.end() && py::truthy(*sensitive);
    if (rx::Regex(pattern, with_case ? rx::NONE : rx::IGNORECASE).search(source_prose) &&
        target_prose.find(rendering) == std::string_view::npos) {
      reject("译文未采用指定术语：" + term + " → " + rendering);
    }
  }
}

}  // namespace

void validate_translation(std::string_view source, std::string_view target, const Json& glossary_value) {
  static const rx::Regex& bare_symbols = detail::pattern("check.bare_symbols");
  static const rx::Regex& definitions = detail::pattern("check.definitions");
  static const rx::Regex& html = detail::pattern("check.html");
  static const rx::Regex& heading_marks = detail::pattern("check.headings");
  static const rx::Regex& table_rows = detail::pattern("check.table_rows");
  static const rx::Regex& list_marks = detail::pattern("check.list_marks");
  static const rx::Regex& quote_marks = detail::pattern("check.quote_marks");
  static const rx::Regex& citation_marks = detail::pattern("check.citation_marks");
  static const rx::Regex& math_glyphs = detail::pattern("check.math_glyphs");
  static const rx::Regex& check_marks = detail::pattern("check.check_marks");
  static const rx::Regex& prompt_keys = detail::pattern("check.prompt_keys");
  static const rx::Regex& links = detail::pattern("check.links");
  static const rx::Regex& han = detail::pattern("check.han");
  static const rx::Regex& word = detail::pattern("word");
  static const rx::Regex& article = detail::pattern("check.article");
  static const rx::Regex& english_start = detail::pattern("check.english_start");
  static const rx::Regex& leftovers = detail::pattern("check.leftovers");

  const Json& glossary = glossary_entries(glossary_value);

  // 1-4: empty answers, and the two identity units that pass unchanged or with their label only.
  if (text::strip(target).empty()) reject("模型返回空译文");
  if (detail::affiliation_identity(source) && target == source) return;
  if (!(tally(SCRIPT_IDENTITY(), source) == tally(SCRIPT_IDENTITY(), target)))
    reject("数学上下标或脚注身份标识发生变化");
  if (const auto contact = contact_identity_translation(source); contact && target == *contact) return;

  // 5-12: what the prose views and the whole texts must keep.
  const std::string source_prose = raw_prose(source);
  const std::string target_prose = raw_prose(target);
  if (SUBTITLE_STYLE().search(target_prose) && !SUBTITLE_STYLE().search(source_prose))
    reject("译文增写了原文没有的字幕格式代码");
  if (!(detail::atoms(source) == detail::atoms(target))) reject("公式内容、数量或编号发生变化");
  if (!(tally(bare_symbols, source_prose) == tally(bare_symbols, target_prose)))
    reject("数学环境之外的关系或运算符发生变化");
  if (detail::equation_tags(source) != detail::equation_tags(target)) reject("公式编号次序发生变化");
  const Tally source_numbers = detail::numbers(source_prose);
  const Tally target_numbers = detail::numbers(target_prose);
  if (!(source_numbers == target_numbers)) {
    reject("正文数字、引用号或表格数值发生变化（遗漏 " + number_display(source_numbers, target_numbers) + "；新增 " +
           number_display(target_numbers, source_numbers) + "）");
  }
  if (!(tally(URL(), source) == tally(URL(), target))) reject("图片路径、邮件或链接发生变化");
  if (definitions.findall(source) != definitions.findall(target)) reject("图像或链接引用定义发生变化");

  // 13-15: the Markdown frame. Tags are compared with math blanked out, since "$0<t<T$ ... $s>0$"
  // would otherwise read as one tag from "<t" to ">".
  const std::string masked_source = mask(ATOMS(), source, "");
  const std::string masked_target = mask(ATOMS(), target, "");
  if (html.findall(mask(engine::MATH(), source, " ")) != html.findall(mask(engine::MATH(), target, " ")))
    reject("HTML 结构发生变化");
  if (heading_marks.findall(masked_source) != heading_marks.findall(masked_target)) reject("标题结构发生变化");
  const auto pipe_counts = [](const std::string& text) {
    std::vector<std::size_t> counts;
    for (const std::string& row : table_rows.findall(text)) counts.push_back(occurrences(row, "|"));
    return counts;
  };
  if (pipe_counts(masked_source) != pipe_counts(masked_target)) reject("表格行列结构发生变化");
  if (list_marks.findall(masked_source) != list_marks.findall(masked_target) ||
      quote_marks.findall(masked_source) != quote_marks.findall(masked_target)) {
    reject("列表或引用结构发生变化");
  }

  // 16-22: marks, glyphs and leaked prompt context.
  if (!(tally(citation_marks, source) == tally(citation_marks, target))) reject("脚注或引用标记发生变化");
  // A reference entry keeps its label at the line start, and a marker keeps its table cell: these
  // moves change what the marker belongs to, unlike the reorderings of Chinese word order.
  {
    const Tally kept = line_labels(masked_target);
    Tally needed;
    for (const std::string& label : entry_labels(masked_source)) needed.add(label);
    for (const std::string& label : needed.order())
      if (kept.count(label) < needed.count(label)) reject("参考文献条目编号离开了行首");
  }
  if (!(cell_markers(source) == cell_markers(target))) reject("图片或引用标记移到了另一个表格单元格");
  const Tally prose_glyphs = tally(math_glyphs, source_prose);
  for (const std::string& glyph : prose_glyphs.order()) {
    const rx::Regex stranded(R"([。.!?]\s*)" + rx::escape(glyph) + R"(\s*[。.!?]?\s*$)");
    if (stranded.search(target) && !stranded.search(source)) reject("变量被孤立到句号后，需重译");
  }
  if (!(tally(math_glyphs, source) == tally(math_glyphs, target))) reject("原文数学字形发生变化");
  if (!(tally(check_marks, source) == tally(check_marks, target))) reject("表格勾选符号发生变化");
  if (prompt_keys.search(target) && !prompt_keys.search(source)) reject("模型把内部上下文复制到译文，已拒绝");
  if (links.finditer(source).size() != links.finditer(target).size()) reject("链接结构发生变化");
  for (std::string_view emphasis : {"**", "~~"}) {
    if (occurrences(source_prose, emphasis) % 2 == 0 && occurrences(target_prose, emphasis) % 2 == 1)
      reject("Markdown 强调标记不配对");
  }

  // 23-30: key qualifiers and untranslated English.
  const std::string source_reading = prose(source);
  const std::string english = text::replace_all(source_reading, "**", "");
  const std::string chinese = prose(target);
  check_key_qualifiers(english, target, glossary);
  const std::vector<std::string> words = ordinary(source);
  if (!words.empty()) {
    const auto needed = std::max<std::int64_t>(
        1, std::min<std::int64_t>(30, static_cast<std::int64_t>(std::floor(0.55 * static_cast<double>(words.size())))));
    if (static_cast<std::int64_t>(han.finditer(chinese).size()) < needed)
      reject("译文中文覆盖不足，可能遗漏正文或未翻译");
    // Program, package and command names the source writes as code stay as they are.
    const std::vector<std::string> residue =
        quality::english_residue(source_reading, chinese, quality::code_words(source));
    if (std::any_of(residue.begin(), residue.end(),
                    [](const std::string& w) { return !ALLOWED().contains(text::lower(w)); })) {
      const std::vector<std::string> shown(residue.begin(), residue.begin() + std::min<std::size_t>(8, residue.size()));
      reject("译文仍有未翻译的普通英文词：" + text::join(shown, ", "));
    }
    std::set<std::string, std::less<>> common;
    for (const std::string& w : words)
      if (COMMON().contains(text::lower(w))) common.insert(text::lower(w));
    // The connectors of a kept name ("Smith and Lee") are part of the name, not leaked prose.
    std::size_t leaked = 0;
    for (const std::string& w : word.findall(quality::without_name_joiners(chinese)))
      leaked += common.contains(text::lower(w)) ? 1 : 0;
    if (article.search(chinese) && article.search(english)) reject("译文仍保留未翻译的英文冠词 the，需按完整原句重译");
    if (english_start.match(chinese)) reject("译文段首仍保留未翻译的英文句子");
    if (leaked > 2) reject("译文仍残留连续英文正文");
  }

  // 31-33: leftovers, garbled text, the user's terms.
  if (leftovers.search(target)) reject("译文仍含失败占位或未还原的保护标记");
  if (!quality::text_defects(chinese).empty()) reject("译文包含乱码或异常粘连");
  check_glossary_terms(source_prose, target_prose, glossary);
}

}  // namespace rovuqx::paper_translation
