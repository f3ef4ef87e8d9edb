// Text forms of front-matter lines: plain and comparison forms, words, patterns, HTML references.
#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include <unicode/uchar.h>

#include "base/text.h"
#include "code/paper_facts/paper_facts_internal.h"

namespace rovuqx::paper_facts {

namespace {

// Row types of the tables in the .inc file, so they have to be declared before it is included.
struct NamedReference {
  const char* name;
  const char* text;
};
struct NumericReference {
  char32_t code;
  const char* text;
};
#include "code/paper_facts/html_entities.inc"

// Binary search, so NAMED_REFERENCES must be sorted by the bytes of its names; a row out of order
// could be missed. lower_bound gives the first name not less than the wanted one, hence the test
// for equality. A closing ";" counts as part of the name.
const NamedReference* find_named(std::string_view name) {
  const auto end = std::end(NAMED_REFERENCES);
  const auto it =
      std::lower_bound(std::begin(NAMED_REFERENCES), end, name,
                       [](const NamedReference& r, std::string_view n) { return std::string_view(r.name) < n; });
  return it != end && std::string_view(it->name) == name ? it : nullptr;
}

// Takes digits already checked by the caller's pattern, without the "#", "x" or ";". The
// replacement table is asked first, then surrogates and values past U+10FFFF become U+FFFD, then
// listed invalid code points vanish. For example, "41" in base 16 gives 65 and so "A".
std::string numeric_reference(std::string_view digits, int base) {
  // Anything beyond the last code point is out of range however long it goes on.
  unsigned long long num = 0;
  for (char c : digits) {
    // Setting bit 0x20 folds a hex letter to lower case: "F" becomes "f", and 5 + 10 gives 15.
    const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // The cap lies above 0x10FFFF and is applied at each digit. Once reached it stays, so a number
    // of any length neither overflows nor wraps back into the valid range.
    num = std::min<unsigned long long>(num * static_cast<unsigned>(base) + static_cast<unsigned>(d), 0x200000);
  }
  const auto invalid = std::find_if(std::begin(INVALID_CHARREFS), std::end(INVALID_CHARREFS),
                                    [&](const NumericReference& r) { return r.code == num; });
  if (invalid != std::end(INVALID_CHARREFS)) return invalid->text;
  if ((num >= 0xD800 && num <= 0xDFFF) || num > 0x10FFFF) return "\uFFFD";
  // Needs INVALID_CODEPOINTS in ascending order, unlike the linear search in the table above.
  if (std::binary_search(std::begin(INVALID_CODEPOINTS), std::end(INVALID_CODEPOINTS), static_cast<char32_t>(num)))
    return "";
  std::string out;
  text::append_utf8(out, static_cast<char32_t>(num));
  return out;
}

}  // namespace

// One pass over the input, so the "&" of an entity just written is not escaped again: "a<b&c"
// gives "a&lt;b&amp;c". Quotes pass through unchanged.
std::string html_escape(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

std::string html_unescape(std::string_view in) {
  if (in.find('&') == std::string_view::npos) return std::string(in);
  // The ";" is optional in all three forms. A "#" without digits matches none of them, so "&#;"
  // stays as it is, and s[1] below can be read whenever s starts with "#".
  static const rx::Regex ref(R"(&(#[0-9]+;?|#[xX][0-9a-fA-F]+;?|[^\t\n\f <&#;]{1,32};?))");
  return ref.sub(in, [](const rx::Match& m) -> std::string {
    const std::string_view s = m.group(1);
    if (s[0] == '#') {
      const bool hex = s[1] == 'x' || s[1] == 'X';
      std::string_view digits = s.substr(hex ? 2 : 1);
      if (!digits.empty() && digits.back() == ';') digits.remove_suffix(1);
      return numeric_reference(digits, hex ? 16 : 10);
    }
    // The full text is tried first, with its ";" if it has one. After a miss, shorter and shorter
    // starts are tried down to two characters: if "not" is the longest known start of "notit;",
    // its text is followed by "it;".
    if (const NamedReference* r = find_named(s)) return r->text;
    // The longest known name at the start, as a reference without its ";".
    for (std::size_t x = s.size() - 1; x > 1; --x) {
      if (const NamedReference* r = find_named(s.substr(0, x))) return std::string(r->text) + std::string(s.substr(x));
    }
    // The pattern consumed the "&", so an unknown name has to get it back.
    return "&" + std::string(s);
  });
}

namespace detail {

namespace {

bool in_set(const std::unordered_set<std::string_view>& set, std::string_view word) { return set.count(word) > 0; }

}  // namespace

// Group 1 holds the hashes and group 2 the text. The match takes the line ending with it.
const rx::Regex& heading_rx() {
  static const rx::Regex r(R"((?m)^[ \t]{0,3}(#{1,6})[ \t]+([^\r\n]+)(?:\r?\n|$))");
  return r;
}
const rx::Regex& comment_rx() {
  static const rx::Regex r(R"(<!--[\s\S]*?-->)");
  return r;
}
// Matches only a line that is a section label and nothing more, with an optional number before it
// and a colon or full stop after: "2.1 Related work:" fits, "Results of the survey" does not.
const rx::Regex& section_rx() {
  static const rx::Regex r(
      R"(^(?:(?:\d+(?:\.\d+)*|[IVXLC]+)[.)]?\s+)?(?:abstract|introduction|main|contents|table\s+of\s+contents|background|related\s+work|literature\s+review|methods?|methodology|materials\s+and\s+methods|results?|discussion|conclusions?|references|bibliography|acknowledg(?:e)?ments?|appendi(?:x|ces)(?:\s+[A-Z0-9]+)?|摘要|引言|绪论|目录|正文|方法|结果|讨论|结论|参考文献|致谢|附录)\s*[.:：]?$)",
      rx::IGNORECASE);
  return r;
}
// Anchored at both ends, so a title that merely mentions a journal is no masthead. "Journal of"
// needs at least one more character after the space.
const rx::Regex& masthead_rx() {
  static const rx::Regex r(
      R"(^(?:operations research|management science|manufacturing (?:&|and) service operations management|production and operations management|mathematics of operations research|(?:(?:[\w-]+ )*journal (?:of|on|for)|(?:annals|transactions|proceedings) of) .+|contextual areas|methods|(?:accepted|author accepted) manuscript|(?:research|original|regular|review) article|articles? in (?:press|advance).*|sciencedirect|elsevier|informs|springer(?: nature)?)$)",
      rx::IGNORECASE);
  return r;
}
// Marks the end of the front matter: a label that begins a line, or a section number followed by
// text, as in "1 Introduction". The word boundary keeps "Abstraction" out.
const rx::Regex& body_start_rx() {
  static const rx::Regex r(R"(^(?:(?:abstract|introduction)\b|摘要|引言|(?:\d+(?:\.\d+)*[.)]?|[IVX]+\.)\s+\S))",
                           rx::IGNORECASE);
  return r;
}
const rx::Regex& org_rx() {
  static const rx::Regex r(
      R"(\b(?:universit(?:y|e|é|à|ät|eit|ad)|college|school|chair|faculty|department|institut(?:e)?|laborator(?:y|io|ie)|laboratoire|(?:research\s+)?cent(?:er|re)|academy|hospital)\b)",
      rx::IGNORECASE);
  return r;
}
const rx::Regex& email_rx() {
  static const rx::Regex r(R"([A-Za-z0-9_.+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})");
  return r;
}
// Needs the orcid.org address or the "ORCID:" label in front; sixteen bare digits are not enough.
// The last character may be the check letter X.
const rx::Regex& orcid_rx() {
  static const rx::Regex r(R"((?:(?:https?://)?orcid\.org/|ORCID\s*:\s*)\d{4}-\d{4}-\d{4}-\d{3}[\dX])", rx::IGNORECASE);
  return r;
}
const rx::Regex& label_rx() {
  static const rx::Regex r(R"(^(?:Contact|Corresponding\s+author|E[-‑ ]?mail\s+address|Electronic\s+address)\b)",
                           rx::IGNORECASE);
  return r;
}

// Expects a casefolded word. A word added here makes every line that holds it fail both authors()
// and institution().
bool body_word(std::string_view folded) {
  static const std::unordered_set<std::string_view> words = {
      "the",       "this",        "these",      "our",          "we",         "paper",         "study",
      "studies",   "proposes",    "propose",    "shows",        "show",       "results",       "consider",
      "considers", "uses",        "use",        "used",         "affects",    "affect",        "describes",
      "presents",  "present",     "provides",   "provide",      "contains",   "contain",       "evaluates",
      "evaluate",  "estimates",   "estimate",   "compares",     "compare",    "are",           "is",
      "was",       "were",        "can",        "will",         "should",     "approximation", "approximations",
      "method",    "methods",     "model",      "models",       "queue",      "queues",        "queueing",
      "retrial",   "retrials",    "algorithm",  "algorithms",   "stationary", "coupled",       "flow",
      "analysis",  "performance", "evaluation", "introduction", "abstract"};
  return in_set(words, folded);
}

// Name parts that may stay in lower case; authors() exempts them from its capital letter check.
// Expects a casefolded word.
bool particle(std::string_view folded) {
  static const std::unordered_set<std::string_view> words = {"de", "del", "della", "da",  "di",  "du",
                                                             "le", "la",  "van",   "von", "der", "den",
                                                             "al", "bin", "ibn",   "dos", "das", "do"};
  return in_set(words, folded);
}

// The order matters. Tags go before the entities are decoded, so "&lt;b&gt;" survives as the text
// "<b>". Closing hashes go before the emphasis, which must span the whole remaining line: "**A
// &amp; B** ##" becomes "A & B". Heading marks at the start are kept; callers that don't want them
// strip them first.
std::string plain(std::string_view value) {
  static const rx::Regex tag(R"(<[^>]*>)");
  static const rx::Regex closing(R"([ \t]+#+[ \t]*$)");
  static const rx::Regex escaped(R"(\\([\\`*_{}\[\]()#+\-.!]))");
  static const rx::Regex emphasis(R"(^(?:\*\*|__)(.*?)(?:\*\*|__)$)");
  static const rx::Regex space(R"(\s+)");
  std::string s = html_unescape(tag.sub(value, ""));
  s = closing.sub(s, "", 1);
  s = escaped.sub(s, "\\1");
  s = emphasis.sub(text::strip(s), "\\1", 1);
  return text::strip(space.sub(text::nfkc(s), " "));
}

bool same(std::string_view left, std::string_view right) {
  return text::casefold(plain(left)) == text::casefold(plain(right));
}

// Unlike plain(), this drops superscripts with their content, so affiliation numbers do not stick
// to names, and also footnote marks, heading marks and link targets. Entities are decoded last, so
// a decoded "<" is no longer taken for a tag.
std::string front_plain(std::string_view value) {
  static const rx::Regex sup(R"(<sup\b[^>]*>[\s\S]*?</sup\s*>)", rx::IGNORECASE);
  static const rx::Regex link(R"(\[([^\]]+)\]\([^)]*\))");
  static const rx::Regex tag(R"(<[^>]*>)");
  static const rx::Regex marks(R"(\\?[*†‡∗]|__|(?m:^\s*#{1,6}\s+))");
  std::string s = sup.sub(value, "");
  s = link.sub(s, "\\1");
  s = tag.sub(s, "");
  s = marks.sub(s, "");
  return text::strip(html_unescape(text::nfkc(s)));
}

// Keeps only letters and numeric characters, so "Two-Stage Queues 2" gives "twostagequeues2". With
// no spaces left, the keys of consecutive lines can simply be joined and compared with the key of
// a whole title. A line of pure punctuation gives an empty key.
std::string title_key(std::string_view value) {
  std::string out;
  for (char32_t c : text::to_u32(text::casefold(front_plain(value)))) {
    const auto cp = static_cast<UChar32>(c);
    if (u_isalpha(cp) || u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE) text::append_utf8(out, c);
  }
  return out;
}

// Runs of letters, with inner hyphens and apostrophes kept: "two-stage" is one word. Digits and
// underscores separate, so "M2" gives "M".
std::vector<std::string> words(std::string_view value) {
  static const rx::Regex word(R"([^\W\d_]+(?:[\-’\'][^\W\d_]+)*)");
  return word.findall(value);
}

}  // namespace detail
}  // namespace rovuqx::paper_facts
