// The cost Models.generate adds around the runtime's own generation (stage switch, chat template,
// tokenisation, cap rule, streamer, clean-up), as a share of the bare runtime generation of the same
// prompt in the same run. Target: under 5 %.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/testing/testing.h"
#include "code/engine_models/engine_models.h"
#include "platform/transformers/tests/tiny_models.h"

namespace rovuqx::engine {
namespace {

constexpr std::int64_t kNewTokens = 48;

struct Fixture {
  Fixture() {
    folder = temp / "models" / "Qwen3-0.6B";
    std::filesystem::create_directories(folder);
    transformers::testing::write_tiny_qwen3(folder);
    std::string text;
    for (int i = 0; i < 40; ++i) text += "The supply chain model orders hello world units. ";
    messages = Json::array({{{"role", "user"}, {"content", text}}});
    // One thread: the comparison is not blurred by thread scheduling on a busy machine.
    models = std::make_unique<Models>(Json{{"text_model", folder.string()}, {"cpu_threads", 1}}, nullptr);
    models->load("text");
    tokenizer = std::dynamic_pointer_cast<const transformers::BpeTokenizer>(models->processor());
    prompt = tokenizer->encode(tokenizer->apply_chat_template(
        messages, {.add_generation_prompt = true, .variables = {{"enable_thinking", false}}}));
    options.decoding = transformers::Decoding::Greedy;
    options.max_new_tokens = kNewTokens;
    options.do_sample = false;
    options.on_tokens = [](std::span<const std::int64_t>) {};
  }
  rovuqx::testing::TempDir temp;
  std::filesystem::path folder;
  Json messages;
  std::unique_ptr<Models> models;
  std::shared_ptr<const transformers::BpeTokenizer> tokenizer;
  std::vector<std::int64_t> prompt;
  transformers::GenerationOptions options;
};

void BM_GenerateOverhead(benchmark::State& state) {
  Fixture f;
  const auto& model = std::get<transformers::CausalLM>(f.models->model());
  double bare = 0, wrapped = 0;
  using Clock = std::chrono::steady_clock;
  const auto timed = [](const auto& call) {
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  const auto run_bare = [&] { benchmark::DoNotOptimize(model.generate({f.prompt}, f.options)); };
  const auto run_models = [&] {
    benchmark::DoNotOptimize(f.models->generate(f.messages, {.max_tokens = kNewTokens, .return_finish = true}));
  };
  bool models_first = false;
  for (auto _ : state) {
    // Alternating the order keeps cache and frequency effects out of the difference.
    if (models_first) wrapped += timed(run_models);
    bare += timed(run_bare);
    if (!models_first) wrapped += timed(run_models);
    models_first = !models_first;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_ms"] = bare / n;
  state.counters["models_ms"] = wrapped / n;
  state.counters["overhead_pct"] = 100.0 * (wrapped - bare) / bare;
  state.SetLabel(transformers::blas_library());
}
BENCHMARK(BM_GenerateOverhead)->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace
}  // namespace rovuqx::engine

BENCHMARK_MAIN();
