// The generated two-column paper of the convert benchmarks: a title block on the first page, a
// numbered heading at the top of each column, prose whose lines never recur from page to page, and
// one display formula a page set in a math font.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::runtime::testing {

namespace fs = std::filesystem;

namespace detail {

inline constexpr double kWidth = 612, kHeight = 792;

// Words of the generated prose; a line's words depend on its page and place, so that no line
// recurs from page to page and passes for a running head.
inline const char* const kWords[] = {"the",      "method",  "reads",  "each",     "page",    "of",       "a",
                                     "paper",    "and",     "keeps",  "its",      "text",    "in",       "order",
                                     "while",    "figures", "tables", "formulas", "become",  "pictures", "for",
                                     "later",    "checks",  "every",  "column",   "line",    "holds",    "words",
                                     "measured", "results", "follow", "from",     "earlier", "sections"};

inline std::string prose_line(int page, int column, int row) {
  std::string text;
  std::uint32_t h = static_cast<std::uint32_t>(page * 7919 + column * 104729 + row * 15485863);
  for (int w = 0; w < 9; ++w) {
    h = h * 1664525u + 1013904223u;
    text += (w ? " " : "") + std::string(kWords[(h >> 8) % (sizeof kWords / sizeof *kWords)]);
  }
  return text + (row % 6 == 5 ? "." : "");
}

// A two-column page: the title block on the first page, a numbered heading at the top of each
// column, prose, and one display formula set in a math font.
inline std::string paper_page(int page) {
  std::string c;
  double top = 72;
  if (page == 1) {
    c += pdf::text_line(150, 72, kHeight, {{"Reading Native Layers of Generated Papers", 16, 0, "F2"}});
    c += pdf::text_line(250, 96, kHeight, {{"A. Example", 11}});
    c += pdf::text_line(72, 124, kHeight, {{"Abstract", 10, 0, "F2"}});
    for (int row = 0; row < 4; ++row)
      c += pdf::text_line(72, 138 + 12.0 * row, kHeight, {{prose_line(0, 0, row) + " " + prose_line(0, 1, row), 9}});
    top = 200;
  }
  for (int column = 0; column < 2; ++column) {
    const double x = column ? 320 : 72;
    double y = top;
    c += pdf::text_line(
        x, y, kHeight,
        {{std::to_string(2 * page + column - 1) + " " + prose_line(page, column, 99).substr(0, 24), 11, 0, "F2"}});
    y += 20;
    for (int row = 0; y < 700; ++row, y += 12) {
      if (column == 1 && row == 12) {
        c += pdf::text_line(x + 40, y + 6, kHeight, {{"f(x) = a x + b", 12, 0, "F3"}});
        y += 24;
      }
      c += pdf::text_line(x, y, kHeight, {{prose_line(page, column, row), 9}});
    }
  }
  c += pdf::text_line(300, 750, kHeight, {{std::to_string(page), 9}});
  return c;
}

}  // namespace detail

// Writes paper-<pages>.pdf into `folder` and returns its path.
inline fs::path write_bench_paper(const fs::path& folder, int pages) {
  using namespace detail;
  pdf::Builder b;
  b.font("F1", "Times-Roman").font("F2", "Times-Bold").font("F3", "CMMI10");
  for (int p = 1; p <= pages; ++p) b.page(kWidth, kHeight, paper_page(p));
  const fs::path file = folder / ("paper-" + std::to_string(pages) + ".pdf");
  b.save(file);
  return file;
}

}  // namespace rovuqx::runtime::testing
