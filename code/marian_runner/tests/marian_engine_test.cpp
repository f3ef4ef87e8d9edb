#include <gtest/gtest.h>

#include "code/engine_models/engine_models.h"
#include "code/marian_runner/tests/marian_fixture.h"

namespace rovuqx::marian_runner {
namespace {

// The model object of a job, made the plain way with nothing injected, runs its Marian route on
// this library: it loads the folder, protects, cuts, generates and checks; the tiny model's fixed
// output is rejected by the acceptance check, which the route records as a rejected segment
// instead of refusing the route as unavailable.
TEST(MarianEngineRoute, AJobsModelObjectTranslatesThroughThisLibrary) {
  rovuqx::testing::TempDir root;
  const fs::path folder = root.path() / "opus-mt-en-zh";
  fixture::forced_marian(folder, {});
  fixture::forced_marian(folder, {{fixture::piece_id(folder, "。"), 5.0f}, {0, 4.0f}}, 64);
  std::vector<std::string> messages;
  const std::unique_ptr<engine::Models> job = job_models(
      {{"text_model", folder.string()}, {"cpu_threads", 1}},
      [&messages](const std::string&, const std::string& message, const Json&) { messages.push_back(message); });
  engine::Models& models = *job;
  try {
    models.translate("We measure 3 values of $x$ in Table 2.");
    FAIL() << "the fixed output should not pass the acceptance check";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()).find("尚未接入"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(std::holds_alternative<transformers::Seq2SeqLM>(models.model()));
  ASSERT_TRUE(models.math_restore_events().is_array());
  ASSERT_FALSE(models.math_restore_events().empty());
  EXPECT_EQ(models.math_restore_events()[0]["accepted"], false);
  EXPECT_EQ(models.math_restore_events()[0]["visible_formula_attempts"], 1);
}

}  // namespace
}  // namespace rovuqx::marian_runner
