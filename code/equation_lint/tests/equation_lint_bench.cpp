// MathJax validation of 500 display formulas in one checker process, and the share of that time
// the process's start-up takes (target: under 15%).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include "base/hash.h"
#include "code/equation_lint/equation_lint.h"

namespace {

namespace fs = std::filesystem;

fs::path fresh_root() {
  std::string pattern = (fs::temp_directory_path() / "rovuqx-lint-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string page(int formulas) {
  std::string md;
  for (int i = 0; i < formulas; ++i) {
    md += "Text.\n\n$$\\sum_{k=1}^{" + std::to_string(i + 2) + "} \\frac{x_k^2}{\\sqrt{k + " + std::to_string(i) +
          "}} = \\int_0^1 f(t)\\,dt " + (i % 50 == 0 ? "\\undefinedmacro" : "") + "$$\n\n";
  }
  return md;
}

// Validates `md` under a fresh data root, so that no verdict is cached; returns the seconds it took.
double timed_run(const std::string& md, const fs::path& root, int& run) {
  const fs::path data = root / std::to_string(run++);
  fs::create_directories(data);
  rovuqx::equation_lint::ROOT.set(data);
  const auto begin = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(rovuqx::equation_lint::validate(md, data, 1, rovuqx::Json::array()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

// The 500-formula batch is the timed work; a one-formula run beside it stands for the start-up
// (node, MathJax's loading, one conversion), reported as the counter startup_share.
void Validate500(benchmark::State& state) {
  const std::string batch = page(500), single = page(1);
  const fs::path root = fresh_root();
  int run = 0;
  double startup = 0, total = 0;
  for (auto _ : state) {
    const double seconds = timed_run(batch, root, run);
    state.SetIterationTime(seconds);
    total += seconds;
    startup += timed_run(single, root, run);
  }
  state.counters["startup_share"] = startup / total;
  fs::remove_all(root);
}
BENCHMARK(Validate500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
