// Pages per second of a whole native-route conversion job (vision off, no translation) of a
// generated 100-page two-column paper, beside native_markdown alone over the same pages in the
// same run. `overhead_pct` is the job's time over native_markdown's, less one, in per cent: what
// the job's own work (page images, checks, drafts, status writes, outputs) adds. The target is
// under 30; the page image of every page (rendered for the fallbacks and the reader) is part of
// the job and is counted in it, though it is made on the job's image threads beside the page loop.
#include <benchmark/benchmark.h>

#include <chrono>

#include "base/files.h"
#include "base/testing/testing.h"
#include "code/engine/engine.h"
#include "code/engine/engine_native.h"
#include "code/engine/tests/native_fixtures.h"

namespace {

using namespace rovuqx;
using namespace rovuqx::engine::testing;

constexpr int PAGES = 100;

void write_paper(const fs::path& file) {
  pdf::Builder b;
  b.font("F1", "Times-Roman");
  for (int p = 1; p <= PAGES; ++p) {
    std::string c;
    for (int col = 0; col < 2; ++col) {
      for (int para = 0; para < 6; ++para) {
        std::vector<std::string> lines;
        for (int l = 0; l < 7; ++l)
          lines.push_back("page " + std::to_string(p) + " paragraph " + std::to_string(para) + " line " +
                          std::to_string(l) + " goes on");
        c += paragraph(col ? 320 : 72, 130 + 100.0 * para, lines);
      }
    }
    b.page(PAGE_W, PAGE_H, c);
  }
  b.save(file);
}

void BM_JobAgainstNativeMarkdown(benchmark::State& state) {
  rovuqx::testing::DataRoot root;
  engine::ensure_stylesheet(root.path());
  write_paper(root / "paper.pdf");
  double job_seconds = 0, native_seconds = 0;
  for (auto _ : state) {
    fs::remove_all(root / "out");
    files::atomic_json(root / "job.json", Json{{"id", "bench"},
                                               {"output", (root / "out").string()},
                                               {"source", (root / "paper.pdf").string()},
                                               {"vision", false},
                                               {"translate", false}});
    auto t0 = std::chrono::steady_clock::now();
    engine::run_job(root / "job.json");
    auto t1 = std::chrono::steady_clock::now();
    const pdf::Document doc = pdf::Document::open(root / "paper.pdf");
    const auto ignored = paper_scrub::ignored_pdf_lines(doc);
    fs::create_directories(root / "native");
    Json records = Json::array();
    auto t2 = std::chrono::steady_clock::now();
    for (int n = 1; n <= PAGES; ++n) {
      benchmark::DoNotOptimize(engine::native_markdown(doc.page(n - 1), root / "native", n, records, ignored[n - 1]));
    }
    auto t3 = std::chrono::steady_clock::now();
    job_seconds += std::chrono::duration<double>(t1 - t0).count();
    native_seconds += std::chrono::duration<double>(t3 - t2).count();
  }
  state.counters["job_pages_per_s"] = PAGES * state.iterations() / job_seconds;
  state.counters["native_pages_per_s"] = PAGES * state.iterations() / native_seconds;
  state.counters["overhead_pct"] = 100 * (job_seconds / native_seconds - 1);
}
BENCHMARK(BM_JobAgainstNativeMarkdown)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
