// paper_translation_units, the lower library of the module `paper_translation`: the pure pieces of
// the paper translation that the unit loop and the Marian path share.
//
// - Constants: VERSION (the label of every plan, state and unit cache file), PARTIAL_HEADER, the
//   patterns of the spans a translation must leave untouched (ATOMS and its pieces), URL,
//   SUBTITLE_STYLE, the document-notes patterns, the word sets COMMON and ALLOWED and the built-in
//   term table TERMS.
// - plan() cuts an English Markdown text into translation units that cover it character for
//   character; validate_translation() accepts or rejects one unit's Chinese translation with a
//   Chinese reason; contact_identity_translation() renders a contact line without a model;
//   technical_terms() finds the built-in terms of a text with their Chinese renderings.
// - raw_prose(), prose() and ordinary() are the views of a text's prose and its words that call
//   for translation; atom_regions() the spans a translation keeps; glossary_entries() the checked
//   glossary. detail: the number and word tests behind the translation passes.
//
// Offsets and lengths count code points. Every function is pure (no state, no files) and
// thread-safe; patterns are compiled once, on first use, and returned values are the caller's.
// Errors: validate_translation() rejects with ValueError carrying the reason; plan() raises
// ValueError only when its units fail to cover the text; a glossary that is not a list of objects
// raises ValueError naming the entry. Nothing else raises for any text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/rx.h"
#include "code/engine_text/engine_text.h"

namespace rovuqx::paper_translation {

// The paper translation's version label: part of the run key and of every plan, state and cache file.
inline constexpr std::string_view VERSION = "continuous-markdown-v10-source-repair";
// The first line of a partial draft of the older format (paper.translation.partial.md).
inline constexpr std::string_view PARTIAL_HEADER = "# 中文翻译处理中（未完成，不能作为最终译稿）\n\n";

// A whole reference-definition line (not a footnote definition), also inside block quotes; a
// pattern text with its own multi-line scope.
inline constexpr std::string_view REFERENCE_DEFINITION =
    R"((?m:^[ \t]*(?:>[ \t]*)*\[(?!\^)[^\]\n]+\]:[ \t]*(?:data:image/|https?://|<[^>\n]+>|[^ \t\n]+\.(?:png|jpe?g|gif|webp|svg|pdf|html?|md)\b)[^\n]*$))";
// A Markdown link labelled with its own web address: the engine's keep-marker protection joins the
// same text into its own pattern, so it is defined there and offered here unchanged.
using engine::URL_LABEL_LINK;

// The comment that opens the document-notes region (ignoring case).
const rx::Regex& DOCUMENT_NOTES_MARKER();
// A footnotes or publication-information title, English or Chinese; used as a whole-text match.
const rx::Regex& DOCUMENT_NOTES_TITLE();
// An HTML sub- or superscript span, the shortest, across lines (ignoring case).
const rx::Regex& SCRIPT_IDENTITY();
// Web-address links, bare web addresses, e-mail addresses, inline images and inline link targets.
const rx::Regex& URL();
// An override code of the Advanced SubStation Alpha subtitle format.
const rx::Regex& SUBTITLE_STYLE();
// Every span a translation must leave untouched: code, math, HTML tables, images, reference
// definitions, sub- and superscripts, links labelled with their address.
const rx::Regex& ATOMS();

// 121 common words of running English prose and 34 technical tokens that may stay English; both
// hold lower-case forms.
const std::set<std::string, std::less<>>& COMMON();
const std::set<std::string, std::less<>>& ALLOWED();

// One row of the built-in term table: searched ignoring case; the aliases are the lower-case
// forms under which a glossary entry overrides the target.
struct TermRow {
  std::string_view pattern;
  std::vector<std::string_view> aliases;
  std::string_view target;
};
const std::vector<TermRow>& TERMS();

// The incomplete-translation outcome the job drivers recognise. No operation of this module
// raises it; it keeps the unit issues and the partial text for them.
class IncompleteTranslation : public ValueError {
 public:
  IncompleteTranslation(Json issues, std::string partial);
  const char* kind() const override { return "IncompleteTranslation"; }
  const Json& issues() const { return issues_; }
  const std::string& partial() const { return partial_; }

 private:
  Json issues_;
  std::string partial_;
};

// One translation unit. Its JSON form has exactly these six keys in this order.
struct Unit {
  std::int64_t index = 0;      // position in the plan, from 0, separators included
  std::int64_t start = 0;      // code point offset of the first character
  std::int64_t end = 0;        // code point offset one past the last character
  std::string source;          // the text from start to end, exactly
  std::string section;         // title of the nearest heading at or before the unit
  std::string kind = "prose";  // "prose", "heading", "reference" or "gap"

  Json to_json() const;
  bool operator==(const Unit&) const = default;
};

// The units of `source` in text order: blocks between blank-line separators, the separators as
// "gap" units, over-long prose blocks (more than `limit` characters) cut after sentence ends, never
// inside an atom. A limit of 0 or less cuts at every candidate.
std::vector<Unit> plan(std::string_view source, std::int64_t limit = 1800);

// Returns when `target` is an acceptable Chinese translation of the English unit `source`;
// otherwise raises ValueError whose message names the first failed check. `glossary` is the
// task's list of entries {"source", "target", "case_sensitive"} (an empty list or null: none).
void validate_translation(std::string_view source, std::string_view target, const Json& glossary = Json::array());

// A contact line that carries nothing but identity (addresses, ORCID links, acronyms) with its
// label rendered "联系方式"; none for any other text.
std::optional<std::string> contact_identity_translation(std::string_view source);

// The built-in terms found in `source`: [{"source": found form (lower case), "target"}], rows in
// table order, forms in order of first occurrence; user glossary entries override the targets.
Json technical_terms(std::string_view source, const Json& glossary);

// Accepted text of each unit, by unit index.
using Translations = std::map<std::int64_t, std::string>;

// What the final review pass hands back to the run: the updated translations and failure records
// and its summary ({"candidates", "accepted", "regressed", "accepted_indices", "records"} at least).
struct ReviewOutcome {
  Translations translations;
  Json failures;
  Json summary;
};

// A multiset of texts that remembers the order in which each distinct text first came; two
// tallies are equal when they hold the same texts with the same counts.
class Tally {
 public:
  void add(const std::string& item, std::int64_t times = 1);
  std::int64_t count(const std::string& item) const;
  // Distinct texts in order of first addition.
  const std::vector<std::string>& order() const { return order_; }
  std::size_t total() const { return total_; }
  bool operator==(const Tally& other) const { return counts_ == other.counts_; }

 private:
  std::map<std::string, std::int64_t, std::less<>> counts_;
  std::vector<std::string> order_;
  std::size_t total_ = 0;
};

// The words a reader sees: code, reference definitions and reference-style images, image tags,
// sub- and superscripts, math, links and addresses, HTML tags and comments each replaced by one
// space. Never trimmed.
std::string raw_prose(std::string_view text);
// raw_prose() without parenthesised author-year citations.
std::string prose(std::string_view text);
// The English words of `text` that call for translation, in order, repeats kept; empty for an
// affiliation block, a list of personal names or a text of symbols, identifiers and acronyms.
std::vector<std::string> ordinary(std::string_view text);
// Byte spans of every ATOMS match of `text`, left to right.
std::vector<std::pair<std::size_t, std::size_t>> atom_regions(std::string_view text);
// The glossary as a list of entries; null counts as empty. ValueError for anything but a list of objects.
const Json& glossary_entries(const Json& glossary);

namespace detail {

// The normalised numbers of `text` ("1,000", "1000.0" and "1e3" all count as "1E+3").
Tally numbers(std::string_view text);
// One number as a decimal text, reduced and written in scientific-string form; none when the
// text is no decimal number within the decimal context (an exponent beyond its range).
std::optional<std::string> normalize_decimal(std::string_view number);
// True when an author and affiliation block.
bool affiliation_identity(std::string_view text);
// True when no region (start, end) has start < position < end.
bool outside(std::size_t position, const std::vector<std::pair<std::size_t, std::size_t>>& regions);
// The formula bodies of the math spans of `text`: delimiters dropped, surrounding white space
// removed. Translation checks and publication compare these, so a display formula may change its
// delimiters without losing its place.
Tally atoms(std::string_view text);
// The braced labels of every \tag{...} of `text`, in order.
std::vector<std::string> equation_tags(std::string_view text);

}  // namespace detail
}  // namespace rovuqx::paper_translation
