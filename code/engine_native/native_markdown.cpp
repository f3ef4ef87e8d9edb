// Native page Markdown: one PDF page to conservative Markdown from its text layer.
#include <algorithm>
#include <cstdio>
#include <deque>
#include <system_error>

#include "base/files.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_native/engine_native.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::engine {

namespace {

bool word_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || static_cast<unsigned char>(c) >= 0x80;
}

// A "[" that opens a link, a reference or a footnote mark: "[^", or its "]" followed by "(", "["
// or ":". A bracket of a citation such as "[12]" reads as itself and stays.
bool opens_link(std::string_view text, std::size_t i) {
  if (i + 1 < text.size() && text[i + 1] == '^') return true;
  const std::size_t close = text.find_first_of("[]", i + 1);
  if (close == std::string_view::npos || text[close] != ']' || close + 1 >= text.size()) return false;
  const char after = text[close + 1];
  return after == '(' || after == '[' || after == ':';
}

}  // namespace

std::string escape_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char before = i > 0 ? text[i - 1] : '\0';
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    const bool letter = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z');
    if (c == '<' && (letter || next == '/' || next == '!' || next == '?')) {
      out += "&lt;";
    } else if (c == '\\') {
      out += "&#92;";
    } else if (c == '$') {
      out += "\\$";
    } else if (c == '*') {
      out += "&#42;";
    } else if (c == '`') {
      out += "&#96;";
    } else if (c == '_' && !(word_byte(before) && word_byte(next))) {  // "snake_case" emphasises nothing
      out += "&#95;";
    } else if (c == '[' && opens_link(text, i)) {
      out += "&#91;";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

const rx::Regex& math_font() {
  static const rx::Regex re("CM(MI|SY|EX)|Math|Symbol|MSBM", rx::IGNORECASE);
  return re;
}

const rx::Regex& line_end_hyphen() {
  static const rx::Regex re(R"((?<=\w)-\n(?=[a-z]))");
  return re;
}

const rx::Regex& single_newline() {
  static const rx::Regex re(R"((?<!\n)\n(?!\n))");
  return re;
}

std::string crop_name(const char* prefix, int number, const char* sep, std::size_t index) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%03d%s%03zu.png", prefix, number, sep, index);
  return buf;
}

std::string line_text(const pdf::Line& line) { return line.text(); }

// Keeps the lines `keep` accepts; text blocks left without lines leave the list.
template <typename Keep>
void filter_lines(std::vector<pdf::Block>& blocks, Keep keep) {
  std::vector<pdf::Block> kept;
  kept.reserve(blocks.size());
  for (pdf::Block& b : blocks) {
    if (b.type != pdf::TEXT_BLOCK) {
      kept.push_back(std::move(b));
      continue;
    }
    if (std::erase_if(b.lines, [&](const pdf::Line& l) { return !keep(l); }) == 0) {
      kept.push_back(std::move(b));
      continue;
    }
    if (b.lines.empty()) continue;
    // The box of what is left: a margin line number must not widen its paragraph into the
    // margin, where the column test would count it as a block of its own side.
    b.bbox = b.lines.front().bbox;
    for (const pdf::Line& l : b.lines) b.bbox = b.bbox.include(l.bbox);
    kept.push_back(std::move(b));
  }
  blocks = std::move(kept);
}

double largest_size(const pdf::Line& line);
std::size_t math_chars(const pdf::Line& line);

// A drop cap is the first letter of a paragraph set large beside its first lines, a line of its
// own in the text layer; read as it comes it made a heading ("## T") or pulled its block into one.
// It joins the word it begins: the topmost line that starts just right of it, beside it, in type
// under half its size.
void join_drop_caps(std::vector<pdf::Block>& blocks) {
  struct Place {
    std::size_t block, line;
  };
  std::vector<Place> caps;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    if (blocks[b].type != pdf::TEXT_BLOCK) continue;
    for (std::size_t l = 0; l < blocks[b].lines.size(); ++l) {
      const pdf::Line& cap = blocks[b].lines[l];
      const std::string letter = text::strip(cap.text());
      static const rx::Regex a_letter(R"([^\W\d_])");
      if (text::length(letter) != 1 || cap.dir != pdf::Point{1, 0} || !a_letter.fullmatch(letter)) continue;
      pdf::Line* target = nullptr;
      const double size = largest_size(cap);
      for (pdf::Block& other : blocks) {
        if (other.type != pdf::TEXT_BLOCK) continue;
        for (pdf::Line& line : other.lines) {
          if (&line == &cap || line.spans.empty() || largest_size(line) * 2 > size) continue;
          const double middle = (line.bbox.y0 + line.bbox.y1) / 2;
          const double gap = line.bbox.x0 - cap.bbox.x1;
          if (middle < cap.bbox.y0 || middle > cap.bbox.y1 || gap < -1 || gap > 0.5 * size) continue;
          if (!target || line.bbox.y0 < target->bbox.y0 - 1 ||
              (line.bbox.y0 <= target->bbox.y0 + 1 && line.bbox.x0 < target->bbox.x0)) {
            target = &line;
          }
        }
      }
      if (!target) continue;
      pdf::Span& first = target->spans.front();
      first.text = letter + text::lstrip(first.text);
      caps.push_back({b, l});
    }
  }
  for (auto it = caps.rbegin(); it != caps.rend(); ++it) {
    pdf::Block& block = blocks[it->block];
    block.lines.erase(block.lines.begin() + static_cast<std::ptrdiff_t>(it->line));
    if (block.lines.empty()) continue;
    block.bbox = block.lines.front().bbox;
    for (const pdf::Line& l : block.lines) block.bbox = block.bbox.include(l.bbox);
  }
  std::erase_if(blocks, [](const pdf::Block& b) { return b.type == pdf::TEXT_BLOCK && b.lines.empty(); });
}

// Justified lines come out of the text layer one word per line where the word spaces are wide:
// the pieces of one baseline within a block are one printed line again, a space between words.
// Type of another size on the row (a drop cap) and pieces in math type (a formula's parts) stay
// apart.
void merge_baseline_pieces(std::vector<pdf::Block>& blocks) {
  for (pdf::Block& block : blocks) {
    if (block.type != pdf::TEXT_BLOCK || block.lines.size() < 2) continue;
    std::vector<pdf::Line> lines;
    for (pdf::Line& line : block.lines) {
      if (!lines.empty()) {
        pdf::Line& row = lines.back();
        const double size = largest_size(row);
        const double gap = line.bbox.x0 - row.bbox.x1;
        const double ratio = size > 0 ? largest_size(line) / size : 0;
        if (row.dir == pdf::Point{1, 0} && line.dir == pdf::Point{1, 0} && !row.spans.empty() && !line.spans.empty() &&
            pdf::same_row(row.bbox, line.bbox) && gap >= -1 && gap <= 6 * size && ratio > 0.6 && ratio < 1.5 &&
            math_chars(row) == 0 && math_chars(line) == 0) {
          const std::string& last = row.spans.back().text;
          if (gap > 0.1 * size && !last.empty() && last.back() != ' ' && !line.spans.front().text.starts_with(' '))
            row.spans.back().text += ' ';
          for (pdf::Span& span : line.spans) row.spans.push_back(std::move(span));
          row.bbox = row.bbox.include(line.bbox);
          continue;
        }
      }
      lines.push_back(std::move(line));
    }
    block.lines = std::move(lines);
  }
}

bool two_columns(const std::vector<const pdf::Block*>& text_blocks, double W) {
  std::size_t left = 0, right = 0;
  for (const pdf::Block* b : text_blocks) {
    if (b->bbox.x1 - b->bbox.x0 >= 0.53 * W) continue;
    if (b->bbox.x0 < 0.4 * W) ++left;
    if (b->bbox.x0 > 0.45 * W) ++right;
  }
  return left >= 3 && right >= 3;
}

std::vector<const pdf::Block*> reading_order(const std::vector<const pdf::Block*>& text_blocks, double W) {
  auto narrow = [&](const pdf::Block* b) { return b->bbox.x1 - b->bbox.x0 < 0.53 * W; };
  std::vector<const pdf::Block*> order;
  if (two_columns(text_blocks, W)) {
    std::vector<const pdf::Block*> wide;
    for (const pdf::Block* b : text_blocks)
      if (!narrow(b)) wide.push_back(b);
    std::stable_sort(wide.begin(), wide.end(), [](const pdf::Block* a, const pdf::Block* b) { return a->bbox.y0 < b->bbox.y0; });
    double cursor = -1;
    for (std::size_t k = 0; k <= wide.size(); ++k) {
      const double end = k < wide.size() ? wide[k]->bbox.y0 : 1e9;
      std::vector<const pdf::Block*> band;
      for (const pdf::Block* b : text_blocks) {
        if (narrow(b) && cursor <= b->bbox.y0 && b->bbox.y0 < end) band.push_back(b);
      }
      std::stable_sort(band.begin(), band.end(), [&](const pdf::Block* a, const pdf::Block* b) {
        const bool ra = a->bbox.x0 > 0.45 * W, rb = b->bbox.x0 > 0.45 * W;
        if (ra != rb) return !ra;
        return a->bbox.y0 < b->bbox.y0;
      });
      order.insert(order.end(), band.begin(), band.end());
      if (k < wide.size()) {
        order.push_back(wide[k]);
        cursor = wide[k]->bbox.y0;
      }
    }
  } else {
    order = text_blocks;
    std::stable_sort(order.begin(), order.end(), [](const pdf::Block* a, const pdf::Block* b) {
      if (a->bbox.y0 != b->bbox.y0) return a->bbox.y0 < b->bbox.y0;
      return a->bbox.x0 < b->bbox.x0;
    });
  }
  return order;
}

std::size_t math_chars(const pdf::Line& line) {
  std::size_t n = 0;
  for (const pdf::Span& s : line.spans)
    if (math_font().search(s.font)) n += text::length(s.text);
  return n;
}

double largest_size(const pdf::Line& line) {
  double size = 0;
  for (const pdf::Span& s : line.spans) size = std::max(size, s.size);
  return size;
}

// A heading over a line of text: capitals only, or bold over type that is not.
bool heading_line(const pdf::Line& above, const pdf::Line& below) {
  static const rx::Regex letters(R"([^\W\d_].*[^\W\d_].*[^\W\d_])");
  const std::string text = above.text();
  if (letters.search(text) && text::upper(text) == text) return true;
  auto bold = [](const pdf::Line& l) {
    for (const pdf::Span& s : l.spans)
      if (!(s.flags & pdf::BOLD) && !text::strip(s.text).empty()) return false;
    return true;
  };
  return bold(above) && !bold(below);
}

// Loosely spaced pages (review copies set at one and a half or double spacing, where margin
// numbers stand beside every line) come out of the text layer one block per printed line, which
// would make every line a paragraph of its own. Such blocks are joined as the lines of a tightly
// set paragraph are: a line of one line's block continues the block above it in the same column
// when it is set in the same type at the same regular spacing, starts at the column's left edge
// (an indented line opens a paragraph) and follows a line that runs to the column's right edge
// (a short line closes one). Lines in math type stay apart: they are displays.
std::vector<const pdf::Block*> join_printed_lines(const std::vector<const pdf::Block*>& order, bool columns, double W,
                                                  std::deque<pdf::Block>& joined) {
  auto lane = [&](const pdf::Block* b) { return columns && b->bbox.x0 > 0.45 * W ? 1 : 0; };
  auto single = [&](const pdf::Block* b) {
    return b->lines.size() == 1 && b->lines[0].dir == pdf::Point{1, 0} && !b->lines[0].spans.empty() &&
           math_chars(b->lines[0]) <= 2;
  };
  // The edges of each column: where most of its lines start, and where the longer ones end (a
  // heading, an indented or a last line, an overfull one do not move them).
  double left[2] = {0, 0}, right[2] = {0, 0};
  for (int k = 0; k < 2; ++k) {
    std::vector<double> x0s, x1s;
    for (const pdf::Block* b : order) {
      if (lane(b) != k) continue;
      for (const pdf::Line& l : b->lines) {
        x0s.push_back(l.bbox.x0);
        x1s.push_back(l.bbox.x1);
      }
    }
    if (x0s.empty()) continue;
    std::sort(x0s.begin(), x0s.end());
    std::sort(x1s.begin(), x1s.end());
    left[k] = x0s[(x0s.size() - 1) / 4];
    right[k] = x1s[(x1s.size() - 1) * 3 / 4];
  }
  std::vector<const pdf::Block*> out;
  std::vector<const pdf::Block*> group;
  double pitch = 0;  // the group's line spacing, once it has two lines
  auto flush = [&] {
    if (group.size() == 1) out.push_back(group.front());
    if (group.size() > 1) {
      pdf::Block merged = *group.front();
      for (std::size_t k = 1; k < group.size(); ++k) {
        merged.lines.push_back(group[k]->lines.front());
        merged.bbox = merged.bbox.include(group[k]->bbox);
      }
      joined.push_back(std::move(merged));
      out.push_back(&joined.back());
    }
    group.clear();
    pitch = 0;
  };
  for (const pdf::Block* b : order) {
    bool joins = false;
    if (!group.empty() && single(b) && lane(b) == lane(group.back())) {
      const pdf::Line& above = group.back()->lines.front();
      const pdf::Line& line = b->lines.front();
      const double size = largest_size(line);
      const double step = line.bbox.y1 - above.bbox.y1;
      const int s = lane(b);
      // A line starts at the column's edge, or where the line above starts in a block set in
      // from it (an abstract) whose lines end together (justified), the last one excepted; a
      // heading above keeps to itself.
      auto ends_with = [&](const pdf::Line& a, const pdf::Line& b) { return std::abs(a.bbox.x1 - b.bbox.x1) <= size; };
      const bool set_in = std::abs(line.bbox.x0 - above.bbox.x0) <= 1.0 &&
                          (ends_with(above, line) ||
                           (group.size() >= 2 && ends_with(above, group[group.size() - 2]->lines.front())));
      joins = std::abs(size - largest_size(above)) <= 0.5 && step > 0.5 * size && step <= 2.6 * size &&
              (pitch == 0 || std::abs(step - pitch) <= 0.25 * size) &&
              (std::abs(line.bbox.x0 - left[s]) <= 1.0 || set_in) &&
              above.bbox.x1 >= right[s] - 0.15 * (right[s] - left[s]) && !heading_line(above, line);
      if (joins && pitch == 0) pitch = step;
    }
    if (joins) {
      group.push_back(b);
      continue;
    }
    flush();
    if (single(b)) {
      group.push_back(b);
    } else {
      out.push_back(b);
    }
  }
  flush();
  return out;
}

// The page's crops, rendered in batches: the text and image parts make one batch, the drawing
// and table parts one each. A batch renders in parallel, yet fails as the crops would one after
// another: the first crop that fails takes back the parts and records made from it on, and the
// crops written after it are removed again.
class Cropper {
 public:
  Cropper(const pdf::Page& page, const std::filesystem::path& out, int number, Json& records,
          std::vector<std::string>& parts, int threads)
      : page_(page), out_(out), number_(number), records_(records), parts_(parts), threads_(threads) {}

  // Queues `region` at scale 2 (less when that would pass the renderer's limit) for `name`; the
  // renderer keeps to the page. A region without pixels on the page (an image placed off the
  // page, a box of no height) is recorded and skipped: one empty crop must not cost the whole
  // conversion. False when skipped.
  bool crop(const pdf::Rect& region, const std::string& name, const char* what, const pdf::Rect& box) {
    const pdf::Rect on_page = region.intersect(page_.rect());
    if (pdf::pixel_box(on_page, 2.0).is_empty()) {
      Json skipped = Json::object();
      skipped["page"] = number_;
      skipped["kind"] = "crop-skipped";
      skipped["crop"] = name;
      skipped["bbox"] = box.to_json();
      skipped["detail"] = "第 " + std::to_string(number_) + " 页的" + what + "裁剪区域宽或高为零，已跳过。";
      records_.push_back(std::move(skipped));
      return false;
    }
    // A crop can be cut again from its page: it pays no fsync of its own. Most crops are black
    // type on white, stored as grey.
    jobs_.push_back(
        {.file = out_ / files::path_from_utf8(name), .scale = pdf::fitting_scale(on_page, 2.0), .clip = region, .sync = false, .fast = true});
    marks_.push_back({records_.size(), parts_.size()});
    return true;
  }

  // Renders the queued crops. In a guarded part a failure ends the part quietly; otherwise the
  // first failure is raised.
  void flush(bool guarded) {
    const std::vector<pdf::PngJob> jobs = std::move(jobs_);
    const std::vector<Mark> marks = std::move(marks_);
    jobs_.clear();
    marks_.clear();
    const std::vector<pdf::PngResult> results = page_.save_pngs(jobs, threads_);
    std::size_t failed = 0;
    while (failed < results.size() && !results[failed].error) ++failed;
    if (failed == results.size()) return;
    for (std::size_t k = failed + 1; k < results.size(); ++k) {
      std::error_code ignored;
      if (results[k].written) std::filesystem::remove(jobs[k].file, ignored);
    }
    records_.erase(records_.begin() + static_cast<std::ptrdiff_t>(marks[failed].records), records_.end());
    parts_.resize(marks[failed].parts);
    if (!guarded) std::rethrow_exception(results[failed].error);
  }

 private:
  struct Mark {
    std::size_t records, parts;
  };
  const pdf::Page& page_;
  const std::filesystem::path& out_;
  int number_;
  Json& records_;
  std::vector<std::string>& parts_;
  int threads_;
  std::vector<pdf::PngJob> jobs_;
  std::vector<Mark> marks_;
};

}  // namespace

std::string native_markdown(const pdf::Page& page, const std::filesystem::path& out, int number, Json& records,
                            const paper_scrub::IgnoredLines& ignored) {
  return native_markdown(page, out, number, records, ignored, NativeOptions{});
}

std::string native_markdown(const pdf::Page& page, const std::filesystem::path& out, int number, Json& records,
                            const paper_scrub::IgnoredLines& ignored, const NativeOptions& options) {
  if (!records.is_array()) records = Json::array();
  pdf::TextPage info = page.text();
  const pdf::Rect page_rect = page.rect();
  const double W = page_rect.width();
  const double page_area = page_rect.area();

  // A page scan is told by the page's whole text, before any line is filtered out.
  bool large_image = false;
  for (const pdf::Block& b : info.blocks) large_image |= b.type == pdf::IMAGE_BLOCK && b.bbox.area() > 0.8 * page_area;
  const std::size_t page_chars = large_image ? text::length(text::strip(info.plain_text())) : 0;

  filter_lines(info.blocks, [](const pdf::Line& l) {
    return !paper_scrub::WATERMARK().fullmatch(text::strip(line_text(l))).has_value();
  });
  if (!ignored.empty()) {
    filter_lines(info.blocks, [&](const pdf::Line& l) { return !paper_scrub::overlaps_ignored(l.bbox, ignored); });
  }

  // A table's text is the table's: read as prose too it would stand twice, once as run-on lines
  // above its pipe table (its rows quoted as captions where they open with "Table 2").
  std::vector<pdf::Table> tables;
  try {
    tables = page.find_tables();
  } catch (const std::exception&) {
    // A failing table finder ends only the table part: the text stays prose.
  }
  if (!tables.empty()) {
    filter_lines(info.blocks, [&](const pdf::Line& l) {
      const pdf::Point middle{(l.bbox.x0 + l.bbox.x1) / 2, (l.bbox.y0 + l.bbox.y1) / 2};
      return std::none_of(tables.begin(), tables.end(), [&](const pdf::Table& t) { return t.bbox.contains(middle); });
    });
  }

  join_drop_caps(info.blocks);
  merge_baseline_pieces(info.blocks);

  std::vector<const pdf::Block*> text_blocks;
  for (const pdf::Block& b : info.blocks)
    if (b.type == pdf::TEXT_BLOCK) text_blocks.push_back(&b);
  std::deque<pdf::Block> joined;
  const std::vector<const pdf::Block*> order =
      join_printed_lines(reading_order(text_blocks, W), two_columns(text_blocks, W), W, joined);

  std::vector<std::string> parts;
  Cropper cropper(page, out, number, records, parts, options.crop_threads);
  for (std::size_t i = 0; i < order.size(); ++i) {
    const pdf::Block& block = *order[i];
    std::vector<std::string> lines;
    std::size_t math_chars = 0;
    double max_size = 0;
    bool any_span = false;
    for (const pdf::Line& l : block.lines) {
      lines.push_back(line_text(l));
      for (const pdf::Span& s : l.spans) {
        if (math_font().search(s.font)) math_chars += text::length(s.text);
        max_size = any_span ? std::max(max_size, s.size) : s.size;
        any_span = true;
      }
    }
    const std::string block_text = text::strip(text::join(lines, "\n"));
    if (block_text.empty()) continue;

    Json record = Json::object();
    record["id"] = "p" + std::to_string(number) + "-b" + std::to_string(i);
    record["page"] = number;
    record["bbox"] = block.bbox.to_json();
    record["native_text"] = block_text;
    record["kind"] = "text";
    const std::vector<std::string> defects = quality::text_defects(block_text);
    const std::string name = crop_name("formula-p", number, "-b", i);
    // A formula crop with no pixels to show would lose the block: its text stays as prose.
    if ((math_chars > 2 || !defects.empty()) && cropper.crop(block.bbox.grown(3, 3, 3, 3), name, "公式", block.bbox)) {
      record["kind"] = "math-review";
      record["image"] = name;
      const char* label = defects.empty() ? "数学区块" : "数学或编码异常区块";
      parts.push_back("> ![待识别" + std::string(label) + "，第 " + std::to_string(number) + " 页](" + name + ")");
    } else {
      std::string prose = line_end_hyphen().sub(block_text, "");
      prose = single_newline().sub(prose, " ");
      const bool heading = max_size > 15 && text::length(prose) < 240;  // judged on the text itself
      prose = escape_text(prose);
      parts.push_back(heading ? "## " + prose : std::move(prose));
    }
    records.push_back(std::move(record));
  }

  for (std::size_t j = 0; j < info.blocks.size(); ++j) {
    const pdf::Block& block = info.blocks[j];
    if (block.type != pdf::IMAGE_BLOCK) continue;
    const std::string name = crop_name("figure-p", number, "-", j);
    if (!cropper.crop(block.bbox, name, "图片", block.bbox)) continue;
    const bool scan = block.bbox.area() > 0.8 * page_area && page_chars < 30;
    if (!scan) parts.push_back("> ![原文图片](" + name + ")");
    Json record = Json::object();
    record["page"] = number;
    record["kind"] = scan ? "page-raster" : "figure";
    record["image"] = name;
    record["bbox"] = block.bbox.to_json();
    records.push_back(std::move(record));
  }
  cropper.flush(false);

  try {
    const std::vector<pdf::Rect> clusters = page.drawing_clusters();
    for (std::size_t k = 0; k < clusters.size(); ++k) {
      const pdf::Rect& box = clusters[k];
      if (box.width() < 90 || box.height() < 55 || box.area() > 0.65 * page_area) continue;
      const std::string name = crop_name("vector-p", number, "-", k);
      if (!cropper.crop(box.grown(25, 15, 25, 30).intersect(page_rect), name, "矢量图", box)) continue;
      parts.push_back("> ![原文矢量图表区域，第 " + std::to_string(number) + " 页](" + name + ")");
      Json record = Json::object();
      record["page"] = number;
      record["kind"] = "vector-review";
      record["image"] = name;
      record["bbox"] = box.to_json();
      records.push_back(std::move(record));
    }
  } catch (const std::exception&) {
    // A failing drawing analysis leaves what it added and the rest of the page.
  }
  cropper.flush(true);

  try {
    for (std::size_t t = 0; t < tables.size(); ++t) {
      const pdf::Table& table = tables[t];
      const std::string name = crop_name("table-p", number, "-", t);
      if (!cropper.crop(table.bbox, name, "表格", table.bbox)) continue;
      const std::string md = table.markdown();
      const std::string crop_link = "> ![原表，第 " + std::to_string(number) + " 页](" + name + ")";
      // Cells whose glyphs carry no text (big delimiters, unmapped symbols) would fail the page's
      // text check and cost the whole page its prose: such a table shows as its crop only.
      if (quality::text_defects(md).empty()) {
        parts.push_back("> " + text::replace_all(md, "\n", "\n> ") + "\n>\n" + crop_link);
      } else {
        parts.push_back(crop_link);
      }
      Json record = Json::object();
      record["page"] = number;
      record["kind"] = "table-review";
      record["image"] = name;
      record["bbox"] = table.bbox.to_json();
      record["markdown"] = md;
      records.push_back(std::move(record));
    }
  } catch (const std::exception&) {
    // As above: the table finder's failure ends only the table part.
  }
  cropper.flush(true);

  return text::join(parts, "\n\n");
}

}  // namespace rovuqx::engine
