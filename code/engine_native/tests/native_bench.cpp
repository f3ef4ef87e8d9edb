// Pages per second of the native extraction on mathematics papers made by pdfTeX, beside MuPDF's
// own structured-text pass of the same pages in the same run.
//
// BM_NativePass times the whole pass as the job makes it: open, the survey of ignored lines, then
// every page's native_markdown, on two documents made at bench time by `mutool merge`:
// `tex_fixtures` (each committed fixture tests/tex/*.pdf once, in turn) and `math_paper_42`
// (tests/tex/math_paper.pdf seven times over: 42 pages, embedded Type 1 fonts, display math, a
// dozen formula crops a page). `workers` is NativeWorkers' count, each on an isolated copy of the
// document; 0 is the road before them: one shared document read on the calling thread, its crops
// on up to 8 threads. Each iteration runs MuPDF's pass (one context, one thread) once as well, so
// that both see the same load of a shared machine; the counters are medians over the iterations:
// `pages_per_s`, `mupdf_pages_per_s` and `x_mupdf`, the native rate over MuPDF's. The targets, on
// the 42-page paper: x_mupdf >= 0.4 with 8 workers, and 8 workers at least 2.5x as fast as 1.
// Crops go to the system's temporary folder (TMPDIR).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>

#include <mupdf/fitz.h>

#include "base/clock.h"
#include "base/errors.h"
#include "base/process.h"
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

// MuPDF's structured-text pass over a document, in pages per second.
double mupdf_rate(const std::string& bytes, int pages) {
  const auto t0 = Clock::now();
  benchmark::DoNotOptimize(mupdf_extract_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  return pages / seconds_since(t0);
}

// The documents of BM_NativePass, by its first argument: made once, in a folder kept to the end.
struct PassDocument {
  fs::path file;
  std::string bytes;
  int pages = 0;
};

const PassDocument& pass_document(int which) {
  static const TempDir folder;
  static std::map<int, PassDocument> made;
  if (auto it = made.find(which); it != made.end()) return it->second;
  const fs::path tex = fs::path(ROVUQX_SOURCE_DIR) / "code/engine_native/tests/tex";
  std::vector<fs::path> parts;
  if (which == 0) {
    for (const auto& entry : fs::directory_iterator(tex))
      if (entry.path().extension() == ".pdf") parts.push_back(entry.path());
    std::sort(parts.begin(), parts.end());
  } else {
    parts.assign(7, tex / "math_paper.pdf");
  }
  PassDocument doc;
  doc.file = folder.path() / (which == 0 ? "tex_fixtures.pdf" : "math_paper_42.pdf");
  process::SpawnOptions merge;
  merge.argv = {"mutool", "merge", "-o", doc.file.string()};
  for (const fs::path& part : parts) merge.argv.push_back(part.string());
  const process::RunResult run = process::run(merge, "", clock::current().now() + std::chrono::minutes(2));
  if (run.status != 0) throw RuntimeError("mutool merge failed: " + run.err);
  doc.bytes = rovuqx::testing::read_file(doc.file);
  doc.pages = pdf::Document::open(doc.file).page_count();
  return made.emplace(which, std::move(doc)).first->second;
}

// The whole pass over `doc` into `out`: open, survey, pages. `workers` 0: the shared document.
void native_pass(const PassDocument& doc, const fs::path& out, int workers, std::size_t& crops) {
  crops = 0;
  if (workers == 0) {
    const pdf::Document shared = pdf::Document::open(doc.file);
    const auto ignored = paper_scrub::ignored_pdf_lines(shared);
    Json records = Json::array();
    for (int n = 1; n <= doc.pages; ++n) {
      benchmark::DoNotOptimize(engine::native_markdown(shared.page(n - 1), out, n, records, ignored[n - 1]));
    }
    for (const Json& r : records) crops += r.contains("image");
    return;
  }
  engine::NativeWorkers pool(doc.file, workers);
  pool.start(out, 1, doc.pages, pool.survey(1, doc.pages));
  for (int n = 1; n <= doc.pages; ++n) {
    const engine::NativePage page = pool.take(n);
    benchmark::DoNotOptimize(page.markdown);
    for (const Json& r : page.records) crops += r.contains("image");
  }
}

void BM_MupdfStructuredText(benchmark::State& state) {
  const std::string& bytes = math_paper();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mupdf_extract_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  state.SetItemsProcessed(state.iterations() * math_pages());
}

// The whole pass on document `state.range(0)` with `state.range(1)` workers.
void BM_NativePass(benchmark::State& state) {
  TempDir dir;
  const PassDocument& doc = pass_document(static_cast<int>(state.range(0)));
  const int workers = static_cast<int>(state.range(1));
  std::vector<double> rates, mupdf_rates, ratios;
  std::size_t crops = 0;
  for (auto _ : state) {
    // A fresh folder, as a job's, kept to the end: a crop renamed over an older file waits for
    // the file system, and so does a new file among many just removed.
    const fs::path out = dir / ("run-" + std::to_string(rates.size()));
    fs::create_directory(out);
    const double mupdf = mupdf_rate(doc.bytes, doc.pages);
    const auto t0 = Clock::now();
    native_pass(doc, out, workers, crops);
    const double seconds = seconds_since(t0);
    state.SetIterationTime(seconds);
    rates.push_back(doc.pages / seconds);
    mupdf_rates.push_back(mupdf);
    ratios.push_back(rates.back() / mupdf);
  }
  state.counters["pages"] = doc.pages;
  state.counters["pages_per_s"] = median(rates);
  state.counters["mupdf_pages_per_s"] = median(mupdf_rates);
  state.counters["x_mupdf"] = median(ratios);
  state.counters["crops_per_page"] = static_cast<double>(crops) / doc.pages;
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
BENCHMARK(BM_NativePass)
    ->ArgsProduct({{0, 1}, {0, 1, 8}})
    ->ArgNames({"document", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
