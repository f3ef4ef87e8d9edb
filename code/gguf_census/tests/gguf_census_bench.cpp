// Reading a GGUF header touches only the header: a sparse 4 GiB model costs what a 4 MiB one does.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "code/gguf_census/gguf_census.h"
#include "base/testing/gguf_writer.h"

namespace fs = std::filesystem;
using rovuqx::gguf_test::Gguf;

namespace {

// A model whose one F32 tensor fills the file up to `bytes`; the data area is a hole.
fs::path make_model(std::uint64_t bytes) {
  // The process ID keeps simultaneous runs apart, and each benchmark removes the whole folder when
  // it finishes.
  const fs::path dir = fs::temp_directory_path() / ("rovuqx-gguf-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / ("model-" + std::to_string(bytes) + ".gguf");
  Gguf g;
  g.str("general.architecture", "llama").str("general.name", "Bench").u32("llama.context_length", 32768);
  g.str("tokenizer.chat_template", std::string(4096, 'x'));
  std::vector<std::string> tokens(20000, "token");
  g.strings("tokenizer.ggml.tokens", tokens);
  // The header size is needed before the real tensor dimension is known. A probe with the same
  // name and one dimension has an equally long header, since a dimension is always stored in eight
  // bytes.
  Gguf probe = g;
  probe.tensor("w", {1}, 0, 0);
  const std::uint64_t data = bytes - probe.header().size();
  g.tensor("w", {data / 4}, 0, 0);
  g.write(path, 0);
  // Extends the file without writing data. The division drops up to three bytes that do not make a
  // whole float.
  if (::truncate(path.c_str(), static_cast<off_t>(probe.header().size() + data / 4 * 4)) != 0) std::abort();
  return path;
}

void BM_HeaderOfSparseModel(benchmark::State& state) {
  // The argument is in MiB, so 4096 means 4 GiB.
  const std::uint64_t bytes = static_cast<std::uint64_t>(state.range(0)) << 20;
  const fs::path path = make_model(bytes);
  const std::uint64_t size = fs::file_size(path);
  for (auto _ : state) {
    // Calls inspect() directly, because the cache would answer every iteration after the first.
    auto summary = rovuqx::gguf_census::detail::inspect(path, size, 0);
    if (!summary) state.SkipWithError("model refused");
    benchmark::DoNotOptimize(summary);
  }
  state.SetLabel(std::to_string(size >> 20) + " MiB");
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_HeaderOfSparseModel)->Arg(4)->Arg(4096)->Unit(benchmark::kMicrosecond);

void BM_CachedModelInfo(benchmark::State& state) {
  const fs::path path = make_model(4ull << 20);
  // The first iteration fills the cache; later ones measure the name checks, the file status and
  // the lookup.
  for (auto _ : state) benchmark::DoNotOptimize(rovuqx::gguf_census::model_info(path));
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_CachedModelInfo)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
