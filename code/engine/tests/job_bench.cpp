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
//
// BM_LongJobAgainstNativeMarkdown: the same job on a 1,000-page document made
// at bench time from the pdfTeX fixtures (code/engine_native/tests/tex/*.pdf, repeated in turn by
// `mutool merge`, each copy with objects and fonts of its own), against native_markdown alone over
// the same file. Each pass runs in a process of its own (this program, started again), so that
// its peak resident memory is its own:
// - `job_over_native_rss` (target at most 1.5) and `job_over_native_time` (target at most 1.3);
// - the peak resident memory of each (`*_peak_rss_mib`) and its pages per second;
// - `job_peak_threads`: the most threads the job's process held at once (run the bench under
//   `taskset -c 0-3` to see what four processors give).
// The counters are medians over the iterations; each iteration runs both passes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/process.h"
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

constexpr int kPages = 1000;

// A number from /proc/self/status ("VmHWM" in KiB, "Threads").
long status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
  }
  return -1;
}

// The long document: the fixtures in turn until kPages pages.
fs::path long_document(const fs::path& folder) {
  const fs::path tex = fs::path(ROVUQX_SOURCE_DIR) / "code/engine_native/tests/tex";
  std::vector<std::pair<fs::path, int>> fixtures;
  for (const auto& entry : fs::directory_iterator(tex)) {
    if (entry.path().extension() == ".pdf") {
      fixtures.emplace_back(entry.path(), pdf::Document::open(entry.path()).page_count());
    }
  }
  std::sort(fixtures.begin(), fixtures.end());
  process::SpawnOptions merge;
  const fs::path file = folder / "long.pdf";
  merge.argv = {"mutool", "merge", "-o", file.string()};
  for (int pages = 0, k = 0; pages < kPages; ++k) {
    const auto& [path, count] = fixtures[static_cast<std::size_t>(k) % fixtures.size()];
    const int take = std::min(count, kPages - pages);
    merge.argv.push_back(path.string());
    merge.argv.push_back("1-" + std::to_string(take));
    pages += take;
  }
  const process::RunResult run = process::run(merge, "", clock::current().now() + std::chrono::minutes(5));
  if (run.status != 0) throw RuntimeError("mutool merge failed: " + run.err);
  return file;
}

// One pass in this process: prints {"seconds", "peak_rss_mib", "peak_threads"}.
int run_pass(const std::string& pass, const fs::path& pdf_file, const fs::path& work) {
  std::atomic<bool> done = false;
  std::atomic<long> peak_threads = 0;
  std::thread sampler([&] {
    while (!done) {
      peak_threads = std::max(peak_threads.load(), status_field("Threads") - 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  if (pass == "job") {
    rovuqx::testing::DataRoot root;
    engine::ensure_stylesheet(root.path());
    files::atomic_json(root / "job.json", Json{{"id", "bench"},
                                               {"output", (root / "jobs" / "out").string()},
                                               {"source", pdf_file.string()},
                                               {"vision", false},
                                               {"translate", false}});
    engine::run_job(root / "job.json");
  } else {
    fs::create_directories(work);
    const pdf::Document doc = pdf::Document::open(pdf_file);
    const auto ignored = paper_scrub::ignored_pdf_lines(doc);
    Json records = Json::array();
    for (int n = 1; n <= doc.page_count(); ++n) {
      benchmark::DoNotOptimize(engine::native_markdown(doc.page(n - 1), work, n, records, ignored[n - 1]));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  sampler.join();
  std::printf("%s\n", Json{{"seconds", seconds},
                           {"cpu_seconds", static_cast<double>(std::clock()) / CLOCKS_PER_SEC},
                           {"peak_rss_mib", static_cast<double>(status_field("VmHWM")) / 1024},
                           {"peak_threads", peak_threads.load()}}
                          .dump()
                          .c_str());
  return 0;
}

Json pass_in_child(const std::string& pass, const fs::path& pdf_file, const fs::path& work) {
  fs::remove_all(work);
  process::SpawnOptions child;
  child.argv = {process::executable_path()->string(), "--pass", pass, pdf_file.string(), work.string()};
  const process::RunResult run = process::run(child, "", clock::current().now() + std::chrono::minutes(30));
  if (run.status != 0) throw RuntimeError(pass + " pass failed: " + run.err);
  return Json::parse(run.out);
}

void BM_LongJobAgainstNativeMarkdown(benchmark::State& state) {
  rovuqx::testing::TempDir folder{false};
  const fs::path file = long_document(folder.path());
  std::map<std::string, std::vector<double>> samples;
  for (auto _ : state) {
    const Json native = pass_in_child("native", file, folder.path() / "native");
    const Json job = pass_in_child("job", file, folder.path() / "job");
    const auto number = [](const Json& pass, const char* key) { return pass[key].get<double>(); };
    for (const auto& [name, pass] : {std::pair{"job", &job}, std::pair{"native", &native}}) {
      samples[std::string(name) + "_peak_rss_mib"].push_back(number(*pass, "peak_rss_mib"));
      samples[std::string(name) + "_pages_per_s"].push_back(kPages / number(*pass, "seconds"));
    }
    samples["job_over_native_rss"].push_back(number(job, "peak_rss_mib") / number(native, "peak_rss_mib"));
    samples["job_over_native_time"].push_back(number(job, "seconds") / number(native, "seconds"));
    samples["job_peak_threads"].push_back(number(job, "peak_threads"));
  }
  for (const auto& [name, values] : samples) state.counters[name] = median(values);
  state.counters["processors"] = process::cpu_count();
}
BENCHMARK(BM_LongJobAgainstNativeMarkdown)->Unit(benchmark::kSecond)->Iterations(3);


}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--pass") return run_pass(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
