/*
 * These tests drive page recognition from a small generated picture to the joined Markdown, with a
 * Script standing in for the vision model. A call cuts the page into boxed regions, saves a
 * picture of each, asks the model for its text, and stores good answers both beside the page and
 * in a cache under the work folder. Models objects made in one test share those folders, so a
 * later object can be served by what an earlier one stored. A region whose reading fails is
 * replaced and recorded, while bad input ends the whole call.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "code/engine_models/tests/models_fixture.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::engine::testing {
namespace {

// Compared word for word with the text sent after the image. The adjacent literals join into one
// line, so the spaces at their ends count.
constexpr const char* kOcrPrompt =
    "OCR this academic paper region faithfully into Markdown. Transcribe, do not explain or translate. All math must "
    "be "
    "LaTeX: \\(inline\\) and \\[display\\]. Preserve printed equation numbers as \\tag{number}. Preserve every "
    "sentence "
    "and table value. Output only the transcription.";

class RecognizeTest : public ModelsTest {
 protected:
  void SetUp() override {
    std::vector<unsigned char> pixels;
    // Red grows with x up to 19 * 12 = 228 and green with y up to 9 * 25 = 225. Both fit in a
    // byte, and crops from different places never start with the same pixel.
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 20; ++x)
        pixels.insert(pixels.end(), {static_cast<unsigned char>(x * 12), static_cast<unsigned char>(y * 25), 7});
    rovuqx::testing::write_file(page_, pdf::encode_png({20, 10, 3, pixels}));
    vision_ = config_only("Qwen3-VL-2B", {{"architectures", {"Qwen3VLForConditionalGeneration"}}});
  }
  std::unique_ptr<Models> models() {
    return std::make_unique<Models>(Json{{"vision_model", vision_.string()}}, recorder());
  }
  fs::path region(const std::string& suffix) const { return page_.parent_path() / ("page-001-region-" + suffix); }
  // Before anything is stored the folder may not exist, and iterating over it would throw, so a
  // missing folder counts as zero.
  std::size_t cache_entries() const {
    const fs::path cache = temp_ / "work" / "cache";
    return fs::exists(cache)
               ? static_cast<std::size_t>(std::distance(fs::directory_iterator(cache), fs::directory_iterator()))
               : 0;
  }

  // Built from temp_ while the fixture object is constructed, before SetUp runs, so the base class
  // must have temp_ ready by then.
  fs::path page_ = temp_ / "out" / "page-001.png";
  fs::path vision_;
  // Each box is left, top, right, bottom with exclusive ends. The three tile the 20 by 10 page:
  // the left half in two pieces, then the whole right half.
  const std::vector<std::array<int, 4>> boxes_ = {{0, 0, 10, 5}, {0, 5, 10, 10}, {10, 0, 20, 10}};
};

TEST_F(RecognizeTest, EachRegionIsReadOnceAndAFailedOneKeepsItsPlace) {
  auto m = models();
  // Answers are used in call order. One that starts with "!" makes the call fail with the rest as
  // its message, so region 2 fails here.
  Script script(*m, {"```markdown\nRegion one text.\n```",
                     "!模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。", "Region three."});
  EXPECT_EQ(m->recognize(page_, "native text", boxes_),
            "Region one text.\n\n"
            "> **区域 2 转录未完成，保留原图供核对。**\n>\n> ![原文区域 2](page-001-region-02.png)\n\n"
            "Region three.");
  EXPECT_EQ(m->recognition_issues(),
            Json::array({{{"region", 2},
                          {"type", "recognition-region-fallback"},
                          {"detail", "模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。"}}}));
  EXPECT_EQ(messages("recognize"),
            (std::vector<std::string>{"识别页面区域 1 / 3", "识别页面区域 2 / 3", "识别页面区域 3 / 3"}));
  ASSERT_EQ(script.calls.size(), 3u);
  const Call& first = script.calls[0];
  EXPECT_EQ(first.options.kind, "vision");
  EXPECT_EQ(first.options.max_tokens, 3000);
  EXPECT_EQ(first.active_stage, "document_ocr") << "the regions are read under their step";
  const auto& image = first.messages[0]["content"][0]["image"].get_binary();
  EXPECT_EQ(std::string(image.begin(), image.end()), files::read_bytes(region("01.png")));
  EXPECT_EQ(first.messages[0]["content"][1]["text"], kOcrPrompt);
  // The third box runs from x = 10 to x = 20, so its saved crop is 10 pixels wide.
  EXPECT_EQ(pdf::load_image(region("03.png")).width, 10);
  EXPECT_EQ(files::read_text(region("01.md"), json::Bom::Forbidden), "Region one text.");
  EXPECT_FALSE(fs::exists(region("02.md")));
  // Three regions were asked for but only the two good answers are stored. Caching the failure
  // would stop a later run from trying it again.
  EXPECT_EQ(cache_entries(), 2u);

  // Again, with another hint: the two good regions come from the cache, the failed one is read now.
  auto again = models();
  // One answer is enough only if regions 1 and 3 never reach the model.
  Script second(*again, {"Region two."});
  EXPECT_EQ(again->recognize(page_, "", boxes_), "Region one text.\n\nRegion two.\n\nRegion three.");
  EXPECT_EQ(second.calls.size(), 1u);
  // A run without trouble leaves an empty array.
  EXPECT_EQ(again->recognition_issues(), Json::array());
}

TEST_F(RecognizeTest, AnEmptyOrStaleCacheEntryIsReadAgain) {
  auto m = models();
  Script script(*m, {"First.", "Second.", "Third."});
  m->recognize(page_);
  // Must stop the test on failure, because the next line dereferences the first directory entry.
  // Without boxes the whole page is one region, hence one entry.
  ASSERT_EQ(cache_entries(), 1u);
  const fs::path entry = fs::directory_iterator(temp_ / "work" / "cache")->path();
  rovuqx::testing::write_file(entry, "");
  EXPECT_EQ(m->recognize(page_), "Second.") << "an empty entry is no answer";
  EXPECT_EQ(files::read_text(entry, json::Bom::Forbidden), "Second.");
  // New weights in the same folder: the model's identity changed, so the entry no longer serves.
  rovuqx::testing::write_file(vision_ / "model.safetensors", "new weights");
  EXPECT_EQ(m->recognize(page_), "Third.");
  EXPECT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(messages("recognize"), std::vector<std::string>(3, "识别页面区域 1 / 1"));
}

TEST_F(RecognizeTest, NormalisationIssuesBecomeRegionRecords) {
  auto m = models();
  // The opening $$ has no partner, which is what raises the delimiter issue.
  Script script(*m, {"  \\( x \\) and $$ y\n\nα  \n"});
  m->recognize(page_, "", {{0, 0, 20, 10}});
  ASSERT_EQ(m->recognition_issues().size(), 1u);
  EXPECT_EQ(m->recognition_issues()[0]["region"], 1);
  // Checks key order as well as content: the region number is put ahead of the issue's own keys.
  EXPECT_EQ(m->recognition_issues()[0].begin().key(), "region");
  EXPECT_EQ(m->recognition_issues()[0]["type"], "markdown-delimiter-review");
}

// Unlike a failed model answer, which costs one region, a missing model setting, a box of zero
// width (5 to 5) or a missing page leaves nothing to return.
TEST_F(RecognizeTest, FailuresOutsideARegionEndTheCall) {
  Models m(Json::object(), recorder());
  Script script(m, {"x"});
  rovuqx::testing::expect_error<ValueError>([&] { m.recognize(page_); },
                                            "任务配置缺少视觉识别模型目录（vision_model）");
  auto bad_box = models();
  EXPECT_THROW(bad_box->recognize(page_, "", {{5, 5, 5, 9}}), ValueError);
  EXPECT_THROW(bad_box->recognize(temp_ / "missing.png"), FileNotFoundError);
}

TEST_F(RecognizeTest, RegionNumbersHaveAtLeastTwoDigits) {
  auto m = models();
  std::vector<std::array<int, 4>> boxes;
  // Hundred boxes of one pixel, row by row: i = 57 gives {17, 2, 18, 3}, and i = 99 gives {19, 4,
  // 20, 5}, still inside the page.
  for (int i = 0; i < 100; ++i) boxes.push_back({i % 20, i / 20, i % 20 + 1, i / 20 + 1});
  Script script(*m, std::vector<std::string>(100, "x"));
  m->recognize(page_, "", boxes);
  EXPECT_TRUE(fs::exists(region("09.png")));
  EXPECT_TRUE(fs::exists(region("100.png")));
  EXPECT_TRUE(fs::exists(region("100.md")));
}

}  // namespace
}  // namespace rovuqx::engine::testing
