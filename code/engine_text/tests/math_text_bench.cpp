// Throughput of the math text helpers on a page-sized Markdown text and on inputs with many
// unclosed delimiters, which must stay linear.
#include <benchmark/benchmark.h>

#include <string>

#include "code/engine_text/engine_text.h"

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string& page() {
  // Built once, on the first call, as 1,500 copies of one block mixing prose, a numbered display,
  // a table, an image and a web address; later calls return the same string.
  static const std::string text = repeat(
      "We bound the second-stage cost $c(x, \\xi)$ for every α, see Theorem 2 and [12].\n\n"
      "$$\n\\min_{x \\in X} f(x) + \\mathbb{E}[Q(x, \\xi)]\n$$\n(3)\n\n"
      "| a | b |\n|---|---|\n| <b>x</b> | `y` |\n\n![Figure 1](fig-1.png) https://doi.org/10.1/x\n\n",
      1500);
  return text;
}

void BM_Protect(benchmark::State& state) {
  // With translate_refs on, the "Theorem 2" of each copy also becomes a marker, so that work is
  // part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(rovuqx::engine::protect(page(), {.translate_refs = true}));
  state.SetBytesProcessed(state.iterations() * page().size());
}
BENCHMARK(BM_Protect)->Unit(benchmark::kMillisecond);

void BM_RestoreRoundTrip(benchmark::State& state) {
  // Protected once ahead of the loop, so that only restore is timed; the rate below counts the
  // bytes of the marked text, not of the page.
  const auto p = rovuqx::engine::protect(page());
  for (auto _ : state) benchmark::DoNotOptimize(rovuqx::engine::restore(p.text, p.saved));
  state.SetBytesProcessed(state.iterations() * p.text.size());
}
BENCHMARK(BM_RestoreRoundTrip)->Unit(benchmark::kMillisecond);

void BM_NormalizeMath(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rovuqx::engine::normalize_math(page()));
  state.SetBytesProcessed(state.iterations() * page().size());
}
BENCHMARK(BM_NormalizeMath)->Unit(benchmark::kMillisecond);

void BM_Chunks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rovuqx::engine::chunks(page(), 600));
  state.SetBytesProcessed(state.iterations() * page().size());
}
BENCHMARK(BM_Chunks)->Unit(benchmark::kMillisecond);

// 300 KB of unclosed openers of one kind (argument: which kind).
void BM_UnclosedOpeners(benchmark::State& state) {
  // The counts keep the kinds near one size: 60,000 times 5 bytes is 300,000, and 21,000 times 14
  // is 294,000. The last kind is bare line breaks.
  static const std::string kinds[] = {repeat("\\[ x ", 60000), repeat("\\begin{align} ", 21000),
                                      repeat("$$ x\n", 60000), repeat("```x\n", 60000), repeat("\n", 300000)};
  const std::string& text = kinds[state.range(0)];
  for (auto _ : state) {
    benchmark::DoNotOptimize(rovuqx::engine::protect(text));
    benchmark::DoNotOptimize(rovuqx::engine::normalize_math(text));
  }
  // The text is counted once per iteration although two helpers read it.
  state.SetBytesProcessed(state.iterations() * text.size());
}
// Both ends are included, so 0 to 4 must match the five entries of kinds.
BENCHMARK(BM_UnclosedOpeners)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
