// A turn's evidence at its bounds: an open paper, 8 documents of 200000 characters and 8
// attachments, searched for a question of a dozen terms. Retrieval is one pass and one sort per
// text, so the time grows with the text's length times the number of terms.
#include <benchmark/benchmark.h>

#include <string>

#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"

namespace {

using rovuqx::Json;

// Paragraphs of about 600 characters, mixing English words and Chinese text, `chars` in all.
std::string paper_text(std::size_t chars, int seed) {
  static const char* const words[] = {"method", "equilibrium", "demand", "regression", "sample", "均衡", "数据", "实验", "the", "model"};
  std::string out;
  for (int i = seed; out.size() < chars; ++i) {
    out += words[i % 10];
    out += (i % 97 == 0) ? "\n\n" : (i % 13 == 0 ? "\n" : " ");
  }
  return out;
}

void BM_ContextsAtTheirBounds(benchmark::State& state) {
  Json documents = Json::array();
  Json attachments = Json::array();
  for (int i = 0; i < 8; ++i) {
    documents.push_back({{"text", paper_text(200000, i)}, {"document", "doc" + std::to_string(i)}});
    attachments.push_back({{"id", std::to_string(i)}});
  }
  const std::string attachment = paper_text(200000, 99);
  const Json job = {{"question", "什么是均衡？ method, demand and regression of the sample data 实验数据的稳健性"},
                    {"article", paper_text(static_cast<std::size_t>(state.range(0)), 7)},
                    {"documents", documents},
                    {"attachments", attachments}};
  rovuqx::dialogue_worker::EvidenceHooks hooks;
  hooks.read_attachment = [&](const Json&) { return attachment; };
  for (auto _ : state) benchmark::DoNotOptimize(rovuqx::dialogue_worker::contexts(job, Json::array(), false, 32768, hooks));
}
BENCHMARK(BM_ContextsAtTheirBounds)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
