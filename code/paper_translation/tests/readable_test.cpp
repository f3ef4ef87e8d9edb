// The readable document, its checked publication, and the archive of earlier outputs.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "code/paper_translation/paper_translation.h"

namespace rovuqx::paper_translation {
namespace {

using rovuqx::testing::read_file;
using rovuqx::testing::TempDir;
using rovuqx::testing::write_file;

// Units: 0 heading, 2 prose, 4 formula only, 6 prose, 8 references heading, 10 and 12 references;
// the odd ones are gaps.
const std::string kSource =
    "# Title\n\nFirst paragraph with 3 items.\n\n$$\nx = 1\n$$\n\nSecond paragraph.\n\n## References\n\n[1] A. "
    "B.\n\nLast words";

TEST(ReadableTranslation, MarksPendingAndFailedUnits) {
  const std::vector<Unit> units = plan(kSource);
  ASSERT_EQ(units.size(), 13u);
  const Translations translations{{0, "# 标题"}, {2, "第一段有 3 项。"}};
  const Json failures = Json::array({Json{{"block", 7}}});  // unit 6
  const std::string draft = readable_translation(kSource, units, translations, failures, {.final = false});
  EXPECT_EQ(draft,
            "# 标题\n\n第一段有 3 项。\n\n$$\nx = 1\n$$\n\n"
            "\n\n<!-- ROVU_UNTRANSLATED_SOURCE -->\n\nSecond paragraph.\n\n\n\n"
            "\n\n<!-- ROVU_UNTRANSLATED_DRAFT -->\n\n## References\n\n\n\n[1] A. B.\n\nLast words\n");
  const std::string final_text = readable_translation(kSource, units, translations, failures);
  EXPECT_NE(final_text.find("<!-- ROVU_UNTRANSLATED_SOURCE -->\n\n## References\n"), std::string::npos);
  EXPECT_EQ(final_text.find("ROVU_UNTRANSLATED_DRAFT"), std::string::npos);
  EXPECT_EQ(final_text.back(), '\n');
  EXPECT_NE(final_text[final_text.size() - 2], '\n');
  // A translation stands as it is, whatever the unit's kind.
  EXPECT_TRUE(readable_translation(kSource, units, {{0, "# 标题"}, {1, "·"}})
                  .starts_with("# 标题·\n\n<!-- ROVU_UNTRANSLATED_SOURCE -->"));
}

TEST(PublishReadableTranslation, WritesOnlyWhatKeepsEveryFormulaAndNumber) {
  TempDir dir;
  const fs::path out = dir / "out";
  const std::vector<Unit> units = plan(kSource);
  Translations good{{0, "# 标题"}, {2, "第一段有 3 项。"}, {4, "\\[x = 1\\]"}};  // other delimiters, same formula
  const Json record = publish_readable_translation(out, kSource, units, good, Json::array(), false);
  EXPECT_EQ(record, (Json{{"final", (out / "paper.zh.md").string()},
                          {"failed_count", 0},
                          {"failed_units", Json::array()},
                          {"content_coverage", 1},
                          {"draft", true},
                          {"formatting_fallback", false}}));
  const std::string written = read_file(out / "paper.zh.md");
  EXPECT_NE(written.find("\\[x = 1\\]"), std::string::npos);

  const struct {
    Translations translations;
    std::string reason;
  } refused[] = {
      {{{4, "公式"}}, "可读译稿原始组装公式不完整，原文及已有结果已保留"},
      {{{2, "第一段有 4 项。"}}, "可读译稿数值不完整，原文及已有结果已保留"},
  };
  for (const auto& r : refused) {
    rovuqx::testing::expect_error<ValueError>(
        [&] { publish_readable_translation(out, kSource, units, r.translations, Json::array(), false); }, r.reason);
    EXPECT_EQ(read_file(out / "paper.zh.md"), written);
  }
}

TEST(PublishReadableTranslation, DropsCaptionGroupingThatMovesAFormula) {
  TempDir dir;
  // Grouping pulls the caption under the image; the "$" of the file name then pairs with the
  // caption's, which would make a new formula.
  const std::string source = "![plot](a$b.png)\n\nFigure 1: cost is 5$ here.\n";
  const std::vector<Unit> units = plan(source);
  const Json record = publish_readable_translation(dir / "out", source, units, {{2, "Figure 1: 成本为 5$。"}});
  EXPECT_TRUE(record["formatting_fallback"].get<bool>());
  EXPECT_EQ(read_file(dir / "out" / "paper.zh.md"), "![plot](a$b.png)\n\nFigure 1: 成本为 5$。\n");
  const std::string plain = "![plot](b.png)\n\nFigure 1: cost is 5 here.\n";
  const Json grouped = publish_readable_translation(dir / "out2", plain, plan(plain), {{2, "Figure 1: 成本为 5。"}});
  EXPECT_FALSE(grouped["formatting_fallback"].get<bool>());
  EXPECT_EQ(read_file(dir / "out2" / "paper.zh.md"), "![plot](b.png)\nFigure 1: 成本为 5。\n");
}

TEST(Archive, MovesEarlierOutputsAsideByContent) {
  TempDir dir;
  const fs::path file = dir / "paper.zh.md";
  archive(file);  // nothing there: nothing happens
  EXPECT_FALSE(fs::exists(dir / "translation-previous"));

  write_file(file, "old");
  archive(file);
  const fs::path copy = dir / "translation-previous" / "paper.zh-cba06b5736fa.md";
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read_file(copy), "old");

  write_file(file, "old");
  archive(file);  // the same bytes are archived already
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "translation-previous"), fs::directory_iterator()), 1);

  write_file(copy, "other bytes under that name");
  write_file(file, "old");
  archive(file);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "translation-previous"))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(names.size(), 2u);
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(names[0].starts_with("paper.zh-cba06b5736fa-")) << names[0];
  EXPECT_TRUE(names[0].ends_with(".md"));
}

// A translation-previous planted as a link is replaced by a folder of the job's own: the earlier
// translation stays beside the job, and nothing is moved to where the link pointed.
TEST(Archive, NeverMovesAnEarlierOutputThroughALink) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build makes no symbolic links (mingw's std::filesystem has none)";
#endif
  TempDir dir;
  fs::create_directories(dir / "out");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "out" / "translation-previous");
  write_file(dir / "out" / "paper.zh.md", "old");
  archive(dir / "out" / "paper.zh.md");
  EXPECT_FALSE(fs::is_symlink(dir / "out" / "translation-previous"));
  EXPECT_EQ(read_file(dir / "out" / "translation-previous" / "paper.zh-cba06b5736fa.md"), "old");
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

}  // namespace
}  // namespace rovuqx::paper_translation
