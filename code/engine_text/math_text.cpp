/*
 * Swaps the spans that must survive a translation for numbered markers and back, and builds math
 * normalisation and chunking on that exchange. One alternation, assembled from the pattern
 * constants and markup_outline's math pattern, decides what an atom is, and a marker's number is
 * the atom's place in the saved vector. restore() checks the markers before it fills the atoms in,
 * while chunks() fills them in without that check. normalize_math() cuts code out first, rewrites
 * the delimiters in a fixed order, and shields the atoms only for its last step, the Greek
 * letters.
 */
#include <algorithm>
#include <cstdio>
#include <map>

#include "base/errors.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/engine_text/engine_text_internal.h"

namespace rovuqx::engine {
namespace {

constexpr const char* kMarkersBroken = "翻译中的公式／图片占位符丢失或重复，已拒绝覆盖原文。";
constexpr const char* kTagsReordered = "译文改变了表格或 HTML 标签顺序，已拒绝覆盖原文。";

// Case matters, since the protection pattern is compiled without case folding: "Theorem 2.1a" and
// "Appendix B" match, "section 3" does not.
constexpr std::string_view kReferencePattern =
    R"(\b(?:Theorem|Proposition|Corollary|Lemma|Appendix|Section|Equation|Figure|Table)\s+(?:[A-Z]|\d+(?:[.\-]\d+)*[a-z]?)\b)";
// translated() reads group 1 as the noun and group 2 as the formula, so a new capture group ahead
// of either would shift them.
constexpr std::string_view kVariablePattern =
    R"(\b(first[- ]stage solution|second[- ]stage (?:solution|problem|cost)|scenario|variable|solution|problem)\s+(\\\([^\n]*?\\\)|(?<![\\$])\$(?!\$)[^\n$]+?\$(?!\$)|[\U0001D400-\U0001D7FF]))";
// A definition line is taken whole only when its target looks like an address, an angle-bracketed
// target or a file with a listed ending, so "[Note]: see below" is left to translation. The (?!\^)
// keeps footnotes out.
constexpr std::string_view kReferenceDefinition =
    R"((?m:^[ \t]*(?:>[ \t]*)*\[(?!\^)[^\]\n]+\]:[ \t]*(?:data:image/|https?://|<[^>\n]+>|[^ \t\n]+\.(?:png|jpe?g|gif|webp|svg|pdf|html?|md)\b)[^\n]*$)|!\[[^\]\n]*\]\[[^\]\n]*\])";
constexpr std::string_view kTag = R"(</?[A-Za-z][^>]*>)";

const std::map<std::string, std::string>& reference_labels() {
  static const std::map<std::string, std::string> labels = {
      {"theorem", "定理"}, {"proposition", "命题"}, {"corollary", "推论"},
      {"lemma", "引理"},   {"appendix", "附录"},    {"section", "第"},
      {"equation", "公式"}, {"figure", "图"},        {"table", "表"}};
  return labels;
}

const std::map<std::string, std::string>& variable_names() {
  // The pattern accepts a hyphen or a space in the stage phrases, so both spellings need a key.
  // Keys are lower case because translated() lowers the phrase before the lookup.
  static const std::map<std::string, std::string> names = {
      {"first-stage solution", "第一阶段解"},   {"first stage solution", "第一阶段解"},
      {"second-stage solution", "第二阶段解"},  {"second stage solution", "第二阶段解"},
      {"second-stage problem", "第二阶段问题"}, {"second stage problem", "第二阶段问题"},
      {"second-stage cost", "第二阶段成本"},    {"second stage cost", "第二阶段成本"},
      {"scenario", "场景"},                     {"variable", "变量"},
      {"solution", "解"},                       {"problem", "问题"}};
  return names;
}

std::string build_protection(bool translate_refs) {
  const std::string& math = markup_outline::math_pattern();
  std::string atoms =
      R"((```.*?```|`[^`\n]+`|!\[[^\]]*\]\([^\n)]*\)|<!--.*?-->|(?i:<(?:sub|sup)\b[^>]*>.*?</(?:sub|sup)\s*>)|</?[A-Za-z][^>]*>|https?://[^\s<>()\[\]]+|[A-Za-z0-9_.+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,}|\]\([^\n)]*\)|[✓✔✗✕√\U0001D400-\U0001D7FF]|[)";
  // The raw string above ends inside an open "[" and the next one begins with the closing "]", so
  // the symbols form one character class.
  atoms += BARE_MATH_SYMBOLS;
  atoms += R"(]|\[(?:\d+|(?:\\?[*∗†‡])+)\]|\\\$|)";
  // The math pattern goes in without its first and last character, so that its body joins the
  // alternatives of the group opened above.
  atoms += math.substr(1, math.size() - 2);
  // Coming last does not cost a phrase its match: "scenario $x$" starts before its formula and the
  // leftmost match wins, so both become one atom.
  if (translate_refs) {
    atoms += "|";
    atoms += kReferencePattern;
    atoms += "|";
    atoms += kVariablePattern;
  }
  atoms += ")";
  std::string pattern(kReferenceDefinition);
  pattern += "|(?i:";
  pattern += URL_LABEL_LINK;
  pattern += ")|";
  pattern += atoms;
  return pattern;
}

const rx::Regex& protection(bool translate_refs) {
  static const rx::Regex plain(build_protection(false), rx::DOTALL);
  static const rx::Regex with_refs(build_protection(true), rx::DOTALL);
  return translate_refs ? with_refs : plain;
}

const rx::Regex& marker_pattern() {
  static const rx::Regex compiled(R"(ROVUKEEP\d{6}END)");
  return compiled;
}

const rx::Regex& tag_pattern() {
  static const rx::Regex compiled(kTag);
  return compiled;
}

bool is_symbol_atom(std::string_view atom) {
  if (text::length(atom) != 1) return false;
  const char32_t cp = text::to_u32(atom)[0];
  if (text::to_u32(BARE_MATH_SYMBOLS).find(cp) != std::u32string::npos) return true;
  return std::u32string_view(U"✓✔✗✕√").find(cp) != std::u32string_view::npos || (cp >= 0x1D400 && cp <= 0x1D7FF);
}

// The Chinese form of a cross-reference or variable phrase; other atoms come back unchanged.
std::string translated(const std::string& atom) {
  // The atom is matched again on its own, because inside the joined protection pattern these
  // groups have other numbers.
  static const rx::Regex variable(kVariablePattern, rx::IGNORECASE);
  static const rx::Regex reference(kReferencePattern);
  if (const auto m = variable.fullmatch(atom)) {
    const auto it = variable_names().find(text::lower(m->group(1)));
    if (it != variable_names().end()) return it->second + " " + std::string(m->group(2));
    return atom;
  }
  if (reference.fullmatch(atom)) {
    const std::vector<std::string> parts = text::split(atom);
    const auto it = parts.size() == 2 ? reference_labels().find(text::lower(parts[0])) : reference_labels().end();
    if (it == reference_labels().end()) return atom;
    // "Section 3.2" becomes "第 3.2 节", and "Theorem 2" becomes "定理 2".
    return it->second + " " + parts[1] + (parts[0] == "Section" ? " 节" : "");
  }
  return atom;
}

// The index of a marker already known to be well formed.
std::size_t marker_index(std::string_view marker) { return std::stoull(std::string(marker.substr(8, marker.size() - 11))); }

// Replaces each marker of an index of `saved` once, left to right, so that atoms holding
// marker-like text are never rewritten.
std::string put_atoms_back(std::string_view text, const std::vector<std::string>& saved) {
  std::string out;
  std::size_t pos = 0;
  for (const rx::Match& m : marker_pattern().finditer(text)) {
    const std::string_view marker = m.group();
    bool ascii = true;
    // The six bytes after the eight of "ROVUKEEP" must be ASCII digits, because marker_index()
    // hands them to stoull. A marker that fails this or the range test below stays in the text as
    // written.
    for (char c : marker.substr(8, 6)) ascii = ascii && c >= '0' && c <= '9';
    if (!ascii) continue;
    const std::size_t index = marker_index(marker);
    if (index >= saved.size()) continue;
    out.append(text.substr(pos, m.start() - pos));
    out += saved[index];
    pos = m.end();
  }
  out.append(text.substr(pos));
  return out;
}

std::string display(std::string_view body) { return "\n\n$$\n" + text::strip(body) + "\n$$\n\n"; }

}  // namespace

std::string keep_marker(std::size_t index) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%06zu", index);
  return std::string("ROVUKEEP") + digits + "END";
}

Protected protect(std::string_view text, const ProtectOptions& options) {
  Protected out;
  // Matches come left to right and each saved atom takes the next number. An atom that math =
  // false leaves in the text takes none, so the numbering has no gaps.
  out.text = protection(options.translate_refs).sub(text, [&](const rx::Match& m) -> std::string {
    std::string atom(m.group());
    if (!options.math && (MATH().fullmatch(atom) || is_symbol_atom(atom))) return atom;
    if (options.translate_refs) atom = translated(atom);
    out.saved.push_back(std::move(atom));
    return keep_marker(out.saved.size() - 1);
  });
  return out;
}

std::string restore(std::string_view text, const std::vector<std::string>& saved) {
  const std::vector<rx::Match> found = marker_pattern().finditer(text);
  std::vector<std::string> sorted;
  sorted.reserve(found.size());
  for (const rx::Match& m : found) sorted.emplace_back(m.group());
  // The digits have a fixed width, so string order is number order and the i-th marker must equal
  // keep_marker(i). A lost marker fails the size test; with two atoms, marker 0 standing twice
  // fails at i = 1.
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() != saved.size()) throw ValueError(kMarkersBroken);
  for (std::size_t i = 0; i < saved.size(); ++i)
    if (sorted[i] != keep_marker(i)) throw ValueError(kMarkersBroken);

  // Only whole-tag atoms are held to their order. With "<b>", "$x$" and "</b>" saved, the marker
  // order 1, 0, 2 passes, while 2, 1, 0 throws.
  std::vector<bool> is_tag(saved.size());
  std::vector<std::size_t> expected_tags;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    is_tag[i] = tag_pattern().fullmatch(saved[i]).has_value();
    if (is_tag[i]) expected_tags.push_back(i);
  }
  std::vector<std::size_t> found_tags;
  for (const rx::Match& m : found) {
    const std::size_t index = marker_index(m.group());
    if (is_tag[index]) found_tags.push_back(index);
  }
  if (found_tags != expected_tags) throw ValueError(kTagsReordered);
  return put_atoms_back(text, saved);
}

std::string unwrap_atom_delimiters(std::string_view text) {
  static const std::vector<rx::Regex> pairs = [] {
    std::vector<rx::Regex> out;
    // "$$" has to come before "$": the single-dollar pattern would strip just the inner pair of
    // "$$M$$" and leave "$M$".
    const std::pair<const char*, const char*> delimiters[] = {{"$$", "$$"}, {"$", "$"}, {"\\(", "\\)"}, {"\\[", "\\]"}};
    for (const auto& [left, right] : delimiters)
      out.emplace_back(rx::escape(left) + R"(\s*(ROVUKEEP\d{6}END)\s*)" + rx::escape(right));
    return out;
  }();
  std::string out(text);
  for (const rx::Regex& pair : pairs)
    out = pair.sub(out, [](const rx::Match& m) { return std::string(m.group(1)); });
  return out;
}

std::string normalize_math(std::string_view text, Json* structure_issues, const NormalizeOptions& options) {
  static const rx::Regex equation(R"(\\begin\{equation\*?\}(.*?)\\end\{equation\*?\})", rx::DOTALL);
  static const rx::Regex bracket(R"(\\\[(.*?)\\\])", rx::DOTALL);
  static const rx::Regex paren(R"(\\\((.*?)\\\))", rx::DOTALL);
  static const rx::Regex dollars(R"((?<!\\)\$\$(.*?)\$\$)", rx::DOTALL);
  // The display body may not hold "$$": a lazy body alone would run on through the next display to
  // reach a number after it and merge the two.
  static const rx::Regex numbered(
      R"((?<!\\)\$\$((?:(?!\$\$).)*?)\$\$[ \t]*(?:\n[ \t]*){0,2}\(([A-Za-z]?\d+(?:[.\-]\d+)*[a-z]?)\)[ \t]*(?=\n|$))",
      rx::DOTALL);
  static const rx::Regex has_tag(R"(\\tag\*?\s*\{)");
  static const rx::Regex greek(R"((?<!\w)([α-ωΑ-Ωℓℏ])(?!\w))");

  markup_outline::Repaired repaired = markup_outline::repair(text);
  if (structure_issues) {
    if (!structure_issues->is_array()) *structure_issues = Json::array();
    for (const Json& issue : repaired.issues) structure_issues->push_back(issue);
  }
  // This return comes before any rewriting, but the caller's issue list has already been filled.
  for (const Json& issue : repaired.issues)
    if (issue.is_object() && issue.contains("type") && issue["type"] == "markdown-delimiter-review")
      return std::move(repaired.text);

  std::vector<std::string> code;
  // Code leaves the text before the first substitution, so dollars and backslash delimiters inside
  // it are not rewritten.
  std::string s = detail::cut_code(repaired.text, code);
  s = equation.sub(s, [](const rx::Match& m) { return display(m.group(1)); });
  s = bracket.sub(s, [](const rx::Match& m) { return display(m.group(1)); });
  s = paren.sub(s, [](const rx::Match& m) { return "$" + text::strip(m.group(1)) + "$"; });
  // Line breaks are added only on a side that lacks one, so blocks written by display() pass
  // through unchanged. "a $$x$$ b" gets blank lines on both sides.
  s = dollars.sub(s, [](const rx::Match& m) {
    const std::string_view subject = m.subject();
    const bool line_before = m.start() == 0 || subject[m.start() - 1] == '\n';
    const bool line_after = m.end() == subject.size() || subject[m.end()] == '\n';
    return std::string(line_before ? "" : "\n\n") + "$$\n" + text::strip(m.group(1)) + "\n$$" +
           (line_after ? "" : "\n\n");
  });
  if (options.infer_equation_numbers) {
    // Runs after the dollar step, which turns "$$x$$ (3)" into a block with two line breaks before
    // " (3)", just what the pattern still spans. The body then becomes x followed by \tag{3}; a
    // display that already has a tag keeps the number as text after it.
    s = numbered.sub(s, [](const rx::Match& m) {
      if (has_tag.search(m.group(1))) return std::string(m.group());
      return display(text::strip(m.group(1)) + "\n\\tag{" + std::string(m.group(2)) + "}");
    });
  }
  // Shielding the atoms costs far more than these searches, and gives the text back unchanged when
  // it holds no bare Greek letter and no keep-marker text (which the shield refuses).
  if (!greek.search(s) && s.find("ROVUKEEP") == std::string::npos)
    return detail::put_code_back(text::strip(s), code);
  Protected p = protect(s);
  // Letters inside formulas are behind markers by now and cannot be wrapped twice. A letter
  // touching a word character, as in "xα", stays bare.
  p.text = greek.sub(p.text, [](const rx::Match& m) { return "$" + std::string(m.group(1)) + "$"; });
  // Stripping comes before the code returns, so blank lines that belong to a cut fence at either
  // end of the text survive.
  return detail::put_code_back(text::strip(restore(p.text, p.saved)), code);
}

std::vector<std::string> chunks(std::string_view text, std::size_t limit) {
  static const rx::Regex word(R"(\S+\s*)");
  const Protected p = protect(text);
  std::vector<std::string> out;
  for (const std::string& paragraph : text::split(p.text, "\n\n")) {
    if (paragraph.empty() || text::is_space(paragraph)) continue;
    if (text::length(paragraph) <= limit) {
      out.push_back(text::strip(paragraph));
      continue;
    }
    // Words are packed with their trailing white space counted. At limit 10, "aaaa bbbb cccc"
    // gives 5 + 5, then 14 would exceed it, so "aaaa bbbb" is closed. A word is not cut: one
    // longer than the limit stands alone.
    std::string piece;
    std::size_t piece_length = 0;
    for (const rx::Match& m : word.finditer(paragraph)) {
      const std::size_t length = text::length(m.group());
      if (!piece.empty() && piece_length + length > limit) {
        out.push_back(text::strip(piece));
        piece.clear();
        piece_length = 0;
      }
      piece += m.group();
      piece_length += length;
    }
    if (!piece.empty()) out.push_back(text::strip(piece));
  }
  // restore() would refuse here, since a chunk may hold only some of the markers.
  for (std::string& chunk : out) chunk = put_atoms_back(chunk, p.saved);
  return out;
}

}  // namespace rovuqx::engine
