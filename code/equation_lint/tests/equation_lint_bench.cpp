// MathJax validation of 500 display formulas spread over 50 pages, as a job checks them: through
// one kept checker process, and (for comparison) with a process per page. The counter
// startup_share is the part of the batch's time that the processes' start-ups take (node,
// MathJax's loading, one conversion each; target: under 15% for the job's way). Each run has a
// fresh data root, without verdicts but with the compiled code that the runs before it left.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "code/equation_lint/equation_lint.h"

namespace {

namespace fs = std::filesystem;
using rovuqx::equation_lint::Checker;

fs::path fresh_root() {
  std::string pattern = (fs::temp_directory_path() / "rovuqx-lint-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string page(int first, int formulas) {
  std::string md;
  for (int i = first; i < first + formulas; ++i) {
    md += "Text.\n\n$$\\sum_{k=1}^{" + std::to_string(i + 2) + "} \\frac{x_k^2}{\\sqrt{k + " + std::to_string(i) +
          "}} = \\int_0^1 f(t)\\,dt " + (i % 50 == 0 ? "\\undefinedmacro" : "") + "$$\n\n";
  }
  return md;
}

std::vector<std::string> batch() {
  std::vector<std::string> pages;
  for (int p = 0; p < 50; ++p) pages.push_back(page(p * 10, 10));
  return pages;
}

// Runs `work` under a fresh data root, so that no verdict is cached; returns the seconds it took.
// MathJax's compiled code goes from one root to the next, as it stays in an installation's root.
double timed(const fs::path& root, int& run, const std::function<void(const fs::path& data)>& work) {
  const fs::path data = root / std::to_string(run++);
  const fs::path code = fs::path("work") / "cache" / "mathjax-compiled-code.bin";
  fs::create_directories(data / code.parent_path());
  if (fs::exists(root / "code.bin")) fs::copy_file(root / "code.bin", data / code);
  rovuqx::equation_lint::ROOT.set(data);
  const auto begin = std::chrono::steady_clock::now();
  work(data);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (fs::exists(data / code)) fs::copy_file(data / code, root / "code.bin", fs::copy_options::overwrite_existing);
  return seconds;
}

void run_batch(benchmark::State& state, bool one_process) {
  const std::vector<std::string> pages = batch();
  const std::string single = page(0, 1);
  const fs::path root = fresh_root();
  int run = 0;
  double startup = 0, total = 0;
  for (auto _ : state) {
    const double seconds = timed(root, run, [&](const fs::path& data) {
      Checker checker;
      for (std::size_t p = 0; p < pages.size(); ++p) {
        const int n = static_cast<int>(p + 1);
        benchmark::DoNotOptimize(one_process ? checker.validate(pages[p], data, n, rovuqx::Json::array())
                                             : rovuqx::equation_lint::validate(pages[p], data, n, rovuqx::Json::array()));
      }
    });
    state.SetIterationTime(seconds);
    total += seconds;
    startup += timed(root, run, [&](const fs::path& data) {
      benchmark::DoNotOptimize(rovuqx::equation_lint::validate(single, data, 1, rovuqx::Json::array()));
    });
  }
  // One start-up for the job's way, one per page for the other.
  state.counters["startup_share"] = startup * static_cast<double>(one_process ? 1 : pages.size()) / total;
  fs::remove_all(root);
}

void Validate500OneProcess(benchmark::State& state) { run_batch(state, true); }
void Validate500ProcessPerPage(benchmark::State& state) { run_batch(state, false); }
BENCHMARK(Validate500OneProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Validate500ProcessPerPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
