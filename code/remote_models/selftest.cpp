// The profile self-test of the settings page: the model list as a connection test, and a minimal
// dialogue (or, for a recognition model, reading a formula from a test image) that sends no text
// of any document.
#include <chrono>

#include "base/clock.h"
#include "base/errors.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/remote_models/client_internal.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/remote_models_internal.h"
#include "platform/outside/ocr_remote/ocr_remote.h"

namespace rovuqx::remote_models {

using namespace detail;

namespace {

// Checks a profile by sending real requests with a temporary copy of its credentials. test_profile
// validates the kind, takes the snapshot and starts the clock, run_test does the requests through
// that snapshot's id alone, and the snapshot is deleted whether the test passes or throws. Editing
// the profile meanwhile therefore cannot change what is being tested.
constexpr std::size_t kAnswerChars = 300;

Json run_test(const std::string& kind, const Json& chosen_model, const CredentialSnapshot& snapshot,
              clock::SteadyTime start) {
  // Evaluated while each result is built, so it covers the snapshot, the file reads and the
  // requests.
  auto elapsed_ms = [&] {
    const std::chrono::duration<double, std::milli> spent = clock::current().now() - start;
    return py::round_to_int(spent.count());
  };
  const Json record = profile({.snapshot = snapshot.id});
  if (kind == "connection") {
    const Json answer = request("/models", nullptr, {.snapshot = snapshot.id}, std::chrono::seconds(20));
    const Json ids = model_list(record, answer);
    return {{"ok", true}, {"kind", "connection"}, {"message", "连接及认证成功；模型列表接口可用"},
            {"models", ids}, {"elapsed_ms", elapsed_ms()}, {"profile_id", json::get(record, "id")}};
  }

  const Json model = py::truthy(chosen_model) ? chosen_model : json::get(record, "model");
  if (!py::truthy(model)) throw ValueError("请填写模型 ID 后再测试对话");
  const std::string model_id = py::str_or_empty(model);
  // Recognition models are tested with an image, because a text greeting would not show that they
  // can read one.
  if (ocr_remote::supported_model(model_id)) {
    const RecognizeOptions options{.model = model_id, .snapshot = snapshot.id, .max_tokens = 128};
    const std::string text = recognize(ocr_remote::test_image(), "Formula Recognition:", options);
    static const rx::Regex formula(R"(2\s*\+\s*3\s*=\s*5)");
    // Braces are removed first because a model may answer in LaTeX: "{2} + {3} = {5}" becomes "2 +
    // 3 = 5" and matches, also inside longer output.
    if (!formula.search(text::replace_all(text::replace_all(text, "{", ""), "}", ""))) {
      throw ValueError("已连通服务，但未正确读出测试图中的 2 + 3 = 5");
    }
    return {{"ok", true}, {"kind", "chat"}, {"message", "测试通过，已读出图片中的公式"},
            {"answer", text::head(text, kAnswerChars)}, {"elapsed_ms", elapsed_ms()},
            {"profile_id", json::get(record, "id")}};
  }

  const Json messages = Json::array({{{"role", "user"}, {"content", "This is a connectivity test. Reply only OK."}}});
  // Thinking is off so that reasoning does not use up the 32 tokens. The wording of the reply is
  // not compared with "OK".
  const Json result =
      complete_with_policy(messages, {.model = model, .max_tokens = 32, .snapshot = snapshot.id, .thinking = "off"});
  return {{"ok", true}, {"kind", "chat"}, {"message", "最小对话测试成功，未发送文稿"},
          {"answer", text::head(result["text"].get<std::string>(), kAnswerChars)}, {"usage", result["usage"]},
          {"elapsed_ms", elapsed_ms()}, {"profile_id", json::get(record, "id")}};
}

}  // namespace

Json test_profile(const SelfTestOptions& options) {
  const auto start = clock::current().now();
  // Refused before the snapshot exists, so there is nothing to release. A kind that is not a
  // string equals neither word and stops here too, which keeps the conversion below from failing.
  if (options.kind != "connection" && options.kind != "chat") throw ValueError("无效测试类型");
  const std::string kind = options.kind.get<std::string>();
  const CredentialSnapshot snapshot = snapshot_profile(options.profile_id);
  Json result;
  try {
    result = run_test(kind, options.model, snapshot, start);
  } catch (...) {
    // If the release itself throws, its error replaces that of the test.
    release_snapshot(snapshot.id);
    throw;
  }
  // Kept outside the try block, so a failing release is not attempted a second time by the
  // handler.
  release_snapshot(snapshot.id);
  return result;
}

}  // namespace rovuqx::remote_models
