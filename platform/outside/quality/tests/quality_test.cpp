/*
 * Checks that text_defects returns an empty list for clean text and the exact defect names for
 * damaged text.
 */
#include "platform/outside/quality/quality.h"

#include <gtest/gtest.h>

namespace rovuqx::quality {
namespace {

using Names = std::vector<std::string>;

TEST(TextDefects, CleanTextHasNone) {
  // These rows guard against false alarms: a 22-letter word and a 41-letter URL segment pass,
  // while the 40-letter run in the next test is reported.
  for (const char* clean : {"", "Plain English prose, with numbers 1.5 and (parentheses).",
                            "中文译文没有问题。", "Électricité — “quoted” text…", "See https://example.org/averyveryverylongpathsegmentwithoutbreaks",
                            "internationalization and counterrevolutionaries", "Tabs\tand\nnew lines\r\n"}) {
    EXPECT_EQ(text_defects(clean), Names{}) << clean;
  }
}

TEST(TextDefects, NamesEachKindOfDamage) {
  const struct {
    std::string text;
    // A kind is named once however often it occurs, as with two cid marks. The byte FF, never
    // valid in UTF-8, shares its name with U+FFFD.
    Names expected;
  } cases[] = {
      {"bad \xEF\xBF\xBD glyph", {"replacement-character"}},
      {"(cid:12)(cid:7) text", {"unmapped-glyphs"}},
      {"bell\x07 here", {"control-characters"}},
      {"private \xEE\x80\x81 use", {"private-use-characters"}},
      {"caf\xC3\x83\xC2\xA9 and donâ€™t", {"mojibake"}},
      {"thesewordsareruntogetherwithoutanyspaces at all", {"run-together-words"}},
      {"\xFF broken utf8 (cid:1)", {"replacement-character", "unmapped-glyphs"}},
  };
  for (const auto& c : cases) EXPECT_EQ(text_defects(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace rovuqx::quality
