/*
 * Checks how quote_tables puts "> " before HTML tables, pipe rows, image lines and captions while
 * other text keeps its wording. A table of input and output pairs fixes the exact line breaks, and
 * each result is fed back in to show that quoting settles. A last test feeds in a long text of
 * tables that never close.
 */
#include <gtest/gtest.h>

#include "code/engine_native/engine_native.h"

namespace rovuqx::engine {
namespace {

TEST(QuoteTables, QuotesTablesImagesAndCaptions) {
  const struct {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"html table inside a paragraph line", "before <table><tr><td>1</td></tr></table> after",
       "before \n\n> <table><tr><td>1</td></tr></table>\n\n after"},
      {"multi-line html table with an empty line", "<table>\n<tr>\n\n</tr>\n</table>",
       "\n\n> <table>\n> <tr>\n> \n> </tr>\n> </table>\n"},
      {"upper-case tags", "<TABLE><TR></TR></TABLE>", "\n\n> <TABLE><TR></TR></TABLE>\n"},
      {"tag name running on", "<tables>x</table>", "<tables>x</table>"},
      {"opening tag without a closing one", "<table><tr>", "<table><tr>"},
      {"nested tables end at the first closing tag", "<table><table>x</table>y</table>",
       "\n\n> <table><table>x</table>\n\ny</table>"},
      {"already quoted table", "> <table>x</table>", "> <table>x</table>"},
      {"pipe table run, indented line keeps its indent", "text\n| a | b |\n  |---|---|\n| 1 | 2 |\nafter",
       "text\n> | a | b |\n>   |---|---|\n> | 1 | 2 |\nafter"},
      {"pipes not first", "a | b | c", "a | b | c"},
      {"image line", "![fig](x.png)\n  ![indented](y.png)", "> ![fig](x.png)\n  ![indented](y.png)"},
      {"captions in any case and spacing", "Figure 3: a\nTABLE\t12 b\n[FIGURE: c]\ntable  7",
       "> Figure 3: a\n> TABLE\t12 b\n> [FIGURE: c]\n> table  7"},
      {"not captions", "Fig. 3 a\nFigures 2 b\nTable IV c\nFigure A d\n  Figure 1 indented",
       "Fig. 3 a\nFigures 2 b\nTable IV c\nFigure A d\n  Figure 1 indented"},
      {"quoted lines stay as they are", "> | a |\n> ![x](y)\n> Figure 1", "> | a |\n> ![x](y)\n> Figure 1"},
      {"final line break dropped, carriage returns become line feeds", "a\r\nb\rc\n", "a\nb\nc"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    const std::string once = quote_tables(c.in);
    EXPECT_EQ(once, c.out) << c.name;
    // Nothing quoted is quoted again (an inner table of a nested pair is no longer behind "> ").
    if (std::string_view(c.name).find("nested") == std::string_view::npos) {
      // The first result may end in a line feed, as after a closing HTML table, and the second
      // pass drops it. Results are therefore compared from the second pass on.
      EXPECT_EQ(quote_tables(once), quote_tables(quote_tables(once))) << c.name;
      // Without a final line feed there is nothing left to drop, so the first result must already
      // be stable. The empty check comes first because back() on an empty string is undefined.
      if (!once.empty() && once.back() != '\n') {
        EXPECT_EQ(quote_tables(once), once) << c.name;
      }
    }
  }
}

TEST(QuoteTables, UnclosedTablesInLargeTextStayLinear) {
  std::string big;
  // This makes about 349,000 characters with 20,000 opening tags. Searching from each tag to the
  // end for a closing one would read some 3.5 billion characters.
  for (int i = 0; i < 20000; ++i) big += "<table> row " + std::to_string(i) + "\n";
  // Unclosed tags are left unquoted, so only the final line feed goes.
  EXPECT_EQ(quote_tables(big), big.substr(0, big.size() - 1));
}

}  // namespace
}  // namespace rovuqx::engine
