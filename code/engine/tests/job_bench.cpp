// Pages per second of a whole native-route conversion job (vision off, no translation) of a
// mathematics paper made by pdfTeX (code/engine_native/tests/tex/math_paper.pdf: six pages,
// embedded Type 1 fonts, display math, about eighteen crops a page), beside, in the same run:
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
// A paper this short shows what a job costs besides its pages as well.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <vector>

#include "base/files.h"
#include "base/testing/testing.h"
#include "code/engine/engine.h"
#include "code/engine_native/engine_native.h"
#include "code/engine/job_internal.h"

namespace {

using namespace rovuqx;
namespace fs = std::filesystem;

const fs::path& paper() {
  static const fs::path file = fs::path(ROVUQX_SOURCE_DIR) / "code/engine_native/tests/tex/math_paper.pdf";
  return file;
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
                   int pages, bool images, double* cpu = nullptr) {
  fs::remove_all(out);
  fs::create_directories(out);
  const pdf::Document doc = pdf::Document::open(pdf_file);
  engine::detail::PageImages renders;
  Json records = Json::array();
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = thread_seconds();
  for (int n = 1; n <= pages; ++n) {
    if (images) renders.add(n, pdf_file, out / ("page-" + std::to_string(n) + ".png"), 1.65);
    benchmark::DoNotOptimize(engine::native_markdown(doc.page(n - 1), out, n, records, ignored[n - 1]));
  }
  if (cpu) *cpu += thread_seconds() - c0;
  renders.wait_all();
  return seconds_since(t0);
}

double images_pass(const fs::path& pdf_file, const fs::path& out, int pages) {
  fs::remove_all(out);
  fs::create_directories(out);
  engine::detail::PageImages renders;
  const auto t0 = std::chrono::steady_clock::now();
  for (int n = 1; n <= pages; ++n) renders.add(n, pdf_file, out / ("page-" + std::to_string(n) + ".png"), 1.65);
  renders.wait_all();
  return seconds_since(t0);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The counters are medians over the iterations, each of which runs every pass once, so that all
// of them see the same load of a shared machine.
void BM_JobAgainstNativeMarkdown(benchmark::State& state) {
  rovuqx::testing::DataRoot root;
  engine::ensure_stylesheet(root.path());
  fs::copy_file(paper(), root / "paper.pdf");
  const pdf::Document doc = pdf::Document::open(root / "paper.pdf");
  const int pages = doc.page_count();
  const auto ignored = paper_scrub::ignored_pdf_lines(doc);
  std::vector<double> job, native, images, both, overhead, over_native, thread_cpu;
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
    const double job_cpu = thread_seconds() - c0;
    const double job_s = seconds_since(t0);
    double native_cpu = 0;
    const double native_s = native_pass(root / "paper.pdf", root / "native", ignored, pages, false, &native_cpu);
    const double images_s = images_pass(root / "paper.pdf", root / "images", pages);
    const double both_s = native_pass(root / "paper.pdf", root / "both", ignored, pages, true);
    job.push_back(pages / job_s);
    native.push_back(pages / native_s);
    images.push_back(pages / images_s);
    both.push_back(pages / both_s);
    overhead.push_back(100 * (job_s / both_s - 1));
    over_native.push_back(100 * (job_s / native_s - 1));
    thread_cpu.push_back(100 * (job_cpu / native_cpu - 1));
  }
  state.counters["job_pages_per_s"] = median(job);
  state.counters["native_pages_per_s"] = median(native);
  state.counters["images_pages_per_s"] = median(images);
  state.counters["native_with_images_pages_per_s"] = median(both);
  state.counters["overhead_pct"] = median(overhead);
  state.counters["over_native_alone_pct"] = median(over_native);
  state.counters["thread_cpu_over_native_pct"] = median(thread_cpu);
}
BENCHMARK(BM_JobAgainstNativeMarkdown)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
