// Front matter plus title of one first page (the pdflatex journal page of the tests), beside
// native_markdown of the same page in the same run. Each benchmark opens the document once and
// times the per-page call on a fresh page handle; the target is front matter within 2x of
// native_markdown (compare the two rows' times).
#include <benchmark/benchmark.h>

#include "base/testing/testing.h"
#include "code/engine_native/engine_native.h"
#include "code/paper_facts/paper_facts.h"
#include "code/title_page_reader/title_page_reader.h"

namespace {

using namespace rovuqx;

const std::filesystem::path& journal() {
  static const std::filesystem::path p =
      std::filesystem::path(ROVUQX_SOURCE_DIR) / "code/title_page_reader/tests/tex/journal.pdf";
  return p;
}

void BM_FrontMatterAndTitle(benchmark::State& state) {
  const pdf::Document doc = pdf::Document::open(journal());
  for (auto _ : state) {
    const pdf::Page page = doc.page(0);
    Json record = title_page_reader::read_front_matter(page);
    std::string title = record.empty() ? paper_facts::title_from_page(page) : record["title"].get<std::string>();
    benchmark::DoNotOptimize(record);
    benchmark::DoNotOptimize(title);
  }
}

void BM_NativeMarkdown(benchmark::State& state) {
  const pdf::Document doc = pdf::Document::open(journal());
  rovuqx::testing::TempDir dir(false, "front-matter-bench");
  for (auto _ : state) {
    const pdf::Page page = doc.page(0);
    Json records = Json::array();
    std::string md = engine::native_markdown(page, dir.path(), 1, records);
    benchmark::DoNotOptimize(md);
  }
}

BENCHMARK(BM_NativeMarkdown)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FrontMatterAndTitle)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
