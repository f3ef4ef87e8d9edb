/*
 * Pins how Models.translate drives a Marian model: formula protection, segment cache, rejection
 * records, repair by parts and the fallback to the repair stage. FakeMarian loads a real tiny
 * model but answers Markdown translations from a script and records what it was given, so a test
 * can check both the result and the calls behind it. Accepted and rejected segments are written as
 * JSON files, whose paths the fixture recomputes to read them back or plant bad ones. Cache files
 * outlive a Models object, so a second one in the same test can be served by the first one's work.
 */
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hash.h"
#include "code/engine_models/tests/models_fixture.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "code/prompted_rendition/tests/fake_services.h"

namespace rovuqx::engine::testing {
namespace {

using prompted_rendition::testing::FakeServices;

// The Marian model translation as a script: the model and tokenizer load for real from a tiny
// Marian folder; each Markdown translation takes the next scripted answer ("!" + text raises
// ValueError).
class FakeMarian final : public MarianTranslation {
 public:
  explicit FakeMarian(std::vector<std::string> answers) : answers_(std::move(answers)) {}

  // Loads from disk so that the loaded state and the types handed on are real ones, and logs the
  // device and thread count in the form "auto 8".
  Loaded load_model(const fs::path& path, const std::string& device, std::int64_t threads) const override {
    loads.push_back(device + " " + std::to_string(threads));
    return {transformers::Seq2SeqLM::load(path),
            std::make_shared<const transformers::MarianTokenizer>(transformers::MarianTokenizer::load(path))};
  }
  // Returns the text as it came and logs freeze_numbers, which is how the tests tell a first
  // attempt (false) from a repair attempt (true).
  std::string prepare_protected(const std::string& text, std::vector<std::string>&, const Json&,
                                bool freeze_numbers) const override {
    freezes.push_back(freeze_numbers);
    return text;
  }
  std::int64_t token_limit(const transformers::Tokenizer&, const transformers::Seq2SeqLM&) const override {
    return 100;
  }
  std::string generate_piece(const std::string& piece, const transformers::Tokenizer&, const transformers::Seq2SeqLM&,
                             int retry) const override {
    pieces.push_back(piece + "@" + std::to_string(retry));
    return "片";
  }
  // The order matters: the inputs are logged and the audit is filled before the script can throw,
  // so a rejected segment still leaves a full audit for its event.
  std::string translate_markdown(const std::string& text, const transformers::Tokenizer& tokenizer,
                                 const transformers::Seq2SeqLM& model, int retry, std::int64_t,
                                 const std::string& reserved, const std::map<std::string, std::string>& visible_math,
                                 Json& audit, const ReadyPieces&) const override {
    inputs.push_back(text);
    reserved_texts.push_back(reserved);
    visible.push_back(visible_math);
    // The result is dropped; the call is there to log the text with its retry level in pieces.
    generate_piece(text, tokenizer, model, retry);
    audit["visible_formula_attempts"] = visible_math.size();
    audit["formulas_checked"] = visible_math.size();
    audit["changed_formulas_restored"] = changed;
    audit["formula_alignment_fallbacks"] = 0;
    // Running out of answers raises a runtime_error and not a ValueError, so a surplus call is not
    // taken for a rejected translation.
    if (next_ >= answers_.size()) throw std::runtime_error("no scripted Marian answer left for " + text);
    const std::string& answer = answers_[next_++];
    if (answer.starts_with("!")) throw ValueError(answer.substr(1));
    return answer;
  }
  std::string normalize_translation(const std::string&, const std::string& target, const Json&) const override {
    return target;
  }
  // Depth 0 after ". ", any other depth also after ", ".
  std::vector<std::string> repair_parts(const std::string& text, int depth) const override {
    std::vector<std::string> parts(1);
    for (std::size_t i = 0; i < text.size(); ++i) {
      parts.back() += text[i];
      // A full stop at the very end has no following space and makes no cut, so ordinary text does
      // not end in an empty part.
      if ((text[i] == '.' || (depth > 0 && text[i] == ',')) && i + 1 < text.size() && text[i + 1] == ' ') {
        parts.back() += ' ';
        // Skips the space that was just appended; without this it would also open the next part.
        ++i;
        parts.emplace_back();
      }
    }
    return parts;
  }

  // Copied into the audit as the number of restored formulas; a test sets it to trigger the
  // restore report.
  int changed = 0;
  // Mutable because the overridden methods are const but have to log their calls.
  mutable std::vector<std::string> loads, inputs, reserved_texts, pieces;
  mutable std::vector<bool> freezes;
  mutable std::vector<std::map<std::string, std::string>> visible;

 private:
  std::vector<std::string> answers_;
  mutable std::size_t next_ = 0;
};

class MarianTest : public ModelsTest {
 protected:
  // The tiny model is written once and shared by the suite, while temp_ and services_ are new for
  // each test. Tests should therefore leave this folder unchanged.
  static void SetUpTestSuite() {
    folder_ = new rovuqx::testing::TempDir(false, "rovuqx-marian");
    transformers::testing::write_tiny_marian(*folder_ / "opus-mt-en-zh");
  }
  static void TearDownTestSuite() {
    delete folder_;
    folder_ = nullptr;
  }
  static fs::path opus() { return *folder_ / "opus-mt-en-zh"; }

  std::unique_ptr<Models> models(Json cfg, std::shared_ptr<FakeMarian> marian) {
    return std::make_unique<Models>(std::move(cfg), recorder(),
                                    ModelsOptions{.marian = std::move(marian), .services = services_});
  }
  Json marian_cfg() const { return {{"text_model", opus().string()}}; }
  // The cache entry of `source` translated under `stage` with `cfg`.
  fs::path entry(const Json& cfg, const std::string& source, const std::string& stage = "translation") const {
    return detail::segment_cache_path({{"version", marian_runner::VERSION},
                                       {"model_identity", flow_preferences::stage_identity(cfg, stage)},
                                       {"path", cfg["text_model"]},
                                       {"glossary", cfg.value("glossary", Json::array())},
                                       {"source", source}});
  }
  // A rejection lies beside its cache entry under the same hash: x.json becomes x.rejected.json.
  static fs::path rejected(const fs::path& entry) {
    return entry.parent_path() / (entry.stem().string() + ".rejected.json");
  }

  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  static rovuqx::testing::TempDir* folder_;
};
rovuqx::testing::TempDir* MarianTest::folder_ = nullptr;

TEST(MarianSegmentKey, MatchesPythonsCanonicalJsonAndSha256) {
  // segment_cache_path takes no root, yet its result must lie below this directory, so the
  // directory has to exist before the call.
  rovuqx::testing::TempDir root;
  const Json golden = rovuqx::testing::golden("code/engine_models/tests/golden/marian_segment_keys.json");
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(golden["cases"].empty());
  for (const Json& c : golden["cases"]) {
    EXPECT_EQ(json::canonical(c["record"]), c["text"].get<std::string>());
    EXPECT_EQ(hash::sha256_hex(c["text"].get<std::string>()), c["key"].get<std::string>());
    EXPECT_EQ(detail::segment_cache_path(c["record"]), root.path() / "work" / "cache" / c["entry"].get<std::string>());
  }
}

// The formula is swapped for a marker before the model sees the text and put back afterwards,
// while the original text travels along as the reserved text. The event hashes that original, not
// the text with the marker, and the cache stores the restored translation.
TEST_F(MarianTest, AMissTranslatesRecordsItsEventAndCachesTheAnswer) {
  auto marian = std::make_shared<FakeMarian>(std::vector<std::string>{"成本 ROVUKEEP000000END 很低。"});
  marian->changed = 2;
  auto m = models(marian_cfg(), marian);
  EXPECT_EQ(m->translate("The cost $c$ is low."), "成本 $c$ 很低。");
  EXPECT_EQ(marian->loads, std::vector<std::string>{"auto 8"});
  EXPECT_EQ(marian->inputs, std::vector<std::string>{"The cost ROVUKEEP000000END is low."});
  EXPECT_EQ(marian->reserved_texts, std::vector<std::string>{"The cost $c$ is low."});
  EXPECT_EQ(marian->pieces, std::vector<std::string>{"The cost ROVUKEEP000000END is low.@0"});
  EXPECT_EQ(marian->visible[0], (std::map<std::string, std::string>{{"ROVUKEEP000000END", "$c$"}}));
  EXPECT_EQ(marian->freezes, std::vector<bool>{false}) << "a first attempt leaves numbers to the model";
  EXPECT_EQ(reported_.size(), 3u);
  EXPECT_EQ(messages("loading"), std::vector<std::string>{"加载本地 OPUS-MT 专用英译中模型：opus-mt-en-zh"});
  EXPECT_EQ(messages("translate"), (std::vector<std::string>{"连续翻译：OPUS-MT 公式随文翻译，译后校核恢复",
                                                             "已对照原文恢复 2 处被模型改动的公式"}));
  const Json event = {{"mode", "formula-visible-post-restore"},
                      {"stage", "translation"},
                      {"source_sha256", hash::sha256_hex("The cost $c$ is low.")},
                      {"visible_formula_attempts", 1},
                      {"formulas_checked", 1},
                      {"changed_formulas_restored", 2},
                      {"formula_alignment_fallbacks", 0},
                      {"accepted", true}};
  EXPECT_EQ(m->math_restore_events(), Json::array({event}));
  EXPECT_EQ(m->last_math_restore(), event);
  const fs::path cached = entry(marian_cfg(), "The cost $c$ is low.");
  EXPECT_EQ(
      files::read_json(cached, json::Bom::Forbidden),
      (Json{{"source", "The cost $c$ is low."}, {"translation", "成本 $c$ 很低。"}, {"adapter", marian_runner::VERSION}}));

  // This object has no scripted answers, so a call to the model would fail the test; the answer
  // can only come from the cache file.
  auto again = models(marian_cfg(), std::make_shared<FakeMarian>(std::vector<std::string>{}));
  reported_.clear();
  EXPECT_EQ(again->translate("The cost $c$ is low."), "成本 $c$ 很低。");
  EXPECT_TRUE(reported_.empty()) << "a hit loads nothing and reports nothing";
  // With no translation run, the event list is null and not an empty array.
  EXPECT_TRUE(again->math_restore_events().is_null());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(again->model()));
}

TEST_F(MarianTest, AnEntryThatCannotServeIsTranslatedAgainAndReplaced) {
  const std::string source = "Demand is high.";
  const fs::path cached = entry(marian_cfg(), source);
  // In order: unreadable JSON, an entry for another source, an entry without a translation, and
  // one whose translation fails the check. Each must cost exactly one new translation, which
  // overwrites the file.
  const std::string bad[] = {
      "{not json", json::dumps({{"source", "Other text."}, {"translation", "需求很高。"}}),
      json::dumps({{"source", source}}),
      json::dumps({{"source", source}, {"translation", "demand is high"}}),  // the current check refuses it
  };
  for (const std::string& bytes : bad) {
    rovuqx::testing::write_file(cached, bytes);
    auto marian = std::make_shared<FakeMarian>(std::vector<std::string>{"需求很高。"});
    auto m = models(marian_cfg(), marian);
    EXPECT_EQ(m->translate(source), "需求很高。") << bytes;
    EXPECT_EQ(marian->inputs.size(), 1u) << bytes;
    EXPECT_EQ(files::read_json(cached, json::Bom::Forbidden)["translation"], "需求很高。") << bytes;
  }
}

// Four segments are handled with three model answers: the whole text is refused, then the first
// and third parts are translated and "42 + 1. " is copied. The copied part keeps its trailing
// space, which is the space before the last sentence of the merged result.
TEST_F(MarianTest, ARejectedSegmentIsRecordedAndRepairedPartByPart) {
  const std::string source = "The cost is low. 42 + 1. Demand is high.";
  auto marian = std::make_shared<FakeMarian>(
      std::vector<std::string>{"!公式内容、数量或编号发生变化", "成本很低。", "需求很高。"});
  auto m = models(marian_cfg(), marian);
  EXPECT_EQ(m->translate(source), "成本很低。42 + 1. 需求很高。");
  EXPECT_EQ(marian->inputs, (std::vector<std::string>{source, "The cost is low. ", "Demand is high."}))
      << "the part without English letters is copied";
  EXPECT_EQ(marian->freezes, (std::vector<bool>{false, true, true})) << "repair parts freeze numbers";
  EXPECT_EQ(marian->pieces[1], "The cost is low. @1") << "repair parts raise the retry level";
  const fs::path whole = entry(marian_cfg(), source);
  // The translation is null because the model call itself failed, so there was no text to keep.
  EXPECT_EQ(files::read_json(rejected(whole), json::Bom::Forbidden), (Json{{"source", source},
                                                                           {"translation", nullptr},
                                                                           {"error", "公式内容、数量或编号发生变化"},
                                                                           {"adapter", marian_runner::VERSION}}));
  EXPECT_EQ(files::read_json(whole, json::Bom::Forbidden)["translation"], "成本很低。42 + 1. 需求很高。");
  // The key uses the part with its trailing space, just as repair_parts cut it.
  EXPECT_TRUE(fs::exists(entry(marian_cfg(), "The cost is low. "))) << "each accepted part is cached too";
  // One event for the refused whole and one for each translated part; the copied part leaves none,
  // though the report below counts it among the 3.
  ASSERT_EQ(m->math_restore_events().size(), 3u);
  EXPECT_EQ(m->math_restore_events()[0]["accepted"], false);
  EXPECT_EQ(m->math_restore_events()[0]["error"], "公式内容、数量或编号发生变化");
  EXPECT_EQ(m->math_restore_events()[2]["accepted"], true);
  EXPECT_EQ(m->last_math_restore(), m->math_restore_events()[2]);
  EXPECT_EQ(messages("translate")[1], "原译段未通过检查，按 3 个原文句段分别重译并合并");
}

TEST_F(MarianTest, AnAnswerRefusedByTheCheckIsRecordedWithItsText) {
  // Refuses one particular target text, so the rejection comes from the check after the model has
  // answered. That is why the record below can hold the refused text.
  services_->validate = [](const std::string&, const std::string& target, const Json&) {
    if (target == "成本低") throw ValueError("译文仍含失败占位或未还原的保护标记");
  };
  // One sentence: neither depth splits it, so the first rejection surfaces; the translation stage
  // then tries once more in the repair stage, which also refuses.
  auto marian = std::make_shared<FakeMarian>(std::vector<std::string>{"成本低", "成本低"});
  auto m = models(marian_cfg(), marian);
  rovuqx::testing::expect_error<ValueError>([&] { m->translate("The cost is low."); },
                                            "译文仍含失败占位或未还原的保护标记");
  EXPECT_EQ(marian->freezes, (std::vector<bool>{false, true})) << "the repair-stage retry runs with retry 1";
  const fs::path whole = entry(marian_cfg(), "The cost is low.");
  EXPECT_EQ(files::read_json(rejected(whole), json::Bom::Forbidden)["translation"], "成本低");
  EXPECT_FALSE(fs::exists(whole)) << "nothing rejected is cached";
  EXPECT_EQ(m->math_restore_events()[1]["stage"], "translation_repair");

  // Just one answer is scripted: a second attempt would raise a runtime_error and fail the
  // ValueError check. The rejection file left by the first object does not stop this one from
  // translating again.
  auto caller = models(marian_cfg(), std::make_shared<FakeMarian>(std::vector<std::string>{"成本低"}));
  caller->edit_cfg()["document_context"] = {{"attempt", 0}};
  EXPECT_THROW(caller->translate("The cost is low."), ValueError)
      << "a caller running its own attempts gets the first rejection";
  EXPECT_EQ(caller->math_restore_events().size(), 1u);
}

TEST_F(MarianTest, AnInstructionRejectionFallsToTheRepairStagesMarianModel) {
  // The main model path is not loaded, because Script replaces generate. Just the repair stage
  // names a Marian folder, so its override decides which model handles the retry.
  Json cfg = {
      {"text_model", "/models/Qwen3-4B"},
      {"pipeline",
       {{"stages", {{"translation_repair", {{"provider", "local"}, {"config", {{"text_model", opus().string()}}}}}}}}}};
  auto marian = std::make_shared<FakeMarian>(std::vector<std::string>{"成本很低。"});
  auto m = models(cfg, marian);
  Script script(*m, {"成本 $c$ 很低。"});  // the instruction model adds a formula
  EXPECT_EQ(m->translate("The cost is low."), "成本很低。");
  EXPECT_EQ(script.calls.size(), 1u);
  // Even the first Marian call freezes numbers here, since it already counts as a repair after the
  // instruction model's refusal.
  EXPECT_EQ(marian->freezes, std::vector<bool>{true});
  EXPECT_EQ(m->math_restore_events()[0]["stage"], "translation_repair");
  EXPECT_FALSE(m->active_stage());
}

// The online provider wins over a Marian folder, and a missing folder or an unset text_model gives
// false instead of an error.
TEST_F(MarianTest, IsMtFollowsTheOnlineProviderAndTheFolder) {
  Models local(marian_cfg(), nullptr);
  EXPECT_TRUE(local.is_mt());
  Json online = marian_cfg();
  online["provider"] = "online";
  EXPECT_FALSE(Models(online, nullptr).is_mt());
  EXPECT_FALSE(Models({{"text_model", (temp_ / "nowhere").string()}}, nullptr).is_mt());
  EXPECT_FALSE(Models(Json::object(), nullptr).is_mt());
}

}  // namespace
}  // namespace rovuqx::engine::testing
