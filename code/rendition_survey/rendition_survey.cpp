/*
 * Judges, unit by unit, whether an accepted translation still reads as English.
 * scan_untranslated() first pins failure records to units by index and source digest, then passes
 * over units with nothing to translate, and last tries its tests from bluntest to finest: no text,
 * same text, no Chinese, a copied run of words. The finer tests read both sides through view(), so
 * links, acronyms and identifiers do not count as English. The patterns are function-local
 * statics, compiled on first use and only read afterwards.
 */
#include "code/rendition_survey/rendition_survey.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/hash.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_models/engine_models.h"

namespace rovuqx::rendition_survey {

namespace pt = paper_translation;

namespace {

// One English word, with inner hyphens and straight or curly apostrophes kept, so "well-known" and
// "don't" each count as one token in the word shares below.
const rx::Regex& TOKEN() {
  static const rx::Regex pattern("[A-Za-z]+(?:[-\\x27’][A-Za-z]+)*");
  return pattern;
}
// Two or more words parted by spaces or tabs alone. A comma, a line break or a Chinese character
// ends the run, so a lone English term inside Chinese text does not match.
const rx::Regex& RUN() {
  static const rx::Regex pattern("[A-Za-z]+(?:[-\\x27’][A-Za-z]+)*(?:[ \\t]+[A-Za-z]+(?:[-\\x27’][A-Za-z]+)*)+");
  return pattern;
}
// Snake case such as max_flow, or a capital after lower-case letters as in maxFlow. Plain
// capitalised words stay.
const rx::Regex& IDENTIFIER() {
  static const rx::Regex pattern(
      R"((?<!\w)(?:[A-Za-z][A-Za-z0-9]*(?:_[A-Za-z0-9]+)+|[A-Za-z][a-z]+(?:[A-Z][A-Za-z0-9]*)+)(?!\w))");
  return pattern;
}
// Two to twelve capitals or digits starting with a capital, with an optional plural s: KKT and
// GPUs match, a single A does not.
const rx::Regex& ACRONYM() {
  static const rx::Regex pattern(R"((?<!\w)[A-Z][A-Z0-9]{1,11}s?(?!\w))");
  return pattern;
}
// Group 1 is the label and group 2 the destination. The lookbehind leaves images, written with a
// leading "!", alone.
const rx::Regex& LINK() {
  static const rx::Regex pattern(R"((?<!!)\[([^\]\n]*)\]\(([^\n)]*)\))");
  return pattern;
}
const rx::Regex& DOMAIN() {
  static const rx::Regex pattern(R"((?:www\.)?[A-Za-z0-9][A-Za-z0-9.\-]*\.[A-Za-z]{2,}(?:/[^\s]*)?)");
  return pattern;
}

// Python's str.isupper() for one character.
bool upper_letter(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }

// Python's str.isupper() for a whole word: some cased letter, and every cased letter upper case.
bool upper_word(std::string_view word) {
  bool cased = false;
  for (char32_t c : text::to_u32(word)) {
    if (u_isULowercase(static_cast<UChar32>(c)) || u_istitle(static_cast<UChar32>(c))) return false;
    if (u_isUUppercase(static_cast<UChar32>(c))) cased = true;
  }
  return cased;
}

std::vector<std::string> casefolded(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const std::string& w : words) out.push_back(text::casefold(w));
  return out;
}

}  // namespace

const std::set<std::string, std::less<>>& SKIP_KINDS() {
  static const std::set<std::string, std::less<>> kinds = {"gap",      "reference", "bibliography",
                                                           "identity", "metadata",  "filename"};
  return kinds;
}

namespace detail {

std::string digest(std::string_view source) { return hash::sha256_hex(source); }

std::string identity_links(std::string_view text) {
  // Markdown escapes are undone first, since DOMAIN() has to match the whole label: "example\.org"
  // matches only once it reads example.org.
  static const rx::Regex escape(R"(\\([_.*\[\]()]))");
  return LINK().sub(text, [](const rx::Match& m) {
    const std::string label = text::strip(escape.sub(m.group(1), "\\1"));
    const std::string dest = text::strip(text::strip(m.group(2)), "<>");
    const std::string lower = text::lower(label);
    // The label decides, not the destination: "Jan Holm" pointing to a mailto address stays,
    // because a reader sees a name there. The 7 skips the length of "mailto:".
    const bool identity =
        label.find('@') != std::string::npos || lower.starts_with("http://") || lower.starts_with("https://") ||
        DOMAIN().fullmatch(label) ||
        (text::lower(dest).starts_with("mailto:") && text::casefold(label) == text::casefold(text::slice(dest, 7)));
    return identity ? std::string(" ") : std::string(m.group());
  });
}

// Links go before pt::prose() so that their labels are judged while still in link form. Each
// removed span leaves a space, which keeps its neighbours from joining into one word; only spaces
// and tabs are folded, so line breaks survive and still end a RUN().
std::string view(std::string_view text_, bool heading) {
  static const rx::Regex bracketed(R"(\([^)]*\)|（[^）]*）|“[^”]*”|"[^"\n]*")");
  static const rx::Regex blanks(R"([\t ]+)");
  std::string value = pt::prose(identity_links(text_));
  if (!heading) value = bracketed.sub(value, " ");
  value = IDENTIFIER().sub(value, " ");
  if (!heading) value = ACRONYM().sub(value, " ");
  return text::strip(blanks.sub(value, " "));
}

bool name_line(std::string_view source, bool heading) {
  static const rx::Regex mark(R"(<sup>\s*[a-z*†‡]\s*</sup>)", rx::IGNORECASE);
  static const rx::Regex digit(R"(\d)");
  static const rx::Regex letters(R"([^\W\d_]+)");
  static const std::set<std::string, std::less<>> particles = {"and", "de", "van", "von", "der",
                                                               "del", "da", "et",  "al"};
  if (heading || !mark.search(source)) return false;
  const std::string visible = pt::raw_prose(identity_links(source));
  if (digit.search(visible) || text::length(visible) > 600) return false;
  int proper = 0;
  std::u32string previous;
  for (const std::string& word : letters.findall(visible)) {
    const std::u32string chars = text::to_u32(word);
    const std::string lower = text::casefold(word);
    // Particles and initials are neutral: they neither count as names nor reject the line. They
    // are tested before COMMON(), so a particle that is also a common word cannot reject it.
    if (particles.contains(lower) || chars.size() == 1) {
    } else if (pt::COMMON().contains(lower)) {
      return false;
    } else if (upper_letter(chars[0])) {
      ++proper;
    } else if (!(previous.size() == 1 && previous[0] > 0x7F && upper_letter(previous[0]))) {
      return false;
    }
    previous = chars;
  }
  return proper >= 2;
}

std::string strong_residue(std::string_view source, std::string_view target, bool heading) {
  static const rx::Regex institution(
      R"(\b(?:University|Institute|College|School|Department|Laboratory|Center|Centre|Corporation)\b)");
  static const std::set<std::string, std::less<>> connectors = {"of", "and", "for", "the", "in", "de"};
  std::set<std::string, std::less<>> source_words;
  for (const std::string& word : TOKEN().findall(source)) source_words.insert(text::casefold(word));
  for (const rx::Match& run : RUN().finditer(target)) {
    const std::vector<std::string> words = TOKEN().findall(run.group());
    const std::vector<std::string> lower = casefolded(words);
    const auto ordinary =
        std::count_if(lower.begin(), lower.end(), [](const std::string& w) { return !pt::ALLOWED().contains(w); });
    if (ordinary == 0) continue;
    // In body text, an institution name kept in English is accepted when each word is capitalised
    // or a connector. TOKEN() starts with an ASCII letter, so the first byte is a whole character.
    if (!heading && institution.search(run.group()) &&
        std::all_of(words.begin(), words.end(), [&](const std::string& w) {
          return upper_letter(static_cast<unsigned char>(w[0])) || connectors.contains(text::casefold(w));
        })) {
      continue;
    }
    const auto shared =
        std::count_if(lower.begin(), lower.end(), [&](const std::string& w) { return source_words.contains(w); });
    // At least 70% of the run must occur in the source: 6 of 8 words (0.75) go on, 5 of 8 (0.63)
    // do not. RUN() yields two words or more, so the divisor is not zero.
    if (static_cast<double>(shared) / static_cast<double>(lower.size()) < 0.7) continue;
    const auto common =
        std::count_if(lower.begin(), lower.end(), [](const std::string& w) { return pt::COMMON().contains(w); });
    // Headings are short, so three words outside ALLOWED() suffice. Body text needs six plus two
    // common words, which separates a sentence from a string of technical terms.
    if ((heading && ordinary >= 3) || (ordinary > 5 && common >= 2)) return text::head(run.group(), 240);
  }
  return "";
}

}  // namespace detail

Json scan_untranslated(const std::vector<pt::Unit>& units, const std::map<std::int64_t, std::string>& translations,
                       const Json& failures, const ScanOptions& options) {
  static const rx::Regex heading_mark(R"(^\s*#{1,6}\s+)");
  static const rx::Regex hash_mark(R"(^\s*#)");
  static const rx::Regex spaces(R"(\s+)");
  static const rx::Regex chinese("[\u3400-\u4dbf\u4e00-\u9fff]");

  std::map<std::int64_t, const pt::Unit*> by_index;
  // Holds all indices per digest, because repeated paragraphs share one and a moved record may
  // only be re-aligned when a single unit matches.
  std::map<std::string, std::vector<std::int64_t>> by_sha;
  for (const pt::Unit& unit : units) {
    by_index[unit.index] = &unit;
    by_sha[detail::digest(unit.source)].push_back(unit.index);
  }

  std::set<std::int64_t> failed;
  for (const Json& record : failures.is_array() ? failures : Json::array()) {
    if (!record.is_object()) continue;
    std::optional<std::int64_t> index;
    if (record.contains("index")) {
      index = py::to_int(record["index"]);
    } else if (record.contains("block")) {
      // Blocks count from 1 and units from 0, so block 5 is index 4. "block" is read only when
      // "index" is absent.
      if (const auto block = py::to_int(record["block"])) index = *block - 1;
    }
    if (!index) continue;
    std::string identity;
    if (record.contains("source_sha256") && py::truthy(record["source_sha256"])) {
      identity = py::str(record["source_sha256"]);
    } else if (record.contains("source") && record["source"].is_string()) {
      identity = detail::digest(record["source"].get<std::string>());
    }
    const auto unit = by_index.find(*index);
    // The record's index holds if its digest agrees or it carries none. Otherwise the source has
    // moved, and the digest must lead to exactly one unit.
    if (unit != by_index.end() && (identity.empty() || identity == detail::digest(unit->second->source))) {
      failed.insert(*index);
    } else if (!identity.empty()) {
      const auto same = by_sha.find(identity);
      if (same != by_sha.end() && same->second.size() == 1) failed.insert(same->second.front());
    }
  }
  const std::set<std::int64_t> metadata(options.metadata_indices.begin(), options.metadata_indices.end());

  Json findings = Json::array();
  for (const pt::Unit& unit : units) {
    const std::string& source = unit.source;
    const bool heading = unit.kind == "heading" || heading_mark.match(source);
    if (metadata.contains(unit.index) || SKIP_KINDS().contains(unit.kind) || text::strip(source).empty()) continue;
    if (pt::contact_identity_translation(source) || detail::name_line(source, heading)) continue;
    // A heading known only by its kind gets a "# " so that pt::ordinary() receives it in heading
    // form.
    const std::string ordinary_source = heading && !hash_mark.match(source) ? "# " + source : source;
    if (pt::ordinary(detail::identity_links(ordinary_source)).empty()) continue;
    if (heading) {
      const std::vector<std::string> tokens = TOKEN().findall(detail::view(source, true));
      // A single upper-case token is taken for a name or acronym, as in "## KKT", unless it is a
      // common word or a known heading key, as in "## CONCLUSIONS".
      if (tokens.size() == 1 && upper_word(tokens[0])) {
        const std::string folded = text::casefold(tokens[0]);
        if (!pt::COMMON().contains(folded) && !engine::is_heading_key(folded)) continue;
      }
    }

    std::string reason, evidence;
    const auto found = translations.find(unit.index);
    if (found == translations.end() || text::strip(found->second).empty()) {
      reason = failed.contains(unit.index) ? "primary_failed" : "missing";
      evidence = "源单元尚无已接受译文";
    } else {
      const std::string& translation = found->second;
      const std::string left = detail::view(source, heading);
      const std::string right = detail::view(translation, heading);
      // The full texts are compared with whitespace folded, so re-wrapped lines still count as
      // unchanged. The source must show an English word, since a unit of formulas alone is rightly
      // left as it was.
      if (text::strip(spaces.sub(source, " ")) == text::strip(spaces.sub(translation, " ")) && TOKEN().search(left)) {
        reason = "unchanged_english";
        evidence = text::head(right, 240);
      } else if (!chinese.search(right) && TOKEN().search(right)) {
        reason = "no_chinese";
        evidence = text::head(right, 240);
      } else if (std::string run = detail::strong_residue(left, right, heading); !run.empty()) {
        reason = "english_sentence";
        evidence = std::move(run);
      }
      // A failure record renames a reason already found but keeps its evidence. It does not flag a
      // unit whose accepted text passed the tests.
      if (!reason.empty() && failed.contains(unit.index)) reason = "primary_failed";
    }
    if (!reason.empty()) {
      findings.push_back({{"index", unit.index},
                          {"source_sha256", detail::digest(source)},
                          {"reason", reason},
                          {"evidence", evidence}});
    }
  }
  return findings;
}

}  // namespace rovuqx::rendition_survey
