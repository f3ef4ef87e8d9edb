// Online OCR of one image, against the fake provider.
#include "code/remote_models/tests/fake_provider.h"
#include "platform/outside/ocr_remote/ocr_remote.h"

namespace rovuqx::remote_models::testing {
namespace {

TEST_F(Online, RecognizeSendsTheImageAndPromptOnTheSnapshotAndReturnsTheText) {
  provider_.chat({answer(reply("  $x^2$\n")), answer(reply("半页", "length"))});
  profile_for("sk-ocr-key", "qwen-vl-ocr");
  const CredentialSnapshot snapshot = snapshot_profile();
  // The active profile changes after the task was frozen; the snapshot still decides.
  save({{"create", true}, {"base_url", "https://elsewhere.example.com"}, {"model", "other"}, {"make_default", true}});
  const std::string jpeg("\xFF\xD8\xFF\xE0 pixels", 11);

  EXPECT_EQ(recognize(jpeg, "OCR:", {.snapshot = snapshot.id}), "$x^2$");
  const Seen sent = provider_.seen().at(0);
  EXPECT_EQ(sent.header("Authorization"), "Bearer sk-ocr-key");
  EXPECT_EQ(sent.json(), Json({{"model", "qwen-vl-ocr"},
                               {"messages", ocr_remote::recognition_messages(jpeg, "OCR:")},
                               {"max_tokens", 2000},
                               {"stream", false}}));

  // A cut answer is no recognition: the caller keeps its own fallback for the region.
  const RecognizeOptions other{.model = "qwen-vl-ocr-latest", .snapshot = snapshot.id, .max_tokens = 64};
  EXPECT_EQ(refusal([&] { recognize(jpeg, "OCR:", other); }), "在线模型输出达到长度上限，请缩小问题或段落范围");
  const Json second = provider_.seen().at(1).json();
  EXPECT_EQ(second["model"], "qwen-vl-ocr-latest");
  EXPECT_EQ(second["max_tokens"], 64);
  release_snapshot(snapshot.id);
}

}  // namespace
}  // namespace rovuqx::remote_models::testing
