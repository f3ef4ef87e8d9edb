// Pages per second of the native extraction on a mathematics paper made by pdfTeX
// (tests/tex/math_paper.pdf: six pages, embedded Type 1 fonts, display math, a dozen formula
// crops a page), beside MuPDF's own structured-text pass of the same pages in the same run.
//
// BM_NativeMathPages converts the paper as the job driver does it: the ignored lines once, then
// native_markdown for every page, whose calls alone are timed, with 1 and with 8 threads for the
// crops. Each iteration runs MuPDF's pass once as well, so that both see the same load of a shared
// machine; the counters are medians over the iterations: `pages_per_s`, `mupdf_pages_per_s` and
// `x_mupdf`, the native rate over MuPDF's. The targets: x_mupdf >= 0.3 with 8 crop threads, and 8
// crop threads at least 3x as fast as 1. Crops go to the system's temporary folder (TMPDIR).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <mupdf/fitz.h>

#include "code/engine_native/engine_native.h"
#include "code/engine_native/tests/native_fixtures.h"

namespace {

using namespace rovuqx;
using namespace rovuqx::engine::testing;

const std::string& math_paper() {
  static const std::string bytes =
      rovuqx::testing::read_file(fs::path(ROVUQX_SOURCE_DIR) / "code/engine_native/tests/tex/math_paper.pdf");
  return bytes;
}

int math_pages() {
  static const int pages = pdf::Document::from_bytes(math_paper()).page_count();
  return pages;
}

// MuPDF's own extraction of one page: load, structured text, drop. Only plain pointers live in
// these two functions, so MuPDF's error jumps skip no destructor.
int mupdf_extract_page(fz_context* ctx, fz_document* doc, int index) {
  fz_page* page = nullptr;
  fz_stext_page* text = nullptr;
  int blocks = 0;
  fz_var(blocks);
  fz_var(page);
  fz_var(text);
  fz_try(ctx) {
    page = fz_load_page(ctx, doc, index);
    text = fz_new_stext_page_from_page(ctx, page, nullptr);
    for (fz_stext_block* b = text->first_block; b; b = b->next) ++blocks;
  }
  fz_always(ctx) {
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
  }
  fz_catch(ctx) return -1;
  return blocks;
}

int mupdf_extract_all(const unsigned char* data, size_t len) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  if (!ctx) return -1;
  fz_stream* stm = nullptr;
  fz_document* doc = nullptr;
  int pages = 0;
  fz_var(stm);
  fz_var(doc);
  fz_var(pages);
  fz_try(ctx) {
    fz_register_document_handlers(ctx);
    stm = fz_open_memory(ctx, data, len);
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
    pages = fz_count_pages(ctx, doc);
  }
  fz_catch(ctx) pages = -1;
  int blocks = 0;
  for (int i = 0; i < pages; ++i) blocks += mupdf_extract_page(ctx, doc, i);
  fz_drop_document(ctx, doc);
  fz_drop_stream(ctx, stm);
  fz_drop_context(ctx);
  return blocks;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// MuPDF's structured-text pass over the paper, in pages per second.
double mupdf_rate() {
  const std::string& bytes = math_paper();
  const auto t0 = Clock::now();
  benchmark::DoNotOptimize(mupdf_extract_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return math_pages() / seconds_since(t0);
}

void BM_MupdfStructuredText(benchmark::State& state) {
  const std::string& bytes = math_paper();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mupdf_extract_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  state.SetItemsProcessed(state.iterations() * math_pages());
}

// The native road on the paper with `state.range(0)` crop threads.
void BM_NativeMathPages(benchmark::State& state) {
  TempDir dir;
  const std::string& bytes = math_paper();
  engine::NativeOptions options;
  options.crop_threads = static_cast<int>(state.range(0));
  std::vector<double> rates, mupdf_rates, ratios;
  std::size_t crops = 0;
  for (auto _ : state) {
    // A fresh folder, as a job's, kept to the end: a crop renamed over an older file waits for
    // the file system, and so does a new file among many just removed.
    const fs::path out = dir / ("run-" + std::to_string(rates.size()));
    fs::create_directory(out);
    const double mupdf = mupdf_rate();
    const pdf::Document doc = pdf::Document::from_bytes(bytes);
    const auto ignored = paper_scrub::ignored_pdf_lines(doc);
    Json records = Json::array();
    double seconds = 0;
    for (int n = 1; n <= doc.page_count(); ++n) {
      const pdf::Page page = doc.page(n - 1);
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(engine::native_markdown(page, out, n, records, ignored[n - 1], options));
      seconds += seconds_since(t0);
    }
    state.SetIterationTime(seconds);
    rates.push_back(math_pages() / seconds);
    mupdf_rates.push_back(mupdf);
    ratios.push_back(rates.back() / mupdf);
    crops = 0;
    for (const Json& r : records) crops += r.contains("image");
  }
  state.counters["pages_per_s"] = median(rates);
  state.counters["mupdf_pages_per_s"] = median(mupdf_rates);
  state.counters["x_mupdf"] = median(ratios);
  state.counters["crops_per_page"] = static_cast<double>(crops) / math_pages();
}

// native_markdown and the plain-prose test of every page, the page handle held across both calls
// as a page loop would; the second finds the page already read.
void BM_NativePages(benchmark::State& state) {
  TempDir dir;
  const std::string& bytes = math_paper();
  for (auto _ : state) {
    const pdf::Document doc = pdf::Document::from_bytes(bytes);
    Json records = Json::array();
    std::size_t total = 0;
    for (int n = 1; n <= doc.page_count(); ++n) {
      const pdf::Page page = doc.page(n - 1);
      benchmark::DoNotOptimize(engine::detail::plain_prose(doc, n, n));
      total += engine::native_markdown(page, dir.path(), n, records).size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * math_pages());
}

// The same two calls without a shared page handle: each reads the page on its own.
void BM_NativePagesSeparately(benchmark::State& state) {
  TempDir dir;
  const std::string& bytes = math_paper();
  for (auto _ : state) {
    const pdf::Document doc = pdf::Document::from_bytes(bytes);
    Json records = Json::array();
    for (int n = 1; n <= doc.page_count(); ++n) {
      benchmark::DoNotOptimize(engine::detail::plain_prose(doc, n, n));
      benchmark::DoNotOptimize(engine::native_markdown(doc.page(n - 1), dir.path(), n, records));
    }
  }
  state.SetItemsProcessed(state.iterations() * math_pages());
}

BENCHMARK(BM_MupdfStructuredText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativePages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativePagesSeparately)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeMathPages)
    ->Arg(1)
    ->Arg(8)
    ->ArgName("crop_threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
