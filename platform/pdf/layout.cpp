// Page geometry that MuPDF's C library leaves to its users: superscript spans, clusters of
// drawings and ruled tables.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <numeric>
#include <unordered_map>

#include "base/text.h"
#include "platform/pdf/pdf_internal.h"

namespace rovuqx::pdf {

namespace detail {

void mark_superscripts(Line& line) {
  if (line.spans.size() < 2) return;
  std::map<double, std::size_t> chars_by_size;
  for (const Span& s : line.spans) {
    std::size_t n = 0;
    for (char32_t c : text::to_u32(s.text)) n += text::is_space(c) ? 0 : 1;
    if (n) chars_by_size[s.size] += n;
  }
  if (chars_by_size.empty()) return;
  double dominant = 0;
  std::size_t best = 0;
  for (const auto& [size, n] : chars_by_size) {
    if (n >= best) {  // ascending sizes: ">=" keeps the larger on a tie
      best = n;
      dominant = size;
    }
  }
  const double ux = line.dir.y, uy = -line.dir.x;  // "up", across the baseline
  double base = 0;
  int count = 0;
  for (const Span& s : line.spans) {
    if (s.size == dominant) {
      base += s.origin.x * ux + s.origin.y * uy;
      ++count;
    }
  }
  base /= count;
  for (Span& s : line.spans) {
    if (text::strip(s.text).empty()) continue;
    const double rise = s.origin.x * ux + s.origin.y * uy - base;
    if (s.size <= 0.85 * dominant && rise > 0.15 * dominant) s.flags |= SUPERSCRIPT;
  }
}

namespace {

struct UnionFind {
  std::vector<std::size_t> parent;
  explicit UnionFind(std::size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), 0); }
  std::size_t find(std::size_t i) {
    while (parent[i] != i) {
      parent[i] = parent[parent[i]];
      i = parent[i];
    }
    return i;
  }
  // The smaller index stays the root, so a group's root is its first member.
  void unite(std::size_t a, std::size_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (b < a) std::swap(a, b);
    parent[b] = a;
  }
};

}  // namespace

namespace {

struct Group {
  std::size_t first;  // index of the group's first member
  Rect box;
};

// One round of grouping: groups whose grown boxes intersect join, transitively. A uniform grid
// keeps the pair tests local; each box is entered in every cell its grown box covers.
std::vector<Group> join_round(const std::vector<Group>& groups, double tolerance) {
  const std::size_t n = groups.size();
  UnionFind uf(n);
  constexpr double CELL = 32.0;
  std::unordered_map<std::int64_t, std::vector<std::size_t>> grid;
  auto cell_of = [](double v) { return static_cast<std::int64_t>(std::floor(v / CELL)); };
  std::vector<Rect> grown(n);
  for (std::size_t i = 0; i < n; ++i) grown[i] = groups[i].box.grown(tolerance, tolerance, tolerance, tolerance);
  for (std::size_t i = 0; i < n; ++i) {
    const Rect& g = grown[i];
    const std::int64_t cx0 = cell_of(g.x0), cx1 = cell_of(g.x1), cy0 = cell_of(g.y0), cy1 = cell_of(g.y1);
    for (std::int64_t cy = cy0; cy <= cy1; ++cy) {
      for (std::int64_t cx = cx0; cx <= cx1; ++cx) {
        auto& members = grid[(cy << 32) ^ (cx & 0xFFFFFFFF)];
        for (std::size_t j : members) {
          if (uf.find(i) != uf.find(j) && g.intersects(grown[j])) uf.unite(i, j);
        }
        members.push_back(i);
      }
    }
  }
  std::map<std::size_t, Group> joined;  // by root, the group's smallest index
  for (std::size_t i = 0; i < n; ++i) {
    auto [it, fresh] = joined.emplace(uf.find(i), groups[i]);
    if (!fresh) {
      it->second.first = std::min(it->second.first, groups[i].first);
      it->second.box = it->second.box.include(groups[i].box);
    }
  }
  std::vector<Group> out;
  out.reserve(joined.size());
  for (auto& [root, g] : joined) out.push_back(g);
  std::sort(out.begin(), out.end(), [](const Group& a, const Group& b) { return a.first < b.first; });
  return out;
}

}  // namespace

std::vector<Rect> cluster_boxes(const std::vector<Rect>& boxes, double tolerance) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < boxes.size(); ++i)
    if (!boxes[i].is_empty()) groups.push_back({i, boxes[i]});
  // A joined group's box may reach groups none of its members reached: repeat until stable.
  while (!groups.empty()) {
    std::vector<Group> next = join_round(groups, tolerance);
    const bool stable = next.size() == groups.size();
    groups = std::move(next);
    if (stable) break;
  }
  std::vector<Rect> out;
  out.reserve(groups.size());
  for (const Group& g : groups) out.push_back(g.box);
  return out;
}

std::string escape_cell(std::string_view cell) {
  std::string out;
  out.reserve(cell.size());
  for (std::size_t i = 0; i < cell.size(); ++i) {
    const char c = cell[i];
    const char next = i + 1 < cell.size() ? cell[i + 1] : '\0';
    if (c == '|' || c == '$') {
      out += '\\';
      out += c;
    } else if (c == '\\') {
      out += "&#92;";
    } else if (c == '<' &&
               (std::isalpha(static_cast<unsigned char>(next)) || next == '/' || next == '!' || next == '?')) {
      out += "&lt;";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// A rule: horizontal (pos = y, from a to b in x) or vertical (pos = x, from a to b in y).
struct Rule {
  double pos, a, b;
};

constexpr double SNAP = 1.0;   // rules this close in position are one rule
constexpr double JOIN = 2.0;   // collinear pieces with gaps up to this are one rule
constexpr double TOUCH = 2.0;  // how far a rule may miss another and still meet it
constexpr std::size_t MAX_CELLS = 10000;

std::vector<Rule> merge_rules(std::vector<Rule> rules) {
  std::sort(rules.begin(), rules.end(), [](const Rule& x, const Rule& y) {
    return x.pos != y.pos ? x.pos < y.pos : x.a < y.a;
  });
  std::vector<Rule> out;
  std::size_t i = 0;
  while (i < rules.size()) {
    std::size_t j = i;
    while (j < rules.size() && rules[j].pos - rules[i].pos <= SNAP) ++j;
    std::vector<Rule> group(rules.begin() + static_cast<std::ptrdiff_t>(i), rules.begin() + static_cast<std::ptrdiff_t>(j));
    std::sort(group.begin(), group.end(), [](const Rule& x, const Rule& y) { return x.a < y.a; });
    double pos_sum = 0;
    int pos_n = 0;
    Rule cur = group.front();
    for (const Rule& r : group) {
      if (r.a <= cur.b + JOIN) {
        cur.b = std::max(cur.b, r.b);
      } else {
        cur.pos = pos_sum / pos_n;
        out.push_back(cur);
        cur = r;
        pos_sum = 0;
        pos_n = 0;
      }
      pos_sum += r.pos;
      ++pos_n;
    }
    cur.pos = pos_sum / pos_n;
    out.push_back(cur);
    i = j;
  }
  return out;
}

void add_rule_from_box(const Rect& r, std::vector<Rule>& h, std::vector<Rule>& v) {
  if (r.height() <= 3 && r.width() >= 3) {
    h.push_back({(r.y0 + r.y1) / 2, r.x0, r.x1});
  } else if (r.width() <= 3 && r.height() >= 3) {
    v.push_back({(r.x0 + r.x1) / 2, r.y0, r.y1});
  }
}

bool axis_aligned(const Segment& s) {
  return std::abs(s.a.x - s.b.x) <= 0.5 || std::abs(s.a.y - s.b.y) <= 0.5;
}

// Values within `tol` of each other become one (their mean), sorted.
std::vector<double> snap_values(std::vector<double> values, double tol) {
  std::sort(values.begin(), values.end());
  std::vector<double> out;
  std::size_t i = 0;
  while (i < values.size()) {
    std::size_t j = i;
    double sum = 0;
    while (j < values.size() && values[j] - values[i] <= tol) sum += values[j++];
    out.push_back(sum / static_cast<double>(j - i));
    i = j;
  }
  return out;
}

struct Glyph {
  Point center;
  Rect box;
  char32_t c;
  double size;
  const Line* line;
};

// One row of a table ruled only across: the glyphs of the lines that share a baseline band.
struct Row {
  Rect box;
  std::vector<const Glyph*> glyphs;
};

// Runs of a row's glyphs (spaces aside) separated by gaps wider than `gap`, left to right.
std::vector<std::pair<double, double>> runs(std::vector<std::pair<double, double>> spans, double gap) {
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<double, double>> out;
  for (const auto& s : spans) {
    if (!out.empty() && s.first - out.back().second <= gap) {
      out.back().second = std::max(out.back().second, s.second);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

// The text of a cell's glyphs, read line by line: a row takes in every line that shares its band,
// so a cell may hold lines stacked one above the other ("Table" over "Captions"), whose letters
// sorted by x alone would interleave. Lines at one height (pieces of one printed line) read as one,
// left to right; the printed lines read from top to bottom, a space between them.
// The baseline of a line's main type: that of its largest span (a sub- or superscript, set
// smaller, sits off it).
std::pair<double, double> baseline(const Line& line) {
  const Span* main = nullptr;
  for (const Span& s : line.spans)
    if (!main || s.size > main->size) main = &s;
  if (!main) return {(line.bbox.y0 + line.bbox.y1) / 2, line.bbox.height()};
  return {main->origin.y, main->size};
}

// Lines stacked one above the other whose boxes overlap (tall math glyphs, a subscript reaching
// into the line below) are still two lines: a line joins a band when its baseline lies within
// half the type's size of the band's, as a sub- or superscript of the band's line does.
bool same_band(const Line& a, const Line& b) {
  const auto [ya, sa] = baseline(a);
  const auto [yb, sb] = baseline(b);
  return std::abs(ya - yb) < 0.5 * std::max(sa, sb);
}

std::string read_by_lines(const std::vector<const Glyph*>& glyphs) {
  std::vector<const Line*> lines;
  for (const Glyph* g : glyphs)
    if (std::find(lines.begin(), lines.end(), g->line) == lines.end()) lines.push_back(g->line);
  std::stable_sort(lines.begin(), lines.end(),
                   [](const Line* a, const Line* b) { return baseline(*a).first < baseline(*b).first; });
  std::unordered_map<const Line*, std::size_t> band_of;
  const Line* band_first = nullptr;
  std::size_t bands = 0;
  for (const Line* l : lines) {
    if (!band_first || !same_band(*band_first, *l)) {
      band_first = l;
      ++bands;
    }
    band_of[l] = bands - 1;
  }
  std::vector<std::pair<std::size_t, const Glyph*>> ordered;
  ordered.reserve(glyphs.size());
  for (const Glyph* g : glyphs) ordered.emplace_back(band_of[g->line], g);
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->center.x < b.second->center.x;
  });
  std::string out;
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    if (i && ordered[i].first != ordered[i - 1].first) out += ' ';
    text::append_utf8(out, ordered[i].second->c);
  }
  return out;
}

// Tables ruled only by horizontal lines (booktabs, or \hline without vertical rules): three or
// more rules of the same extent, one above the other, with rows of text between them. The
// columns are the gaps that run through every row of the body (the rows below the first inner
// rule, when there is one, so that a heading spanning two columns does not join them); the text
// of a heading that spans columns goes into the first of them.
std::vector<Table> horizontal_rule_tables(std::vector<Rule> rules, const std::vector<Glyph>& glyphs) {
  std::vector<Table> out;
  if (rules.size() < 3 || rules.size() > 2000) return out;
  std::sort(rules.begin(), rules.end(), [](const Rule& x, const Rule& y) { return x.pos < y.pos; });
  std::vector<bool> used(rules.size(), false);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (used[i] || rules[i].b - rules[i].a < 20) continue;
    // The rules of this extent, top to bottom, cut into runs where prose stands between two of
    // them: a line wider than 60 % of the rules, or one that reaches beyond them.
    std::vector<std::size_t> run{i};
    used[i] = true;
    auto flush = [&](std::vector<std::size_t>& r) {
      if (r.size() >= 3) {
        std::vector<double> ys;
        for (std::size_t k : r) ys.push_back(rules[k].pos);
        double x0 = rules[r.front()].a, x1 = rules[r.front()].b;
        for (std::size_t k : r) {
          x0 = std::min(x0, rules[k].a);
          x1 = std::max(x1, rules[k].b);
        }
        const Rect box{x0, ys.front(), x1, ys.back()};
        // Rows: glyphs inside the box, grouped by line and then by baseline band.
        std::vector<Row> rows;
        std::vector<std::size_t> row_of_line;
        std::vector<const Line*> seen_lines;
        for (const Glyph& g : glyphs) {
          if (!box.contains(g.center)) continue;
          std::size_t line_index =
              static_cast<std::size_t>(std::find(seen_lines.begin(), seen_lines.end(), g.line) - seen_lines.begin());
          if (line_index == seen_lines.size()) {
            seen_lines.push_back(g.line);
            std::size_t r = 0;
            while (r < rows.size() && !same_row(rows[r].box, g.line->bbox)) ++r;
            if (r == rows.size()) rows.push_back({g.line->bbox, {}});
            rows[r].box = rows[r].box.include(g.line->bbox);
            row_of_line.push_back(r);
          }
          rows[row_of_line[line_index]].glyphs.push_back(&g);
        }
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.box.y0 < b.box.y0; });
        // Body rows: below the first inner rule, when some rows stand below it.
        std::vector<const Row*> body;
        for (const Row& row : rows)
          if (row.box.y0 >= ys[1] - TOUCH) body.push_back(&row);
        if (body.empty() || ys.size() < 3)
          for (const Row& row : rows) body.push_back(&row);
        double size = 0;
        std::size_t counted = 0;
        std::vector<std::pair<double, double>> spans;
        for (const Row* row : body) {
          for (const Glyph* g : row->glyphs) {
            if (text::is_space(g->c)) continue;
            spans.push_back({g->box.x0, g->box.x1});
            size += g->size;
            ++counted;
          }
        }
        const double gap = counted ? 0.6 * size / static_cast<double>(counted) : 6.0;
        const std::vector<std::pair<double, double>> columns = runs(spans, gap);
        if (rows.size() >= 2 && columns.size() >= 2 && rows.size() * columns.size() <= MAX_CELLS) {
          std::vector<std::vector<std::string>> cells(rows.size(), std::vector<std::string>(columns.size()));
          std::size_t filled = 0;
          for (std::size_t r = 0; r < rows.size(); ++r) {
            // Each run of the row goes to the first column it reaches.
            std::vector<std::pair<double, double>> row_spans;
            for (const Glyph* g : rows[r].glyphs)
              if (!text::is_space(g->c)) row_spans.push_back({g->box.x0, g->box.x1});
            for (const auto& [a, b] : runs(row_spans, gap)) {
              std::size_t c = 0;
              while (c + 1 < columns.size() && columns[c].second < a) ++c;
              std::vector<const Glyph*> cell_glyphs;
              for (const Glyph* g : rows[r].glyphs)
                if (g->center.x >= a && g->center.x <= b) cell_glyphs.push_back(g);
              const std::string cell = read_by_lines(cell_glyphs);
              std::string& target = cells[r][c];
              if (!target.empty()) target += ' ';
              target += cell;
            }
            for (std::string& cell : cells[r]) {
              cell = text::join(text::split(cell), " ");
              if (!cell.empty()) ++filled;
            }
          }
          if (filled >= 2) out.push_back({box, std::move(cells)});
        }
      }
      r.clear();
    };
    for (std::size_t j = i + 1; j < rules.size(); ++j) {
      if (used[j] || std::abs(rules[j].a - rules[i].a) > TOUCH || std::abs(rules[j].b - rules[i].b) > TOUCH) continue;
      const double top = rules[run.back()].pos, bottom = rules[j].pos;
      const double width = rules[i].b - rules[i].a;
      bool prose = false;
      for (const Glyph& g : glyphs) {
        if (g.center.y <= top || g.center.y >= bottom) continue;
        const Rect& l = g.line->bbox;
        if (l.x1 < rules[i].a - TOUCH || l.x0 > rules[i].b + TOUCH) continue;  // beside the rules
        if (l.width() > 0.6 * width || l.x0 < rules[i].a - TOUCH || l.x1 > rules[i].b + TOUCH) {
          prose = true;
          break;
        }
      }
      if (prose) flush(run);
      run.push_back(j);
      used[j] = true;
    }
    flush(run);
  }
  return out;
}

}  // namespace

std::vector<Table> find_tables(const std::vector<Drawing>& drawings, const TextPage& text, const Rect& page) {
  std::vector<Rule> hs, vs;
  for (const Drawing& d : drawings) {
    if (d.invisible() || !d.bbox.intersects(page)) continue;
    if (d.stroked) {
      for (const Segment& s : d.segments) {
        const double dx = std::abs(s.b.x - s.a.x), dy = std::abs(s.b.y - s.a.y);
        if (dy <= 0.5 && dx >= 3) {
          hs.push_back({(s.a.y + s.b.y) / 2, std::min(s.a.x, s.b.x), std::max(s.a.x, s.b.x)});
        } else if (dx <= 0.5 && dy >= 3) {
          vs.push_back({(s.a.x + s.b.x) / 2, std::min(s.a.y, s.b.y), std::max(s.a.y, s.b.y)});
        }
      }
      continue;
    }
    // A fill draws rules as thin rectangles, often several in one path.
    const auto& segs = d.segments;
    if (d.curves == 0 && !segs.empty() && segs.size() % 4 == 0 && std::all_of(segs.begin(), segs.end(), axis_aligned)) {
      for (std::size_t k = 0; k < segs.size(); k += 4) {
        Rect box{segs[k].a.x, segs[k].a.y, segs[k].a.x, segs[k].a.y};
        for (std::size_t m = k; m < k + 4; ++m) {
          for (const Point& p : {segs[m].a, segs[m].b}) {
            box.x0 = std::min(box.x0, p.x);
            box.y0 = std::min(box.y0, p.y);
            box.x1 = std::max(box.x1, p.x);
            box.y1 = std::max(box.y1, p.y);
          }
        }
        add_rule_from_box(box, hs, vs);
      }
    } else {
      add_rule_from_box(d.bbox, hs, vs);
    }
  }
  if (hs.empty()) return {};
  hs = merge_rules(std::move(hs));
  vs = merge_rules(std::move(vs));

  // Rules that meet form one grid.
  const std::size_t nh = hs.size();
  UnionFind uf(nh + vs.size());
  std::vector<std::size_t> v_order(vs.size());
  std::iota(v_order.begin(), v_order.end(), 0);
  std::sort(v_order.begin(), v_order.end(), [&](std::size_t x, std::size_t y) { return vs[x].pos < vs[y].pos; });
  for (std::size_t i = 0; i < nh; ++i) {
    const Rule& h = hs[i];
    auto lo = std::lower_bound(v_order.begin(), v_order.end(), h.a - TOUCH,
                               [&](std::size_t k, double x) { return vs[k].pos < x; });
    for (auto it = lo; it != v_order.end() && vs[*it].pos <= h.b + TOUCH; ++it) {
      const Rule& v = vs[*it];
      if (h.pos >= v.a - TOUCH && h.pos <= v.b + TOUCH) uf.unite(i, nh + *it);
    }
  }
  std::map<std::size_t, std::pair<std::vector<Rule>, std::vector<Rule>>> grids;
  for (std::size_t i = 0; i < nh; ++i) grids[uf.find(i)].first.push_back(hs[i]);
  for (std::size_t k = 0; k < vs.size(); ++k) grids[uf.find(nh + k)].second.push_back(vs[k]);

  // Characters with their line, once, for every grid.
  std::vector<Glyph> glyphs;
  for (const Block& b : text.blocks) {
    for (const Line& l : b.lines) {
      for (const Span& s : l.spans) {
        for (const Char& ch : s.chars) {
          glyphs.push_back({{(ch.bbox.x0 + ch.bbox.x1) / 2, (ch.bbox.y0 + ch.bbox.y1) / 2}, ch.bbox, ch.c, s.size, &l});
        }
      }
    }
  }

  std::vector<Table> tables;
  std::vector<Rule> free_rules;  // horizontal rules that meet no vertical one
  for (auto& [root, grid] : grids) {
    auto& [gh, gv] = grid;
    if (gv.empty()) free_rules.insert(free_rules.end(), gh.begin(), gh.end());
    if (gh.empty() || gv.empty()) continue;
    std::vector<double> xv, yv;
    double hx0 = gh.front().a, hx1 = gh.front().b, vy0 = gv.front().a, vy1 = gv.front().b;
    for (const Rule& h : gh) {
      yv.push_back(h.pos);
      hx0 = std::min(hx0, h.a);
      hx1 = std::max(hx1, h.b);
    }
    for (const Rule& v : gv) {
      xv.push_back(v.pos);
      vy0 = std::min(vy0, v.a);
      vy1 = std::max(vy1, v.b);
    }
    // Open sides (no outer rule) end where the rules of the other direction end.
    xv.push_back(hx0);
    xv.push_back(hx1);
    yv.push_back(vy0);
    yv.push_back(vy1);
    const std::vector<double> xs = snap_values(std::move(xv), TOUCH);
    const std::vector<double> ys = snap_values(std::move(yv), TOUCH);
    if (xs.size() < 2 || ys.size() < 2) continue;
    const std::size_t cols = xs.size() - 1, rows = ys.size() - 1;
    // A grid of more cells than any table has is hatching or a chart grid, not a table.
    if (cols * rows < 2 || cols * rows > MAX_CELLS) continue;
    const Rect box{xs.front(), ys.front(), xs.back(), ys.back()};
    if (box.width() < 20 || box.height() < 8) continue;

    auto v_boundary = [&](std::size_t k, std::size_t r) {  // rule at xs[k] across row r
      const double mid = (ys[r] + ys[r + 1]) / 2;
      return std::any_of(gv.begin(), gv.end(), [&](const Rule& v) {
        return std::abs(v.pos - xs[k]) <= TOUCH && mid >= v.a - TOUCH && mid <= v.b + TOUCH;
      });
    };
    auto h_boundary = [&](std::size_t k, std::size_t c) {  // rule at ys[k] across column c
      const double mid = (xs[c] + xs[c + 1]) / 2;
      return std::any_of(gh.begin(), gh.end(), [&](const Rule& h) {
        return std::abs(h.pos - ys[k]) <= TOUCH && mid >= h.a - TOUCH && mid <= h.b + TOUCH;
      });
    };

    std::vector<std::vector<std::string>> cells(rows, std::vector<std::string>(cols));
    std::vector<std::vector<const Line*>> last_line(rows, std::vector<const Line*>(cols, nullptr));
    for (const Glyph& g : glyphs) {
      if (!box.contains(g.center)) continue;
      std::size_t c = static_cast<std::size_t>(std::upper_bound(xs.begin(), xs.end(), g.center.x) - xs.begin());
      std::size_t r = static_cast<std::size_t>(std::upper_bound(ys.begin(), ys.end(), g.center.y) - ys.begin());
      c = std::clamp<std::size_t>(c, 1, cols) - 1;
      r = std::clamp<std::size_t>(r, 1, rows) - 1;
      while (c > 0 && !v_boundary(c, r)) --c;
      while (r > 0 && !h_boundary(r, c)) --r;
      std::string& cell = cells[r][c];
      if (last_line[r][c] && last_line[r][c] != g.line) cell += ' ';
      last_line[r][c] = g.line;
      text::append_utf8(cell, g.c);
    }
    std::size_t filled = 0;
    for (auto& row : cells) {
      for (auto& cell : row) {
        cell = text::join(text::split(cell), " ");
        if (!cell.empty()) ++filled;
      }
    }
    if (filled < 2) continue;
    tables.push_back({box, std::move(cells)});
  }
  for (Table& t : horizontal_rule_tables(free_rules, glyphs)) tables.push_back(std::move(t));
  std::stable_sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) {
    return a.bbox.y0 != b.bbox.y0 ? a.bbox.y0 < b.bbox.y0 : a.bbox.x0 < b.bbox.x0;
  });
  return tables;
}

}  // namespace detail

std::string Table::markdown() const {
  if (cells.empty()) return "";
  std::size_t cols = 0;
  for (const auto& row : cells) cols = std::max(cols, row.size());
  std::string out;
  for (std::size_t r = 0; r < cells.size(); ++r) {
    if (r) out += '\n';
    out += '|';
    for (std::size_t c = 0; c < cols; ++c) {
      if (c < cells[r].size()) out += detail::escape_cell(cells[r][c]);
      out += '|';
    }
    if (r == 0) {
      out += "\n|";
      for (std::size_t c = 0; c < cols; ++c) out += "---|";
    }
  }
  return out;
}

}  // namespace rovuqx::pdf
