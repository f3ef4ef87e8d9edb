// The side bar of history fields left of the abstract column, and the journal masthead.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "code/title_page_reader/title_page_reader_internal.h"

namespace rovuqx::title_page_reader::detail {

// Turns positioned text into two results: a JSON object of labelled history entries, and a list of
// masthead lines picked by their place around an ISSN line. side_fields takes rows already grouped
// and throws UncertainLayout for a row it cannot assign. masthead groups spans itself and meets
// doubt by returning less, down to an empty list. The patterns are local statics, built on first
// use and shared by later calls.
const rx::Regex& sidebar_rx() {
  static const rx::Regex r(
      R"(^(Received|Revised|Accepted|Published Online(?: in Articles in Advance)?|Published online|Area of Review|Copyright)\s*:\s*(.*)$)",
      rx::IGNORECASE);
  return r;
}

const rx::Regex& doi_link_rx() {
  static const rx::Regex r(R"(https?://doi\.org/10\.\d{4,9}/\S+)", rx::IGNORECASE);
  return r;
}

const rx::Regex& issn_rx() {
  static const rx::Regex r(R"(\bISSN\s*[: ]\s*\d{4}-\d{3}[\dX]\b)", rx::IGNORECASE);
  return r;
}

const rx::Regex& pages_rx() {
  static const rx::Regex r(R"(\bpp?\.\s*\d+(?:\s*[-–—]\s*\d+)?\b)", rx::IGNORECASE);
  return r;
}

const rx::Regex& journal_url_rx() {
  static const rx::Regex r(R"(https?://[^\s/]+/(?:[^\s]+/)?(?:journals?|loi)/\S+)", rx::IGNORECASE);
  return r;
}

namespace {

const rx::Regex& journal_name_rx() {
  static const rx::Regex r(R"([A-Za-zÀ-ž][\w &'’.,:–-]{2,90})");
  return r;
}

struct MastLine {
  std::string text;
  const Span* first = nullptr;
  double right = 0;
};

}  // namespace

// key carries the open entry from row to row: a label row opens it and later rows extend its
// value. Labels are kept as printed, so "RECEIVED" and "Received" count as two entries while a
// repeated "Received" is refused.
Json side_fields(const std::vector<Row>& rows) {
  Json values = Json::object();
  std::string key;
  for (const Row& row : rows) {
    const std::string line = plain(row);
    if (auto m = sidebar_rx().fullmatch(line)) {
      key = std::string(m->group(1));
      if (values.contains(key)) throw UncertainLayout();
      values[key] = std::string(m->group(2));
    } else if (doi_link_rx().fullmatch(line)) {
      key = "DOI";
      // A later link replaces an earlier one, and a link takes no continuation: the next non-empty
      // row must be a label or another link.
      values[key] = line;
    } else if (!key.empty() && key != "DOI") {
      values[key] = append_line(values[key].get<std::string>(), line);
    } else if (!line.empty()) {
      throw UncertainLayout();  // a row that belongs to no history entry
    }
  }
  return values;
}

std::vector<std::string> masthead(const std::vector<const Span*>& spans, double height, double abstract_y) {
  const double limit = std::min(height * 0.2, abstract_y * 0.65);
  std::vector<const Span*> band;
  for (const Span* s : spans)
    if (s->baseline_text && s->y < limit) band.push_back(s);
  std::vector<MastLine> lines;
  for (const Row& row : nearby_rows(band)) {
    Row group;
    auto close = [&] {
      lines.push_back({plain(group), group.front(), group.back()->right});
      group.clear();
    };
    for (const Span* s : row) {
      // At size 8 a gap above 20 points starts a new line, so pieces set far apart on one baseline
      // are judged separately.
      if (!group.empty() && s->x - group.back()->right > 2.5 * std::max(group.back()->size, s->size)) close();
      group.push_back(s);
    }
    if (!group.empty()) close();
  }
  // These pointers go into lines, which must not grow from here on.
  std::vector<const MastLine*> anchors;
  for (const MastLine& l : lines)
    if (issn_rx().search(l.text)) anchors.push_back(&l);
  if (anchors.empty()) return {};
  const Span& anchor = *anchors.front()->first;
  const double right = anchors.front()->right;

  std::vector<std::string> issue, name, urls;
  for (const MastLine& l : lines) {
    // y grows down the page, so a positive value lies above the anchor. At anchor size 8 the reach
    // is 36 points and one edge must align within 16.
    const double above = anchor.y - l.first->y;
    const bool near =
        0 < above && above < std::max(anchor.size * 4.5, 22.0) &&
        std::min(std::abs(l.right - right), std::abs(l.first->x - anchor.x)) < std::max(anchor.size * 2, 10.0);
    if (near) {
      const bool pages = pages_rx().search(l.text).has_value();
      if (pages) issue.push_back(l.text);
      if (l.first->size > anchor.size * 1.12 && journal_name_rx().fullmatch(l.text) && !pages) name.push_back(l.text);
    }
    if (std::abs(l.first->y - anchor.y) < 2 * std::max(anchor.size, l.first->size) &&
        journal_url_rx().fullmatch(l.text))
      urls.push_back(l.text);
  }
  std::vector<std::string> out;
  auto add = [&](const std::string& t) {
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  };
  // Two candidate names leave the choice open, so neither is given.
  if (name.size() == 1) add(name.front());
  for (const std::string& t : issue) add(t);
  for (const MastLine* l : anchors) add(l->text);
  for (const std::string& t : urls) add(t);
  return out;
}

}  // namespace rovuqx::title_page_reader::detail
