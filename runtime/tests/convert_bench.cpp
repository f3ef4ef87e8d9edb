// Wall time of `rovuqx-worker convert` on the native road (no vision, no translation) of a
// generated one-page and 100-page two-column paper (bench_paper.h), each run as a child process the
// way a user starts it, beside `mutool draw -F text -o /dev/null` of the same file in the same run: the time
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
#include "runtime/tests/bench_paper.h"

namespace {

using namespace rovuqx;
namespace fs = std::filesystem;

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
  const fs::path pdf = runtime::testing::write_bench_paper(root.path(), pages);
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
