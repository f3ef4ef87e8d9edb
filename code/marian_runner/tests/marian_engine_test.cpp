#include <gtest/gtest.h>

#include "base/hash.h"
#include "code/engine_models/engine_models.h"
#include "code/marian_runner/tests/marian_fixture.h"
#include "code/marian_runner/tests/one_by_one.h"
#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation/tests/fixture_paper.h"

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

// The Marian interface of this library, counting the pieces of each batched generation.
class CountingMarian final : public engine::MarianTranslation {
 public:
  Loaded load_model(const fs::path& path, const std::string& device, std::int64_t threads) const override {
    return inner_->load_model(path, device, threads);
  }
  std::string prepare_protected(const std::string& text, std::vector<std::string>& saved, const Json& glossary,
                                bool freeze) const override {
    return inner_->prepare_protected(text, saved, glossary, freeze);
  }
  std::int64_t token_limit(const transformers::Tokenizer& t, const transformers::Seq2SeqLM& m) const override {
    return inner_->token_limit(t, m);
  }
  std::string generate_piece(const std::string& piece, const transformers::Tokenizer& t,
                             const transformers::Seq2SeqLM& m, int retry) const override {
    return inner_->generate_piece(piece, t, m, retry);
  }
  std::string translate_markdown(const std::string& text, const transformers::Tokenizer& t,
                                 const transformers::Seq2SeqLM& m, int retry, std::int64_t limit,
                                 const std::string& reserved, const std::map<std::string, std::string>& visible,
                                 Json& audit, const ReadyPieces& ready) const override {
    return inner_->translate_markdown(text, t, m, retry, limit, reserved, visible, audit, ready);
  }
  std::vector<std::string> foresee_pieces(const std::string& text, const transformers::Tokenizer& t, std::int64_t limit,
                                          const std::string& reserved,
                                          const std::map<std::string, std::string>& visible) const override {
    return inner_->foresee_pieces(text, t, limit, reserved, visible);
  }
  std::vector<PieceOutcome> generate_pieces(const std::vector<std::string>& pieces, const transformers::Tokenizer& t,
                                            const transformers::Seq2SeqLM& m, int retry) const override {
    batches.push_back(pieces.size());
    return inner_->generate_pieces(pieces, t, m, retry);
  }
  std::string normalize_translation(const std::string& source, const std::string& target,
                                    const Json& glossary) const override {
    return inner_->normalize_translation(source, target, glossary);
  }
  std::vector<std::string> repair_parts(const std::string& text, int depth) const override {
    return inner_->repair_parts(text, depth);
  }
  mutable std::vector<std::size_t> batches;

 private:
  std::shared_ptr<const engine::MarianTranslation> inner_ = marian_translation();
};

// The translation services with every Marian answer accepted, so that each attempt's answer
// reaches the run, which records it with its refusal.
class Lenient final : public prompted_rendition::TranslationServices {
 public:
  void validate_translation(const std::string&, const std::string&, const Json&) const override {}
  std::vector<std::string> ordinary(const std::string& text) const override { return inner_->ordinary(text); }
  Json technical_terms(const std::string& source, const Json& glossary) const override {
    return inner_->technical_terms(source, glossary);
  }
  Json with_defaults(const Json& glossary) const override { return inner_->with_defaults(glossary); }
  std::string protect_terms(const std::string& text, std::vector<std::string>& saved, const Json& entries) const override {
    return inner_->protect_terms(text, saved, entries);
  }
  std::vector<std::string> english_residue(const std::string& source, const std::string& translation) const override {
    return inner_->english_residue(source, translation);
  }
  bool text_defects(const std::string& text) const override { return inner_->text_defects(text); }
  Json for_context(const std::string& text) const override { return inner_->for_context(text); }

 private:
  std::shared_ptr<const prompted_rendition::TranslationServices> inner_ = prompted_rendition::default_services();
};

// Every file a run leaves in its data root and output folder, with the run's own folder names and
// its timings taken out: the run key and the segment cache keys hash the model folder's path, so
// the unit cache is named without its run folder and the segment cache entries by their order.
std::map<std::string, std::string> run_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  std::vector<std::string> segments;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string name = fs::relative(entry.path(), root).generic_string();
    if (name.starts_with("models/") || name.ends_with(".lock")) continue;
    std::string bytes = text::replace_all(files::read_bytes(entry.path()), root.string(), "<root>");
    if (name == "out/translation-state.json") {
      Json state = Json::parse(bytes);
      state.erase("timing_seconds");
      state.erase("run_key");
      state.erase("model_identity");  // holds the weights file's time
      bytes = state.dump();
    }
    if (name.find("opus-translation-segments/") != std::string::npos) {
      segments.push_back(entry.path().filename().string().ends_with(".rejected.json") ? "rejected " + bytes : bytes);
      continue;
    }
    if (name.starts_with("cache/")) name = "cache/" + entry.path().filename().string();
    out[name] = bytes;
  }
  std::sort(segments.begin(), segments.end());
  for (std::size_t i = 0; i < segments.size(); ++i) out["segment " + std::to_string(i)] = segments[i];
  return out;
}

// A whole paper on the Marian route: the first attempts of many units generated together give
// the same bytes in every file (translations, refusals, state, unit and segment caches) as one
// unit after another.
TEST(MarianAcrossUnits, APaperTranslatesToTheSameBytesBatchedAsOneByOne) {
  const auto run = [](bool batched, std::vector<std::size_t>& batches) {
    rovuqx::testing::DataRoot root;
    const fs::path folder = root / "models" / "opus-mt-en-zh";
    // The Models accept every answer and the run refuses most and records them: each attempt's
    // answers are in the state file and the segment cache.
    fixture::ending_marian(folder);
    const fs::path source = root / "paper.en.md";
    rovuqx::testing::write_file(source, paper_translation::testing::fixture_paper());
    const Json cfg = {{"text_model", folder.string()}, {"cpu_threads", 1}};
    auto marian = std::make_shared<CountingMarian>();
    const progress::Status quiet = [](const std::string&, const std::string&, const Json&) {};
    engine::Models models(cfg, quiet, {.marian = marian, .services = std::make_shared<Lenient>()});
    testing::OneByOne one_by_one(models);
    const std::unique_ptr<paper_translation::Model> view = paper_translation::model_of(models);
    const Json report = paper_translation::translate_document(source, root / "out", batched ? *view : one_by_one, cfg,
                                                              quiet, {.cache_root = root / "cache", .review_units = {}, .clock = nullptr});
    batches = marian->batches;
    EXPECT_GT(report["translated_units"].get<int>(), 2) << report.dump();
    const std::string state = files::read_bytes(root / "out" / "translation-state.json");
    EXPECT_NE(state.find("rejected_translation"), std::string::npos) << "the answers are on record";
    return run_files(root.path());
  };
  std::vector<std::size_t> batched_calls, single_calls;
  const auto batched = run(true, batched_calls);
  const auto alone = run(false, single_calls);
  std::vector<std::string> names, batched_names;
  for (const auto& [name, bytes] : alone) names.push_back(name);
  for (const auto& [name, bytes] : batched) batched_names.push_back(name);
  ASSERT_EQ(batched_names, names);
  for (const auto& [name, bytes] : alone) EXPECT_EQ(batched.at(name), bytes) << name;
  EXPECT_TRUE(single_calls.empty());
  ASSERT_FALSE(batched_calls.empty());
  EXPECT_GT(*std::max_element(batched_calls.begin(), batched_calls.end()), 8u) << "pieces of many units at once";
}

}  // namespace
}  // namespace rovuqx::marian_runner
