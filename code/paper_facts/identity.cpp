// Institutions, author lines, address identities, and the identity units of a paper's front matter.
#include <algorithm>

#include <unicode/uchar.h>

#include "base/hash.h"
#include "base/text.h"
#include "code/paper_facts/paper_facts_internal.h"

namespace rovuqx::paper_facts {

namespace detail {

namespace {

bool any_body_word(std::string_view value) {
  const std::vector<std::string> ws = words(value);
  return std::any_of(ws.begin(), ws.end(), [](const std::string& w) { return body_word(text::casefold(w)); });
}

// Gives 0 for an empty word, which starts_upper() then reports as not upper case.
char32_t first_char(std::string_view word) {
  const std::u32string w = text::to_u32(text::head(word, 1));
  return w.empty() ? 0 : w[0];
}

bool starts_upper(std::string_view word) { return u_isUUppercase(static_cast<UChar32>(first_char(word))); }

}  // namespace

// Takes both forms of the line because front_plain() strips the daggers, stars and superscripts
// that `mark` looks for in `raw`, while names are read from `value`. One piece that does not look
// like a name rejects the whole line.
bool authors(std::string_view raw, std::string_view value, bool allow_unmarked) {
  static const rx::Regex mark(R"(<sup\b|[†‡∗]|\\\*|(?<=[\w,])\*(?=\s|$))", rx::IGNORECASE);
  static const rx::Regex dot(R"((?<!\w)[^\W\d_]\s*\.)");
  static const rx::Regex separator(R"(\s*[,;]\s*|\s+(?:and|&)\s+)", rx::IGNORECASE);
  // Joins an accented capital that text extraction split from its word: "Ö zgür" becomes "Özgür".
  // Otherwise the rest would count as a word in lower case.
  static const rx::Regex accented(R"((?<!\w)([ÄÖÜÀÁÂÃÅÆÇÈÉÊËÌÍÎÏÑÒÓÔÕØÙÚÛÝ])\s+([a-zà-öø-ÿ]+))");
  if (org_rx().search(value) || any_body_word(value)) return false;
  const bool marked = mark.search(raw).has_value();
  const bool dotted = dot.search(value).has_value();
  int names = 0;
  for (const auto& piece : separator.split(text::strip(value))) {
    if (!piece) continue;
    const std::string part = accented.sub(text::strip(*piece, " ()[]0123456789:"), "\\1\\2");
    std::vector<std::string> ws = words(part);
    // On a marked line, a lone lower-case letter before a name is an affiliation mark; left in, it
    // would fail the capital letter check.
    if (marked && !ws.empty() && text::length(ws.front()) == 1 &&
        u_isULowercase(static_cast<UChar32>(first_char(ws.front()))))
      ws.erase(ws.begin());
    if (ws.empty()) continue;
    // A single word is no full name, so a list in the form "Last, First" is rejected, as is a
    // piece longer than twelve words.
    if (ws.size() < 2 || ws.size() > 12) return false;
    for (const std::string& w : ws)
      if (!particle(text::casefold(w)) && !starts_upper(w)) return false;
    ++names;
  }
  // Two capitalised words alone could be a place or a heading. So one name needs a mark, an
  // initial with its dot or the caller's permission; two or more names vouch for each other.
  return names > 0 && (marked || dotted || names >= 2 || allow_unmarked);
}

// True when the line holds an address and whatever remains is nothing, names or an institution; a
// sentence that mentions an e-mail fails. Whole links go first, so their labels do not remain as
// words. Unmarked names are allowed because the address is evidence enough.
bool address_identity(std::string_view raw) {
  static const rx::Regex link(R"(\[[^\]]*\]\((?:mailto:|https?://orcid\.org/)[^)]*\))", rx::IGNORECASE);
  if (!email_rx().search(raw) && !orcid_rx().search(raw)) return false;
  std::string rest = link.sub(raw, "");
  rest = email_rx().sub(rest, "");
  rest = orcid_rx().sub(rest, "");
  rest = front_plain(rest);
  return words(rest).empty() || authors(rest, rest, true) || institution(rest);
}

// True for a line with nothing to show: blank, a byte order mark, or comments closed on the same
// line.
bool passive(std::string_view value) {
  std::string s = comment_rx().sub(value, "");
  s = text::replace_all(s, "\uFEFF", "");
  return text::strip(s).empty();
}

}  // namespace detail

bool institution(std::string_view value) {
  return detail::org_rx().search(value) && text::length(value) <= 1800 && !detail::any_body_word(value);
}

namespace {

// plain() keeps a leading heading mark, so it is removed here; a heading and a bare title then
// compare equal.
std::string title_form(std::string_view value) {
  static const rx::Regex marker(R"(^\s*#{1,6}\s+)");
  return text::casefold(detail::plain(marker.sub(value, "", 1)));
}

// The hash ties the entry to the exact source text, so a changed unit can be told from the one
// judged here.
Json entry(const UnitRow& row, std::string_view reason) {
  Json e = Json::object();
  e["index"] = row.index;
  e["source_sha256"] = hash::sha256_hex(row.source);
  e["reason"] = std::string(reason);
  return e;
}

bool heading_line(std::string_view source) {
  static const rx::Regex r(R"(^\s*#{1,6}\s)");
  return r.search(source).has_value();
}

}  // namespace

// Finds the title unit, then the abstract, and sorts the units between them into identities and
// labels. "enabled" turns true only when both ends are found; a title without an abstract still
// sets "title_index" but lists nothing.
Json frontmatter_identity_indices(const std::vector<UnitRow>& units, const std::string* title) {
  static const rx::Regex abstract_rx(R"(^(?:Abstract(?=[\s.:：]|$)|摘要(?=[\s.:：]|$)))", rx::IGNORECASE);
  Json out = Json::object();
  out["version"] = std::string(VERSION);
  out["indices"] = Json::array();
  out["metadata"] = Json::array();
  out["title_index"] = nullptr;
  out["abstract_index"] = nullptr;
  out["localizable_labels"] = Json::array();
  out["enabled"] = false;
  if (!title || title->empty()) return out;
  std::vector<UnitRow> rows = units;
  // Works on a copy, so filling in positions for negative indices leaves the caller's units alone.
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i].index < 0) rows[i].index = static_cast<long long>(i);
  const std::string wanted = title_form(*title);
  std::size_t t = 0;
  while (t < rows.size() && title_form(rows[t].source) != wanted) ++t;
  if (t == rows.size()) return out;
  out["title_index"] = rows[t].index;
  std::size_t a = 0;
  bool found = false;
  std::size_t total = 0;
  // Searches at most 80 units and 8000 characters past the title. The abstract test comes before
  // the heading test, so a heading that reads "Abstract" is found, while any other heading ends
  // the search.
  for (std::size_t k = t + 1; k < rows.size() && k <= t + 80; ++k) {
    total += text::length(rows[k].source);
    if (total > 8000) break;
    if (abstract_rx.search(detail::front_plain(rows[k].source))) {
      a = k;
      found = true;
      break;
    }
    if (rows[k].kind == "heading" || heading_line(rows[k].source)) break;
  }
  if (!found) return out;
  out["enabled"] = true;
  out["abstract_index"] = rows[a].index;
  for (std::size_t k = t + 1; k < a; ++k) {
    const UnitRow& row = rows[k];
    const std::string value = detail::front_plain(row.source);
    if (value.empty() || row.kind == "gap" || row.kind == "heading" || heading_line(row.source) ||
        title_form(row.source) == wanted)
      continue;
    // Tested before the identities, so a line such as "Contact:" with an e-mail goes to the labels
    // to be localised and not to "indices".
    if (detail::label_rx().search(value)) {
      out["localizable_labels"].push_back(entry(row, "bibliographic-label-needs-localization"));
      continue;
    }
    std::string_view reason;
    // The first reason that fits is kept, so a name with an e-mail is recorded under the address.
    if (detail::address_identity(row.source)) {
      reason = "email-or-orcid-identity";
    } else if (institution(value)) {
      reason = "institution-address-identity";
    } else if (detail::authors(row.source, value)) {
      reason = "author-name-identity";
    } else {
      continue;
    }
    out["indices"].push_back(row.index);
    out["metadata"].push_back(entry(row, reason));
  }
  return out;
}

// Fields that are absent or of the wrong type keep their defaults. An element that is no object
// still gets a row, so positions match the input array; anything but an array gives no rows and so
// a disabled result.
Json frontmatter_identity_indices(const Json& units, const std::string* title) {
  std::vector<UnitRow> rows;
  if (units.is_array()) {
    for (const Json& u : units) {
      UnitRow r;
      if (u.is_object()) {
        if (auto it = u.find("index"); it != u.end() && it->is_number_integer()) r.index = it->get<long long>();
        if (auto it = u.find("source"); it != u.end() && it->is_string()) r.source = it->get<std::string>();
        if (auto it = u.find("kind"); it != u.end() && it->is_string()) r.kind = it->get<std::string>();
      }
      rows.push_back(std::move(r));
    }
  }
  return frontmatter_identity_indices(rows, title);
}

}  // namespace rovuqx::paper_facts
