// The translation of one unit inside its Markdown frame: identity units without the model, headings
// by their title, HTML tables by cell, and on the last attempt pipe rows, list lines and sentences
// one by one.
#include <functional>

#include "base/py.h"
#include "base/text.h"
#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation_units/paper_translation_units_internal.h"

namespace rovuqx::paper_translation {
namespace {

// The model's translation of one piece, trimmed.
std::string piece(Model& model, std::string_view text) { return text::strip(model.translate(std::string(text))); }

// `text` with its own leading and trailing white space around `inner`.
std::string reframe(std::string_view text, const std::string& inner) {
  // White space is counted in bytes at each end: for "  a " lead is 2 and trail is 1, and only the
  // middle is replaced by `inner`.
  const std::size_t lead = text.size() - text::lstrip(text).size();
  const std::size_t trail = text.size() - text::rstrip(text).size();
  // In a text of nothing but white space, lead and trail both span the whole text, so the line
  // below would write the white space twice with `inner` in between.
  if (lead == text.size()) return std::string(text);
  return std::string(text.substr(0, lead)) + inner + std::string(text.substr(text.size() - trail));
}

// Decides whether a piece goes to the model. A piece without words that call for translation, such
// as one of symbols or acronyms, is copied by the callers and costs no model call.
bool has_ordinary(std::string_view text) { return !ordinary(text).empty(); }

// Returns a reference, either to the static empty list or into what glossary_entries() hands back,
// so the result must not outlive the model's configuration. A glossary that is not a list of
// objects raises ValueError here.
const Json& model_glossary(Model& model) {
  static const Json empty = Json::array();
  const Json* cfg = model.cfg();
  if (cfg == nullptr || !cfg->is_object()) return empty;
  const auto it = cfg->find("glossary");
  return it == cfg->end() ? empty : glossary_entries(*it);
}

// The target of the first glossary entry whose source, lower-cased, is `key`; `fallback` otherwise.
std::string label(const Json& glossary, const std::string& key, std::string_view fallback) {
  // Only the entry's source is lower-cased, so `key` must arrive in lower case. The first match
  // decides and later duplicates are not looked at.
  for (const Json& entry : glossary) {
    if (text::lower(json::text_or_empty(entry, "source")) != key) continue;
    const auto target = entry.find("target");
    // A missing target raises only for the entry that matched; entries passed over are not
    // checked.
    if (target == entry.end()) throw ValueError("术语表条目缺少 target：" + py::repr(entry));
    return json::text_or_empty(entry, "target");
  }
  return std::string(fallback);
}

// The identity rules of the front matter; none when the unit is no identity unit.
std::optional<std::string> identity_unit(const std::string& source, Model& model) {
  static const rx::Regex& notes = detail::pattern("unit.notes");
  static const rx::Regex& corresponding_only = detail::pattern("unit.corresponding_only");
  static const rx::Regex& corresponding = detail::pattern("unit.corresponding");
  static const rx::Regex& email = detail::pattern("unit.email");
  static const rx::Regex& letters = detail::pattern("unit.letters");
  if (detail::affiliation_identity(source)) return source;
  if (auto contact = contact_identity_translation(source)) return contact;
  // The notes are removed for the test alone. The substitution below runs on the full source, so
  // they stay in the result.
  if (corresponding_only.fullmatch(text::strip(notes.sub(source, "")))) {
    const std::string term = label(model_glossary(model), "corresponding author", "通讯作者");
    return corresponding.sub(source, [&](const rx::Match&) { return term; });
  }
  if (const auto mail = email.match(source)) {
    const std::string payload(mail->group(2));
    // Holds until a word speaks against it: one that is common English or does not begin with A to
    // Z. raw_prose() drops the addresses first, so their letters do not count, and a payload
    // without words remains an identity.
    bool identity = true;
    for (const std::string& word : letters.findall(raw_prose(payload))) {
      const bool capitalised = word.front() >= 'A' && word.front() <= 'Z';
      if (COMMON().contains(text::lower(word)) || !capitalised) identity = false;
    }
    if (identity) return label(model_glossary(model), text::lower(mail->group(1)), "电子邮件地址") + "：" + payload;
  }
  return std::nullopt;
}

// Groups 1 and 3 of a match go back unchanged around the cell's content, and text outside the
// matches is left as it was. A cell with ordinary words costs one model call.
std::string translate_cells(const std::string& source, Model& model) {
  static const rx::Regex& cell = detail::pattern("unit.cell");
  return cell.sub(source, [&](const rx::Match& m) {
    const std::string_view content = m.group(2);
    return std::string(m.group(1)) + (has_ordinary(content) ? piece(model, content) : std::string(content)) +
           std::string(m.group(3));
  });
}

// Nothing is put between the results, so each line has to carry its own line end, which the second
// argument of splitlines() asks it to keep.
std::string translate_lines(const std::string& source, const std::function<std::string(const std::string&)>& line) {
  std::string out;
  for (const std::string& one : text::splitlines(source, true)) out += line(one);
  return out;
}

std::string translate_pipe_row(const std::string& line, Model& model) {
  static const rx::Regex& row = detail::pattern("unit.pipe_row");
  static const rx::Regex& separator = detail::pattern("unit.separator_row");
  if (!row.match(line) || separator.fullmatch(line)) return line;
  std::vector<std::string> cells = text::split(line, "|");
  // The first and last parts lie outside the outer pipes: "| a | b |" gives "", " a ", " b " and
  // "", and the loop visits 1 and 2. Writing i + 1 on the left avoids subtracting from an unsigned
  // size.
  for (std::size_t i = 1; i + 1 < cells.size(); ++i) {
    const std::string trimmed = text::strip(cells[i]);
    // The model sees the trimmed cell, while the untrimmed one supplies the padding, so the column
    // spacing survives.
    if (has_ordinary(trimmed)) cells[i] = reframe(cells[i], piece(model, trimmed));
  }
  return text::join(cells, "|");
}

std::string translate_list_line(const std::string& line, Model& model) {
  static const rx::Regex& frame = detail::pattern("unit.list_frame");
  const auto m = frame.match(line);
  if (!m || !has_ordinary(m->group(2))) return line;
  return std::string(m->group(1)) + piece(model, m->group(2)) + std::string(m->group(3));
}

// Sentence by sentence, cutting only outside atoms; none when the unit has no cut point.
std::optional<std::string> translate_sentences(const std::string& source, Model& model) {
  static const rx::Regex& sentence_end = detail::pattern("unit.sentence_end");
  const auto regions = atom_regions(source);
  std::vector<std::size_t> cuts;
  // Both the match ends and the regions are byte offsets. A cut exactly on the edge of an atom is
  // allowed, because outside() rejects only positions strictly within one.
  for (const rx::Match& m : sentence_end.finditer(source))
    if (detail::outside(m.end(), regions)) cuts.push_back(m.end());
  if (cuts.empty()) return std::nullopt;
  // Closes the last slice: with 9 bytes and one cut at 5, the slices are 0 to 5 and 5 to 9. When a
  // cut already lies at the end, this adds an empty slice, which the loop skips.
  cuts.push_back(source.size());
  std::string out;
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    const std::string_view slice = std::string_view(source).substr(from, cut - from);
    from = cut;
    if (slice.empty()) continue;
    out += has_ordinary(slice) ? reframe(slice, piece(model, text::strip(slice))) : std::string(slice);
  }
  return out;
}

}  // namespace

namespace detail {

// The order of the tests matters, since the first that applies returns. Identity units and
// headings are handled alike on every attempt; the finer cuts come after them. Exceptions from the
// model pass through to the caller.
std::string translate_unit(const std::string& source, Model& model, int attempt) {
  static const rx::Regex& heading = detail::pattern("unit.heading");
  static const rx::Regex& table = detail::pattern("unit.table");
  static const rx::Regex& pipe_rows = detail::pattern("unit.pipe_rows");
  static const rx::Regex& list_lines = detail::pattern("unit.list_lines");
  // Attempts count from 0, and only the value 2 opens the piecewise paths.
  const bool last = attempt == 2;

  if (auto identity = identity_unit(source, model)) return *identity;
  if (const auto m = heading.match(source))
    return std::string(m->group(1)) + piece(model, m->group(2)) + std::string(m->group(3));
  // Length is in code points: a table unit of 4501 goes by cell from the first attempt, one of
  // 4500 only on the last.
  if (table.search(source) && (last || text::length(source) > 4500)) return translate_cells(source, model);
  // Tested before the list lines, so in a unit that holds both, lines that are no pipe rows come
  // back unchanged.
  if (last && pipe_rows.search(source))
    return translate_lines(source, [&](const std::string& line) { return translate_pipe_row(line, model); });
  if (last && list_lines.search(source))
    return translate_lines(source, [&](const std::string& line) { return translate_list_line(line, model); });
  if (last) {
    // Without a cut point there is no result, and control falls through to the whole-unit call
    // below.
    if (auto sentences = translate_sentences(source, model)) return *sentences;
  }
  return reframe(source, piece(model, text::strip(source)));
}

}  // namespace detail
}  // namespace rovuqx::paper_translation
