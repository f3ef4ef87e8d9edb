// Marian translation of a 2,000-token Markdown segment of prose with formulas and citations on a
// model with opus-mt-en-zh's shapes (d_model 512, 6 + 6 layers, 8 heads, ffn 2048, 65,001
// pieces) and random weights, 4 threads. Generation is attempt 0's beam search capped at 48 new
// tokens (random weights never choose the end of sequence), and every translation keeps its copy
// numbers, as a trained model does. Reports target tokens per second and the process's CPU time
// over wall time of translate_markdown piece by piece, of translate_markdown with its foreseen
// pieces generated in batches as translate_segment does, and of the bare batched beam generation.
// Targets: the batched segment within 1.5x of the bare batched figure; CPU over wall at most the
// thread count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>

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

// Paragraphs whose sentences differ in their words and lengths, as a paper's do.
const std::string& segment() {
  static const std::string text = [] {
    const std::vector<std::string> agents = {"retailer", "small supplier", "regional planner", "firm", "hospital",
                                             "warehouse operator", "carrier"};
    const std::vector<std::string> laws = {"a distribution with known mean and variance", "a Poisson process",
                                           "an unknown but bounded law", "a heavy tailed distribution",
                                           "a seasonal pattern with weekly peaks"};
    const std::vector<std::string> costs = {"the holding cost", "the ordering cost and the penalty for lost sales",
                                            "the transport cost"};
    std::string out = "## 3 Method\n\n";
    for (std::size_t p = 0; marian_runner::token_count(out, *fixture().loaded->tokenizer) < 2000; ++p) {
      const std::string& agent = agents[p % agents.size()];
      const std::string& law = laws[p % laws.size()];
      const std::string& cost = costs[p % costs.size()];
      out += "We study the expected cost $c_{" + std::to_string(p) + "}(x)$ of a " + agent + " whose demand follows " +
             law + " (Smith et al., 2019). The policy in Eq. (3) is optimal for the " + agent + " when " + cost +
             " is small [12]. Moreover, the bound $\\|x - y\\| \\le \\epsilon$ holds under " + law +
             " for every feasible point of the problem.\n\n";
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

// A translation that keeps the copy numbers of its source, so that every run is accepted.
std::string keeping_numbers(const std::string& source) {
  static const rx::Regex digits(R"(\d+)");
  std::string out = "译文";
  for (const std::string& number : digits.findall(source)) out += " " + number;
  return out;
}

// Wall seconds and process CPU seconds (every thread) of one measured stretch.
struct Stretch {
  Clock::time_point wall = Clock::now();
  std::clock_t cpu = std::clock();
  double seconds() const { return std::chrono::duration<double>(Clock::now() - wall).count(); }
  double cpu_seconds() const { return static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC; }
};

std::int64_t new_tokens(const tf::GenerationResult& r) {
  std::int64_t n = 0;
  for (const auto& s : r.sequences) n += static_cast<std::int64_t>(s.size()) - 1;
  return n;
}

void report(benchmark::State& state, std::int64_t tokens, double wall, double cpu) {
  state.counters["target_tokens_per_s"] = static_cast<double>(tokens) / wall;
  state.counters["cpu_per_wall"] = cpu / wall;
}

// One piece at a time, as the later attempts go.
void BM_TranslateMarkdown(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t tokens = 0, pieces = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const auto piece = [&](const std::string& source) {
      ++pieces;
      const auto ids = f.loaded->tokenizer->encode(source, true);
      tokens += new_tokens(f.loaded->model.generate({{ids.begin(), ids.end()}}, beam_options()));
      return keeping_numbers(source);
    };
    const Stretch stretch;
    benchmark::DoNotOptimize(marian_runner::translate_markdown(segment(), *f.loaded->tokenizer, piece));
    wall += stretch.seconds();
    cpu += stretch.cpu_seconds();
  }
  report(state, tokens, wall, cpu);
  state.counters["pieces"] = static_cast<double>(pieces) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TranslateMarkdown)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The first attempt: the foreseen pieces generated together, eight of similar length at a time
// as generate_pieces does, then the run answered from them.
void BM_TranslateMarkdownBatched(benchmark::State& state) {
  auto& f = fixture();
  std::int64_t tokens = 0, asked = 0, unforeseen = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    std::map<std::string, std::string> ready;
    marian_runner::MarkdownOptions options;
    options.prepare = [&](const std::vector<std::string>& pieces) {
      std::vector<std::string> distinct;
      for (const std::string& p : pieces)
        if (ready.emplace(p, std::string()).second) distinct.push_back(p);
      std::vector<tf::TokenRows::value_type> rows;
      for (const std::string& p : distinct) {
        const auto ids = f.loaded->tokenizer->encode(p, true);
        rows.emplace_back(ids.begin(), ids.end());
      }
      std::vector<std::size_t> order(rows.size());
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return rows[a].size() < rows[b].size(); });
      for (std::size_t first = 0; first < order.size(); first += 8) {
        tf::TokenRows batch;
        for (std::size_t k = first; k < std::min(order.size(), first + 8); ++k) batch.push_back(rows[order[k]]);
        tokens += new_tokens(f.loaded->model.generate(batch, beam_options()));
      }
      for (const std::string& p : distinct) ready[p] = keeping_numbers(p);
    };
    const auto piece = [&](const std::string& source) {
      ++asked;
      if (const auto found = ready.find(source); found != ready.end()) return found->second;
      ++unforeseen;
      return keeping_numbers(source);
    };
    const Stretch stretch;
    benchmark::DoNotOptimize(marian_runner::translate_markdown(segment(), *f.loaded->tokenizer, piece, options));
    wall += stretch.seconds();
    cpu += stretch.cpu_seconds();
  }
  report(state, tokens, wall, cpu);
  state.counters["pieces"] = static_cast<double>(asked) / static_cast<double>(state.iterations());
  state.counters["unforeseen"] = static_cast<double>(unforeseen);
}
BENCHMARK(BM_TranslateMarkdownBatched)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// The runtime's own figure: eight pieces of the segment's kind in one call.
void BM_BatchedBeams(benchmark::State& state) {
  auto& f = fixture();
  tf::TokenRows rows;
  for (int i = 0; i < 8; ++i) {
    const auto ids = f.loaded->tokenizer->encode(
        "We study the expected cost 101 of a retailer whose demand follows a distribution with known mean.", true);
    rows.emplace_back(ids.begin(), ids.end());
  }
  std::int64_t tokens = 0;
  double wall = 0, cpu = 0;
  for (auto _ : state) {
    const Stretch stretch;
    tokens += new_tokens(f.loaded->model.generate(rows, beam_options()));
    wall += stretch.seconds();
    cpu += stretch.cpu_seconds();
  }
  report(state, tokens, wall, cpu);
}
BENCHMARK(BM_BatchedBeams)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
