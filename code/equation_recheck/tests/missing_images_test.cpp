/*
 * Checks that missing_formula_images adds a quoted image at the end of a page's Markdown for a
 * reported formula that the page does not contain. The Markdown and the crop files stay the same
 * while the table varies the issues, so a case isolates one condition. An image is expected only
 * when the issue belongs to the page, names an existing crop and holds LaTeX absent from the text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing/testing.h"
#include "code/equation_recheck/equation_recheck.h"

namespace rovuqx::equation_recheck {
namespace {

// The default page matches the page number passed to the function below; one case overrides it to
// show that an issue of another page is ignored.
Json unmapped(const std::string& image, const std::string& latex, int page = 3) {
  return {{"page", page}, {"type", "formula-verification-unmapped"}, {"detail", "d"}, {"mineru_latex", latex},
          {"image", image}, {"number", ""}};
}

TEST(MissingFormulaImages, AppendsACropOnlyForAFormulaAbsentFromThePage) {
  testing::TempDir out(false);
  // Number 003 gets no file here, which the missing crop case depends on.
  for (const char* name : {"verified-math-p003-002.png", "verified-math-p003-004.png", "verified-math-p003-005.png"}) {
    files::atomic_text(out / name, "png");
  }
  // Holds a tagged display formula, an inline one and a bare environment, one for each form the
  // search has to recognise.
  const std::string md = "Text $$a + b \\tag{2}$$ and $c$.\n\n\\begin{gather}g = h\\end{gather}\n";
  struct Case {
    const char* name;
    Json issues;
    std::string appended;
  };
  const std::vector<Case> cases = {
      {"no issues", Json::array(), ""},
      {"another page", Json::array({unmapped("verified-math-p003-002.png", "q", 4)}), ""},
      {"page image", Json::array({unmapped("page-003.png", "q")}), ""},
      {"formula on the page, tag and spacing aside", Json::array({unmapped("verified-math-p003-002.png", "\\left a+b \\tag*{2}")}), ""},
      {"inline formula on the page", Json::array({unmapped("verified-math-p003-002.png", "c")}), ""},
      {"bare environment on the page", Json::array({unmapped("verified-math-p003-002.png", "\\begin{gather} g=h \\end{gather}")}), ""},
      {"absent formula", Json::array({unmapped("verified-math-p003-002.png", "q")}), "\n\n> ![公式](verified-math-p003-002.png)"},
      {"same image twice", Json::array({unmapped("verified-math-p003-002.png", "q"), unmapped("verified-math-p003-002.png", "r")}),
       "\n\n> ![公式](verified-math-p003-002.png)"},
      {"crop file missing", Json::array({unmapped("verified-math-p003-003.png", "q")}), ""},
      {"three in issue order",
       Json::array({unmapped("verified-math-p003-005.png", "q"), unmapped("verified-math-p003-002.png", "r"),
                    unmapped("verified-math-p003-004.png", "s")}),
       "\n\n> ![公式](verified-math-p003-005.png)\n\n> ![公式](verified-math-p003-002.png)\n\n> ![公式](verified-math-p003-004.png)"},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_formula_images(md, 3, c.issues, out.path()), md + c.appended) << c.name;

  // The crop is already shown on this page, so the text comes back unchanged even though q is
  // absent from it.
  const std::string linked = md + "See ![x](verified-math-p003-002.png).";
  EXPECT_EQ(missing_formula_images(linked, 3, Json::array({unmapped("verified-math-p003-002.png", "q")}), out.path()), linked);
}

}  // namespace
}  // namespace rovuqx::equation_recheck
