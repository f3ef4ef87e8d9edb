// Speed of the local model runtime on models with real shapes and random weights, written by the
// benchmark itself: Qwen3-0.6B decoding (float32 and bfloat16, 8 threads) against this machine's
// memory bandwidth, the cost of a long context, and Marian (opus-mt-en-zh shapes) beam search.
//
// The bandwidth limit is measured here with a plain multi-threaded streaming read of a buffer as
// large as the float32 weights. A decode step must stream every weight once, so tokens/s x bytes
// of weights / bandwidth is the fraction of the limit achieved.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "base/files.h"
#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/torch_internal.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Qwen3-0.6B.
constexpr std::int64_t kVocab = 151936, kHidden = 1024, kInter = 3072, kLayers = 28, kHeads = 16, kKv = 8, kDim = 128;
// Used for the bandwidth measurement, the Qwen models and the kernel benchmarks alike, so a decode
// rate and the limit it is divided by come from the same number of threads. Marian loads with 4
// instead.
constexpr int kThreads = 8;

// Counts only the weight matrices; the small norm vectors are left out. Per layer: 4,194,304 for
// q, k and v, 2,097,152 for the attention output and 9,437,184 for the MLP, so 15,728,640. Times
// 28 layers plus 155,582,464 for the embedding, which doubles as the output projection, that is
// 595,984,384 floats or about 2.38 GB.
double qwen_weight_bytes_f32() {
  const double per_layer = (kHeads + 2 * kKv) * kDim * kHidden + kHidden * kHeads * kDim + 3.0 * kInter * kHidden;
  return 4.0 * (kLayers * per_layer + double(kVocab) * kHidden);
}

// ---- memory bandwidth ----------------------------------------------------------------------

__attribute__((target("avx2"))) float sum_avx2(const float* p, std::size_t n) {
  // Eight independent running sums: with a single one, each addition would wait for the one before
  // it, and the loop would measure add latency instead of memory reads.
  __m256 a = _mm256_setzero_ps(), b = a, c = a, d = a, e = a, f = a, g = a, h = a;
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    a = _mm256_add_ps(a, _mm256_loadu_ps(p + i));
    b = _mm256_add_ps(b, _mm256_loadu_ps(p + i + 8));
    c = _mm256_add_ps(c, _mm256_loadu_ps(p + i + 16));
    d = _mm256_add_ps(d, _mm256_loadu_ps(p + i + 24));
    e = _mm256_add_ps(e, _mm256_loadu_ps(p + i + 32));
    f = _mm256_add_ps(f, _mm256_loadu_ps(p + i + 40));
    g = _mm256_add_ps(g, _mm256_loadu_ps(p + i + 48));
    h = _mm256_add_ps(h, _mm256_loadu_ps(p + i + 56));
  }
  alignas(32) float out[8];
  // Folds the eight sums into one vector and then into a scalar. The tail loop below takes the
  // last n % 64 floats: n = 130 is two blocks and 2 single values.
  _mm256_store_ps(out, _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d)),
                                     _mm256_add_ps(_mm256_add_ps(e, f), _mm256_add_ps(g, h))));
  float s = 0;
  for (float v : out) s += v;
  for (; i < n; ++i) s += p[i];
  return s;
}

// Used when the CPU lacks AVX2. The four sums are written out by hand because a compiler may not
// reorder float additions under strict floating-point rules.
float sum_plain(const float* p, std::size_t n) {
  float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += p[i];
    s1 += p[i + 1];
    s2 += p[i + 2];
    s3 += p[i + 3];
  }
  for (; i < n; ++i) s0 += p[i];
  return s0 + s1 + s2 + s3;
}

// Best of several passes: GB/s of `threads` threads each reading its share once.
double measure_bandwidth(std::size_t bytes, int threads) {
  const std::size_t n = bytes / sizeof(float);
  // new float[n] leaves the values unset, so the fill threads below write every element; that way
  // the pages are really backed by memory before the first timed pass.
  std::unique_ptr<float[]> buffer(new float[n]);
  std::vector<std::thread> fill;
  for (int t = 0; t < threads; ++t)
    fill.emplace_back([&, t] {
      // Bounds of the form n * t / threads give adjoining ranges without gap or overlap even if n
      // does not divide evenly: n = 10 with 8 threads starts at 0, 1, 2, 3, 5, 6, 7, 8. The
      // readers use the same split.
      for (std::size_t i = n * t / threads; i < n * (t + 1) / threads; ++i) buffer[i] = static_cast<float>(i & 7);
    });
  for (auto& t : fill) t.join();
  // sum_avx2 is compiled for AVX2 whatever the flags of the rest of the file, so it may run only
  // after this check; on an older CPU it would stop with an illegal instruction.
  const bool avx2 = __builtin_cpu_supports("avx2");
  double best = 0;
  std::atomic<float> sink{0};
  for (int pass = 0; pass < 10; ++pass) {
    std::vector<std::thread> readers;
    // The clock covers starting and joining the threads too, which is why the buffer has to be
    // large: at 2.38 GB that overhead hardly shows.
    const auto start = Clock::now();
    for (int t = 0; t < threads; ++t)
      readers.emplace_back([&, t] {
        const std::size_t a = n * t / threads, b = n * (t + 1) / threads;
        const float s = avx2 ? sum_avx2(buffer.get() + a, b - a) : sum_plain(buffer.get() + a, b - a);
        sink.store(sink.load() + s);
      });
    for (auto& t : readers) t.join();
    best = std::max(best, bytes / seconds_since(start) / 1e9);
  }
  // Makes the sums count as used, so the compiler cannot drop the reads being timed. The value
  // itself has no meaning.
  benchmark::DoNotOptimize(sink.load());
  return best;
}

// Measured once, on the first call, and kept for the process. If the bandwidth benchmark is
// filtered out, report_decode makes that first call, after its caller's timed loop, and a second
// buffer of 2.38 GB is then briefly needed beside the loaded model.
double bandwidth_limit() {
  static const double gbs = measure_bandwidth(static_cast<std::size_t>(qwen_weight_bytes_f32()), kThreads);
  return gbs;
}

// The result is the GB_per_s counter. The reported time also holds the filling of the buffer and
// all ten passes, so it says nothing about bandwidth.
void BM_MemoryBandwidth(benchmark::State& state) {
  for (auto _ : state) state.counters["GB_per_s"] = bandwidth_limit();
}
BENCHMARK(BM_MemoryBandwidth)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- model folders ---------------------------------------------------------------------------

// The model folders live here for the run and are removed at exit.
const fs::path g_root = fs::temp_directory_path() / ("rovuqx-transformers-bench-" + std::to_string(::getpid()));

// Declared after g_root, so it is destroyed before it and the path is still valid here. The models
// held in function-local statics are built later still and therefore go before their folder does.
// The error_code overload keeps a failed removal from throwing out of a destructor.
struct Cleanup {
  ~Cleanup() {
    std::error_code ec;
    fs::remove_all(g_root, ec);
  }
} cleanup;

fs::path bench_root() {
  fs::create_directories(g_root);
  return g_root;
}

// Uniform values in [-scale, scale] from a cheap generator: the values do not matter for speed.
void fill_random(std::vector<float>& v, std::uint64_t seed, float scale) {
  // The multiplication spreads consecutive seeds over all 64 bits. The + 1 gives seed 0 a usable
  // state as well: from zero, the xorshift steps below would produce zeros for ever.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The top 24 bits fit a float exactly. Divided by 2^24 they lie in [0, 1), then in [-1, 1)
    // before scaling: 0 gives -scale and 8,388,608 gives 0.
    f = scale * (static_cast<float>(x >> 40) / static_cast<float>(1 << 24) * 2.0f - 1.0f);
  }
}

// Gathers random float32 tensors in memory and writes them as one safetensors file per flush. The
// entries in tensors_ only point into storage_, so the two must grow and be cleared together. The
// seed runs on across flushes, which gives each tensor its own values and every run the same ones.
class ShardWriter {
 public:
  void tensor(const std::string& name, std::vector<std::int64_t> shape, float scale, float offset = 0.0f) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    // When storage_ grows, the inner vectors are moved and keep their heap buffers, so spans taken
    // for earlier tensors stay valid. Resizing an inner vector after its span is taken would break
    // that.
    storage_.emplace_back(n);
    fill_random(storage_.back(), ++seed_, scale);
    // Used for norm weights, which should lie around one: scale 0.1 with offset 1 gives values
    // from 0.9 to 1.1.
    if (offset != 0.0f)
      for (auto& f : storage_.back()) f += offset;
    tensors_.push_back({name, DType::F32, std::move(shape),
                        std::span<const std::byte>(reinterpret_cast<const std::byte*>(storage_.back().data()), n * 4)});
  }
  // Writes the shard and records its tensors in the index.
  void flush(const fs::path& folder, const std::string& file, Json& weight_map) {
    write_safetensors(folder / file, tensors_);
    for (const auto& t : tensors_) weight_map[t.name] = file;
    // The spans go before the memory they point into, and both only after the file is written.
    // This also keeps the peak memory at one shard rather than the whole model.
    tensors_.clear();
    storage_.clear();
  }

 private:
  std::vector<std::vector<float>> storage_;
  std::vector<TensorToWrite> tensors_;
  std::uint64_t seed_ = 0;
};

void write_json(const fs::path& path, const Json& value) { files::atomic_json(path, value); }

// Written on the first call only; later calls return the same path. No lm_head tensor is written,
// since tie_word_embeddings makes the embedding serve as the output projection.
fs::path qwen_folder() {
  static const fs::path folder = [] {
    const fs::path f = bench_root() / "qwen3-0.6b-random";
    fs::create_directories(f);
    write_json(f / "config.json", {{"architectures", {"Qwen3ForCausalLM"}}, {"model_type", "qwen3"},
                                   {"vocab_size", kVocab}, {"hidden_size", kHidden}, {"intermediate_size", kInter},
                                   {"num_hidden_layers", kLayers}, {"num_attention_heads", kHeads},
                                   {"num_key_value_heads", kKv}, {"head_dim", kDim}, {"max_position_embeddings", 40960},
                                   {"rms_norm_eps", 1e-6}, {"rope_theta", 1000000.0}, {"tie_word_embeddings", true},
                                   {"eos_token_id", 151645}, {"bos_token_id", 151643}});
    Json map = Json::object();
    ShardWriter w;
    w.tensor("model.embed_tokens.weight", {kVocab, kHidden}, 0.05f);
    w.tensor("model.norm.weight", {kHidden}, 0.1f, 1.0f);
    // The embedding and final norm form a shard of their own, about 622 MB, released before the
    // layers are generated.
    w.flush(f, "model-00001-of-00003.safetensors", map);
    for (std::int64_t i = 0; i < kLayers; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      w.tensor(p + "input_layernorm.weight", {kHidden}, 0.1f, 1.0f);
      w.tensor(p + "post_attention_layernorm.weight", {kHidden}, 0.1f, 1.0f);
      w.tensor(p + "self_attn.q_norm.weight", {kDim}, 0.1f, 1.0f);
      w.tensor(p + "self_attn.k_norm.weight", {kDim}, 0.1f, 1.0f);
      w.tensor(p + "self_attn.q_proj.weight", {kHeads * kDim, kHidden}, 0.03f);
      w.tensor(p + "self_attn.k_proj.weight", {kKv * kDim, kHidden}, 0.03f);
      w.tensor(p + "self_attn.v_proj.weight", {kKv * kDim, kHidden}, 0.03f);
      w.tensor(p + "self_attn.o_proj.weight", {kHidden, kHeads * kDim}, 0.03f);
      w.tensor(p + "mlp.gate_proj.weight", {kInter, kHidden}, 0.03f);
      w.tensor(p + "mlp.up_proj.weight", {kInter, kHidden}, 0.03f);
      w.tensor(p + "mlp.down_proj.weight", {kHidden, kInter}, 0.03f);
      // kLayers / 2 is 14 and the flush comes after that layer, so the second shard holds layers 0
      // to 14 and the third holds 15 to 27.
      if (i == kLayers / 2) w.flush(f, "model-00002-of-00003.safetensors", map);
    }
    w.flush(f, "model-00003-of-00003.safetensors", map);
    // With several shards, the index is what tells which file holds a tensor; map was filled by
    // the three flushes.
    write_json(f / "model.safetensors.index.json", {{"metadata", {{"total_size", qwen_weight_bytes_f32()}}},
                                                    {"weight_map", map}});
    return f;
  }();
  return folder;
}

// Loads on demand and keeps the model for later benchmarks. Asking for the other precision
// destroys the current model, so a returned reference must not be used past such a call. Callers
// fetch the model before their timed loop, which keeps loading out of the figures.
const CausalLM& qwen(Precision precision) {
  static std::unique_ptr<CausalLM> f32, bf16;
  auto& slot = precision == Precision::Float32 ? f32 : bf16;
  if (!slot) {
    LoadOptions o;
    o.precision = precision;
    o.threads = kThreads;
    const fs::path folder = qwen_folder();
    f32.reset();  // one model in memory at a time
    bf16.reset();
    slot = std::make_unique<CausalLM>(CausalLM::load(folder, o));
  }
  return *slot;
}

// Decodes `steps` tokens after a prompt of `prompt` tokens; returns the median seconds of one
// decode step (the prefill excluded). The median keeps other processes' bursts out.
double decode_seconds_per_token(const CausalLM& model, std::int64_t prompt, std::int64_t steps) {
  std::vector<std::int64_t> ids(static_cast<std::size_t>(prompt));
  // Spreads the ids over the vocabulary while staying below 150,000, and so below kVocab: 0 gives
  // 13, 1 gives 7,932, and 19 gives 150,474, which wraps to 474.
  for (std::int64_t i = 0; i < prompt; ++i) ids[static_cast<std::size_t>(i)] = (i * 7919 + 13) % 150000;
  GenerationOptions o;
  o.do_sample = false;
  // The first token comes out of the prefill, so one more is asked for: 32 steps need 33 time
  // stamps to give 32 gaps.
  o.max_new_tokens = steps + 1;
  // With random weights any token may come up, so no end token is given; an early stop would leave
  // fewer gaps to take the median of.
  o.eos_token_ids = std::vector<std::int64_t>{};
  std::vector<Clock::time_point> stamps;
  o.on_tokens = [&](std::span<const std::int64_t>) { stamps.push_back(Clock::now()); };
  model.generate({ids}, o);
  std::vector<double> durations;
  for (std::size_t i = 1; i < stamps.size(); ++i)
    durations.push_back(std::chrono::duration<double>(stamps[i] - stamps[i - 1]).count());
  // Only the middle element has to be in place, so a full sort is not needed. For an even count
  // this is the upper middle: the 17th smallest of 32. At least one gap must exist, so steps has
  // to be 1 or more.
  std::nth_element(durations.begin(), durations.begin() + durations.size() / 2, durations.end());
  return durations[durations.size() / 2];
}

void report_decode(benchmark::State& state, double seconds_per_token, double bytes) {
  state.counters["tokens_per_s"] = 1.0 / seconds_per_token;
  state.counters["ms_per_token"] = 1e3 * seconds_per_token;
  const double gbs = bytes / seconds_per_token / 1e9;
  state.counters["weights_GB_per_s"] = gbs;
  state.counters["fraction_of_bandwidth"] = gbs / bandwidth_limit();
}

void BM_Qwen3DecodeFloat32(benchmark::State& state) {
  const auto& model = qwen(Precision::Float32);
  decode_seconds_per_token(model, 10, 4);  // warm-up: touches every page once
  double t = 0;
  // Each iteration overwrites t, so the counters show the last iteration's median. The benchmark's
  // own time column covers whole generate calls, prefill included.
  for (auto _ : state) t = decode_seconds_per_token(model, 10, 32);
  report_decode(state, t, qwen_weight_bytes_f32());
  state.SetLabel(blas_library());
}
BENCHMARK(BM_Qwen3DecodeFloat32)->Iterations(3)->Unit(benchmark::kMillisecond);

// The weight products of one decode step alone (the merged projections of every layer and the
// output projection), through each of the kernels the model can use.
void weight_products(benchmark::State& state, detail::MatmulBackend backend, at::ScalarType dtype) {
  c10::InferenceMode guard;
  set_num_threads(kThreads);
  std::vector<at::Tensor> weights, packed, inputs;
  // Adds one product of the given shape. The oneDNN copy is made here so that converting weights
  // is not timed; packed is filled for every weight or for none, so its indices match those of
  // weights. The inputs stay float32 even for bfloat16 weights.
  auto make = [&](std::int64_t out, std::int64_t in) {
    weights.push_back((at::rand({out, in}) - 0.5).to(dtype));
    if (backend == detail::MatmulBackend::OneDnn) packed.push_back(weights.back().to_mkldnn());
    inputs.push_back(at::rand({1, in}));
  };
  for (std::int64_t i = 0; i < kLayers; ++i) {
    // The q, k and v projections stacked into one 4096 x 1024 matrix; gate and up are joined in
    // the same way below as 6144 x 1024. The element count stays 15,728,640 per layer, so
    // qwen_weight_bytes_f32 still holds for the report.
    make((kHeads + 2 * kKv) * kDim, kHidden);
    make(kHidden, kHeads * kDim);
    make(2 * kInter, kHidden);
    make(kHidden, kInter);
  }
  make(kVocab, kHidden);
  auto step = [&] {
    for (std::size_t i = 0; i < weights.size(); ++i) {
      at::Tensor y;
      switch (backend) {
        case detail::MatmulBackend::Native: y = detail::kernels::gemv(weights[i], inputs[i][0]); break;
        case detail::MatmulBackend::Blas: y = at::mv(weights[i], inputs[i][0]); break;
        // Converting the input to oneDNN's layout and the result back is part of the timed step;
        // the empty argument means no bias.
        case detail::MatmulBackend::OneDnn: y = at::mkldnn_linear(inputs[i].to_mkldnn(), packed[i], {}).to_dense(); break;
      }
      benchmark::DoNotOptimize(y.data_ptr());
    }
  };
  // An untimed first step, so one-time setup and cold memory do not fall into the measurement.
  step();
  double best = 1e9;
  for (auto _ : state) {
    const auto start = Clock::now();
    step();
    best = std::min(best, seconds_since(start));
  }
  // A bfloat16 value takes 2 bytes instead of 4, so a step streams half as much, about 1.19 GB.
  report_decode(state, best, qwen_weight_bytes_f32() * (dtype == at::kBFloat16 ? 0.5 : 1.0));
}

void BM_Qwen3WeightProductsNative(benchmark::State& state) {
  weight_products(state, detail::MatmulBackend::Native, at::kFloat);
}
void BM_Qwen3WeightProductsBlas(benchmark::State& state) { weight_products(state, detail::MatmulBackend::Blas, at::kFloat); }
void BM_Qwen3WeightProductsOneDnn(benchmark::State& state) {
  weight_products(state, detail::MatmulBackend::OneDnn, at::kFloat);
}
void BM_Qwen3WeightProductsNativeBfloat16(benchmark::State& state) {
  weight_products(state, detail::MatmulBackend::Native, at::kBFloat16);
}
BENCHMARK(BM_Qwen3WeightProductsNative)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qwen3WeightProductsBlas)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qwen3WeightProductsOneDnn)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Qwen3WeightProductsNativeBfloat16)->Iterations(10)->Unit(benchmark::kMillisecond);

// The position is set through the prompt length: the 16 timed steps follow a prompt of that many
// tokens, and the prefill stays out of the counters.
void BM_Qwen3DecodeAtPosition(benchmark::State& state) {
  const auto& model = qwen(Precision::Float32);
  const std::int64_t position = state.range(0);
  double t = 0;
  for (auto _ : state) t = decode_seconds_per_token(model, position, 16);
  report_decode(state, t, qwen_weight_bytes_f32());
  // Survives from one argument to the next, so the run at 10 has to come first, as registered
  // below. If a filter leaves it out, the ratio is not reported.
  static double at_10 = 0;
  if (position == 10) at_10 = t;
  if (at_10 > 0) state.counters["ratio_to_position_10"] = t / at_10;
}
BENCHMARK(BM_Qwen3DecodeAtPosition)->Arg(10)->Arg(1000)->Iterations(2)->Unit(benchmark::kMillisecond);

// The attention of one decode step over `length` cached positions, all layers: what a long
// context adds to a token's time.
void BM_Qwen3AttentionStep(benchmark::State& state) {
  c10::InferenceMode guard;
  set_num_threads(kThreads);
  const std::int64_t length = state.range(0);
  // The 16 query heads are grouped as 8 key/value heads with 2 queries each, since grouped heads
  // share their keys and values.
  at::Tensor q = at::rand({1, kKv, kHeads / kKv, kDim});
  std::vector<at::Tensor> keys, values;
  for (std::int64_t i = 0; i < kLayers; ++i) {
    // The buffers have room for 64 positions more than are in use, so `length` is passed to the
    // kernel separately. Every layer has its own pair, as in a real cache: at length 4000 the used
    // part is about 917 MB over all layers, against 2.3 MB at length 10.
    keys.push_back(at::rand({1, kKv, length + 64, kDim}));
    values.push_back(at::rand({1, kKv, length + 64, kDim}));
  }
  double best = 1e9;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::int64_t i = 0; i < kLayers; ++i)
      benchmark::DoNotOptimize(detail::kernels::attend_one(q, keys[i], values[i], length, {}).data_ptr());
    best = std::min(best, seconds_since(start));
  }
  state.counters["ms_per_token"] = best * 1e3;
}
BENCHMARK(BM_Qwen3AttentionStep)->Arg(10)->Arg(1000)->Arg(4000)->Iterations(20)->Unit(benchmark::kMillisecond);

// Fetching this model drops the float32 one, so it is registered after the benchmarks that share
// that model. The label matters when comparing results, because speed depends on whether the CPU
// has bfloat16 instructions.
void BM_Qwen3DecodeBfloat16(benchmark::State& state) {
  const auto& model = qwen(Precision::BFloat16);
  decode_seconds_per_token(model, 10, 2);
  double t = 0;
  for (auto _ : state) t = decode_seconds_per_token(model, 10, 8);
  report_decode(state, t, qwen_weight_bytes_f32() / 2);
  state.SetLabel(__builtin_cpu_supports("avx512bf16") ? "AVX-512 BF16" : "no AVX-512 BF16 on this CPU");
}
BENCHMARK(BM_Qwen3DecodeBfloat16)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Marian ----------------------------------------------------------------------------------

// opus-mt-en-zh.
constexpr std::int64_t kMVocab = 65001, kModel = 512, kMLayers = 6, kMHeads = 8, kFfn = 2048, kMPositions = 512;

// Written once like the Qwen folder, but as a single model.safetensors, so `map` is filled only
// because flush requires it and no index is saved. Id 65000 is the last of the vocabulary and
// serves as both padding and decoder start; bad_words_ids bars it from the output.
fs::path marian_folder() {
  static const fs::path folder = [] {
    const fs::path f = bench_root() / "opus-mt-en-zh-random";
    fs::create_directories(f);
    write_json(f / "config.json", {{"architectures", {"MarianMTModel"}}, {"model_type", "marian"},
                                   {"vocab_size", kMVocab}, {"decoder_vocab_size", kMVocab}, {"d_model", kModel},
                                   {"encoder_layers", kMLayers}, {"decoder_layers", kMLayers},
                                   {"encoder_attention_heads", kMHeads}, {"decoder_attention_heads", kMHeads},
                                   {"encoder_ffn_dim", kFfn}, {"decoder_ffn_dim", kFfn},
                                   {"max_position_embeddings", kMPositions}, {"activation_function", "swish"},
                                   {"scale_embedding", true}, {"pad_token_id", 65000}, {"eos_token_id", 0},
                                   {"decoder_start_token_id", 65000}});
    write_json(f / "generation_config.json", {{"bad_words_ids", {{65000}}}, {"decoder_start_token_id", 65000},
                                              {"eos_token_id", 0}, {"forced_eos_token_id", 0}, {"max_length", 512},
                                              {"num_beams", 4}, {"pad_token_id", 65000}, {"renormalize_logits", true}});
    Json map = Json::object();
    ShardWriter w;
    w.tensor("model.shared.weight", {kMVocab, kModel}, 0.05f);
    w.tensor("final_logits_bias", {1, kMVocab}, 0.01f);
    auto linear = [&](const std::string& p, std::int64_t out, std::int64_t in) {
      w.tensor(p + ".weight", {out, in}, 0.04f);
      w.tensor(p + ".bias", {out}, 0.01f);
    };
    auto norm = [&](const std::string& p) {
      w.tensor(p + ".weight", {kModel}, 0.1f, 1.0f);
      w.tensor(p + ".bias", {kModel}, 0.01f);
    };
    for (const char* side : {"encoder", "decoder"})
      for (std::int64_t i = 0; i < kMLayers; ++i) {
        const std::string p = std::string("model.") + side + ".layers." + std::to_string(i) + ".";
        for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
          linear(p + "self_attn." + proj, kModel, kModel);
          // Only decoder layers attend to the encoder's output, so they alone get this second set
          // of projections and, below, its norm.
          if (std::string(side) == "decoder") linear(p + "encoder_attn." + proj, kModel, kModel);
        }
        norm(p + "self_attn_layer_norm");
        if (std::string(side) == "decoder") norm(p + "encoder_attn_layer_norm");
        linear(p + "fc1", kFfn, kModel);
        linear(p + "fc2", kModel, kFfn);
        norm(p + "final_layer_norm");
      }
    w.flush(f, "model.safetensors", map);
    return f;
  }();
  return folder;
}

void BM_MarianBeam4Batch32(benchmark::State& state) {
  LoadOptions load;
  load.threads = 4;
  const auto model = Seq2SeqLM::load(marian_folder(), load);
  TokenRows sources(32);
  for (std::size_t s = 0; s < sources.size(); ++s) {
    // Ids run from 2 to 64,001, clear of the end token 0 and the padding 65000; row 1, position 2
    // gives 2,087. With the closing 0 each row has 50 tokens, so the batch needs no padding.
    for (std::int64_t j = 0; j < 49; ++j) sources[s].push_back(2 + (static_cast<std::int64_t>(s) * 131 + j * 977) % 64000);
    sources[s].push_back(0);
  }
  GenerationOptions o;
  o.num_beams = 4;
  o.max_new_tokens = 50;
  std::int64_t tokens = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto result = model.generate(sources, o);
    seconds += seconds_since(start);
    // Counts what was really produced, as a row may end before 50 tokens. It comes after the clock
    // is read, so counting does not lower tokens_per_s.
    for (std::size_t i = 0; i < result.sequences.size(); ++i) tokens += static_cast<std::int64_t>(result.output(i).size());
  }
  state.counters["tokens_per_s"] = static_cast<double>(tokens) / seconds;
  state.counters["tokens_per_batch"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
  // This model was loaded with 4 threads; the count is put back for whatever runs next.
  set_num_threads(kThreads);
}
BENCHMARK(BM_MarianBeam4Batch32)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace rovuqx::transformers

// Prints the runtime and CPU features ahead of the results, since the figures mean little without
// them. Initialize takes out the flags it knows, so anything left over is a mistyped option and
// ends the program before a benchmark starts.
int main(int argc, char** argv) {
  std::printf("%s", rovuqx::transformers::runtime_description().c_str());
  std::printf("CPU AVX-512F: %s, AVX-512 BF16: %s\n", __builtin_cpu_supports("avx512f") ? "yes" : "no",
              __builtin_cpu_supports("avx512bf16") ? "yes" : "no");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
