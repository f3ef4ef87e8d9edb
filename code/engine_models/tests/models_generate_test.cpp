/*
 * Pins how Models.generate caps its output, streams tokens, limits thinking, reports progress and
 * picks between the local runtime and an online provider. The first four tests call the detail
 * helpers directly, with tables, hand-built token rows or a hand-moved clock, and need no model
 * folder. The GenerateTest cases go through a whole Models object: two generate with a tiny Qwen3
 * folder and one is refused before any load. The online cases hand Models the id of a stored API
 * snapshot and compare the requests a scripted provider saw with the status reports.
 */
#include <gtest/gtest.h>

#include "code/engine_models/tests/models_fixture.h"
#include "code/remote_models/tests/fake_provider.h"

namespace rovuqx::engine::testing {
namespace {

using GenerateTest = ModelsTest;

Json user(const std::string& text) { return Json::array({{{"role", "user"}, {"content", text}}}); }

// With no cap given, the result is 2.8 times the prompt size, truncated, plus 128, then raised to
// at least 256 and last lowered to the configured cap. 1000 prompt tokens give 2800 + 128 = 2928,
// and 645 give 1805 + 128 = 1933. The row with a configured cap of 200 fixes the order of the last
// two steps: 156 becomes 256 and then 200. An explicit 77 is kept although it lies below the
// floor.
TEST(OutputCap, FollowsThePromptSizeOnlyWhenNoCapIsGiven) {
  struct Case {
    std::optional<std::int64_t> max_tokens;
    std::int64_t configured;
    std::optional<std::size_t> prompt_tokens;
    std::int64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 3000, 10, 256},  // 156 raised to the floor
      {std::nullopt, 3000, 1000, 2928},
      {std::nullopt, 3000, 2000, 3000},  // 5728 lowered to the configured cap
      {std::nullopt, 3000, 645, 1933},   // 645 * 2.8 lies just below 1806 in double precision
      {std::nullopt, 200, 10, 200},
      {0, 3000, 10, 3000},  // 0 counts as no cap, but a value was passed: no prompt-size rule
      {77, 3000, 10, 77},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::output_cap(c.max_tokens, c.configured, c.prompt_tokens), c.expected)
        << (c.max_tokens ? std::to_string(*c.max_tokens) : "none") << " " << (c.prompt_tokens ? *c.prompt_tokens : 0);
  }
}

// Without a budget just complete pairs are cut, so a lone closing tag stays in the text. With a
// budget everything up to and including the last closing tag goes, which is why the row with two
// closing tags keeps nothing but its final letter. Outer white space is trimmed in both modes.
TEST(CleanOutput, RemovesCompleteThinkingAndWithABudgetAnOpenOne) {
  struct Case {
    const char* decoded;
    bool thinking;
    const char* expected;
  };
  const Case cases[] = {
      {"  <think>\nplan\n</think>\n\n答案  ", false, "答案"},
      {"<think>a</think>x<think>b</think>y", false, "xy"},
      {"plan</think>\n答案", false, "plan</think>\n答案"},
      {"plan</think>\n答案", true, "答案"},
      {"a</think>b</think> c ", true, "c"},
      {"答案", true, "答案"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::clean_output(c.decoded, c.thinking), c.expected) << c.decoded;
}

// The six puts happen at 0, 1, 4, 4.5, 8.6 and 8.6 s. The limit is strict and runs from the last
// report: the put at exactly 4 s is silent, the one at 4.5 s reports, and the one at 8.6 s reports
// because 4.1 s have passed since then.
TEST(Progress, ReportsAtTheFirstStepThenAtMostEveryFourSeconds) {
  using namespace std::chrono_literals;
  rovuqx::testing::FakeClock clock;
  std::vector<std::pair<std::string, std::string>> reports;
  std::vector<std::int64_t> counts;
  detail::Progress progress(
      "text", nullptr, [&](std::int64_t n) { counts.push_back(n); },
      [&](const std::string& phase, const std::string& message, const Json&) { reports.emplace_back(phase, message); },
      nullptr, clock);
  const std::int64_t one[] = {5};
  for (const auto step : {0ms, 1000ms, 3000ms, 500ms, 4100ms, 0ms}) {
    clock.advance(step);
    progress.put(one);
  }
  // The count callback is not throttled: it gets the running total at each of the six puts, while
  // the status callback fires three times.
  EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}));
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (std::pair<std::string, std::string>{"translate", "翻译正在生成，已输出 1 个 token"}));
  EXPECT_EQ(reports[1].second, "翻译正在生成，已输出 4 个 token") << "4.5 s after the first; 4 s is not enough";
  EXPECT_EQ(reports[2].second, "翻译正在生成，已输出 5 个 token");

  std::vector<std::string> visual;
  // A new Progress has its own throttle, so its first put reports at once although the shared
  // clock already stands at 8.6 s. A put of two ids counts as two tokens. The second put brings
  // the total to four but stays silent because no time has passed.
  detail::Progress vision(
      "document", nullptr, nullptr,
      [&](const std::string& phase, const std::string& message, const Json&) {
        visual.push_back(phase + " " + message);
      },
      nullptr, clock);
  const std::int64_t batch[] = {1, 2};
  vision.put(batch);
  vision.put(batch);
  EXPECT_EQ(visual, std::vector<std::string>{"recognize 视觉转录正在生成，已输出 2 个 token"});
}

// With two prompt ids and a budget of three, forcing starts once a row holds five ids. Row length
// then selects the closing id: five ids force 7, six force 8, and seven leave the scores alone
// again.
TEST(ThinkingBudget, ForcesTheClosingRunRightAfterTheBudget) {
  const std::vector<std::int64_t> closing = {7, 8};
  detail::ThinkingBudget budget(/*prompt_length=*/2, /*budget=*/3, closing);
  // Builds identical rows, runs one process step over uniform scores and returns the forced id per
  // row, or -1 where nothing was forced. It needs at least two rows, because the second one gets a
  // differing last id.
  const auto forced = [&](std::vector<std::int64_t> first_row, std::int64_t rows = 2) {
    transformers::TokenRows sequences(static_cast<std::size_t>(rows), first_row);
    sequences[1].back() = 99;  // only the first row decides
    std::vector<float> scores(static_cast<std::size_t>(rows) * 10, 1.0f);
    budget.process(sequences, {scores.data(), rows, 10});
    std::vector<std::int64_t> chosen;
    for (std::int64_t r = 0; r < rows; ++r) {
      const float* row = scores.data() + r * 10;
      const auto best = std::max_element(row, row + 10) - row;
      // The scores start equal at 1.0, so ten untouched values mean no forcing. Without this test
      // max_element would return index 0 and look like a forced id 0.
      chosen.push_back(std::count(row, row + 10, 1.0f) == 10 ? -1 : best);
    }
    return chosen;
  };
  EXPECT_EQ(forced({0, 0, 1, 2}), (std::vector<std::int64_t>{-1, -1})) << "two of three tokens out";
  EXPECT_EQ(forced({0, 0, 1, 2, 3}), (std::vector<std::int64_t>{7, 7})) << "budget spent: the first id, every row";
  EXPECT_EQ(forced({0, 0, 1, 2, 3, 7}), (std::vector<std::int64_t>{8, 8}));
  EXPECT_EQ(forced({0, 0, 1, 2, 3, 7, 8}), (std::vector<std::int64_t>{-1, -1})) << "past the closing run";
  // Three ids have been generated, as many as the budget allows, but 7, 8 already stands among
  // them, so the closing run is not forced a second time.
  EXPECT_EQ(forced({0, 0, 7, 8, 3}), (std::vector<std::int64_t>{-1, -1})) << "closed by the model itself";
}

TEST_F(GenerateTest, LocalGenerationCapsStreamsAndReportsTheFinish) {
  const fs::path folder = qwen();
  rovuqx::testing::FakeClock clock;
  Models m({{"text_model", folder.string()}}, recorder(), {.clock = &clock});
  std::vector<std::optional<std::string>> stages;
  std::vector<std::int64_t> counts;
  const Generation finish =
      m.generate(user("hello world"), {.max_tokens = 5, .return_finish = true, .on_tokens = [&](std::int64_t n) {
                                         // At 1.5 s per token, token 3 comes 3 s after the first
                                         // report and token 4 comes 4.5 s after it, which gives
                                         // the reports at 1 and 4 expected below.
                                         clock.advance(std::chrono::milliseconds(1500));
                                         counts.push_back(n);
                                         // The stage has to be read inside the callback, because
                                         // it is cleared again when generate returns.
                                         stages.push_back(m.active_stage());
                                       }});
  ASSERT_EQ(counts, (std::vector<std::int64_t>{1, 2, 3, 4, 5})) << "the tiny model runs to the cap";
  EXPECT_EQ(finish.finish_reason, "length");
  EXPECT_EQ(stages.front(), "translation") << "a text call without a stage runs under translation";
  EXPECT_FALSE(m.active_stage()) << "and the stage ends with the call";
  EXPECT_EQ(messages("translate"),
            (std::vector<std::string>{"翻译正在生成，已输出 1 个 token", "翻译正在生成，已输出 4 个 token"}))
      << "one report at the first step, the next more than 4 s later";

  // The same cap without return_finish: a caller that does not ask for the finish reason gets an
  // error instead of a silently shortened text.
  rovuqx::testing::expect_error<ValueError>([&] { m.generate(user("hello world"), {.max_tokens = 5}); },
                                            "模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。");
  // One more token must extend the earlier answer, so the five-token text has to be a prefix of
  // this one.
  const Generation longer = m.generate(user("hello world"), {.max_tokens = 6, .return_finish = true});
  EXPECT_EQ(longer.text.substr(0, finish.text.size()), finish.text) << "greedy decoding is deterministic";
  EXPECT_EQ(messages("loading").size(), 1u) << "one load for all generations";
}

TEST_F(GenerateTest, TheThinkingBudgetClosesThinkingAtItsPosition) {
  const fs::path folder = qwen();
  Models m({{"text_model", folder.string()}, {"thinking_budget", 3}}, recorder());
  std::vector<std::string> texts;
  const Generation out = m.generate(
      user("hello"),
      {.max_tokens = 8, .on_text = [&](const std::string& t) { texts.push_back(t); }, .return_finish = true});
  // One callback per token, each with the whole text so far; the assertion also guards the
  // indexing below. The fourth text is the first that may hold the closing tag, as the budget
  // covers tokens one to three.
  ASSERT_EQ(texts.size(), 8u);
  EXPECT_EQ(texts[2].find("</think>"), std::string::npos) << "three tokens of thinking are allowed";
  EXPECT_TRUE(texts[3].ends_with("</think>")) << texts[3];
  EXPECT_EQ(out.text, detail::clean_output(texts.back(), true)) << "only the answer after </think> is returned";
}

TEST_F(GenerateTest, AMarianTextModelIsRefusedForChat) {
  // The weights file written here is empty, so the refusal has to come from the configuration
  // alone, before any loading report.
  const fs::path marian =
      config_only("opus-mt-en-zh", {{"model_type", "marian"}, {"architectures", {"MarianMTModel"}}});
  Models m({{"text_model", marian.string()}}, recorder());
  rovuqx::testing::expect_error<ValueError>([&] { m.generate(user("hi"), {}); },
                                            "OPUS-MT 仅用于英文原文重译，不能执行聊天或纠错指令");
  EXPECT_TRUE(reported_.empty()) << "nothing was loaded";
}

class OnlineGenerateTest : public remote_models::testing::Online {
 protected:
  // Stores the fixture's profile and returns the id that a configuration passes as api_snapshot.
  std::string snapshot() { return remote_models::snapshot_profile(profile_for()).id; }
  std::vector<std::string> reports_;
  progress::Status recorder() {
    return [this](const std::string& phase, const std::string& message, const Json&) {
      reports_.push_back(phase + " " + message);
    };
  }
};

// The local folder is a Marian one, which generate refuses for chat, so getting an answer at all
// shows that the online route was taken.
TEST_F(OnlineGenerateTest, AStageRoutedOnlineNeverTouchesTheLocalRuntime) {
  provider_.chat({remote_models::testing::answer(remote_models::testing::reply("在线译文"))});
  const std::string id = snapshot();
  const Json marian = {{"model_type", "marian"}, {"architectures", {"MarianMTModel"}}};
  rovuqx::testing::write_file(root_ / "opus" / "config.json", json::dumps(marian));
  Json cfg = {{"text_model", (root_ / "opus").string()},
              {"pipeline",
               {{"stages",
                 {{"translation",
                   {{"provider", "online"},
                    {"config", {{"provider", "online"}, {"online_model", "m1"}, {"api_snapshot", id}}}}}}}}}};
  Models m(cfg, recorder());
  const Generation out = m.generate(user("Translate this."), {.return_finish = true});
  EXPECT_EQ(out.text, "在线译文");
  EXPECT_FALSE(out.finish_reason) << "the online route returns plain text";
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.model()));
  EXPECT_EQ(reports_, std::vector<std::string>{"translate 连续翻译：在线模型 m1 正在处理文字"});
  ASSERT_EQ(provider_.seen().size(), 1u);
  // The prompt-size rule is not applied online: for a prompt this short it would have given the
  // floor of 256, not 3000.
  EXPECT_EQ(provider_.seen()[0].json()["max_tokens"], 3000);
  EXPECT_EQ(m.cfg(), cfg) << "the stage's configuration is gone after the call";

  // The repair stage has no route of its own: it stays local and finds the Marian folder.
  rovuqx::testing::expect_error<ValueError>([&] { m.generate(user("x"), {.stage = "translation_repair"}); },
                                            "OPUS-MT 仅用于英文原文重译，不能执行聊天或纠错指令");
}

// Frozen routes write "ocr-remote"; job files written before hold "ocr-api". Both go online.
TEST_F(OnlineGenerateTest, DocumentsGoToTheOnlineOcrRouteWithItsOwnCap) {
  provider_.chat({remote_models::testing::answer(remote_models::testing::reply("$x^2$"))});
  // The four image bytes 89 50 4E 47 become iVBORw== in base64, which is the data URL checked in
  // the request below.
  const Json crop =
      Json::array({{{"role", "user"},
                    {"content", Json::array({{{"type", "image"}, {"image", Json::binary({0x89, 'P', 'N', 'G'})}},
                                             {{"type", "text"}, {"text", "Formula Recognition:"}}})}}});
  const std::string id = snapshot();
  for (const char* backend : {"ocr-remote", "ocr-api"}) {
    SCOPED_TRACE(backend);
    // The provider keeps its requests across both passes of the loop, so each pass compares
    // against the count at its own start.
    const std::size_t before = provider_.seen().size();
    reports_.clear();
    const Json cfg = {{"document_backend", backend}, {"online_model", "qwen-vl-ocr"}, {"api_snapshot", id}};
    Models m(cfg, recorder());
    EXPECT_EQ(m.generate(crop, {.kind = "document"}).text, "$x^2$");
    EXPECT_EQ(reports_, std::vector<std::string>{"recognize 在线识别当前区域 · qwen-vl-ocr"});
    ASSERT_EQ(provider_.seen().size(), before + 1);
    const Json request = provider_.seen().back().json();
    EXPECT_EQ(request["max_tokens"], 2000);
    EXPECT_EQ(request["model"], "qwen-vl-ocr");
    EXPECT_EQ(request["messages"][0]["content"][0]["image_url"]["url"], "data:image/png;base64,iVBORw==");

    // Without the snapshot id the call must fail before a request goes out, which the unchanged
    // request count confirms.
    Json no_snapshot = cfg;
    no_snapshot.erase("api_snapshot");
    m.edit_cfg() = no_snapshot;
    rovuqx::testing::expect_error<ValueError>([&] { m.generate(crop, {.kind = "document"}); },
                                              "在线识别缺少 API 配置快照（api_snapshot）");
    EXPECT_EQ(provider_.seen().size(), before + 1) << "nothing is sent";
  }
  // Any other backend value is no online route: the local document model is asked for.
  Models local({{"document_backend", "ocr-local"}, {"online_model", "qwen-vl-ocr"}, {"api_snapshot", id}}, recorder());
  rovuqx::testing::expect_error<FileNotFoundError>([&] { local.generate(crop, {.kind = "document"}); },
                                                   "本地模型目录无效：未设置模型目录（document_model）");
}

}  // namespace
}  // namespace rovuqx::engine::testing
