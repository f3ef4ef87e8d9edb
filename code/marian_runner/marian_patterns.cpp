// The module's patterns, by name, compiled on first use.
#include "code/marian_runner/marian_runner.h"
#include "code/marian_runner/marian_runner_internal.h"

namespace rovuqx::marian_runner::detail {

namespace {

// Supplies the regular expressions that the module looks up by name, as one table built on first
// use and shared by every caller. months() joins the names from MONTHS() into an alternation,
// which pattern_table() splices into DATE and MONTH_YEAR. The pattern() helper in the internal
// header fetches single entries from that table. Callers read the capture groups by number, so the
// shape of a pattern and the code that uses it have to change together.
std::string months() {
  std::string names;
  // The bar goes before the second and later names, so the list has no empty alternative, which
  // would let the month group match nothing. The names enter the pattern unescaped and must
  // therefore hold no regex metacharacters.
  for (const Month& month : MONTHS()) names += (names.empty() ? "" : "|") + std::string(month.name);
  return names;
}

}  // namespace

// The reference stays valid for the life of the program, which lets marian_protect.cpp keep
// references to single patterns instead of looking them up again.
const rx::PatternTable& pattern_table() {
  using rx::DOTALL, rx::IGNORECASE, rx::NONE;
  // The static is initialised once even when several threads arrive together. In DATE the raw
  // string before months() ends with an opening parenthesis and the one after it starts with the
  // closing one, so the month is group 1: "March 5, 2021" gives March, 5 and 2021 as groups 1 to
  // 3, and MONTH_YEAR gives month and year as 1 and 2. ATOM, HARD, REPEATED and DOUBLED_WORD refer
  // back to their own groups, so a new capturing group placed earlier in one of them would shift
  // its back-references.
  static const rx::PatternTable table({
      {"ATOM",
       std::string(
           R"(ROVUKEEP\d{6}END|(?<!`)(`+)(?!`)[^`\n]+?\1(?!`)|(?m:^[ \t]{0,3}\[[^\]\n]+\]:[ \t]*)|!\[[^\]]*\]\([^\n)]*\)|\\\[.*?\\\]|\\\(.*?\\\)|\$\$.*?\$\$|(?<![\\$])\$(?!\$)[^\n$]+?\$(?!\$)|https?://[^\s<>]+|[A-Za-z0-9_.+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}|\[(?:\^[^\]\n]+|\d+|(?:\\?[*∗†‡])+)\]|\\[\\`*_{}\[\]()#+\-.!|>~]|[✓✔✗✕√\U0001D400-\U0001D7FF])") +
           R"(|\((?:[A-Z]\.)?\d+(?:[.\-]\d+)*[a-z]?\))",
       DOTALL},
      {"HARD",
       R"((?ms)^ {0,3}(`{3,}|~{3,})[^\n]*\n.*?^ {0,3}\1[ \t]*$|<!--.*?-->|</?[A-Za-z][^>]*>|(?m:^[ \t]*(?:>[ \t]*)*(?:#{1,6}[ \t]+|(?:[-+*]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]+)?))|(?m:^[ \t]*(?:>[ \t]*)+)|(?m:^[ \t]*\|?[ \t]*:?-{3,}:?[ \t]*(?:\|[ \t]*:?-{3,}:?[ \t]*)+\|?[ \t]*$)|\n|(?<!\\)[|()#]|\*{1,3}|_{1,3}|~~|(?<!\\)\[|\]\([^\n)]*\)|\](?:\[[^\]\n]*\])?)",
       NONE},
      {"MARKER", R"(ROVUKEEP\d{6}END)", NONE},
      // Atom protection.
      {"DATE", R"(\b()" + months() + R"()\s+(\d{1,2}),?\s+(\d{4})\b)", IGNORECASE},
      {"MONTH_YEAR", R"(\b()" + months() + R"()\s+(\d{4})\b)", IGNORECASE},
      {"GROUPED", R"((?<![A-Za-z\d])\d{1,3}(?:,[ \t]*\d{3})+(?:\.\d+)?(?!\d))", NONE},
      {"FULL_WIDTH", R"(（[^）\n]*[\u4e00-\u9fff][^）\n]*）)", NONE},
      {"IDENTIFIER",
       R"((?<!\w)[A-Za-z]{1,12}\d+(?:\.\d+)*(?:[-–][A-Za-z0-9]+)*(?!\w)|(?<![\w.])v?\d+(?:\.\d+){2,}(?:[-+][A-Za-z0-9.]+)?(?![\w.]))",
       NONE},
      {"NAMES",
       R"((?<!\w)[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+(?!\w)|(?<!\w)[A-Za-z][a-z]+(?:[A-Z][A-Za-z0-9]*)+(?!\w))",
       NONE},
      {"ABBREVIATION", R"(\b[A-Z][A-Z0-9]{1,11}s?\b)", NONE},
      {"RANGE", R"(\bfrom\s+(zero|one|two|three)\s+to\s+(zero|one|two|three)\b)", IGNORECASE},
      {"LABELS",
       R"(（[^）\n]*[\u4e00-\u9fff][^）\n]*）|[\u4e00-\u9fff]+|\([A-Z][A-Z0-9 .\-]{0,20}\)|\b(?:CPLEX|Gurobi|Maxout|MILPs?|ICNNs?|CMN|RN|CG)\b)",
       NONE},
      {"NUMBER", R"((?<![A-Za-z\d])[-+]?\d+(?:,\d{3})*(?:\.\d+)?(?:[eE][-+]?\d+)?)", NONE},
      {"CITATION", R"(\([^()\n]{0,220}\b(?:19|20)\d{2}[a-z]?[^()\n]{0,220}\))", NONE},
      {"YEAR", R"(\b(?:19|20)\d{2}[a-z]?\b)", NONE},
      {"WORD", R"([^\W\d_]+)", NONE},
      {"REFS", R"(\b(?:see|also|theorem|proposition|lemma|corollary|section|figure|table)\b)", IGNORECASE},
      {"DIGIT_RUN", R"(\d+)", NONE},
      {"COMMA_NUMBER", R"(\d{1,3}(?:,[ \t]*\d{3})+)", NONE},
      {"SEPARATORS", R"([, \t])", NONE},
      // Cutting and generation.
      {"SENTENCE_GAP", R"((?<=[.!?;。！？；])\s+)", NONE},
      {"SPACE_GAP", R"(\s+)", NONE},
      {"REPAIR_CITATION", R"(\([^()\n]*\b(?:19|20)\d{2}[a-z]?[^()\n]*\))", NONE},
      {"REPAIR_SENTENCES", R"((?<=[.!?;。！？；])\s+(?=[A-Z\u4e00-\u9fff]))", NONE},
      {"REPAIR_CLAUSES", R"((?<=[,;:，；：])\s+|(?<=[.!?。！？])\s+(?=[A-Z\u4e00-\u9fff]))", NONE},
      {"PHRASE", R"([A-Za-z][A-Za-z ,\-]{0,120})", NONE},
      {"CAPITALS", R"([A-Z]{4,20})", NONE},
      {"TRAILING", R"([。.!！?？]+$)", NONE},
      {"REPEATED", R"(([\u4e00-\u9fff]{2,12})\1+|([\u4e00-\u9fff])\2{2,})", NONE},
      {"DOUBLED_WORD", R"(\b([A-Za-z]+)\s+\1\b)", IGNORECASE},
      // Runs.
      {"RUN_SENTENCE_END", R"((?<=[.!?])\s+(?=[A-Z“"]))", NONE},
      {"RUN_ABBREVIATION", R"(\b(?:e\.g|i\.e|et al|Fig|Eq|No|Dr|Mr|Mrs|Prof|Sec|vs|[A-Z])\.$)", NONE},
      {"LETTERS", R"([A-Za-z]{2})", NONE},
      {"HAN", R"([\u4e00-\u9fff])", NONE},
      {"ASCII_WORD", R"([A-Za-z]{3,})", NONE},
      {"DOLLAR_WORD", R"(\b(?:dollars?|USD)\b)", IGNORECASE},
      {"DOLLAR_AFTER", R"(^\s*美元)", NONE},
      {"DELIMITER", R"((?<!\\)\$|\\[()[\]])", NONE},
      // Normalisation.
      {"DIGIT_COUNT", R"((?<![A-Za-z\d.])\d+(?![\d.]))", NONE},
  });
  return table;
}

}  // namespace rovuqx::marian_runner::detail
