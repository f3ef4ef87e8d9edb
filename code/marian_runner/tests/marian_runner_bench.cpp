// Marian translation of a page of prose with formulas and citations on a model with
// opus-mt-en-zh's shapes (d_model 512, 6 + 6 layers, 8 heads, ffn 2048, 65,001 pieces) and random
// weights, 4 threads. Reports target tokens per second of translate_markdown, of the bare beam
// generation of the same pieces one by one, and of their batched beam generation, and the share
// of translate_markdown's time spent outside generation (protection, cutting, checks).
// Targets: module work under 10% of generation; batched beam 4 at least 260 target tokens/s.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/files.h"
#include "base/rx.h"
#include "base/testing/testing.h"
#include "code/marian_runner/marian_runner.h"
#include "platform/transformers/tests/tiny_models.h"

namespace {

using namespace rovuqx;
namespace tf = rovuqx::transformers;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::int64_t VOCAB = 65001;
constexpr std::int64_t NEW_TOKENS = 48;  // random weights never choose the end of sequence

struct Fixture {
  rovuqx::testing::TempDir root{false, "rovuqx-marian-bench"};
  std::optional<marian_runner::LoadedModel> loaded;
  Fixture() {
    const fs::path folder = root.path() / "opus-mt-en-zh";
    tf::testing::MarianShape shape;
    shape.d_model = 512;
    shape.layers = 6;
    shape.heads = 8;
    shape.ffn = 2048;
    shape.max_positions = 512;
    shape.weight_std = 0.05f;
    shape.embed_std = 0.05f;
    const tf::testing::TinyMarian tiny = tf::testing::write_tiny_marian(folder, shape);
    // Widen the vocabulary to the real model's size.
    Json vocab = files::read_json(folder / "vocab.json", json::Bom::Forbidden);
    for (std::int64_t id = tiny.vocab_size; id < VOCAB; ++id) vocab["<extra_" + std::to_string(id) + ">"] = id;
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
    w.random("model.shared.weight", {VOCAB, 512}, 0.05f);
    w.random("lm_head.weight", {VOCAB, 512}, 0.05f);
    w.random("final_logits_bias", {1, VOCAB}, 0.1f);
    w.write(folder / "model.safetensors.new");
    fs::rename(folder / "model.safetensors.new", folder / "model.safetensors");
    loaded = marian_runner::load_model(folder, "cpu", 4);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::string& page() {
  static const std::string text = [] {
    std::string out = "## 3 Method\n\n";
    for (int p = 0; p < 6; ++p) {
      out += "We study the expected cost $c_{" + std::to_string(p) +
             "}(x)$ of a retailer whose demand follows a distribution with known mean and variance "
             "(Smith et al., 2019). The policy in Eq. (3) is optimal when the holding cost is small [12]. "
             "Moreover, the bound $\\|x - y\\| \\le \\epsilon$ holds for every feasible point of the problem.\n\n";
    }
    return out;
  }();
  return text;
}

tf::GenerationOptions beam_options() {
  tf::GenerationOptions o;
  o.decoding = tf::Decoding::BeamSearch;
  o.num_beams = 4;
  o.max_new_tokens = NEW_TOKENS;
  o.do_sample = false;
  o.renormalize_logits = true;
  const auto& model = fixture().loaded->model;
  if (model.pad_token_id()) o.bad_words_ids = tf::TokenRows{{*model.pad_token_id()}};
  return o;
}

void BM_TranslateMarkdown(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t tokens = 0;
  double generation = 0, total = 0;
  std::vector<std::string> pieces;
  const rx::Regex digits(R"(\d+)");
  for (auto _ : state) {
    pieces.clear();
    const auto piece = [&](const std::string& source) {
      pieces.push_back(source);
      const auto ids = f.loaded->tokenizer->encode(source, true);
      const auto start = Clock::now();
      const tf::GenerationResult r = f.loaded->model.generate({{ids.begin(), ids.end()}}, beam_options());
      generation += std::chrono::duration<double>(Clock::now() - start).count();
      tokens += static_cast<std::int64_t>(r.sequences[0].size()) - 1;
      // A translation that keeps the copy numbers, as a trained model does, so runs are accepted.
      std::string out = "译文";
      for (const std::string& number : digits.findall(source)) out += " " + number;
      return out;
    };
    const auto start = Clock::now();
    benchmark::DoNotOptimize(marian_runner::translate_markdown(page(), *f.loaded->tokenizer, piece));
    total += std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["target_tokens_per_s"] = static_cast<double>(tokens) / total;
  state.counters["module_share_of_generation"] = (total - generation) / generation;
  state.counters["pieces"] = static_cast<double>(pieces.size());
}
BENCHMARK(BM_TranslateMarkdown)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_BatchedBeams(benchmark::State& state) {
  auto& f = fixture();
  // The same kind of pieces as above, eight at once.
  tf::TokenRows rows;
  for (int i = 0; i < 8; ++i) {
    const auto ids = f.loaded->tokenizer->encode(
        "We study the expected cost 101 of a retailer whose demand follows a distribution with known mean.", true);
    rows.emplace_back(ids.begin(), ids.end());
  }
  std::int64_t tokens = 0;
  for (auto _ : state) {
    const tf::GenerationResult r = f.loaded->model.generate(rows, beam_options());
    for (const auto& s : r.sequences) tokens += static_cast<std::int64_t>(s.size()) - 1;
  }
  state.counters["target_tokens_per_s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BatchedBeams)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
