// Wall time of `rovuqx-worker convert` on the native road (no vision, no translation) of a
// generated one-page and 100-page two-column paper, each run as a child process the way a user
// starts it, beside `mutool draw -F text -o /dev/null` of the same file in the same run: the time
// MuPDF's own tool takes to read every page's text.
//
// Counters: `convert_s` (the iteration time) and `mutool_s` per run, and `convert_over_mutool`,
// their ratio. Without mutool on the PATH (Debian's mupdf-tools) the label says so and only the
// convert times are reported. The worker is $ROVUQX_WORKER, else the build's bin/rovuqx-worker.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace {

using namespace rovuqx;
namespace fs = std::filesystem;

constexpr double kWidth = 612, kHeight = 792;

// Words of the generated prose; a line's words depend on its page and place, so that no line
// recurs from page to page and passes for a running head.
const char* const kWords[] = {"the",     "method",   "reads",  "each",     "page",    "of",       "a",
                              "paper",   "and",      "keeps",  "its",      "text",    "in",       "order",
                              "while",   "figures",  "tables", "formulas", "become",  "pictures", "for",
                              "later",   "checks",   "every",  "column",   "line",    "holds",    "words",
                              "measured", "results", "follow", "from",     "earlier", "sections"};

std::string prose_line(int page, int column, int row) {
  std::string text;
  std::uint32_t h = static_cast<std::uint32_t>(page * 7919 + column * 104729 + row * 15485863);
  for (int w = 0; w < 9; ++w) {
    h = h * 1664525u + 1013904223u;
    text += (w ? " " : "") + std::string(kWords[(h >> 8) % (sizeof kWords / sizeof *kWords)]);
  }
  return text + (row % 6 == 5 ? "." : "");
}

// A two-column page: the title block on the first page, a numbered heading at the top of each
// column, prose, and one display formula set in a math font.
std::string paper_page(int page) {
  std::string c;
  double top = 72;
  if (page == 1) {
    c += pdf::text_line(150, 72, kHeight, {{"Reading Native Layers of Generated Papers", 16, 0, "F2"}});
    c += pdf::text_line(250, 96, kHeight, {{"A. Example", 11}});
    c += pdf::text_line(72, 124, kHeight, {{"Abstract", 10, 0, "F2"}});
    for (int row = 0; row < 4; ++row)
      c += pdf::text_line(72, 138 + 12.0 * row, kHeight, {{prose_line(0, 0, row) + " " + prose_line(0, 1, row), 9}});
    top = 200;
  }
  for (int column = 0; column < 2; ++column) {
    const double x = column ? 320 : 72;
    double y = top;
    c += pdf::text_line(x, y, kHeight,
                        {{std::to_string(2 * page + column - 1) + " " + prose_line(page, column, 99).substr(0, 24), 11, 0,
                          "F2"}});
    y += 20;
    for (int row = 0; y < 700; ++row, y += 12) {
      if (column == 1 && row == 12) {
        c += pdf::text_line(x + 40, y + 6, kHeight, {{"f(x) = a x + b", 12, 0, "F3"}});
        y += 24;
      }
      c += pdf::text_line(x, y, kHeight, {{prose_line(page, column, row), 9}});
    }
  }
  c += pdf::text_line(300, 750, kHeight, {{std::to_string(page), 9}});
  return c;
}

fs::path write_paper(const fs::path& folder, int pages) {
  pdf::Builder b;
  b.font("F1", "Times-Roman").font("F2", "Times-Bold").font("F3", "CMMI10");
  for (int p = 1; p <= pages; ++p) b.page(kWidth, kHeight, paper_page(p));
  const fs::path file = folder / ("paper-" + std::to_string(pages) + ".pdf");
  b.save(file);
  return file;
}

fs::path worker() {
  const char* env = std::getenv("ROVUQX_WORKER");
  return env && *env ? fs::path(env) : fs::path(ROVUQX_BINARY_DIR) / "bin" / "rovuqx-worker";
}

// Runs a child to its end with its output discarded; its wall time in seconds.
double run(const std::vector<std::string>& argv, std::int64_t* status = nullptr) {
  process::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.stdout_mode = process::Stream::Null;
  spawn.stderr_mode = process::Stream::Null;
  const auto t0 = std::chrono::steady_clock::now();
  process::Process child = process::spawn(spawn);
  const std::int64_t code = *child.wait();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (status) *status = code;
  return seconds;
}

void BM_ConvertAgainstMutool(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  rovuqx::testing::DataRoot root;
  const fs::path pdf = write_paper(root.path(), pages);
  const std::vector<std::string> mutool = {"mutool", "draw", "-F", "text", "-o", "/dev/null", pdf.string()};
  bool have_mutool = true;
  try {
    run(mutool);
  } catch (const OSError&) {
    have_mutool = false;
  }
  double convert_total = 0, mutool_total = 0;
  for (auto _ : state) {
    const fs::path out = root.path() / "jobs" / "out";
    fs::remove_all(out);
    std::int64_t status = 0;
    const double seconds = run({worker().string(), "convert", pdf.string(), "--out", out.string()}, &status);
    if (status != 0 && status != 3) {
      state.SkipWithError(("convert exited with " + std::to_string(status)).c_str());
      return;
    }
    state.SetIterationTime(seconds);
    convert_total += seconds;
    if (have_mutool) mutool_total += run(mutool);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["pages"] = pages;
  state.counters["convert_s"] = convert_total / runs;
  if (have_mutool) {
    state.counters["mutool_s"] = mutool_total / runs;
    state.counters["convert_over_mutool"] = convert_total / mutool_total;
  } else {
    state.SetLabel("mutool not found (Debian's mupdf-tools): convert times only");
  }
}
BENCHMARK(BM_ConvertAgainstMutool)->Arg(1)->Arg(100)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
