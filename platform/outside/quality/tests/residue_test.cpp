#include <gtest/gtest.h>

#include "platform/outside/quality/quality.h"

using rovuqx::quality::english_residue;

TEST(EnglishResidue, NamesLowerCaseEnglishWordsTheTranslationKept) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(english_residue("We minimize the expected cost.", "我们最小化 the 期望 cost，cost。"),
            (Words{"the", "cost", "cost"}));
  // Names and acronyms stay English on purpose; words the source does not use are no residue.
  EXPECT_EQ(english_residue("Smith uses CVaR and MILP.", "Smith 使用 CVaR 与 MILP，见 appendix。"), Words{});
  EXPECT_EQ(english_residue("", "中文"), Words{});
}
