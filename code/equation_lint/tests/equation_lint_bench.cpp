// MathJax validation of 500 display formulas spread over 50 pages, as a job checks them: through
// one kept checker process, and (for comparison) with a process per page; each with the checker
// started from node's start-up snapshot of MathJax and started the plain way. The counter
// startup_share is the part of the batch's time that the processes' start-ups take (node,
// MathJax's loading, one conversion each; target: under 15% for the job's way). Each run has a
// fresh data root, without verdicts but with the compiled code and the snapshot that the runs
// before it left, as they stay in an installation's root; an untimed first run makes them.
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
using rovuqx::equation_lint::CheckerOptions;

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
// What the checker keeps of MathJax (work/cache/mathjax-*) goes from one root to the next.
double timed(const fs::path& root, int& run, const std::function<void(const fs::path& data)>& work) {
  const fs::path data = root / std::to_string(run++);
  const fs::path kept = root / "kept";
  const fs::path cache = data / "work" / "cache";
  fs::create_directories(cache);
  fs::create_directories(kept);
  for (const auto& entry : fs::directory_iterator(kept)) fs::copy_file(entry.path(), cache / entry.path().filename());
  rovuqx::equation_lint::ROOT.set(data);
  const auto begin = std::chrono::steady_clock::now();
  work(data);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  fs::remove_all(kept);
  fs::create_directories(kept);
  for (const auto& entry : fs::directory_iterator(cache)) {
    if (entry.path().filename().string().starts_with("mathjax-")) fs::copy_file(entry.path(), kept / entry.path().filename());
  }
  fs::remove_all(data);
  return seconds;
}

void run_batch(benchmark::State& state, bool one_process, bool snapshot) {
  const std::vector<std::string> pages = batch();
  const std::string single = page(0, 1);
  CheckerOptions options;
  options.snapshot = snapshot;
  const fs::path root = fresh_root();
  int run = 0;
  const auto alone = [&](const fs::path& data) {
    benchmark::DoNotOptimize(rovuqx::equation_lint::validate(single, data, 1, rovuqx::Json::array(), options));
  };
  timed(root, run, alone);
  double startup = 0, total = 0;
  for (auto _ : state) {
    const double seconds = timed(root, run, [&](const fs::path& data) {
      Checker checker(options);
      for (std::size_t p = 0; p < pages.size(); ++p) {
        const int n = static_cast<int>(p + 1);
        benchmark::DoNotOptimize(one_process ? checker.validate(pages[p], data, n, rovuqx::Json::array())
                                             : rovuqx::equation_lint::validate(pages[p], data, n, rovuqx::Json::array(), options));
      }
    });
    state.SetIterationTime(seconds);
    total += seconds;
    startup += timed(root, run, alone);
  }
  // One start-up for the job's way, one per page for the other.
  state.counters["startup_share"] = startup * static_cast<double>(one_process ? 1 : pages.size()) / total;
  state.counters["startup_s"] = startup / static_cast<double>(state.iterations());
  fs::remove_all(root);
}

void Validate500OneProcess(benchmark::State& state) { run_batch(state, true, state.range(0) != 0); }
void Validate500ProcessPerPage(benchmark::State& state) { run_batch(state, false, state.range(0) != 0); }
// Argument: 1 starts the checker from the snapshot, 0 the plain way.
BENCHMARK(Validate500OneProcess)->ArgName("snapshot")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Validate500ProcessPerPage)->ArgName("snapshot")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
