/*
 * Checks how remove_review_images takes review links and images of formula issues out of quoted
 * rows in the Markdown. The fixture supplies one set of issues and records for page 3, and the
 * cases vary only the text. They compare the new text, the number of items withdrawn and the set
 * of image names that lost a reference.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/testing/testing.h"
#include "code/equation_recheck/equation_recheck.h"

namespace rovuqx::equation_recheck {
namespace {

Json issue(const std::string& type, const std::string& image, const std::string& number, const std::string& latex = "x") {
  return {{"page", 3}, {"type", type}, {"image", image}, {"number", number}, {"mineru_latex", latex}};
}

class ReviewCleanup : public ::testing::Test {
 protected:
  testing::TempDir out{false};
  // Only crop 000 has a record. Crop 001 is known through its issue alone, and its links are
  // withdrawn all the same.
  const Json records = Json::array({{{"page", 3}, {"kind", "formula-verification"}, {"image", "verified-math-p003-000.png"}}});
  const Json issues = Json::array({issue("formula-disagreement", "verified-math-p003-000.png", "2"),
                                   issue("formula-verification-unmapped", "verified-math-p003-001.png", "(4) a"),
                                   issue("formula-verification-unmapped", "page-003.png", "5", ""),
                                   issue("math-syntax-blocked", "verified-math-p003-002.png", "6")});
};

TEST_F(ReviewCleanup, WithdrawsTheLinksAndImagesOfFormulaIssuesFromReviewRows) {
  struct Case {
    const char* name;
    std::string md, expected;
    int count;
    std::set<std::string> removed;
  };
  // In the first case a space parts the bracket from the parenthesis, so there is no link and the
  // row stays. The count is of items, not rows or files: the unmapped crop loses an image and a
  // link to the same file, which gives 2 with a single name in removed. A row left without items
  // goes together with the blank line before it.
  const std::vector<Case> cases = {
      {"no recovery text", "> [式 2 原图] (verified-math-p003-000.png)\n", "> [式 2 原图] (verified-math-p003-000.png)\n", 0, {}},
      {"one of three items", "> a · [式 2 原图](verified-math-p003-000.png) · b 原图](x)\r\n", "> a · b 原图](x)\r\n", 1,
       {"verified-math-p003-000.png"}},
      {"only item, with the blank line before", "Text\n\n> [式 2 原图](verified-math-p003-000.png)\nAfter\n", "Text\nAfter\n",
       1, {"verified-math-p003-000.png"}},
      {"unmapped crop becomes a formula image",
       "> ![第 3 页式 ((4) a)待复核原图](verified-math-p003-001.png) · [第 3 页公式原图](verified-math-p003-001.png)\n",
       "> ![公式](verified-math-p003-001.png)\n", 2, {"verified-math-p003-001.png"}},
      {"page image of an issue without a crop", "> ![第 3 页式 (5)待复核原图](page-003.png)\n", "", 1, {"page-003.png"}},
      {"another issue type", "> [式 6 原图](verified-math-p003-002.png)\n", "> [式 6 原图](verified-math-p003-002.png)\n", 0, {}},
      {"inside fences", "```\n> [式 2 原图](verified-math-p003-000.png)\n```\n> ~~~~\n> [式 2 原图](verified-math-p003-000.png)\n~~~~~\n",
       "```\n> [式 2 原图](verified-math-p003-000.png)\n```\n> ~~~~\n> [式 2 原图](verified-math-p003-000.png)\n~~~~~\n", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> removed;
    const auto [md, count] = remove_review_images(c.md, issues, records, out.path(), &removed);
    EXPECT_EQ(md, c.expected);
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(removed, c.removed);
  }
}

TEST_F(ReviewCleanup, APublishedCopyAlsoLosesLinksToTheCropsContentName) {
  files::atomic_text(out / "verified-math-p003-000.png", "crop");
  // This link carries nothing of the crop's own name; the bytes written above are what tie the two
  // together, through their SHA-256.
  const std::string published = "QX_Picture/" + hash::sha256_hex("crop") + ".png";
  const auto [md, count] =
      remove_review_images("> [式 2 原图](" + published + ") · keep\n", issues, records, out.path());
  EXPECT_EQ(md, "> keep\n");
  EXPECT_EQ(count, 1);
}

}  // namespace
}  // namespace rovuqx::equation_recheck
