// Spans built by hand, with evenly spaced character records, for the reader's unit tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "code/title_page_reader/title_page_reader_internal.h"

namespace rovuqx::title_page_reader::testing {

// A span of `text` starting at x on baseline y; each character is `advance` wide (default half
// the size), so the span ends at x + characters × advance.
inline Span span(std::string_view text, double x, double y, double size = 10, std::string font = "times-roman",
                 double advance = -1) {
  if (advance < 0) advance = size * 0.5;
  Span s;
  s.text = std::string(text);
  s.x = x;
  s.y = y;
  s.size = size;
  s.font = std::move(font);
  double pen = x;
  for (char32_t c : text::to_u32(text)) {
    s.chars.push_back({c, {pen, y}, {pen, y - size * 0.7, pen + advance, y + size * 0.2}});
    pen += advance;
  }
  s.right = pen;
  return s;
}

inline Row row_of(const std::vector<Span>& spans) { return detail::pointers(spans); }

}  // namespace rovuqx::title_page_reader::testing
