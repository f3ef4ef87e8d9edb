// Pages per second of the native extraction (native_markdown plus the plain-prose test) on a
// generated 50-page two-column paper, beside MuPDF's own structured-text extraction of the same
// pages in the same run. The target is a ratio within 3x.
//
// The math-heavy paper: 20 pages, each with 14 formulas set in math fonts between lines of prose
// (12 formula crops a page, as MuPDF groups the lines), converted as the job driver does it: the
// ignored lines once, then native_markdown for every page, whose calls alone are timed, with 1 and
// with 8 threads for the crops. Each run reports its pages per second and `x_mupdf`, its rate over
// that of MuPDF's structured-text pass of the same pages measured in the same run; the target is
// x_mupdf >= 0.25 with 8 threads. Crops go to the system's temporary folder (TMPDIR): every crop
// is written by atomic replacement with fsync, whose cost depends on that folder's file system.
#include <benchmark/benchmark.h>

#include <chrono>

#include <mupdf/fitz.h>

#include "code/engine_native/engine_native.h"
#include "code/engine_native/tests/native_fixtures.h"

namespace {

using namespace rovuqx;
using namespace rovuqx::engine::testing;

constexpr int PAGES = 50;

const std::string& paper() {
  static const std::string bytes = [] {
    pdf::Builder b = builder();
    for (int p = 1; p <= PAGES; ++p) {
      std::string c = line(72, 50, "Journal of Generated Results, Vol. 7", 9);
      if (p == 1) c += line(72, 90, "A Generated Paper About Reading Two Columns", 18);
      for (int col = 0; col < 2; ++col) {
        const double x = col ? 320 : 72;
        for (int para = 0; para < 6; ++para) {
          std::vector<std::string> lines;
          for (int l = 0; l < 7; ++l)
            lines.push_back("column text of paragraph " + std::to_string(para) + " line " + std::to_string(l) + " goes on");
          c += paragraph(x, 130 + 100.0 * para, lines);
        }
      }
      c += line(300, 760, std::to_string(p), 9);
      b.page(PAGE_W, PAGE_H, c);
    }
    return b.bytes();
  }();
  return bytes;
}

constexpr int MATH_PAGES = 20;

const std::string& math_paper() {
  static const std::string bytes = [] {
    pdf::Builder b = builder();
    for (int p = 1; p <= MATH_PAGES; ++p) {
      std::string c = line(72, 50, "Journal of Generated Formulas, Vol. 3", 9);
      for (int k = 0; k < 14; ++k) {
        const double y = 80 + 48.0 * k;
        c += line(72, y, "where the estimate of block " + std::to_string(k) + " follows from the bound below");
        c += line(150, y + 20, "f(x) = a x + b y - c z <= k n", 11, "F2");
      }
      c += line(300, 760, std::to_string(p), 9);
      b.page(PAGE_W, PAGE_H, c);
    }
    return b.bytes();
  }();
  return bytes;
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

void BM_MupdfStructuredText(benchmark::State& state) {
  const std::string& bytes = paper();
  for (auto _ : state) {
    benchmark::DoNotOptimize(mupdf_extract_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
  }
  state.SetItemsProcessed(state.iterations() * PAGES);
}

using Clock = std::chrono::steady_clock;

// MuPDF's structured-text pass over the math paper, in pages per second, best of a few passes.
double mupdf_math_rate() {
  const std::string& bytes = math_paper();
  double best = 0;
  for (int run = 0; run < 20; ++run) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(mupdf_extract_all(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    best = std::max(best, MATH_PAGES / std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// The native road on the math paper with `state.range(0)` crop threads.
void BM_NativeMathPages(benchmark::State& state) {
  TempDir dir;
  const std::string& bytes = math_paper();
  const double mupdf_rate = mupdf_math_rate();
  engine::NativeOptions options;
  options.crop_threads = static_cast<int>(state.range(0));
  double seconds = 0;
  std::size_t crops = 0;
  for (auto _ : state) {
    const pdf::Document doc = pdf::Document::from_bytes(bytes);
    const auto ignored = paper_scrub::ignored_pdf_lines(doc);
    Json records = Json::array();
    for (int n = 1; n <= doc.page_count(); ++n) {
      const pdf::Page page = doc.page(n - 1);
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(engine::native_markdown(page, dir.path(), n, records, ignored[n - 1], options));
      seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    }
    crops = 0;
    for (const Json& r : records) crops += r["kind"] == "math-review";
  }
  const double rate = static_cast<double>(state.iterations()) * MATH_PAGES / seconds;
  state.counters["pages_per_s"] = rate;
  state.counters["mupdf_pages_per_s"] = mupdf_rate;
  state.counters["x_mupdf"] = rate / mupdf_rate;
  state.counters["crops_per_page"] = static_cast<double>(crops) / MATH_PAGES;
}

void BM_NativePages(benchmark::State& state) {
  TempDir dir;
  const std::string& bytes = paper();
  for (auto _ : state) {
    const pdf::Document doc = pdf::Document::from_bytes(bytes);
    Json records = Json::array();
    std::size_t total = 0;
    for (int n = 1; n <= doc.page_count(); ++n) {
      // The page handle is held across both calls, as a page loop would; the second finds the
      // page already read.
      const pdf::Page page = doc.page(n - 1);
      benchmark::DoNotOptimize(engine::detail::plain_prose(doc, n, n));
      total += engine::native_markdown(page, dir.path(), n, records).size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * PAGES);
}

// The same two calls without a shared page handle: each reads the page on its own.
void BM_NativePagesSeparately(benchmark::State& state) {
  TempDir dir;
  const std::string& bytes = paper();
  for (auto _ : state) {
    const pdf::Document doc = pdf::Document::from_bytes(bytes);
    Json records = Json::array();
    for (int n = 1; n <= doc.page_count(); ++n) {
      benchmark::DoNotOptimize(engine::detail::plain_prose(doc, n, n));
      benchmark::DoNotOptimize(engine::native_markdown(doc.page(n - 1), dir.path(), n, records));
    }
  }
  state.SetItemsProcessed(state.iterations() * PAGES);
}

BENCHMARK(BM_MupdfStructuredText)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativePages)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativePagesSeparately)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NativeMathPages)->Arg(1)->Arg(8)->ArgName("crop_threads")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
