// Pages per second of the native extraction (native_markdown plus the plain-prose test) on a
// generated 50-page two-column paper, beside MuPDF's own structured-text extraction of the same
// pages in the same run. The target is a ratio within 3x.
#include <benchmark/benchmark.h>

#include <mupdf/fitz.h>

#include "code/engine/engine_native.h"
#include "code/engine/tests/native_fixtures.h"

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

}  // namespace

BENCHMARK_MAIN();
