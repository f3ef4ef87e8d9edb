// Page images as the conversion job writes them: every page of the converted test papers rendered
// at the job's scale (1.65) once, then encoded the job's way (grey pages stored as grey) in the
// measured loop; and those pages with their type in colour, which take the colour road. Reported: pixel bytes per second, pages per second and the bytes of all files.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/files.h"
#include "base/testing/testing.h"
#include "platform/pdf/pdf.h"
#include "platform/pdf/pdf_internal.h"

namespace {

using namespace rovuqx;
namespace fs = std::filesystem;

const std::vector<pdf::Raster>& pages() {
  static const std::vector<pdf::Raster> rasters = [] {
    std::vector<pdf::Raster> out;
    rovuqx::testing::TempDir dir(false, "rovuqx-png-bench");
    const fs::path tex = fs::path(ROVUQX_SOURCE_DIR) / "code" / "engine_native" / "tests" / "tex";
    for (const char* name : {"math_paper.pdf", "two_column.pdf", "one_column.pdf", "line_numbered.pdf"}) {
      const pdf::Document document = pdf::Document::open(tex / name);
      for (int n = 0; n < document.page_count(); ++n) {
        const fs::path file = dir / "page.png";
        files::atomic_text(file, document.page(n).render_png(1.65));
        out.push_back(pdf::load_image(file));
      }
    }
    return out;
  }();
  return rasters;
}

// The same pages with their type in colour (dark blue, as links are set), for the colour road.
const std::vector<pdf::Raster>& coloured_pages() {
  static const std::vector<pdf::Raster> rasters = [] {
    std::vector<pdf::Raster> out = pages();
    for (pdf::Raster& r : out)
      for (std::size_t i = 0; i + 2 < r.samples.size(); i += 3) {
        r.samples[i] = static_cast<unsigned char>(r.samples[i] / 2);
        r.samples[i + 1] = static_cast<unsigned char>(r.samples[i + 1] / 2 + r.samples[i + 1] / 4);
      }
    return out;
  }();
  return rasters;
}

void encode_all(benchmark::State& state, const std::vector<pdf::Raster>& rasters) {
  std::size_t pixels = 0, bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const pdf::Raster& r : rasters) {
      const std::string png = pdf::detail::encode_png(r.width, r.height, r.channels, r.samples.data(),
                                                      static_cast<std::ptrdiff_t>(r.width) * r.channels, true);
      bytes += png.size();
      benchmark::DoNotOptimize(png.data());
    }
  }
  for (const pdf::Raster& r : rasters) pixels += r.samples.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(pixels) * state.iterations());
  state.counters["pages"] = static_cast<double>(rasters.size());
  state.counters["pages_per_s"] =
      benchmark::Counter(static_cast<double>(rasters.size()), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_bytes"] = static_cast<double>(bytes);
  int colour = 0;
  for (const pdf::Raster& r : rasters) {
    bool grey = true;
    for (std::size_t i = 0; grey && i + 2 < r.samples.size(); i += 3) grey = r.samples[i] == r.samples[i + 1] && r.samples[i] == r.samples[i + 2];
    colour += grey ? 0 : 1;
  }
  state.counters["colour_pages"] = colour;
}
void BM_GreyPageImages(benchmark::State& state) { encode_all(state, pages()); }
void BM_ColourPageImages(benchmark::State& state) { encode_all(state, coloured_pages()); }
BENCHMARK(BM_GreyPageImages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ColourPageImages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
