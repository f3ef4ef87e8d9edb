// The vocabulary of the paper translation: patterns, word sets, the term table, the unit record.
#include <string>

#include "base/py.h"
#include "base/text.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "code/paper_translation_units/paper_translation_units_internal.h"

namespace rovuqx::paper_translation {
namespace {

// The lazy body stops at the first closing sub or sup tag, whichever of the two opened it. Both
// SCRIPT_IDENTITY and ATOMS are built from this text, so an edit changes both.
constexpr std::string_view kScriptIdentity = R"(<(?:sub|sup)\b[^>]*>.*?</(?:sub|sup)\s*>)";
// One name for each row of TERMS(), in the same order. build_table indexes this array up to
// TERMS().size(), so a thirteenth term needs a thirteenth name here, or the loop reads past the
// end.
constexpr const char* kTermNames[] = {"term.1", "term.2", "term.3", "term.4",  "term.5",  "term.6",
                                      "term.7", "term.8", "term.9", "term.10", "term.11", "term.12"};

// Words must be separated by single spaces, and repeated ones collapse. The transparent comparator
// allows lookup by string_view without building a string. Lookup is case-sensitive and the lists
// are in lower case, so "The" has to be lowered before it can be found.
std::set<std::string, std::less<>> word_set(std::string_view words) {
  std::set<std::string, std::less<>> out;
  for (const std::string& word : text::split(words, " ")) out.insert(word);
  return out;
}

// Builds one alternation in which the earlier branch wins at the same position. Fenced blocks
// therefore stand before inline code: on "```\na $x$\n```" the whole block is one match and the
// formula inside is not found separately.
std::string atoms_pattern() {
  // The fence is group 1, and \1 asks for it again, so a ~~~ line cannot close a ``` block. A
  // capturing group placed before it would shift that number. A single-dollar formula stays on one
  // line and cannot open at an escaped dollar or at half of a $$.
  std::string p =
      R"((?ms)^ {0,3}(`{3,}|~{3,})[^\n]*\n.*?^ {0,3}\1[ \t]*$|`[^`\n]+`|\$\$.*?\$\$|\\\[.*?\\\]|\\\(.*?\\\)|(?<![\\$])\$(?!\$)[^\n$]+?\$(?!\$)|<table\b.*?</table>)";
  p += R"(|!\[[^\]\n]*\]\([^\n)]*\)|!\[[^\]\n]*\]\[[^\]\n]*\]|<img\b[^>]*>|)";
  p += REFERENCE_DEFINITION;
  p += "|";
  p += kScriptIdentity;
  p += "|";
  p += URL_LABEL_LINK;
  return p;
}

// Code finds these rows by their names, as numbers() does with "numbers", so a renamed row needs
// the same change at its uses. Some rows set flags inside the pattern, such as (?m), and then pass
// NONE.
std::vector<detail::NamedPattern> build_table() {
  using rx::DOTALL, rx::IGNORECASE, rx::MULTILINE, rx::NONE;
  // Rows such as unit.heading, unit.cell, unit.list_frame and contact.line capture the frame
  // around a text in groups of its own, so that the text can be replaced and the rest kept:
  // unit.heading splits "## Results " into "## ", "Results" and " ". The numbers and order of
  // these groups matter to the code that reads them. check.prompt_keys needs the re delimiter
  // because its pattern contains a bracket followed by a quote, which would end a plain raw
  // string.
  std::vector<detail::NamedPattern> table = {
      // Constants of the module.
      {"DOCUMENT_NOTES_MARKER", R"(<!--\s*rovu:document-notes\s*-->)", IGNORECASE},
      {"DOCUMENT_NOTES_TITLE",
       R"((?:Footnotes?(?:\s+(?:and|&)\s+publication\s+information)?|Publication\s+information|(?:原文(?:注释|脚注)|脚注)(?:\s*(?:[/／、]|与|及|和)\s*出版信息)?|出版信息))",
       IGNORECASE},
      {"REFERENCE_DEFINITION", std::string(REFERENCE_DEFINITION), NONE},
      {"SCRIPT_IDENTITY", std::string(kScriptIdentity), IGNORECASE | DOTALL},
      {"URL",
       std::string(URL_LABEL_LINK) +
           R"(|https?://[^\s<>()\[\]\u3000-\u303f\u3400-\u4dbf\u4e00-\u9fff\uf900-\ufaff\uff00-\uffef]+|[A-Za-z0-9_.+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}|!\[[^\]]*\]\([^\n)]*\)|(?<=\]\()[^\n)]+(?=\)))",
       IGNORECASE},
      {"SUBTITLE_STYLE", R"(\{\\(?:fn[^}\n]*?\\(?:fs\d|bord\d|shad\d)|an[1-9](?:\\|})|pos\())", IGNORECASE},
      {"ATOMS", atoms_pattern(), IGNORECASE | DOTALL | MULTILINE},
      // Prose views and word tests.
      {"word", R"(\b[A-Za-z]{2,}\b)", NONE},
      {"raw_prose.code", R"((?ms)^\s*(`{3,}|~{3,})[^\n]*\n.*?^\s*\1\s*$|`[^`\n]*`)", NONE},
      {"raw_prose.definitions", std::string(REFERENCE_DEFINITION) + R"(|!\[[^\]\n]*\]\[[^\]\n]*\])", IGNORECASE},
      {"raw_prose.images", R"(<img\b[^>]*>)", IGNORECASE | DOTALL},
      {"raw_prose.markup", R"(<[^>]*>|<!--.*?-->)", DOTALL},
      {"prose.citation", R"(\([^)]*\b(?:19|20)\d{2}[a-z]?[^)]*\)|（[^）]*\b(?:19|20)\d{2}[a-z]?[^）]*）)", NONE},
      {"affiliation.superscript", R"(<sup>\s*[a-z]\s*</sup>)", IGNORECASE},
      {"affiliation.institution", R"(\b(?:University|College|Institute|School|Department|Research Center)\b)", NONE},
      {"affiliation.postal", R"(\b(?:\d{5,6}|[A-Z]\d{1,2}\s+\d[A-Z]{2})\b)", NONE},
      {"affiliation.prose", R"(\b(?:we|our|this|propose|proposes|show|shows|consider|results|study|paper)\b)",
       IGNORECASE},
      {"ordinary.heading", R"(^\s*#)", NONE},
      {"ordinary.names", R"([A-Za-z ,;.\-]+)", NONE},
      {"ordinary.camel", R"([A-Za-z][a-z]+(?:[A-Z][A-Za-z0-9]*)+)", NONE},
      {"numbers", R"((?<![A-Za-z])[-+]?\d+(?:,\d{3})*(?:\.\d+)?(?:[eE][-+]?\d+)?)", NONE},
      {"contact.line", R"(^(\s*(?:\*\*)?)(Contact|Contacts)(\s*[:：](?:\*\*)?\s*)([\s\S]*)$)", IGNORECASE},
      {"contact.identity", R"(mailto:|https?://orcid\.org/|[A-Za-z0-9_.+\-]+@)", IGNORECASE},
      {"contact.links", R"((?<!!)\[[^\]\n]+\]\((?:mailto:|https?://)[^\n)]*\))", IGNORECASE},
      {"tag", R"(\\tag\{([^}]+)\})", NONE},
      // The unit plan. Only "\n" ends a heading's line: the white space after the marks may not
      // run into the next line.
      {"plan.boundary", R"(\n[ \t]*\n+)", NONE},
      {"plan.heading", R"(^(#{1,6})(?:(?!\n)\s)+(.+))", NONE},
      {"plan.references", R"((?:\d+[.\s]+)?(?:references|bibliography|参考文献))", IGNORECASE},
      {"plan.sentence", R"((?<=[.!?;。！？；])\s+|\n(?=\s*>?\s*\|))", NONE},
      {"plan.space", R"(\s+)", NONE},
      // The acceptance checks.
      {"check.bare_symbols", "[" + std::string(engine::BARE_MATH_SYMBOLS) + "]", NONE},
      {"check.definitions", std::string(REFERENCE_DEFINITION), IGNORECASE},
      {"check.html", R"(</?[A-Za-z][^>]*>)", NONE},
      {"check.headings", R"((?m)^\s*>?\s*#{1,6}(?=\s))", NONE},
      {"check.table_rows", R"((?m)^\s*(?:>\s*)?\|[^\n]*)", NONE},
      {"check.list_marks", R"((?m)^[ \t]*(?:>[ \t]*)*(?:[-+*][ \t]+(?:\[[ xX]\][ \t]+)?|\d+[.)][ \t]+))", NONE},
      {"check.quote_marks", R"((?m)^[ \t]*(?:>[ \t]*)+)", NONE},
      {"check.citation_marks", R"(\[(?:\d+|(?:\\?[*∗†‡])+)\])", NONE},
      {"check.line_labels", R"((?m)^[ \t]*(?:>[ \t]*)*(?:[-+*][ \t]+|\d+[.)][ \t]+)?(\[(?:\d+|(?:\\?[*∗†‡])+)\]))", NONE},
      {"check.cell_markers", R"(!\[[^\]\n]*\]\([^\n)]*\)|!\[[^\]\n]*\]\[[^\]\n]*\]|<img\b[^>]*>|\[(?:\d+|(?:\\?[*∗†‡])+)\])", IGNORECASE},
      {"check.math_glyphs", R"([𝐀-𝟿])", NONE},
      {"check.check_marks", R"([✓✔✗✕√])", NONE},
      {"check.prompt_keys",
       R"re("(?:section|previous_source|next_source|current_formulas|frozen_math|repair|attempt)"\s*:)re", NONE},
      {"check.links", R"((?<!!)\[[^\]\n]*\]\([^\n)]*\))", NONE},
      {"check.han", R"([\u4e00-\u9fff])", NONE},
      {"check.article", R"(\b[Tt]he\b)", NONE},
      {"check.english_start", R"(^\s*(?:In|For|Since|When|Because|Below|We|The|This|As|If|Let)\b)", NONE},
      {"check.leftovers", R"(此(?:区块|段)翻译未完成|保留英文供重试|ROVUKEEP\d+END)", NONE},
      {"check.qualifier.minimization", R"(\bminimization\b)", IGNORECASE},
      {"check.qualifier.maximization", R"(\bmaximization\b)", IGNORECASE},
      {"check.qualifier.fixed", R"(\bfixed\b)", IGNORECASE},
      {"check.qualifier.inner", R"(\binner\b)", IGNORECASE},
      {"check.qualifier.first_stage", R"(\bfirst[ -]+stage\b)", IGNORECASE},
      {"check.qualifier.second_stage", R"(\bsecond[ -]+stage\b)", IGNORECASE},
      {"check.qualifier.scenario", R"(\bscenarios?\b)", IGNORECASE},
      {"check.time_limit", R"(\bfixed\s+(?:(?:a|the)\s+)?time\s+limit\b)", IGNORECASE},
      {"check.fixed_name", R"(\b(?:to|with|than|called|named|as|approach|method)\s+Fixed\b)", NONE},
      {"check.fixed_lower", R"(\bfixed\b)", NONE},
      {"check.inner_loop", R"(\binner\s+(?:loop|loops)\b)", IGNORECASE},
      // The unit translation and its identity rules.
      {"unit.heading", R"(^(\s*#{1,6}\s+)([\s\S]*?)(\s*)$)", NONE},
      {"unit.table", R"(<table\b)", IGNORECASE},
      {"unit.cell", R"((<(?:td|th|caption)\b[^>]*>)([\s\S]*?)(</(?:td|th|caption)>))", IGNORECASE},
      {"unit.pipe_rows", R"((?m)^\s*>?\s*\|)", NONE},
      {"unit.pipe_row", R"(^\s*>?\s*\|)", NONE},
      {"unit.separator_row", R"([\s|:>\-]+)", NONE},
      {"unit.list_lines", R"((?m)^\s*(?:>\s*)?(?:[-+*]\s+|\d+[.)]\s+))", NONE},
      {"unit.list_frame", R"(^([ \t]*(?:>[ \t]*)*(?:(?:[-+*]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]+)?)?)(.*?)(\n?)$)", NONE},
      {"unit.sentence_end", R"((?<=[.!?。！？;；])\s+)", NONE},
      {"unit.notes", R"(\*\*|\[(?:\\?[*∗†‡]|\d)+\])", NONE},
      {"unit.corresponding_only", R"(Corresponding\s+author\.?)", IGNORECASE},
      {"unit.corresponding", R"(Corresponding\s+author)", IGNORECASE},
      {"unit.email", R"(^(E[-‑ ]?mail\s+address|Electronic\s+address)\s*[:：]\s*([\s\S]*)$)", IGNORECASE},
      {"unit.letters", R"([A-Za-z]{2,})", NONE},
  };
  // The term patterns carry no flag of their own, and case is ignored because of the flag added
  // here. Row i of TERMS() gets the name term.(i+1), so term.1 is the scenario pattern.
  for (std::size_t i = 0; i < TERMS().size(); ++i)
    table.push_back({kTermNames[i], std::string(TERMS()[i].pattern), IGNORECASE});
  return table;
}

}  // namespace

namespace detail {

const rx::PatternTable& pattern_table() {
  // Built once, on the first call, and kept until the program ends, so references into the table
  // can be held in statics as numbers() does.
  static const rx::PatternTable table(build_table());
  return table;
}

}  // namespace detail

// These accessors are functions rather than global objects, so the table is ready even when one is
// called during static initialisation. The string must equal a row name in build_table.
const rx::Regex& DOCUMENT_NOTES_MARKER() { return detail::pattern("DOCUMENT_NOTES_MARKER"); }
const rx::Regex& DOCUMENT_NOTES_TITLE() { return detail::pattern("DOCUMENT_NOTES_TITLE"); }
const rx::Regex& SCRIPT_IDENTITY() { return detail::pattern("SCRIPT_IDENTITY"); }
// A bare address stops at white space, brackets, angle brackets and Chinese or full-width
// characters. The last branch takes the target between "](" and ")" without the brackets, which
// covers relative paths such as images/a.png.
const rx::Regex& URL() { return detail::pattern("URL"); }
// The digit and the closing mark required after "an" keep TeX apart from subtitle codes: {\an8}
// matches, {\angle x} does not.
const rx::Regex& SUBTITLE_STYLE() { return detail::pattern("SUBTITLE_STYLE"); }
const rx::Regex& ATOMS() { return detail::pattern("ATOMS"); }

// Each literal but the last ends in a space. Without the one after "our", the set would hold
// "ourtheir" in place of two words and shrink from 121 to 120.
const std::set<std::string, std::less<>>& COMMON() {
  static const auto words = word_set(
      "the a an and or of in on at by to from for with without is are was were be been this that these those we our "
      "their it its can may will would should must not no only all any each since because where when which whose "
      "there then than also more most some such as into over under between below above same other another first "
      "second stage finite number scenarios scenario transform equivalent problem minimization maximization perform "
      "reformulation general replaced resulting called master fixed solution associated prove proof result assume "
      "assumption let consider follows denote define defined therefore thus using given based expected demand "
      "distribution cost inventory supplier manufacturer retail profit sharing agreement constraints objective bounds "
      "bound algorithm iteration");
  return words;
}

// Names of two words are split too: monte and carlo are separate members, and a lookup of "monte
// carlo" finds nothing. No word is in both this set and COMMON.
const std::set<std::string, std::less<>>& ALLOWED() {
  static const auto words = word_set(
      "cplex gurobi matlab python numpy scipy tensorflow pytorch wasserstein lipschitz markov jensen kkt admm socp mip "
      "milp minlp ro do dro doi url http https cvar var copula gaussian normal poisson bernoulli monte carlo");
  return words;
}

// Each row holds a pattern, the lower-case forms it can match and the Chinese term, so a wider
// pattern needs its new form listed as well. The separators here match at most one character:
// "first  stage" with two spaces is no term, although check.qualifier.first_stage accepts it.
const std::vector<TermRow>& TERMS() {
  static const std::vector<TermRow> rows = {
      {R"(\bscenarios?\b)", {"scenario", "scenarios"}, "场景"},
      {R"(\bfirst[ -]stage\b)", {"first-stage", "first stage"}, "第一阶段"},
      {R"(\bsecond[ -]stage\b)", {"second-stage", "second stage"}, "第二阶段"},
      {R"(\bambiguity aversion\b)", {"ambiguity aversion"}, "模糊厌恶"},
      {R"(\brisk aversion\b)", {"risk aversion"}, "风险厌恶"},
      {R"(\brisk[- ]?averse\b)", {"risk-averse", "risk averse", "riskaverse"}, "风险厌恶型"},
      {R"(\bambiguity[- ]averse\b)", {"ambiguity-averse", "ambiguity averse"}, "模糊厌恶型"},
      {R"(\bWasserstein metric\b)", {"wasserstein metric"}, "Wasserstein 距离"},
      {R"(\bFatou property\b)", {"fatou property"}, "Fatou 性质"},
      {R"(\babsolute continuity\b)", {"absolute continuity"}, "绝对连续性"},
      {R"(\babsolutely continuous\b)", {"absolutely continuous"}, "绝对连续"},
      {R"(\bspot[- ]market price\b)", {"spot-market price", "spot market price"}, "现货市场价格"},
  };
  return rows;
}

// The base class is initialised before the members, so the count is read from issues before it is
// moved into issues_. A value that is not an array counts as 0.
IncompleteTranslation::IncompleteTranslation(Json issues, std::string partial)
    : ValueError(std::to_string(issues.is_array() ? issues.size() : 0) +
                 " 个段落暂未翻译；译稿保留已译内容和完整原文。"),
      issues_(std::move(issues)),
      partial_(std::move(partial)) {}

Json Unit::to_json() const {
  return Json{{"index", index},   {"start", start},     {"end", end},
              {"source", source}, {"section", section}, {"kind", kind}};
}

// Adding "3", "7" and "3" leaves the order 3, 7, the counts 2 and 1 and a total of 3. Adding an
// item 0 times still lists it.
void Tally::add(const std::string& item, std::int64_t times) {
  // try_emplace leaves an existing count alone and tells whether the key is new, which keeps
  // order_ free of duplicates.
  auto [it, fresh] = counts_.try_emplace(item, 0);
  if (fresh) order_.push_back(item);
  it->second += times;
  total_ += static_cast<std::size_t>(times);
}

std::int64_t Tally::count(const std::string& item) const {
  // Looking the item up with find keeps a query from adding it, which would put counts_ and order_
  // out of step.
  const auto it = counts_.find(item);
  return it == counts_.end() ? 0 : it->second;
}

// Returns a reference to the argument itself once it has been checked, so the caller must keep the
// glossary alive while using the result. Only the shape is checked here: an object without source
// or target passes.
const Json& glossary_entries(const Json& glossary) {
  // Static, because the reference returned for a null glossary must outlive the call.
  static const Json empty = Json::array();
  if (glossary.is_null()) return empty;
  if (!glossary.is_array()) throw ValueError("术语表必须是条目列表：" + py::repr(glossary));
  for (const Json& entry : glossary)
    if (!entry.is_object()) throw ValueError("术语表条目必须是对象：" + py::repr(entry));
  return glossary;
}

}  // namespace rovuqx::paper_translation
