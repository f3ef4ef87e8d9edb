// Internal pieces of paper_scrub, open to its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::paper_scrub::detail {

// What a block of Markdown is, by its first line.
enum class Kind {
  Prose,    // an ordinary paragraph
  Heading,  // "#" to "######"
  List,     // "-", "*", "+" or "1." items
  Quote,    // ">" lines
  Table,    // "|" rows
  Comment,  // an HTML comment line, such as the source-page marker
  Image,    // a line that is only an image link
  Fence,    // fenced code, to its closing fence (blank lines inside included)
  Math,     // display math ($$…$$, \[…\], \begin{env}…\end{env}), to its closer
};

struct Block {
  Kind kind = Kind::Prose;
  std::vector<std::string> lines;  // without their line ends
};

// The blocks of a Markdown text: runs of lines between blank lines, except that fenced code and
// display math run to their closers and always start a block of their own. An opener without a
// closer is an ordinary line. Line ends "\r\n" and "\r" count as "\n".
std::vector<Block> blocks(std::string_view markdown);

// The blocks written back, one blank line between them.
std::string join_blocks(const std::vector<Block>& blocks);

// Whether a block's text may be rewritten: fenced code, math and tables are kept as they are.
bool rewritable(const Block& block);

}  // namespace rovuqx::paper_scrub::detail
