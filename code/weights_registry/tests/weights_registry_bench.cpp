// Scanning a tree of model folders grows linearly with the number of folders.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>

#include "base/testing/model_tree.h"
#include "code/weights_registry/weights_registry.h"

namespace fs = std::filesystem;
using namespace rovuqx::model_tree;

namespace {

// `count` model folders of mixed kinds, two levels deep, with a GGUF file every tenth folder.
fs::path make_tree(int count) {
  // The process id and the count in the name keep parallel runs, and the sizes within one run, out
  // of each other's folders.
  const fs::path root =
      fs::temp_directory_path() / ("rovuqx-scan-bench-" + std::to_string(::getpid()) + "-" + std::to_string(count));
  fs::remove_all(root);
  for (int i = 0; i < count; ++i) {
    // The sizes below all fill the same 25 groups, so a larger tree has fuller groups: 5 models
    // each at 125, 40 each at 1000.
    const fs::path folder = root / ("group-" + std::to_string(i % 25)) / ("model-" + std::to_string(i));
    switch (i % 4) {
      case 0: text_model(folder); break;
      case 1: vision_model(folder, "Qwen3VLForConditionalGeneration", 1500, "preprocessor_config.json"); break;
      case 2: marian_model(folder); break;
      default: text_model(folder, without_template()); break;
    }
    if (i % 10 == 0) gguf(folder.parent_path() / ("m" + std::to_string(i) + ".gguf"), "llama", "", 0);
  }
  return root;
}

// The project root is set to a folder meant not to exist, so that models installed on the machine
// do not add to the measured work. Building and removing the tree stay outside the timed loop.
void BM_InstalledModels(benchmark::State& state) {
  ::setenv("ROVUQX_PROJECT_ROOT", "/nonexistent-install", 1);
  const fs::path root = make_tree(static_cast<int>(state.range(0)));
  std::size_t records = 0;
  for (auto _ : state) {
    const auto result = rovuqx::weights_registry::installed_models(root);
    records = result.size();
    benchmark::DoNotOptimize(records);
  }
  state.SetComplexityN(state.range(0));
  state.counters["records"] = static_cast<double>(records);
  fs::remove_all(root);
}
BENCHMARK(BM_InstalledModels)->Arg(125)->Arg(250)->Arg(500)->Arg(1000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
