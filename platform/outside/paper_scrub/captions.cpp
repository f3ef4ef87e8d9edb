// Figure captions kept with their figures.
#include <string>

#include "base/rx.h"
#include "platform/outside/paper_scrub/paper_scrub.h"

namespace rovuqx::paper_scrub {

// Copies fenced code unchanged and rewrites only the text between fences, so sample Markdown
// inside a fence keeps its blank lines.
std::string group_figure_captions(std::string_view markdown) {
  static const rx::Regex fence(R"((?ms)^ {0,3}(`{3,}|~{3,})[^\n]*\n.*?^ {0,3}\1[ \t]*$)");
  // The lookahead leaves the caption unconsumed: an image line, two blank lines and "Figure 2"
  // become the image line directly followed by "Figure 2".
  static const rx::Regex caption_gap(
      R"((?m)^([ \t]*!\[[^\]\n]*\]\([^\n)]*\)[ \t]*)\n(?:[ \t]*\n)+(?=[ \t]*(?:Figure|Fig\.|图)\s*\d))");
  std::string out;
  std::size_t at = 0;
  for (const rx::Match& code : fence.finditer(markdown)) {
    out += caption_gap.sub(markdown.substr(at, code.start() - at), "\\1\n");
    out += code.group();
    at = code.end();
  }
  out += caption_gap.sub(markdown.substr(at), "\\1\n");
  return out;
}

}  // namespace rovuqx::paper_scrub
