// Prose views, word tests, the contact-line rendering, the term finder and the formula bodies.
#include <algorithm>
#include <map>

#include "base/py.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "code/paper_translation_units/paper_translation_units_internal.h"

namespace rovuqx::paper_translation {
namespace {

const rx::Regex& word_pattern() { return detail::pattern("word"); }

// True when the ASCII word has a cased letter and no lower-case one (str.isupper()).
bool is_upper(std::string_view word) {
  // A word without letters, such as "42", leaves this false and so does not count as upper-case,
  // while "GPU4" does.
  bool cased = false;
  for (char c : word) {
    if (c >= 'a' && c <= 'z') return false;
    if (c >= 'A' && c <= 'Z') cased = true;
  }
  return cased;
}

bool starts_upper(std::string_view word) { return !word.empty() && word.front() >= 'A' && word.front() <= 'Z'; }

std::vector<std::string> words_of(std::string_view prose_text) { return word_pattern().findall(prose_text); }

}  // namespace

std::string raw_prose(std::string_view text) {
  static const rx::Regex& code = detail::pattern("raw_prose.code");
  static const rx::Regex& definitions = detail::pattern("raw_prose.definitions");
  static const rx::Regex& images = detail::pattern("raw_prose.images");
  static const rx::Regex& markup = detail::pattern("raw_prose.markup");
  // Each match becomes a space rather than nothing, so the words on both sides stay apart: "a$x$b"
  // reads as "a b". Code goes first, so the later patterns never match inside it.
  std::string out = code.sub(text, " ");
  out = definitions.sub(out, " ");
  out = images.sub(out, " ");
  out = SCRIPT_IDENTITY().sub(out, " ");
  out = engine::MATH().sub(out, " ");
  out = URL().sub(out, " ");
  return markup.sub(out, " ");
}

// Callers that compare numbers use raw_prose, where citation marks still count. This view drops
// them too and serves the word tests.
std::string prose(std::string_view text) { return detail::pattern("prose.citation").sub(raw_prose(text), " "); }

namespace detail {

// Both comparisons are strict, so a region's own edges count as outside: for {5, 9}, positions 5
// and 9 pass and 6 to 8 fail. This lets plan() cut directly before or after an atom.
bool outside(std::size_t position, const std::vector<std::pair<std::size_t, std::size_t>>& regions) {
  return std::none_of(regions.begin(), regions.end(),
                      [&](const auto& region) { return region.first < position && position < region.second; });
}

// All four tests must hold, and the last one reads raw_prose so that words inside code, math or
// links cannot fail it. A true result empties ordinary() and lets validate_translation accept an
// unchanged copy.
bool affiliation_identity(std::string_view text) {
  static const rx::Regex& superscript = pattern("affiliation.superscript");
  static const rx::Regex& institution = pattern("affiliation.institution");
  static const rx::Regex& postal = pattern("affiliation.postal");
  static const rx::Regex& prose_word = pattern("affiliation.prose");
  if (!superscript.search(text)) return false;
  if (institution.finditer(text).size() < 2) return false;
  if (!postal.search(text)) return false;
  return !prose_word.search(raw_prose(text));
}

}  // namespace detail

// The words a translation is expected to render, in text order with repeats. validate_translation
// derives its Han minimum from their number (10 words require 5 matches) and skips the coverage
// and leftover-English checks when the list is empty.
std::vector<std::string> ordinary(std::string_view text) {
  static const rx::Regex& heading = detail::pattern("ordinary.heading");
  static const rx::Regex& name_chars = detail::pattern("ordinary.names");
  static const rx::Regex& camel = detail::pattern("ordinary.camel");
  if (detail::affiliation_identity(text)) return {};
  const std::string view = prose(text);
  const std::vector<std::string> words = words_of(view);
  const bool is_heading = heading.match(text).has_value();
  // These are views into the strings of `words`, which must stay unmodified while they are in use.
  std::vector<std::string_view> lexical;
  for (const std::string& word : words)
    if (!ALLOWED().contains(text::lower(word))) lexical.push_back(word);
  // A run of capitalised words that fits the name pattern counts as names and needs no
  // translation. One COMMON word, a heading or fewer than two lexical words sends the text to the
  // word-by-word filter below.
  if (lexical.size() >= 2 &&
      std::all_of(lexical.begin(), lexical.end(),
                  [](std::string_view w) { return starts_upper(w) && !COMMON().contains(text::lower(w)); }) &&
      name_chars.fullmatch(text::strip(view)) && !is_heading) {
    return {};
  }
  std::vector<std::string> out;
  for (const std::string& word : words) {
    const std::string lower = text::lower(word);
    if (camel.fullmatch(word) || ALLOWED().contains(lower)) continue;
    // Upper-case words pass as acronyms unless COMMON. In a heading only those of up to four
    // characters do, since a title may be set in capitals: "GPU" is dropped there, but a longer
    // word is kept.
    if (is_upper(word) && !COMMON().contains(lower) && !(is_heading && word.size() > 4)) continue;
    out.push_back(word);
  }
  return out;
}

// Byte offsets, ascending and without overlap, as finditer yields them.
std::vector<std::pair<std::size_t, std::size_t>> atom_regions(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (const rx::Match& m : ATOMS().finditer(text)) out.emplace_back(m.start(), m.end());
  return out;
}

namespace detail {

// Bodies are stripped and lose their delimiters, so "$x$", "$ x $" and "$$x$$" all tally as "x".
Tally atoms(std::string_view text) {
  Tally bodies;
  for (const rx::Match& m : engine::MATH().finditer(text)) {
    const std::string_view span = m.group();
    const bool wide = text::starts_with(span, "$$") || text::starts_with(span, "\\[") || text::starts_with(span, "\\(");
    // For "$$a$$" the cut is 2 and substr(2, 1) leaves "a". The size test below keeps the unsigned
    // subtraction from wrapping; a bare "$$" gives an empty body.
    const std::size_t cut = wide ? 2 : 1;
    // The delimiters are ASCII, so byte cuts are character cuts; a span is never shorter than its delimiters.
    bodies.add(span.size() >= 2 * cut ? text::strip(span.substr(cut, span.size() - 2 * cut)) : std::string());
  }
  return bodies;
}

// A vector rather than a tally, because validate_translation also compares the order of the tags.
std::vector<std::string> equation_tags(std::string_view text) {
  static const rx::Regex& tag = pattern("tag");
  std::vector<std::string> out;
  for (const rx::Match& m : tag.finditer(text)) out.emplace_back(m.group(1));
  return out;
}

}  // namespace detail

std::optional<std::string> contact_identity_translation(std::string_view source) {
  static const rx::Regex& line = detail::pattern("contact.line");
  static const rx::Regex& identity = detail::pattern("contact.identity");
  static const rx::Regex& links = detail::pattern("contact.links");
  const auto m = line.match(source);
  if (!m) return std::nullopt;
  const std::string_view payload = m->group(4);
  if (!identity.search(payload)) return std::nullopt;
  // Once links are blanked, only upper-case words outside COMMON may remain. Any other word means
  // real prose, which needs a normal translation.
  for (const std::string& word : words_of(raw_prose(links.sub(payload, " ")))) {
    if (!is_upper(word) || COMMON().contains(text::lower(word))) return std::nullopt;
  }
  // Only group 2, the label, is replaced; the other groups are copied byte for byte, and
  // validate_translation accepts exactly this string.
  return std::string(m->group(1)) + "联系方式" + std::string(m->group(3)) + std::string(payload);
}

Json technical_terms(std::string_view source, const Json& glossary) {
  std::map<std::string, std::string> explicit_targets;
  for (const Json& entry : glossary_entries(glossary)) {
    const std::string term = json::text_or_empty(entry, "source");
    const std::string target = json::text_or_empty(entry, "target");
    // Keys are case-folded, so entries differing only in case share one slot and the last one
    // wins.
    if (!term.empty() && !target.empty()) explicit_targets[text::casefold(term)] = target;
  }
  static const std::vector<const rx::Regex*> patterns = [] {
    std::vector<const rx::Regex*> out;
    // Pattern names count from 1 while rows count from 0: TERMS()[0] uses "term.1".
    for (std::size_t r = 1; r <= TERMS().size(); ++r) out.push_back(&detail::pattern("term." + std::to_string(r)));
    return out;
  }();
  Json out = Json::array();
  for (std::size_t r = 0; r < TERMS().size(); ++r) {
    const TermRow& row = TERMS()[r];
    std::vector<std::string> forms;
    for (const rx::Match& m : patterns[r]->finditer(source)) {
      std::string form = text::lower(m.group());
      // Matches are lower-cased before the duplicate test, so "Model" and "model" would give one
      // form, placed at its first occurrence.
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    }
    for (const std::string& form : forms) {
      std::string target(row.target);
      // A glossary entry for the form itself wins, then the first alias in row order that has one,
      // and otherwise the row's own target stays.
      if (const auto it = explicit_targets.find(form); it != explicit_targets.end()) {
        target = it->second;
      } else {
        for (std::string_view alias : row.aliases) {
          if (const auto a = explicit_targets.find(std::string(alias)); a != explicit_targets.end()) {
            target = a->second;
            break;
          }
        }
      }
      out.push_back(Json{{"source", form}, {"target", target}});
    }
  }
  return out;
}

}  // namespace rovuqx::paper_translation
