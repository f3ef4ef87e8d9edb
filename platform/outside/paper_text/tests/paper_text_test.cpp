/*
 * Compares short literals with their cleaned form, non-ASCII text included.
 */
#include <gtest/gtest.h>

#include "platform/outside/paper_text/paper_text.h"

using rovuqx::paper_text::for_context;

TEST(PaperText, KeepsLinesAndDropsControlCharacters) {
  EXPECT_EQ(for_context("a\r\nb\rc\n"), "a\nb\nc\n");
  // The explicit length of 8 carries the text past its embedded NUL.
  EXPECT_EQ(for_context(std::string("x\0y\x07z\x7f\tw", 8)), "xyz\tw");
  EXPECT_EQ(for_context("中文 $x$\u2028end"), "中文 $x$\u2028end");
  EXPECT_EQ(for_context(""), "");
}
