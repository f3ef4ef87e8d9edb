/*
 * Checks the two ways of keeping text from being altered by the model. prepare_protected replaces
 * atoms with keep markers and appends what they stand for to a saved list; the six digits of a
 * marker are the index in that list. SentinelIds hands out the short copy numbers and avoids those
 * that could be confused with numbers in the source.
 */
#include <gtest/gtest.h>

#include "code/marian_runner/marian_runner.h"

namespace rovuqx::marian_runner {
namespace {

struct ProtectCase {
  std::string text;
  // When set, plain numbers such as 3.5 and -2 become atoms too; otherwise they stay in the text.
  bool freeze;
  std::string expected;
  std::vector<std::string> atoms;  // appended to the saved list
};

TEST(MarianPrepareProtected, ProtectsEachKindOfAtomExactly) {
  // The saved atom is what will appear in the translation, so dates and "from one to three" are
  // stored in Chinese. Near misses stay as text: "March 5th, 2021", the ungrouped 1,2345,
  // capitalised common words such as THE, and a parenthesis that merely mentions a year.
  const ProtectCase cases[] = {
      {"we describe a simple method here", true, "we describe a simple method here", {}},
      {"March 5, 2021 and March 2021", false, "ROVUKEEP000000END and ROVUKEEP000001END", {"2021年三月5日", "2021年三月"}},
      {"march 05 2021", false, "ROVUKEEP000000END", {"2021年三月05日"}},
      // A case-insensitive match with another spelling of a letter still finds its month.
      {"Auguſt 3, 2020", false, "ROVUKEEP000000END", {"2020年八月3日"}},
      {"5 March 2021", false, "5 ROVUKEEP000000END", {"2021年三月"}},
      {"March 5th, 2021", false, "March 5th, 2021", {}},
      {"May 2020", false, "ROVUKEEP000000END", {"2020年五月"}},
      {"1,234,567.5 and 12, 345", false, "ROVUKEEP000000END and ROVUKEEP000001END", {"1,234,567.5", "12, 345"}},
      {"2019, 2020 and 1,2345", false, "2019, 2020 and 1,2345", {}},
      {"ResNet50 on COCO2017 with 2.0.1-beta", false, "ROVUKEEP000000END on ROVUKEEP000001END with ROVUKEEP000002END",
       {"ResNet50", "COCO2017", "2.0.1-beta"}},
      {"max_new_tokens and LayerNorm", false, "ROVUKEEP000000END and ROVUKEEP000001END", {"max_new_tokens", "LayerNorm"}},
      {"THE AND IS IEEE GPUs CPLEX", false, "THE AND IS ROVUKEEP000000END ROVUKEEP000001END ROVUKEEP000002END",
       {"IEEE", "GPUs", "CPLEX"}},
      {"from one to three, From Two To Zero", false, "ROVUKEEP000000END, ROVUKEEP000001END", {"从一到三", "从二到零"}},
      {"中文NASA", false, "ROVUKEEP000000ENDNASA", {"中文"}},
      {"label (A.1) and Gurobi", false, "label ROVUKEEP000000END and ROVUKEEP000001END", {"(A.1)", "Gurobi"}},
      {"3.5 and 42", false, "3.5 and 42", {}},
      {"3.5 and -2 and 1e-3", true, "ROVUKEEP000000END and ROVUKEEP000001END and ROVUKEEP000002END", {"3.5", "-2", "1e-3"}},
      {"as shown (see also Section 2, 2019)", false, "as shown ROVUKEEP000000END", {"(参见 另见 节 2, 2019)"}},
      {"as shown (Smith et al., 2020a)", false, "as shown ROVUKEEP000000END", {"(Smith et al., 2020a)"}},
      {"as shown (van der Berg, 2019)", false, "as shown ROVUKEEP000000END", {"(van der Berg, 2019)"}},
      {"(we measured it in 2019)", false, "(we measured it in 2019)", {}},
      {"(e.g., Smith, 2019)", false, "(e.g., Smith, 2019)", {}},
  };
  for (const ProtectCase& c : cases) {
    // A fresh list for each row makes the markers start at 000000.
    std::vector<std::string> saved;
    EXPECT_EQ(prepare_protected(c.text, saved, Json::array(), c.freeze), c.expected) << c.text;
    EXPECT_EQ(saved, c.atoms) << c.text;
  }
}

TEST(MarianPrepareProtected, ContinuesTheSavedListAndLeavesMarkersWhole) {
  std::vector<std::string> saved = {"$a$", "$b$", "`c`"};
  // Three atoms are already saved, so NASA gets 000003. The markers already present are neither
  // protected again nor renumbered, even within parentheses.
  EXPECT_EQ(prepare_protected("NASA (ROVUKEEP000002END) and （见ROVUKEEP000001END） ROVUKEEP000000END", saved),
            "ROVUKEEP000003END (ROVUKEEP000002END) and （见ROVUKEEP000001END） ROVUKEEP000000END");
  EXPECT_EQ(saved, (std::vector<std::string>{"$a$", "$b$", "`c`", "NASA"}));
}

TEST(MarianSentinelIds, SkipsNumbersOfTheSourceInOrder) {
  SentinelIds empty("");
  EXPECT_EQ(empty.next(), "101");
  EXPECT_EQ(empty.next(), "102");
  SentinelIds table("Table 101 and 102");
  EXPECT_EQ(table.next(), "103");
  SentinelIds grouped("1,101 and 0101");  // 0101 forbids "010" and "101"; 1,101 also "110", "1101"
  EXPECT_EQ(grouped.next(), "102");
  std::string all;
  // Uses up every three-digit candidate, so the next number is 1001; 1000 is not handed out.
  for (int n = 101; n <= 999; ++n) all += std::to_string(n) + " ";
  SentinelIds three(all);
  EXPECT_EQ(three.next(), "1001");
  for (int n = 1001; n <= 9999; ++n) all += std::to_string(n) + " ";
  SentinelIds none(all);
  // The second attempt shows that an exhausted object keeps throwing the same error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      none.next();
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_STREQ(e.what(), "当前译段没有可安全使用的短占位编号，请缩小选区后重试");
    }
  }
  SentinelIds wrap("");
  std::string last;
  // The numbers 101 to 999 make 899 calls, so the 900th moves on to four digits without any help
  // from the source.
  for (int i = 0; i < 900; ++i) last = wrap.next();
  EXPECT_EQ(last, "1001");
}

}  // namespace
}  // namespace rovuqx::marian_runner
