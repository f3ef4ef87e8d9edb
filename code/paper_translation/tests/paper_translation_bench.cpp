// The paper translation's own cost on a generated 200-page paper: the unit plan, the acceptance
// checks of every unit, and a whole run with an instant model, whose time per unit is the run's
// overhead beside the model calls (reported as the counter "per_unit").
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "base/testing/testing.h"
#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation/tests/fake_model.h"

namespace {

using namespace rovuqx;
using namespace rovuqx::paper_translation;

// About 3,000 characters a page: sections, prose with inline math and citations, numbered
// displays, lists, tables, code and a reference list at the end.
const std::string& paper() {
  static const std::string text = [] {
    std::string out = "# Distributionally Robust Inventory Control\n\n";
    for (int page = 1; page <= 200; ++page) {
      const std::string n = std::to_string(page);
      if (page % 4 == 1) out += "## " + std::to_string(page / 4 + 1) + " Section on demand and cost\n\n";
      for (int p = 0; p < 4; ++p) {
        out += "We study the expected cost $c_{" + n +
               "}(x)$ of a retailer whose demand follows a distribution with "
               "mean " +
               n + "." + std::to_string(p) +
               " (Smith et al., 2019). For a fixed order quantity the "
               "second-stage problem is a linear program, see [" +
               n + "] and https://doi.org/10.1000/" + n +
               ". The bound holds for every scenario in the ambiguity set, and the algorithm stops after " +
               std::to_string(p + 3) + " iterations with a gap below 0.5 percent.\n\n";
      }
      out += "$$\n\\min_{x \\ge 0} \\; c^\\top x + \\mathbb{E}[Q(x, \\xi)] \\tag{" + n + "}\n$$\n\n";
      out += "- The first stage fixes the order.\n- The second stage reacts to demand " + n + ".\n\n";
      if (page % 5 == 0)
        out += "| Method | Cost | Time |\n|---|---|---|\n| Ours | " + n + ".5 | 3 |\n| Baseline | 14 | 5 |\n\n";
      if (page % 20 == 0) out += "```python\nsolve(model, gap=0.005)\n```\n\n";
    }
    out += "## References\n\n";
    for (int r = 1; r <= 60; ++r)
      out += "[" + std::to_string(r) + "] A. Author. Title " + std::to_string(r) + ". 2020.\n\n";
    return out;
  }();
  return text;
}

void BM_Plan(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(plan(paper()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(paper().size()));
  state.counters["units"] = static_cast<double>(plan(paper()).size());
}
BENCHMARK(BM_Plan)->Unit(benchmark::kMillisecond);

void BM_ValidateEveryUnit(benchmark::State& state) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const Unit& unit : plan(paper()))
    if (unit.kind != "gap" && unit.kind != "reference" && !ordinary(unit.source).empty())
      pairs.emplace_back(unit.source, paper_translation::testing::fake_chinese(unit.source));
  for (auto _ : state)
    for (const auto& [source, target] : pairs) validate_translation(source, target);
  state.counters["per_unit"] = benchmark::Counter(
      static_cast<double>(pairs.size()), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ValidateEveryUnit)->Unit(benchmark::kMillisecond);

// A whole run, cache cold: plan, unit translation through the instant model, checks, cache
// files, drafts every 12 s of the real clock, the whole-document checks and the publication.
void BM_WholeRun(benchmark::State& state) {
  rovuqx::testing::TempDir dir;
  rovuqx::testing::write_file(dir / "paper.en.md", paper());
  std::size_t units = 0;
  int round = 0;
  for (auto _ : state) {
    paper_translation::testing::ScriptedModel model;
    const Json report = translate_document(
        dir / "paper.en.md", dir / ("out" + std::to_string(round)), model, Json{{"provider", "online"}},
        [](const std::string&, const std::string&, const Json&) {},
        RunOptions{.cache_root = dir / ("cache" + std::to_string(round)), .review_units = {}, .clock = nullptr});
    units = report["total_units"].get<std::size_t>();
    ++round;
  }
  state.counters["units"] = static_cast<double>(units);
  state.counters["per_unit"] = benchmark::Counter(
      static_cast<double>(units), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeRun)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
