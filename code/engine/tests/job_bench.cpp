// Pages per second of a whole native-route conversion job (vision off, no translation) of a
// generated 100-page two-column paper, beside, in the same run:
// - native_markdown alone over the same pages (`native_pages_per_s`; `over_native_alone_pct` is
//   the job's time over it, less one, in per cent);
// - the page images alone, rendered as the job renders them (`images_pages_per_s`);
// - native_markdown with those page images rendered beside it, as the job renders them
//   (`native_with_images_pages_per_s`). `overhead_pct` is the job's time over this, less one: what
//   the job's own work (checks, drafts, status writes, outputs) adds. The target is under 30.
// `thread_cpu_over_native_pct` compares processor time on the calling thread alone (the job's
// page loop and outputs against native_markdown's loop): the job's own work without the time its
// read-ahead, page-image and status threads take from the machine. native_markdown reads its pages
// on the calling thread, the job on its read-ahead threads, so this one may fall below zero.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>

#include "base/files.h"
#include "base/testing/testing.h"
#include "code/engine/engine.h"
#include "code/engine_native/engine_native.h"
#include "code/engine/job_internal.h"
#include "code/engine_native/tests/native_fixtures.h"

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

double seconds_since(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The calling thread's processor time in seconds.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// native_markdown of every page of a document of its own, so that its time includes reading each
// page as the job's does; with `images`, the page images the job renders too, on its threads.
double native_pass(const fs::path& pdf_file, const fs::path& out, const std::vector<paper_scrub::IgnoredLines>& ignored,
                   bool images, double* cpu = nullptr) {
  fs::remove_all(out);
  fs::create_directories(out);
  const pdf::Document doc = pdf::Document::open(pdf_file);
  engine::detail::PageImages renders;
  Json records = Json::array();
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_seconds();
  for (int n = 1; n <= PAGES; ++n) {
    if (images) renders.add(n, pdf_file, out / ("page-" + std::to_string(n) + ".png"), 1.65);
    benchmark::DoNotOptimize(engine::native_markdown(doc.page(n - 1), out, n, records, ignored[n - 1]));
  }
  if (cpu) *cpu += thread_seconds() - c0;
  renders.wait_all();
  return seconds_since(t0);
}

double images_pass(const fs::path& pdf_file, const fs::path& out) {
  fs::remove_all(out);
  fs::create_directories(out);
  engine::detail::PageImages renders;
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 1; n <= PAGES; ++n) renders.add(n, pdf_file, out / ("page-" + std::to_string(n) + ".png"), 1.65);
  renders.wait_all();
  return seconds_since(t0);
}

void BM_JobAgainstNativeMarkdown(benchmark::State& state) {
  rovuqx::testing::DataRoot root;
  engine::ensure_stylesheet(root.path());
  write_paper(root / "paper.pdf");
  const auto ignored = paper_scrub::ignored_pdf_lines(pdf::Document::open(root / "paper.pdf"));
  double job = 0, native = 0, images = 0, both = 0, job_cpu = 0, native_cpu = 0;
  for (auto _ : state) {
    fs::remove_all(root / "jobs" / "out");
    files::atomic_json(root / "job.json", Json{{"id", "bench"},
                                               {"output", (root / "jobs" / "out").string()},
                                               {"source", (root / "paper.pdf").string()},
                                               {"vision", false},
                                               {"translate", false}});
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = thread_seconds();
    engine::run_job(root / "job.json");
    job_cpu += thread_seconds() - c0;
    job += seconds_since(t0);
    native += native_pass(root / "paper.pdf", root / "native", ignored, false, &native_cpu);
    images += images_pass(root / "paper.pdf", root / "images");
    both += native_pass(root / "paper.pdf", root / "both", ignored, true);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["job_pages_per_s"] = PAGES * runs / job;
  state.counters["native_pages_per_s"] = PAGES * runs / native;
  state.counters["images_pages_per_s"] = PAGES * runs / images;
  state.counters["native_with_images_pages_per_s"] = PAGES * runs / both;
  state.counters["overhead_pct"] = 100 * (job / both - 1);
  state.counters["over_native_alone_pct"] = 100 * (job / native - 1);
  state.counters["thread_cpu_over_native_pct"] = 100 * (job_cpu / native_cpu - 1);
}
BENCHMARK(BM_JobAgainstNativeMarkdown)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
