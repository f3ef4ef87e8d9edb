// The front matter record of a first page, built only when its whole layout is verified.
#include <algorithm>
#include <cmath>
#include <optional>

#include "base/text.h"
#include "code/engine_native/engine_native.h"
#include "code/paper_facts/paper_facts.h"
#include "code/title_page_reader/title_page_reader_internal.h"

namespace rovuqx::title_page_reader {

namespace detail {

// Builds a JSON record from a page by fixing landmarks and then reading the text between them.
// from_page finds one abstract heading, the nearest field label below it and the introduction
// below that; these bound the side column, the abstract body and the field rows. A missing
// landmark gives an empty object, while text that contradicts the layout throws UncertainLayout.
// Both read_front_matter overloads turn that exception into an empty object too, so their callers
// see either a full record or nothing.
const rx::Regex& abstract_rx() {
  static const rx::Regex r(R"(^Abstract[.:]?$)", rx::IGNORECASE);
  return r;
}

const rx::Regex& field_rx() {
  static const rx::Regex r(
      R"(^(Funding|Supplemental Material|Supplementary Material|Keywords?|Key words|History|Data Ethics & Reproducibility Note|Data and Code Availability)\s*:[ \t]*(.*)$)",
      rx::IGNORECASE);
  return r;
}

const rx::Regex& intro_rx() {
  static const rx::Regex r(R"(^(?:1[.)]?\s+)?Introduction\b)", rx::IGNORECASE);
  return r;
}

// Splits at each "$" and flips between prose and math: "a $x$ b" gives "a " escaped, "x" untouched
// and " b" escaped. The loop runs to i == size so that the last piece is written as well.
std::string escape_prose(std::string_view text) {
  // Inline math stands between "$" pairs; a "$" in text never reaches here (the tokens refuse it).
  std::string out;
  bool math = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '$') continue;
    const std::string_view piece = text.substr(start, i - start);
    out += math ? std::string(piece) : engine::escape_text(piece);
    if (i < text.size()) out += '$';
    math = !math;
    start = i + 1;
  }
  return out;
}

namespace {

double round2(double v) { return std::nearbyint(v * 100) / 100; }

}  // namespace

Json from_page(const pdf::Page& page) {
  // One extraction serves the spans and the title.
  const pdf::TextPage text_page = raw_text(page);
  // spans, headers, end and the later lists hold pointers into this vector, so it must stay alive
  // and unchanged throughout.
  const std::vector<Span> all = spans_of(text_page);
  const std::vector<const Span*> spans = pointers(all);

  std::vector<const Span*> headers;
  for (const Span* s : spans)
    if (abstract_rx().fullmatch(text::strip(s->text))) headers.push_back(s);
  if (headers.size() != 1) return Json::object();
  const Span& header = *headers.front();
  const double x = header.x, y = header.y;

  static const rx::Regex keyword(R"(Keywords?)", rx::IGNORECASE);
  const Span* end = nullptr;
  for (const Span* s : spans) {
    const std::string t = text::strip(s->text);
    // The label may start up to 2 points right of the heading, and the topmost match wins. keyword
    // accepts a bare "Keywords" whose colon sits in a separate span.
    if (s->y > y + header.size && s->x <= x + 2 && (field_rx().match(t) || keyword.fullmatch(t)) &&
        (!end || s->y < end->y))
      end = s;
  }
  if (!end) return Json::object();

  for (const Span* s : spans) {
    // A span that starts left of the column but reaches within 3 points of it belongs clearly to
    // neither side. With x = 200, a right edge of 196 goes to the side column below and 197 is
    // refused.
    if (y <= s->y && s->y < end->y && s->x < x && s->right >= x - 3) throw UncertainLayout();
    // With a size 10 heading at y = 300, column text with a baseline from 288.5 up to 300 is
    // refused.
    if (s->x >= x && y - 1.15 * header.size <= s->y && s->y < y) throw UncertainLayout();
  }

  std::vector<const Span*> side_spans;
  for (const Span* s : spans)
    if (y - 2 <= s->y && s->y < end->y - 2 && s->right < x - 3) side_spans.push_back(s);
  const Json side = side_fields(nearby_rows(side_spans));
  int counted = 0;
  for (auto it = side.begin(); it != side.end(); ++it) {
    const std::string k = text::casefold(it.key());
    if (k == "received" || k == "revised" || k == "accepted" || k == "doi" || k == "copyright") ++counted;
  }
  // Entries such as "Area of Review" do not count, so a side column with just that and a DOI gives
  // no record.
  if (counted < 2) return Json::object();

  std::vector<const Span*> body;
  for (const Span* s : spans)
    if (s->y >= y && s->x >= x && s != &header && s->y < end->y) body.push_back(s);
  const double page_right = page.rect().x1;
  for (const Span* s : body)
    if (s->right > page_right + 1) throw UncertainLayout();
  const auto [abstract, count] = abstract_body(body);

  std::optional<double> intro_y;
  for (const Span* s : spans)
    if (s->y > end->y && intro_rx().match(text::strip(s->text)) && (!intro_y || s->y < *intro_y)) intro_y = s->y;
  if (!intro_y) return Json::object();

  std::vector<const Span*> region;
  for (const Span* s : spans)
    if (end->y <= s->y && s->y < *intro_y) region.push_back(s);
  Json fields = Json::object();
  std::string current;
  double last_y = 0;
  for (const Row& row : nearby_rows(region, 1.3)) {
    const std::string line = plain(row);
    if (auto label = field_rx().match(line)) {
      current = std::string(label->group(1));
      if (fields.contains(current)) throw UncertainLayout();
      fields[current] = std::string(label->group(2));
    } else if (current.empty() || row.front()->y - last_y > 2 * row.front()->size) {
      throw UncertainLayout();
    } else {
      fields[current] = append_line(fields[current].get<std::string>(), line);
    }
    last_y = row.front()->y;
  }

  // Text from the PDF goes into Markdown: made inert as the page's own text is, TeX left alone.
  Json sidebar = Json::object();
  for (auto it = side.begin(); it != side.end(); ++it)
    sidebar[it.key()] = engine::escape_text(it.value().get<std::string>());
  for (auto it = fields.begin(); it != fields.end(); ++it)
    it.value() = engine::escape_text(it.value().get<std::string>());
  Json mast = Json::array();
  for (const std::string& line : masthead(spans, page.rect().height(), y))
    mast.push_back(engine::escape_text(line));

  Json record = Json::object();
  record["page"] = 1;
  record["title"] = engine::escape_text(
      paper_facts::title_from_text(text_page, page.rect().height(), page.document().metadata_title()));
  record["abstract"] = escape_prose(abstract);
  record["sidebar"] = std::move(sidebar);
  record["fields"] = std::move(fields);
  record["masthead"] = std::move(mast);
  record["affiliations"] = affiliations(spans, y);
  Json evidence = Json::object();
  evidence["heading"] = text::strip(header.text);
  evidence["end_label"] = text::strip(end->text, " :");
  evidence["column_x"] = round2(x);
  evidence["start_y"] = round2(y);
  evidence["end_y"] = round2(end->y);
  evidence["body_start_y"] = round2(*intro_y);
  evidence["formula_count"] = count;
  record["evidence"] = std::move(evidence);
  return record;
}

}  // namespace detail

// Exceptions outside the three types caught here still reach the caller.
Json read_front_matter(const pdf::Page& page) {
  if (page.index() != 0) return Json::object();
  try {
    return detail::from_page(page);
  } catch (const ValueError&) {  // UncertainLayout among them
  } catch (const RuntimeError&) {
  } catch (const OSError&) {
  }
  return Json::object();
}

Json read_front_matter(const std::filesystem::path& path) {
  try {
    const pdf::Document doc = pdf::Document::open(path);
    // An empty or locked document ends here, before page(0) is asked for.
    if (doc.page_count() < 1 || doc.needs_password()) return Json::object();
    return detail::from_page(doc.page(0));
  } catch (const ValueError&) {
  } catch (const RuntimeError&) {
  } catch (const OSError&) {
  }
  return Json::object();
}

}  // namespace rovuqx::title_page_reader
