/*
 * Checks the steps around a translation: the two error kinds stay apart, token limits and counts
 * come out right, and load_model accepts a fitting folder and refuses others with a ValueError.
 * The loading tests write a small model into a temporary folder, spoil it where needed and then
 * load it. FAIL() after a load returns from the test when nothing was thrown.
 */
#include <gtest/gtest.h>

#include "code/marian_runner/tests/marian_fixture.h"

namespace rovuqx::marian_runner {
namespace {

using fixture::WordTokenizer;

TEST(MarianConstants, ErrorKindsAreValueErrorsAndDistinct) {
  EXPECT_THROW(throw OutputLimit(OUTPUT_LIMIT_MESSAGE), ValueError);
  EXPECT_THROW(throw RepeatedOutput(REPEATED_MESSAGE), ValueError);
  // With the OutputLimit handler first, a RepeatedOutput derived from it would land there and fail
  // the test.
  try {
    throw RepeatedOutput(REPEATED_MESSAGE);
  } catch (const OutputLimit&) {
    FAIL() << "OutputLimit caught RepeatedOutput";
  } catch (const RepeatedOutput& e) {
    EXPECT_STREQ(e.kind(), "RepeatedOutput");
  }
  ASSERT_EQ(MONTHS().size(), 12u);
  EXPECT_STREQ(MONTHS().front().name, "January");
  EXPECT_STREQ(MONTHS().back().numeral, "十二");
  EXPECT_EQ(MONTHS().back().number, 12);
}

TEST(MarianTokenLimit, KeepsPlausibleCandidatesOnly) {
  // The expected limit is the tokenizer's maximum, cut to a whole number, less 8 and held between
  // 16 and 504: 300.9 gives 300 - 8 = 292, and 20 gives 12, raised to 16. A maximum that is
  // missing, below 16 or at least 100000 gives 504.
  struct Case {
    std::optional<double> tokenizer;
    std::int64_t expected;
  } cases[] = {{512, 504}, {256, 248}, {20, 16}, {15, 504}, {100000, 504}, {1e30, 504},
               {300.9, 292}, {std::nullopt, 504}, {16, 16}, {99999, 504}};
  for (const Case& c : cases) {
    EXPECT_EQ(token_limit(WordTokenizer(c.tokenizer)), c.expected) << c.tokenizer.value_or(-1);
  }
}

TEST(MarianTokenCount, CountsSpecialTokensAndNeverTruncates) {
  const WordTokenizer tokenizer(4);
  // One special token is counted even for the empty text, so six words make 7, beyond the
  // tokenizer's maximum of 4.
  EXPECT_EQ(token_count("", tokenizer), 1);
  EXPECT_EQ(token_count("one two three four five six", tokenizer), 7);
}

class MarianLoad : public ::testing::Test {
 protected:
  // Must be declared before folder_, whose initializer reads it.
  rovuqx::testing::TempDir root_;
  fs::path folder_ = root_.path() / "opus-mt-en-zh";
};

TEST_F(MarianLoad, LoadsAReadyFolderWithItsLimits) {
  fixture::forced_marian(folder_, {}, 256);
  const LoadedModel loaded = load_model(folder_, "cpu", 2);
  EXPECT_TRUE(loaded.model.loading_report().empty());
  EXPECT_EQ(transformers::num_threads(), 2);
  EXPECT_EQ(token_limit(*loaded.tokenizer, &loaded.model), 248);
  EXPECT_EQ(token_count("", *loaded.tokenizer), 1);
}

TEST_F(MarianLoad, RefusesFoldersAndWeightsThatDoNotFit) {
  // Not ready: the readiness reason, unchanged.
  fs::create_directories(folder_);
  try {
    load_model(folder_);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), model_info(folder_)["reason"].get<std::string>());
  }
  const std::string refusal = "OPUS-MT 安全权重与模型结构不一致，已拒绝使用：";
  const std::vector<std::function<void(transformers::testing::Weights&)>> edits = {
      [](auto& w) { w.remove("model.decoder.layers.0.fc1.bias"); },
      [](auto& w) { w.constant("model.extra.weight", {2}, 1.0f); },
  };
  for (const auto& edit : edits) {
    // Written anew for each edit, so that the second refusal comes from the extra weight and not
    // from the bias removed before.
    fixture::forced_marian(folder_, {});
    fixture::rewrite_weights(folder_, edit);
    try {
      load_model(folder_);
      FAIL();
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(refusal, 0), 0u) << e.what();
    }
  }
}

TEST_F(MarianLoad, RefusesAConfigurationWithoutRoomForOutput) {
  fixture::forced_marian(folder_, {}, 2);
  try {
    load_model(folder_);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "OPUS-MT 模型配置 config.json 的 max_position_embeddings（2）过小，没有生成译文的余地，已拒绝使用");
  }
}

}  // namespace
}  // namespace rovuqx::marian_runner
