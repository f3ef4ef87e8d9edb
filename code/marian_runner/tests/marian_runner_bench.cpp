// The Marian route of a paper translation on the plan of the project's converted test paper, on a
// model with opus-mt-en-zh's shapes (d_model 512, 6 + 6 layers, 8 heads, ffn 2048, 65,001 pieces)
// and random weights, 4 threads. The product's own path runs: the paper translation's unit loop,
// the model object's Marian segment path and this library's generation. Two things stand in for
// a trained model: the decoder's output projection makes the end of sequence likely after about
// 20 to 30 tokens (random weights would never end a sentence), and every answer keeps its copy
// numbers and reads as Chinese, so that each unit is accepted at its first attempt.
//
// Reported for the paper one unit after another (the first attempts not prepared) and with the
// first attempts of the next units generated together, beside the library's bare batched beam
// search of 8, 32 and 64 pieces in one call: pieces per generation call, target tokens per second,
// and the process's CPU time over wall time. Targets: the batched paper within 1.5x of the bare
// batched figure of eight, and at least 260 target tokens per second.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <random>

#include "base/files.h"
#include "base/rx.h"
#include "base/testing/testing.h"
#include "code/engine_models/engine_models.h"
#include "code/marian_runner/marian_runner.h"
#include "code/marian_runner/tests/one_by_one.h"
#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation/tests/fixture_paper.h"
#include "platform/transformers/tests/tiny_models.h"

namespace {

using namespace rovuqx;
namespace tf = rovuqx::transformers;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t VOCAB = 65001;
constexpr std::int64_t D_MODEL = 512;

// The model folder, written once for every measurement.
struct Folder {
  rovuqx::testing::TempDir root{false, "rovuqx-marian-bench"};
  fs::path folder = root.path() / "opus-mt-en-zh";
  Folder() {
    tf::testing::MarianShape shape;
    shape.d_model = D_MODEL;
    shape.layers = 6;
    shape.heads = 8;
    shape.ffn = 2048;
    shape.max_positions = 512;
    // Small sublayers and token embeddings keep the position signal up to the output projection.
    shape.weight_std = 0.01f;
    shape.embed_std = 0.005f;
    const tf::testing::TinyMarian tiny = tf::testing::write_tiny_marian(folder, shape);
    Json vocab = files::read_json(folder / "vocab.json", json::Bom::Forbidden);
    // Appended to the object's list directly: every new name is unique, and a lookup per name
    // would make writing the fixture quadratic in the vocabulary.
    auto& members = vocab.get_ref<Json::object_t&>();
    for (std::int64_t id = tiny.vocab_size; id < VOCAB; ++id) members.emplace_back("<extra_" + std::to_string(id) + ">", id);
    tf::testing::write_json(folder / "vocab.json", vocab);
    Json config = files::read_json(folder / "config.json", json::Bom::Forbidden);
    config["vocab_size"] = VOCAB;
    config["decoder_vocab_size"] = VOCAB;
    tf::testing::write_json(folder / "config.json", config);
    tf::testing::Weights w(5);
    const tf::SafetensorsFile file = tf::SafetensorsFile::open(folder / "model.safetensors");
    for (const tf::TensorInfo& info : file.tensors()) {
      if (info.name == "model.shared.weight" || info.name == "lm_head.weight" || info.name == "final_logits_bias") continue;
      const auto bytes = file.bytes(info);
      w.add_raw(info.name, info.shape, info.dtype, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    w.random("model.shared.weight", {VOCAB, D_MODEL}, 0.005f);
    // The end of sequence reads the sine of the position of period 2 pi * 40 (dimension 103):
    // its logit rises from -1.6 to about 7 over the first 30 steps.
    std::mt19937 random(17);
    std::normal_distribution<float> normal(0.0f, 0.05f);
    std::vector<float> head(static_cast<std::size_t>(VOCAB * D_MODEL));
    for (float& v : head) v = normal(random);
    for (std::int64_t k = 0; k < D_MODEL; ++k) head[static_cast<std::size_t>(tiny.eos * D_MODEL + k)] = 0.0f;
    head[static_cast<std::size_t>(tiny.eos * D_MODEL + 103)] = 9.0f;
    w.add("lm_head.weight", {VOCAB, D_MODEL}, head);
    std::vector<float> bias(static_cast<std::size_t>(VOCAB));
    std::normal_distribution<float> small(0.0f, 0.1f);
    for (float& b : bias) b = small(random);
    bias[static_cast<std::size_t>(tiny.eos)] = -1.6f;
    w.add("final_logits_bias", {1, VOCAB}, bias);
    w.write(folder / "model.safetensors.new");
    fs::rename(folder / "model.safetensors.new", folder / "model.safetensors");
  }
};

const Folder& model_folder() {
  static const Folder folder;
  return folder;
}

// What one measurement counted.
struct Counts {
  std::int64_t calls = 0, pieces = 0, tokens = 0, retried_segments = 0;
};

// A translation that keeps the copy numbers of its source, as a trained model's does.
std::string keeping_numbers(const std::string& source) {
  static const rx::Regex digits(R"(\d+)");
  std::string out = "译文";
  for (const std::string& number : digits.findall(source)) out += " " + number;
  return out;
}

// This library's Marian interface, counting every generation call with its pieces and tokens,
// answering each piece with its copy numbers and each segment as Chinese. A segment's pieces that
// were not generated beforehand are generated here the way translate_segment does (one call for
// all of them), so that every call is counted.
class BenchMarian final : public engine::MarianTranslation {
 public:
  explicit BenchMarian(Counts& counts) : counts_(counts) {}
  Loaded load_model(const fs::path& path, const std::string& device, std::int64_t threads) const override {
    return inner_->load_model(path, device, threads);
  }
  std::string prepare_protected(const std::string& text, std::vector<std::string>& saved, const Json& glossary,
                                bool freeze) const override {
    return inner_->prepare_protected(text, saved, glossary, freeze);
  }
  std::int64_t token_limit(const tf::Tokenizer& t, const tf::Seq2SeqLM& m) const override {
    return inner_->token_limit(t, m);
  }
  std::string generate_piece(const std::string& piece, const tf::Tokenizer& t, const tf::Seq2SeqLM& m,
                             int retry) const override {
    return inner_->generate_piece(piece, t, m, retry);
  }
  std::string translate_markdown(const std::string& text, const tf::Tokenizer& t, const tf::Seq2SeqLM& m, int retry,
                                 std::int64_t limit, const std::string& reserved,
                                 const std::map<std::string, std::string>& visible, Json& audit,
                                 const engine::ReadyPieces& ready) const override {
    if (retry != 0) {
      ++counts_.retried_segments;
      return inner_->translate_markdown(text, t, m, retry, limit, reserved, visible, audit, ready);
    }
    engine::ReadyPieces all = ready;
    std::vector<std::string> missing;
    for (const std::string& piece : foresee_pieces(text, t, limit, reserved, visible))
      if (!all.contains(piece) && std::find(missing.begin(), missing.end(), piece) == missing.end())
        missing.push_back(piece);
    if (!missing.empty()) {
      std::vector<engine::PieceOutcome> outcomes = generate_pieces(missing, t, m, 0);
      for (std::size_t i = 0; i < missing.size(); ++i) all.emplace(missing[i], std::move(outcomes[i]));
    }
    return inner_->translate_markdown(text, t, m, retry, limit, reserved, visible, audit, all);
  }
  std::vector<std::string> foresee_pieces(const std::string& text, const tf::Tokenizer& t, std::int64_t limit,
                                          const std::string& reserved,
                                          const std::map<std::string, std::string>& visible) const override {
    return inner_->foresee_pieces(text, t, limit, reserved, visible);
  }
  std::vector<engine::PieceOutcome> generate_pieces(const std::vector<std::string>& pieces, const tf::Tokenizer& t,
                                                    const tf::Seq2SeqLM& m, int retry) const override {
    std::vector<engine::PieceOutcome> outcomes = inner_->generate_pieces(pieces, t, m, retry);
    ++counts_.calls;
    counts_.pieces += static_cast<std::int64_t>(pieces.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      counts_.tokens += outcomes[i].tokens;
      outcomes[i].text = keeping_numbers(pieces[i]);
      outcomes[i].error = nullptr;
    }
    return outcomes;
  }
  std::string normalize_translation(const std::string& source, const std::string&, const Json&) const override {
    return paper_translation::testing::fake_chinese(source);
  }
  std::vector<std::string> repair_parts(const std::string& text, int depth) const override {
    return inner_->repair_parts(text, depth);
  }

 private:
  Counts& counts_;
  std::shared_ptr<const engine::MarianTranslation> inner_ = marian_runner::marian_translation();
};

// Wall seconds and process CPU seconds (every thread) of one measured stretch.
struct Stretch {
  Clock::time_point wall = Clock::now();
  std::clock_t cpu = std::clock();
  double seconds() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
  double cpu_seconds() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

void report(benchmark::State& state, const Counts& counts, double wall, double cpu) {
  state.counters["target_tokens_per_s"] = static_cast<double>(counts.tokens) / wall;
  state.counters["cpu_per_wall"] = cpu / wall;
  state.counters["pieces_per_call"] =
      counts.calls == 0 ? 0.0 : static_cast<double>(counts.pieces) / static_cast<double>(counts.calls);
  state.counters["calls"] = static_cast<double>(counts.calls);
  state.counters["retried_segments"] = static_cast<double>(counts.retried_segments);
}

// The paper's sentences, eight, then again with other numbers.
std::vector<std::string> paper_sentences(std::int64_t count) {
  const std::vector<std::string> paper = {
      "Retailers face uncertain demand 101.",
      "We study the holding cost 101 $c(x)$ 102 when demand shifts by 15 percent.",
      "Orders arrive in the 101.",
      "Prices adjust in the 101.",
      "The two programs below share one solver.",
      "This paragraph always fails in the model.",
      "The bound 101 $\\alpha \\le \\beta$ 102 holds for every period.",
      "We conclude with open questions.",
  };
  std::vector<std::string> sentences;
  for (std::int64_t i = 0; i < count; ++i) {
    const std::string& base = paper[static_cast<std::size_t>(i) % paper.size()];
    const std::int64_t round = i / static_cast<std::int64_t>(paper.size());
    sentences.push_back(round == 0 ? base : base.substr(0, base.size() - 1) + " in period " + std::to_string(round + 1) + ".");
  }
  return sentences;
}

// A longer paper than the test paper, whose units do not all fit in one look ahead: 96 short
// paragraphs of one or two of the paper's sentences (without the copy numbers of a protected text).
std::string long_paper() {
  std::string md = "# Robust Inventory Planning\n\n";
  const std::vector<std::string> sentences = paper_sentences(144);
  static const rx::Regex numbers(R"( 10[12])");
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    md += numbers.sub(sentences[i], "");
    md += i % 3 == 0 ? " " : "\n\n";
  }
  return md;
}

// One translation run of `paper` in a fresh data root (no unit or segment cache), the model
// loaded before the measured stretch.
void BM_Paper(benchmark::State& state, const std::string& paper, bool batched) {
  Counts counts;
  double wall = 0, cpu = 0;
  std::int64_t accepted = 0, total = 0;
  for (auto _ : state) {
    rovuqx::testing::DataRoot root;
    const fs::path source = root / "paper.en.md";
    rovuqx::testing::write_file(source, paper);
    const Json cfg = {{"text_model", model_folder().folder.string()}, {"cpu_threads", 4}, {"device", "cpu"}};
    const progress::Status quiet = [](const std::string&, const std::string&, const Json&) {};
    engine::Models models(cfg, quiet, {.marian = std::make_shared<BenchMarian>(counts)});
    models.load("text");
    marian_runner::testing::OneByOne one_by_one(models);
    const std::unique_ptr<paper_translation::Model> view = paper_translation::model_of(models);
    const Stretch stretch;
    const Json published = paper_translation::translate_document(
        source, root / "out", batched ? *view : one_by_one, cfg, quiet,
        {.cache_root = root / "cache", .review_units = {}, .clock = nullptr});
    wall += stretch.seconds();
    cpu += stretch.cpu_seconds();
    accepted = published["translated_units"].get<std::int64_t>();
    total = published["total_units"].get<std::int64_t>();
  }
  report(state, counts, wall, cpu);
  state.counters["accepted_units"] = static_cast<double>(accepted);
  state.counters["units"] = static_cast<double>(total);
}
void BM_PaperOneByOne(benchmark::State& state) { BM_Paper(state, paper_translation::testing::fixture_paper(), false); }
void BM_PaperBatched(benchmark::State& state) { BM_Paper(state, paper_translation::testing::fixture_paper(), true); }
void BM_LongPaperBatched(benchmark::State& state) { BM_Paper(state, long_paper(), true); }
BENCHMARK(BM_PaperOneByOne)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PaperBatched)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_LongPaperBatched)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The library's own figure: sentences of the paper in one call at attempt 0, eight (the paper's
// sentences) or more (those again with other numbers), so that batch sizes can be compared.
void BM_BatchedBeams(benchmark::State& state) {
  const marian_runner::LoadedModel loaded = marian_runner::load_model(model_folder().folder, "cpu", 4);
  const std::vector<std::string> sentences = paper_sentences(state.range(0));
  Counts counts;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const Stretch stretch;
    const std::vector<marian_runner::PieceOutcome> outcomes =
        marian_runner::generate_pieces(sentences, *loaded.tokenizer, loaded.model, 0);
    wall += stretch.seconds();
    cpu += stretch.cpu_seconds();
    ++counts.calls;
    counts.pieces += static_cast<std::int64_t>(sentences.size());
    for (const auto& outcome : outcomes) counts.tokens += outcome.tokens;
  }
  report(state, counts, wall, cpu);
}
BENCHMARK(BM_BatchedBeams)->Arg(8)->Arg(32)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
