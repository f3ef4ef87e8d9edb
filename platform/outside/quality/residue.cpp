// English words a translation left untranslated, judged as a reader of the Chinese would: a kept
// name, citation, technical term, unit or formula word is no residue; a kept word of prose is.
#include <set>

#include "base/rx.h"
#include "base/text.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::quality {

namespace {

using Words = std::set<std::u32string, std::less<>>;

Words words(std::initializer_list<const char*> list) {
  Words out;
  for (const char* word : list) out.insert(text::to_u32(word));
  return out;
}

// Capitalised, these read as a sentence start, never as a word of a name.
const Words& capital_function_words() {
  static const Words set =
      words({"the",   "this", "that",     "these", "those",   "we",      "our",     "it",         "its",   "they",
             "their", "in",   "on",       "at",    "by",      "for",     "from",    "with",       "to",    "as",
             "if",    "when", "while",    "since", "because", "however", "thus",    "therefore",  "hence", "here",
             "there", "then", "moreover", "and",   "or",      "but",     "is",      "are",        "was",   "were",
             "each",  "all",  "some",     "such",  "both",    "an",      "finally", "furthermore"});
  return set;
}

// Lower-case words that join the capitalised words of one name ("Smith and Lee", "University of
// California", "Conference on Neural Information Processing Systems").
const Words& connectors() {
  static const Words set = words({"and", "of",    "the", "for", "on", "in", "at", "de", "van", "von", "der", "den",
                                  "del", "della", "di",  "da",  "du", "le", "la", "y",  "und", "zu",  "dos", "das"});
  return set;
}

// Lower-case particles that open a name ("de Finetti", "van der Waals").
const Words& particles() {
  static const Words set = words(
      {"de", "van", "von", "der", "den", "del", "della", "di", "da", "du", "le", "la", "dos", "das", "ten", "ter"});
  return set;
}

// Function names of mathematics and numerical code, kept as they are written in formulas and code.
const Words& code_terms() {
  static const Words set =
      words({"softmax",  "argmax", "argmin",  "logsumexp", "relu",   "gelu", "silu", "tanh", "sigmoid",
             "softplus", "maxout", "dropout", "logit",     "logits", "max",  "min",  "sup",  "inf",
             "lim",      "log",    "ln",      "exp",       "sin",    "cos",  "tan",  "det",  "diag",
             "tr",       "mod",    "std",     "cov",       "iid",    "arg",  "sgn"});
  return set;
}

// Latin abbreviations of citations and comparisons.
const Words& abbreviations() {
  static const Words set = words({"vs", "cf", "etc", "viz", "ibid"});
  return set;
}

// Ordinary English words of section titles and leading labels: written capitalised there, they
// are still words to translate ("## Limitations 与模型", "Proof. 这是…", "TABLE IV. …"), while a
// name in the same place ("## Erdős–Rényi 图") is none of them.
const Words& title_words() {
  static const Words set = words(
      {"abstract",     "introduction", "background",     "preliminaries",  "preliminary",   "overview",
       "related",      "work",         "works",          "literature",     "review",        "method",
       "methods",      "methodology",  "approach",       "approaches",     "model",         "models",
       "modeling",     "modelling",    "framework",      "architecture",   "design",        "problem",
       "problems",     "formulation",  "statement",      "setting",        "settings",      "setup",
       "notation",     "notations",    "definition",     "definitions",    "theorem",       "theorems",
       "lemma",        "lemmas",       "proposition",    "corollary",      "remark",        "remarks",
       "example",      "examples",     "proof",          "proofs",         "claim",         "conjecture",
       "assumption",   "assumptions",  "algorithm",      "algorithms",     "table",         "tables",
       "figure",       "figures",      "fig",            "section",        "chapter",       "appendix",
       "appendices",   "part",         "step",           "steps",          "case",          "cases",
       "experiment",   "experiments",  "experimental",   "evaluation",     "evaluations",   "results",
       "result",       "analysis",     "analyses",       "discussion",     "discussions",   "conclusion",
       "conclusions",  "summary",      "limitations",    "limitation",     "future",        "directions",
       "training",     "testing",      "details",        "detail",         "hyperparameters", "parameters",
       "implementation", "implementations", "data",      "dataset",        "datasets",      "ablation",
       "ablations",    "study",        "studies",        "comparison",     "comparisons",   "baselines",
       "baseline",     "performance",  "sensitivity",    "robustness",     "complexity",    "convergence",
       "optimization", "learning",     "inference",      "estimation",     "main",          "additional",
       "further",      "supplementary", "material",      "materials",      "acknowledgments", "acknowledgements",
       "references",   "bibliography", "contents",       "notes",          "note",          "proposed",
       "numerical",    "empirical",    "theoretical",    "extensions",     "extension",     "applications",
       "application",  "contributions", "contribution",  "motivation",     "objective",     "objectives",
       "solution",     "solutions",    "properties",     "property",       "bounds",        "bound",
       "general",      "simulation",   "simulations",    "procedure",      "procedures",    "process",
       "input",        "output",       "loss",           "function",       "functions",     "system",
       "systems",      "network",      "networks",       "equation",       "equations",     "exercise"});
  return set;
}

// Unit symbols, kept wherever they stand ("以 ms 为单位"), and unit words, kept after a number
// ("3 bits"); "24 GB" is an acronym anyway.
const Words& unit_symbols() {
  static const Words set =
      words({"ms",  "ns",   "ps",   "hz",   "khz", "mhz", "ghz", "kb",  "mb", "gb", "tb", "pb",  "kib",
             "mib", "gib",  "tib",  "px",   "mm",  "cm",  "km",  "nm",  "kg", "mg", "db", "dpi", "fps",
             "bps", "kbps", "mbps", "gbps", "kw",  "mw",  "kwh", "mah", "mv", "kv", "ml", "ppm", "ppb"});
  return set;
}
const Words& unit_words() {
  static const Words set =
      words({"us",  "sec", "secs", "min",   "mins",   "hr",     "hrs",    "bit", "bits", "byte", "bytes", "pt",
             "pts", "lb",  "lbs",  "flops", "gflops", "tflops", "pflops", "ma",  "mol",  "deg",  "rad",   "um"});
  return set;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_horizontal_space(char32_t c) { return c == ' ' || c == '\t' || c == 0xA0; }

// Combining marks of the Latin, Greek and Cyrillic scripts: a decomposed "é" is "e" and U+0301.
bool is_mark(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x0483 && c <= 0x0489) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE20 && c <= 0xFE2F);
}

// A letter of a word as a reader of the Chinese sees one: any alphabetic script ("Erdős",
// "Thørväld"), never a Chinese, Japanese or Korean character or a full-width form.
bool is_letter(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return c < 0x2E80 && (text::is_alpha(c) || is_mark(c));
}
bool is_word_char(char32_t c) { return is_digit(c) || is_letter(c); }

bool is_upper(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  if (!text::is_alpha(c)) return false;
  std::string one;
  text::append_utf8(one, c);
  return text::lower(one) != one;
}

std::u32string lowered(const std::u32string& word) {
  bool ascii = true;
  for (char32_t c : word) ascii = ascii && c < 0x80;
  if (!ascii) return text::to_u32(text::lower(text::from_u32(word)));
  std::u32string out;
  for (char32_t c : word) out.push_back(is_upper(c) ? c - 'A' + 'a' : c);
  return out;
}

// Relations and operators beside a word make it part of a formula written in prose ("mean ± std").
bool is_operator(char32_t c) {
  static const std::u32string ops = U"=≠≈≡≤≥<>±∓×÷·∘⊗⊕∈∉⊂⊆∪∩→←↦∑∏∫√∞∂∇+^‖′−";
  return ops.find(c) != std::u32string::npos;
}

struct Token {
  std::size_t begin = 0, end = 0;  // code point offsets
  std::u32string text, lower;
  bool joined = false;   // follows the previous token across horizontal space only
  bool number = false;   // no letter at all
  bool joiner = false;   // a lower-case word that joins or opens a name, or "et al."
  bool neutral = false;  // no prose: a name, term, unit, formula word or abbreviation

  bool capitalised() const { return is_upper(text.front()); }
  bool name_like() const { return capitalised() && !capital_function_words().contains(lower); }
  bool lower_case() const { return text == lower; }
};

// The width of the joiner at `at` that continues a token ("k-means", "top-1", "max_flow",
// "torch.nn", "author’s"), or 0.
std::size_t joiner(const std::u32string& s, std::size_t at) {
  if (at + 1 >= s.size() || !is_word_char(s[at + 1])) return 0;
  switch (s[at]) {
    case '-':
    case '_':
    case '/':
    case '+':
    case '\'':
    case U'’':
    case U'‐':
    case U'‑':
      return 1;
    case '.':  // "e.g", "file.py", "v1.2"; a full stop before a capital ends the word
      return is_upper(s[at + 1]) ? 0 : 1;
    default:
      return 0;
  }
}

std::vector<Token> tokens(const std::u32string& s) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_word_char(s[i])) {
      ++i;
      continue;
    }
    Token token;
    token.begin = i;
    std::size_t j = i;
    while (true) {
      while (j < s.size() && is_word_char(s[j])) ++j;
      if (const std::size_t width = j < s.size() ? joiner(s, j) : 0) {
        j += width;
        continue;
      }
      break;
    }
    token.end = j;
    token.text = s.substr(i, j - i);
    token.lower = lowered(token.text);
    if (!out.empty() && out.back().end < i) {
      bool spaces = true;
      for (std::size_t k = out.back().end; k < i && spaces; ++k) spaces = is_horizontal_space(s[k]);
      token.joined = spaces;
    }
    out.push_back(std::move(token));
    i = j;
  }
  return out;
}

// The nearest character before `begin` / from `end` on, across horizontal space; 0 at an edge.
char32_t before(const std::u32string& s, std::size_t begin) {
  while (begin > 0 && is_horizontal_space(s[begin - 1])) --begin;
  return begin > 0 ? s[begin - 1] : 0;
}
char32_t after(const std::u32string& s, std::size_t end) {
  while (end < s.size() && is_horizontal_space(s[end])) ++end;
  return end < s.size() ? s[end] : 0;
}

// True when the line of `at` is a Markdown heading ("#" after spaces and quote markers).
bool in_heading(const std::u32string& s, std::size_t at) {
  std::size_t start = at;
  while (start > 0 && s[start - 1] != '\n') --start;
  while (start < at && (is_horizontal_space(s[start]) || s[start] == '>')) ++start;
  return start < at && s[start] == '#';
}

bool roman_numeral(const std::u32string& word) {
  return !word.empty() && word.find_first_not_of(U"IVXLCDMivxlcdm") == std::u32string::npos;
}

// True when token `i` opens its line as a label: after emphasis or quote markers only, and
// followed, across an optional number or Roman numeral, by a full stop or a colon ("Proof.",
// "TABLE IV.", "Figure 3:").
bool leading_label(const std::u32string& s, const std::vector<Token>& list, std::size_t i) {
  for (std::size_t k = list[i].begin; k > 0 && s[k - 1] != '\n'; --k) {
    const char32_t c = s[k - 1];
    if (!(is_horizontal_space(c) || c == '*' || c == '_' || c == '>')) return false;
  }
  std::size_t end = list[i].end;
  if (i + 1 < list.size() && list[i + 1].joined && (list[i + 1].number || roman_numeral(list[i + 1].text)))
    end = list[i + 1].end;
  const char32_t next = after(s, end);
  return next == '.' || next == ':' || next == U'：';
}

// The tokens of `s`, each judged: `neutral` for every token that is no untranslated prose.
// `source_lower`: the words the source writes in lower case; none when no source is compared.
std::vector<Token> judged(const std::u32string& s, const Words* source_lower = nullptr) {
  std::vector<Token> list = tokens(s);
  for (std::size_t i = 0; i < list.size(); ++i) {
    Token& t = list[i];
    std::size_t letters = 0;
    bool technical = false;
    for (std::size_t k = 0; k < t.text.size(); ++k) {
      const char32_t c = t.text[k];
      if (is_letter(c) && !is_mark(c)) ++letters;
      if (is_digit(c) || (!is_letter(c) && c != '\'' && c != U'’') || (k > 0 && is_upper(c)))
        technical = true;  // digits, hyphens and other joiners, inner capitals: terms, codes, acronyms
    }
    t.number = letters == 0;
    const bool unit =
        unit_symbols().contains(t.lower) || (t.joined && i > 0 && list[i - 1].number && unit_words().contains(t.lower));
    const bool formula =
        (t.end < s.size() && s[t.end] == '(') || is_operator(before(s, t.begin)) || is_operator(after(s, t.end));
    t.neutral = t.number || letters == 1 || technical || unit || formula || code_terms().contains(t.lower) ||
                abbreviations().contains(t.lower);
    // Capitalised words and acronyms are names, methods or sentence starts; what a capitalised
    // prose word leaves is the business of the callers' own checks. In a heading's title and as a
    // leading label, an ordinary word or one the source also writes in lower case is no name.
    if (t.capitalised()) {
      const bool word = letters > 1 && (title_words().contains(t.lower) ||
                                        (source_lower != nullptr && source_lower->contains(t.lower)));
      t.neutral = !(word && (in_heading(s, t.begin) || leading_label(s, list, i)));
    }
  }
  // "et al." after a name or alone.
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    if (list[i].lower == U"et" && list[i + 1].lower == U"al" && list[i + 1].joined)
      list[i].neutral = list[i].joiner = list[i + 1].neutral = list[i + 1].joiner = true;
  }
  // Connectors between the words of one name, particles in front of one.
  for (std::size_t i = 0; i < list.size(); ++i) {
    Token& t = list[i];
    if (t.joiner) continue;
    const auto next_name = [&](const Words& skipping) {
      for (std::size_t k = i + 1; k < list.size() && list[k].joined; ++k) {
        if (list[k].name_like()) return true;
        if (!(list[k].lower_case() && skipping.contains(list[k].lower))) return false;
      }
      return false;
    };
    const auto previous_name = [&] {
      for (std::size_t k = i; k > 0 && list[k].joined; --k) {
        const Token& p = list[k - 1];
        if (p.name_like()) return true;
        if (!(p.lower_case() && connectors().contains(p.lower))) return false;
      }
      return false;
    };
    const bool connector =
        t.lower_case() && connectors().contains(t.lower) && previous_name() && next_name(connectors());
    const bool particle = t.lower_case() && particles().contains(t.lower) && next_name(particles());
    if (connector || particle) t.neutral = t.joiner = true;
  }
  return list;
}

}  // namespace

std::vector<std::string> english_residue(std::string_view source_prose, std::string_view translation,
                                         const std::vector<std::string>& code) {
  Words english, lower_written;
  const std::u32string source = text::to_u32(source_prose);
  for (const Token& t : tokens(source)) {
    english.insert(t.lower);
    if (t.lower_case()) lower_written.insert(t.lower);
    // The letter groups of a joined word, so that "means" of "k-means" is a word of the source.
    std::u32string group;
    for (char32_t c : t.lower + U" ") {
      if (is_letter(c)) {
        group.push_back(c);
      } else if (!group.empty()) {
        english.insert(group);
        group.clear();
      }
    }
  }
  const std::set<std::string, std::less<>> kept(code.begin(), code.end());
  std::vector<std::string> out;
  for (const Token& t : judged(text::to_u32(translation), &lower_written)) {
    if (t.neutral || !english.contains(t.lower)) continue;
    std::string word = text::from_u32(t.text);
    if (!kept.contains(word)) out.push_back(std::move(word));
  }
  return out;
}

std::vector<std::string> code_words(std::string_view markdown) {
  // Code spans of any fence width, code elements, a quoted single word, and a command after a
  // backslash (also written as its HTML entity) with its braced arguments.
  static const rx::Regex code(
      R"((`+)(.+?)\1|<(code|kbd|samp|tt|var)\b[^>]*>(.*?)</\3\s*>)"
      R"(|[‘“"'«「『]([^\s‘’“”"'«»「」『』]+)[’”"'»」』])"
      R"(|(?:\\|&#92;|&bsol;|＼)([A-Za-z]+\*?(?:\[[^\]\n]*\])?(?:\{[^{}\n]*\})*))",
      rx::DOTALL);
  std::vector<std::string> out;
  for (const rx::Match& m : code.finditer(markdown)) {
    for (std::size_t group : {2, 4, 5, 6}) {
      if (!m.matched(group)) continue;
      for (const Token& t : tokens(text::to_u32(m.group(group)))) {
        out.push_back(text::from_u32(t.text));
        // The parts of "eq:myequation" or "torch.nn" stand as code as well.
        std::u32string part;
        for (char32_t c : t.text + U" ") {
          if (is_word_char(c)) {
            part.push_back(c);
          } else if (!part.empty()) {
            if (part != t.text) out.push_back(text::from_u32(part));
            part.clear();
          }
        }
      }
    }
  }
  return out;
}

std::string without_name_joiners(std::string_view text_) {
  const std::u32string s = text::to_u32(text_);
  std::u32string out;
  std::size_t from = 0;
  for (const Token& t : judged(s)) {
    if (!t.joiner) continue;
    out.append(s, from, t.begin - from);
    out.push_back(' ');
    from = t.end;
  }
  out.append(s, from, std::u32string::npos);
  return text::from_u32(out);
}

}  // namespace rovuqx::quality
