#include "platform/outside/footnotes/footnotes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::footnotes {

namespace {

// A line is in smaller type when its size is at most this share of the body's.
constexpr double kSmallType = 0.9;
// Lines of body size are at least this share of it.
constexpr double kBodyType = 0.95;

const rx::Regex& marker_at_start() {
  // A symbol may touch its text; a number set on the baseline is followed by a space (or "." / ")").
  // A letter counts only as a superscript: on the baseline it is a word ("a new line"). A number
  // whose point a digit follows is a decimal ("3.001", a table cell), not a marker.
  static const rx::Regex re(R"(^\s*(?:([*∗†‡§¶‖]{1,3})\s*|(\d{1,3})(?:[.)](?!\d)\s*|\s+))(?=\S))");
  return re;
}

// A note says something in words; a row of figures (a table's cells) does not.
const rx::Regex& letter() {
  static const rx::Regex re(R"([^\W\d_])");
  return re;
}

// The heading of a reference list, and of an appendix, which ends one.
const rx::Regex& references_heading() {
  static const rx::Regex re(
      R"(\s*(?:\d{1,2}\.?\s*|[A-Z]\.?\s+)?(?:References|Bibliography|Literature\s+Cited|Works\s+Cited|参考文献)\s*)",
      rx::IGNORECASE);
  return re;
}

const rx::Regex& appendix_heading() {
  static const rx::Regex re(R"(\s*(?:[A-Z]\.?\s+)?(?:Appendix|Appendices|Supplementary\s+Material)\b.{0,80})",
                            rx::IGNORECASE);
  return re;
}

const rx::Regex& marker_text() {
  static const rx::Regex re(R"([*∗†‡§¶‖]{1,3}|\d{1,3}|[a-z])");
  return re;
}

struct PdfLine {
  pdf::Rect bbox;
  double size = 0;  // the size most of its characters have
  std::vector<pdf::Span> spans;
  std::string text;
  std::size_t block = 0;
  bool reference = false;  // a line of the reference list
};

struct Note {
  std::string marker;
  std::string text;
  std::string context;  // the body text just before the marker's superscript; empty: none found
  bool has_mark = false;
};

// Characters per type size (to the half point).
using SizeCounts = std::map<double, std::size_t>;

void count_sizes(SizeCounts& counts, const std::vector<pdf::Span>& spans) {
  for (const pdf::Span& span : spans) counts[std::round(span.size * 2) / 2] += text::length(span.text);
}

// The size most characters are set in; 0 for none.
double most_common(const SizeCounts& counts) {
  if (counts.empty()) return 0;
  return std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
           return a.second < b.second;
         })->first;
}

std::vector<PdfLine> page_lines(const pdf::TextPage& info) {
  std::vector<PdfLine> out;
  for (std::size_t b = 0; b < info.blocks.size(); ++b) {
    for (const pdf::Line& line : info.blocks[b].lines) {
      if (line.wmode != 0 || line.spans.empty()) continue;
      PdfLine entry{line.bbox, 0, line.spans, line.text(), b, false};
      if (text::strip(entry.text).empty()) continue;
      SizeCounts counts;
      count_sizes(counts, line.spans);
      entry.size = most_common(counts);
      out.push_back(std::move(entry));
    }
  }
  return out;
}

// The page's body size.
double body_size(const std::vector<PdfLine>& lines) {
  SizeCounts counts;
  for (const PdfLine& line : lines) count_sizes(counts, line.spans);
  return most_common(counts);
}

// A page number as a foot sets it: "7", "1 of 4", "Page 2", "Page 2 of 9", "3 / 12".
bool folio_like(const std::string& line) {
  static const rx::Regex folio(R"(\s*(?:page\s+)?\d{1,4}(?:\s*(?:of|/)\s*\d{1,4})?\s*)", rx::IGNORECASE);
  return folio.fullmatch(line).has_value();
}

bool overlaps_horizontally(const pdf::Rect& a, const pdf::Rect& b) { return std::min(a.x1, b.x1) > std::max(a.x0, b.x0); }

std::string join_line(std::string text, const std::string& next) {
  const std::string line = text::strip(next);
  if (text.empty()) return line;
  if (text.back() == '-' && !line.empty() && line[0] >= 'a' && line[0] <= 'z') {
    text.pop_back();
    return text + line;
  }
  return text + " " + line;
}

// The marker a footnote line opens with, and the line's text after it; none for another line.
std::optional<std::pair<std::string, std::string>> split_marker(const PdfLine& line) {
  const pdf::Span& first = line.spans.front();
  const std::string lead = text::strip(first.text);
  std::optional<std::pair<std::string, std::string>> out;
  if ((first.flags & pdf::SUPERSCRIPT) && marker_text().fullmatch(lead)) {
    std::string rest;
    for (std::size_t i = 1; i < line.spans.size(); ++i) rest += line.spans[i].text;
    if (!text::strip(rest).empty()) out = std::make_pair(lead, text::strip(rest));
  }
  if (!out) {
    if (auto match = marker_at_start().match(line.text)) {
      const std::string marker(match->matched(1) ? match->group(1) : match->group(2));
      out = std::make_pair(marker, text::strip(line.text.substr(match->end())));
    }
  }
  if (out && !letter().search(out->second)) return std::nullopt;
  return out;
}

// Where the reference list runs, in reading order: from its heading (set no smaller than the
// body, unlike a table's header) to the end of the paper or to an appendix. Its numbered entries,
// set small at the foot of a page, are no footnotes.
// `in_references` carries the state from page to page.
template <typename Column>
void mark_references(std::vector<PdfLine>& lines, double body, Column column, bool& in_references) {
  std::vector<PdfLine*> order;
  for (PdfLine& line : lines) order.push_back(&line);
  std::stable_sort(order.begin(), order.end(), [&](const PdfLine* a, const PdfLine* b) {
    if (column(a) != column(b)) return column(a) < column(b);
    return a->bbox.y0 < b->bbox.y0;
  });
  for (PdfLine* line : order) {
    const std::string trimmed = text::strip(line->text);
    if (line->size >= kBodyType * body && references_heading().fullmatch(trimmed)) {
      in_references = true;
    } else if (in_references && line->size >= kBodyType * body && appendix_heading().fullmatch(trimmed)) {
      in_references = false;
    }
    line->reference = in_references;
  }
}

// `tables` gives the boxes of the page's tables, asked only when a line at the foot could open a
// note: a table's cells are no footnotes, however small they are set.
template <typename Tables>
std::vector<Note> find_notes(const pdf::TextPage& info, Tables tables, bool& in_references) {
  std::vector<PdfLine> lines = page_lines(info);
  const double body = body_size(lines);
  if (body <= 0) return {};
  const double W = info.rect.width(), H = info.rect.height();
  // Reading order at the foot: the left column's notes, then the right column's.
  auto column = [&](const PdfLine* line) {
    return line->bbox.x0 >= info.rect.x0 + 0.45 * W && line->bbox.width() < 0.53 * W ? 1 : 0;
  };
  mark_references(lines, body, column, in_references);
  std::vector<const PdfLine*> foot, body_lines;
  for (const PdfLine& line : lines) {
    if (line.size >= kBodyType * body && !folio_like(line.text)) body_lines.push_back(&line);
  }
  for (const PdfLine& line : lines) {
    if (line.reference) continue;
    if (line.size > kSmallType * body || (line.bbox.y0 + line.bbox.y1) / 2 < info.rect.y0 + H / 2) continue;
    const bool below_body = std::none_of(body_lines.begin(), body_lines.end(), [&](const PdfLine* other) {
      return other->bbox.y0 > line.bbox.y0 && overlaps_horizontally(other->bbox, line.bbox);
    });
    if (below_body && !folio_like(line.text)) foot.push_back(&line);
  }
  if (std::any_of(foot.begin(), foot.end(), [](const PdfLine* line) { return split_marker(*line).has_value(); })) {
    const std::vector<pdf::Rect> boxes = tables();
    std::erase_if(foot, [&](const PdfLine* line) {
      const pdf::Point centre{(line->bbox.x0 + line->bbox.x1) / 2, (line->bbox.y0 + line->bbox.y1) / 2};
      return std::any_of(boxes.begin(), boxes.end(), [&](const pdf::Rect& box) { return box.contains(centre); });
    });
  }
  std::stable_sort(foot.begin(), foot.end(), [&](const PdfLine* a, const PdfLine* b) {
    if (column(a) != column(b)) return column(a) < column(b);
    return a->bbox.y0 < b->bbox.y0;
  });

  // Where the notes' full lines end in each column: a note's short line is its last, and what
  // follows without a marker (a licence or permission block) is no part of it.
  double right_edge[2] = {0, 0};
  for (const PdfLine* line : foot) right_edge[column(line)] = std::max(right_edge[column(line)], line->bbox.x1);
  std::vector<Note> notes;
  const PdfLine* previous = nullptr;
  for (const PdfLine* line : foot) {
    if (auto opened = split_marker(*line)) {
      notes.push_back({opened->first, opened->second, "", false});
      previous = line;
      continue;
    }
    // A line without a marker continues the note just above it in its column.
    const bool continues = previous && column(previous) == column(line) &&
                           line->bbox.y0 - previous->bbox.y1 < previous->bbox.height() &&
                           previous->bbox.x1 >= right_edge[column(line)] - 4 * previous->size;
    if (!continues) {
      previous = nullptr;
      continue;
    }
    notes.back().text = join_line(notes.back().text, line->text);
    previous = line;
  }

  // The body's own superscript for each marker, with the words just before it.
  for (Note& note : notes) {
    for (const PdfLine* line : body_lines) {
      std::string before;
      for (const pdf::Span& span : line->spans) {
        if ((span.flags & pdf::SUPERSCRIPT) && text::strip(span.text) == note.marker) {
          note.has_mark = true;
          break;
        }
        before += span.text;
      }
      if (!note.has_mark) continue;
      // A mark at the start of a line takes its words from the line above in the same block.
      if (text::length(text::strip(before)) < 6) {
        const auto self = std::find(body_lines.begin(), body_lines.end(), line);
        if (self != body_lines.begin() && (*(self - 1))->block == line->block) before = (*(self - 1))->text + " " + before;
      }
      note.context = text::tail(before, 24);
      break;
    }
  }
  return notes;
}

// The text as compared: letters and digits (ASCII lower-cased), "*" and every other non-space
// character beyond ASCII, each with the byte offset where it starts in the Markdown; HTML tags and
// entities count as nothing. Escapes, spaces, punctuation and line joins therefore do not keep a
// footnote from being found.
struct Folded {
  std::u32string chars;
  std::vector<std::size_t> starts, ends;
};

bool kept(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '*';
  return !text::is_space(c);
}

Folded fold(std::string_view utf8) {
  Folded out;
  const std::u32string chars = text::to_u32(utf8);
  const text::CodePointIndex index(utf8);
  static const rx::Regex markup(R"(<[A-Za-z/][^<>]*>|&#?\w+;)");
  std::vector<std::pair<std::size_t, std::size_t>> tags;
  for (const rx::Match& match : markup.finditer(utf8)) tags.emplace_back(match.start(), match.end());
  std::size_t tag = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i];
    const std::size_t at = index.to_byte(i);
    while (tag < tags.size() && tags[tag].second <= at) ++tag;
    if (tag < tags.size() && tags[tag].first <= at) continue;
    if (!kept(c)) continue;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    out.chars.push_back(c);
    out.starts.push_back(at);
    out.ends.push_back(index.to_byte(i + 1));
  }
  return out;
}

std::u32string folded(std::string_view utf8) { return fold(utf8).chars; }

struct Range {
  std::size_t begin = 0, end = 0;  // bytes of the Markdown
  bool overlaps(const Range& other) const { return begin < other.end && other.begin < end; }
};

bool inside_any(const Range& range, const std::vector<Range>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const Range& r) { return r.overlaps(range); });
}

// An ASCII mark that is neither a letter, a digit nor white space.
bool punctuation(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !std::isalnum(u);
}

// The footnote's own text in the Markdown: its last occurrence, widened over the punctuation that
// clings to its ends (a closing full stop, an escape before the marker).
std::optional<Range> find_note(const std::string& md, const Folded& f, const Note& note, const std::vector<Range>& taken) {
  const std::u32string needle = folded(note.marker + " " + note.text);
  if (needle.size() <= folded(note.marker).size()) return std::nullopt;
  for (std::size_t at = f.chars.rfind(needle); at != std::u32string::npos;) {
    Range range{f.starts[at], f.ends[at + needle.size() - 1]};
    while (range.begin > 0 && punctuation(md[range.begin - 1])) --range.begin;
    while (range.end < md.size() && punctuation(md[range.end])) ++range.end;
    if (!inside_any(range, taken)) return range;
    if (at == 0) break;
    at = f.chars.rfind(needle, at - 1);
  }
  return std::nullopt;
}

// The marker in the body: the one place where the words before it and the marker itself stand
// together outside every footnote; widened over a superscript's own notation.
std::optional<Range> find_mark(const std::string& md, const Folded& f, const Note& note, const std::vector<Range>& notes) {
  if (!note.has_mark) return std::nullopt;
  const std::u32string context = folded(note.context), marker = folded(note.marker);
  if (context.empty() || marker.empty()) return std::nullopt;
  const std::u32string needle = context + marker;
  std::optional<Range> found;
  for (std::size_t at = f.chars.find(needle); at != std::u32string::npos; at = f.chars.find(needle, at + 1)) {
    const std::size_t first = at + context.size();
    Range range{f.starts[first], f.ends[first + marker.size() - 1]};
    if (inside_any(Range{f.starts[at], range.end}, notes)) continue;
    if (found) return std::nullopt;  // two places: neither is sure
    found = range;
  }
  if (!found) return std::nullopt;
  static const std::pair<std::string_view, std::string_view> wrappers[] = {
      {"$^{", "}$"}, {"^{", "}"}, {"$^", "$"}, {"<sup>", "</sup>"}, {"\\", ""}, {"^", ""}};
  const std::string_view text(md);
  for (const auto& [open, close] : wrappers) {
    if (found->begin >= open.size() && text.substr(found->begin - open.size(), open.size()) == open &&
        text.substr(found->end, close.size()) == close) {
      found->begin -= open.size();
      found->end += close.size();
      break;
    }
  }
  return found;
}

// The definition's text: the footnote as the Markdown has it, after its marker, on one line.
std::string definition(const std::string& md, const Range& range, const Note& note) {
  const Folded f = fold(md.substr(range.begin, range.end - range.begin));
  const std::size_t marker = folded(note.marker).size();
  std::string rest = md.substr(range.begin + f.ends[marker - 1], range.end - range.begin - f.ends[marker - 1]);
  static const rx::Regex after_marker(R"(^(?:\}\$|\}|\$|</sup>)?[.)]?\s*)");
  static const rx::Regex breaks(R"(\s*\n\s*)");
  rest = after_marker.sub(rest, "", 1);
  return text::strip(breaks.sub(rest, " "));
}

std::string tidy(const std::string& md) {
  static const rx::Regex trailing(R"([ \t]+\n)");
  static const rx::Regex blank_runs(R"(\n{3,})");
  return text::rstrip(blank_runs.sub(trailing.sub(md, "\n"), "\n\n"));
}

struct Edit {
  Range range;
  std::string replacement;
  bool note = false;  // the removal of a footnote's text
};

bool blank_byte(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The page with its edits made. Where a note is taken out of a line, one space closes the gap;
// where it stood between blocks (at a column's foot, between the halves of the paragraph that
// goes on in the next column), the page is cut there and mended as a page break is.
std::string apply(const std::string& md, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.range.begin < b.range.begin; });
  std::vector<std::string> pieces(1);
  std::size_t at = 0;
  for (const Edit& edit : edits) {
    std::string& built = pieces.back();
    built += md.substr(at, edit.range.begin - at);
    at = edit.range.end;
    if (!edit.note) {
      built += edit.replacement;
      continue;
    }
    std::size_t before = built.size(), after = at;
    while (before > 0 && blank_byte(built[before - 1])) --before;
    while (after < md.size() && blank_byte(md[after])) ++after;
    const bool inline_note = built.find('\n', before) == std::string::npos &&
                             md.find('\n', at) >= after && before > 0 && after < md.size();
    if (inline_note) {
      built.resize(before);
      built += ' ';
      at = after;
    } else {
      pieces.emplace_back();
    }
  }
  pieces.back() += md.substr(at);
  return pieces.size() == 1 ? pieces.front() : paper_scrub::join_pages(pieces);
}

// One page: its footnote records, and its Markdown with the placed footnotes moved to its end.
std::string process_page(const std::string& md, const std::vector<Note>& notes, int page, int& label, Json& records) {
  const Folded f = fold(md);
  std::vector<std::optional<Range>> ranges;
  std::vector<Range> taken;
  for (const Note& note : notes) {
    ranges.push_back(find_note(md, f, note, taken));
    if (ranges.back()) taken.push_back(*ranges.back());
  }
  std::vector<Edit> edits;
  std::vector<std::string> definitions;
  std::vector<Range> marks;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const Note& note = notes[i];
    const std::optional<Range> mark = ranges[i] ? find_mark(md, f, note, taken) : std::nullopt;
    const bool placed = mark && !inside_any(*mark, marks);  // two notes cannot share one mark
    Json record = {{"page", page}, {"marker", note.marker}, {"text", note.text}, {"label", nullptr}};
    if (placed) {
      ++label;
      record["label"] = label;
      const std::string tag = "[^" + std::to_string(label) + "]";
      definitions.push_back(tag + ": " + definition(md, *ranges[i], note));
      edits.push_back({*ranges[i], "", true});
      edits.push_back({*mark, tag});
      marks.push_back(*mark);
    }
    record["needs_review"] = !placed || !note.has_mark || !quality::text_defects(note.text).empty();
    records.push_back(std::move(record));
  }
  if (definitions.empty()) return md;
  return tidy(apply(md, std::move(edits))) + "\n\n" + text::join(definitions, "\n\n");
}

}  // namespace

Processed process_document_pages(const Json& pages, const pdf::Document& doc, int start) {
  Processed out{pages, Json::array()};
  if (!pages.is_array()) return out;
  int label = 0;
  bool in_references = false;
  for (std::size_t i = 0; i < out.pages.size(); ++i) {
    Json& record = out.pages[i];
    if (!record.is_object() || !json::get(record, "en").is_string()) continue;
    const std::optional<std::int64_t> number =
        json::has(record, "number") ? py::to_int(record["number"]) : std::optional<std::int64_t>(start + static_cast<std::int64_t>(i));
    std::vector<Note> notes;
    try {
      if (!number || *number < 1 || *number > doc.page_count()) continue;
      const pdf::Page page = doc.page(static_cast<int>(*number - 1));
      auto tables = [&] {
        std::vector<pdf::Rect> boxes;
        try {
          for (const pdf::Table& table : page.find_tables()) boxes.push_back(table.bbox);
        } catch (const std::exception&) {
          // Without the table finder the page's notes are looked for as before.
        }
        return boxes;
      };
      notes = find_notes(page.text(), tables, in_references);
    } catch (const std::exception&) {
      continue;  // a locked or unreadable page has no footnotes to offer
    }
    if (notes.empty()) continue;
    record["en"] = process_page(record["en"].get<std::string>(), notes, static_cast<int>(*number), label, out.records);
  }
  return out;
}

}  // namespace rovuqx::footnotes
