// Benchmark support shared by the vision-language benchmarks: a temporary folder of random
// bfloat16 weights, the one-image prompt and its text-only twin, and the encode-and-decode run
// timed against python3-torch's vision encoder.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "platform/transformers/torch_runtime/torch_internal.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers::bench {

constexpr int kThreads = 8;

// A folder under the temporary directory, removed again when the benchmark ends.
class RandomWeightFolder {
 public:
  // `write` fills the folder, ending with finish_shards() or finish_single().
  RandomWeightFolder(const std::string& name, void (*write)(RandomWeightFolder&))
      : path_(fs::temp_directory_path() / ("rovuqx-" + name + "-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
    write(*this);
  }
  ~RandomWeightFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  RandomWeightFolder(const RandomWeightFolder&) = delete;
  RandomWeightFolder& operator=(const RandomWeightFolder&) = delete;
  const fs::path& path() const { return path_; }

  // Uniform in [mean - scale, mean + scale); the held tensors go to a shard every ~2 GB.
  void tensor(const std::string& name, std::vector<std::int64_t> shape, double scale, double mean = 0.0) {
    c10::InferenceMode guard;
    at::Tensor t = ((at::rand(shape) * 2 - 1) * scale + mean).to(at::kBFloat16).contiguous();
    std::string& bytes = storage_.emplace_back(static_cast<std::size_t>(t.numel()) * 2, '\0');
    std::memcpy(bytes.data(), t.data_ptr(), bytes.size());
    pending_.push_back({name, DType::BF16, std::move(shape),
                        std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())});
    held_ += bytes.size();
    if (held_ > (std::size_t{2} << 30)) shard();
  }
  // A linear layer's weight [out, in] and bias; a layer norm's weight around 1 and bias.
  void linear(const std::string& name, std::int64_t out, std::int64_t in) {
    tensor(name + ".weight", {out, in}, 0.02);
    tensor(name + ".bias", {out}, 0.02);
  }
  void norm(const std::string& name, std::int64_t n) {
    tensor(name + ".weight", {n}, 0.1, 1.0);
    tensor(name + ".bias", {n}, 0.02);
  }
  // The held tensors as the next shard, model-N.safetensors.
  void shard() {
    const std::string file = "model-" + std::to_string(++shards_) + ".safetensors";
    write_safetensors(path_ / file, pending_);
    for (const auto& t : pending_) map_[t.name] = file;
    release();
  }
  // The last shard and the index over all of them.
  void finish_shards() {
    shard();
    files::atomic_json(path_ / "model.safetensors.index.json", {{"metadata", Json::object()}, {"weight_map", map_}});
  }
  // The held tensors as the folder's one model.safetensors, or as its last shard when it has some.
  void finish_single() {
    if (shards_ > 0) return finish_shards();
    write_safetensors(path_ / "model.safetensors", pending_);
    release();
  }

 private:
  void release() {
    pending_.clear();
    storage_.clear();
    held_ = 0;
  }

  fs::path path_;
  std::vector<std::string> storage_;
  std::vector<TensorToWrite> pending_;
  std::size_t held_ = 0;
  int shards_ = 0;
  Json map_ = Json::object();
};

// A decoder layer's attention projections under `a` (q [q_rows, hidden], k and v [kv_rows,
// hidden], o [hidden, heads * head_dim]) and its gated MLP under `m`.
inline void attention_weights(RandomWeightFolder& f, const std::string& a, std::int64_t hidden, std::int64_t q_rows,
                              std::int64_t kv_rows, std::int64_t o_cols) {
  f.tensor(a + "q_proj.weight", {q_rows, hidden}, 0.03);
  f.tensor(a + "k_proj.weight", {kv_rows, hidden}, 0.03);
  f.tensor(a + "v_proj.weight", {kv_rows, hidden}, 0.03);
  f.tensor(a + "o_proj.weight", {hidden, o_cols}, 0.03);
}
inline void mlp_weights(RandomWeightFolder& f, const std::string& m, std::int64_t hidden, std::int64_t inter) {
  f.tensor(m + "gate_proj.weight", {inter, hidden}, 0.03);
  f.tensor(m + "up_proj.weight", {inter, hidden}, 0.03);
  f.tensor(m + "down_proj.weight", {hidden, inter}, 0.03);
}

// The config.json section of a Qwen3-VL vision encoder with 16-pixel patches, merged 2 x 2.
inline Json qwen3_vl_vision_config(std::int64_t hidden, std::int64_t inter, std::int64_t depth, std::int64_t heads,
                                   std::int64_t positions, std::int64_t out, Json deepstack) {
  return {{"depth", depth},
          {"hidden_size", hidden},
          {"intermediate_size", inter},
          {"num_heads", heads},
          {"patch_size", 16},
          {"temporal_patch_size", 2},
          {"spatial_merge_size", 2},
          {"out_hidden_size", out},
          {"num_position_embeddings", positions},
          {"deepstack_visual_indexes", std::move(deepstack)},
          {"hidden_act", "gelu_pytorch_tanh"}};
}

// The Qwen3-VL vision encoder under "model.visual.": patch embedding, position table, blocks and
// the final merger into the decoder's `out` features (no deepstack mergers).
inline void qwen3_vl_vision_weights(RandomWeightFolder& f, std::int64_t hidden, std::int64_t inter, std::int64_t depth,
                                    std::int64_t positions, std::int64_t out) {
  const std::string v = "model.visual.";
  f.tensor(v + "patch_embed.proj.weight", {hidden, 3, 2, 16, 16}, 0.02);
  f.tensor(v + "patch_embed.proj.bias", {hidden}, 0.02);
  f.tensor(v + "pos_embed.weight", {positions, hidden}, 0.02);
  for (std::int64_t i = 0; i < depth; ++i) {
    const std::string p = v + "blocks." + std::to_string(i) + ".";
    f.norm(p + "norm1", hidden);
    f.norm(p + "norm2", hidden);
    f.linear(p + "attn.qkv", 3 * hidden, hidden);
    f.linear(p + "attn.proj", hidden, hidden);
    f.linear(p + "mlp.linear_fc1", inter, hidden);
    f.linear(p + "mlp.linear_fc2", hidden, inter);
  }
  f.norm(v + "merger.norm", hidden);
  f.linear(v + "merger.linear_fc1", 4 * hidden, 4 * hidden);
  f.linear(v + "merger.linear_fc2", out, 4 * hidden);
}

// Qwen3-VL's preprocessor settings (the pixel bounds 200,704 and 1,254,400), which Qwen3.5 shares.
inline ImageProcessorConfig qwen3_vl_processor() {
  ImageProcessorConfig c;
  c.patch_size = 16;
  c.image_mean = c.image_std = {0.5f, 0.5f, 0.5f};
  c.min_pixels = 200704;
  c.max_pixels = 1254400;
  return c;
}

// A prompt around one side x side pattern image: `before`, the image's pads (a quarter of its
// patches), `after`. Without `image` the pads become ordinary text tokens and the image goes.
inline VisionInputs image_prompt(const ImageProcessorConfig& c, std::int64_t side, std::vector<std::int64_t> before,
                                 std::int64_t pad, const std::vector<std::int64_t>& after, bool image) {
  Image picture;
  picture.width = picture.height = side;
  picture.rgb.resize(static_cast<std::size_t>(side * side * 3));
  for (std::size_t i = 0; i < picture.rgb.size(); ++i)
    picture.rgb[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  VisionInputs in;
  in.images.push_back(ImageProcessor::from_config(c, "benchmark").process(picture));
  in.input_ids = std::move(before);
  in.input_ids.insert(in.input_ids.end(), static_cast<std::size_t>(in.images[0].grid.patches() / 4), pad);
  in.input_ids.insert(in.input_ids.end(), after.begin(), after.end());
  if (!image) {
    in.images.clear();
    for (std::size_t i = 0; i < in.input_ids.size(); ++i)
      if (in.input_ids[i] == pad) in.input_ids[i] = 1000 + static_cast<std::int64_t>(i % 5000);
  }
  return in;
}

struct Timing {
  double first_token = 0;        // seconds from the call to the first token
  double seconds_per_token = 0;  // median decode step after it
};

inline Timing timed_generation(const VisionLM& model, const VisionInputs& in, std::int64_t steps) {
  using Clock = std::chrono::steady_clock;
  GenerationOptions o;
  o.do_sample = false;
  o.max_new_tokens = steps + 1;
  o.eos_token_ids = std::vector<std::int64_t>{};
  std::vector<Clock::time_point> stamps;
  o.on_tokens = [&](std::span<const std::int64_t>) { stamps.push_back(Clock::now()); };
  const auto start = Clock::now();
  model.generate(in, o);
  Timing t;
  t.first_token = std::chrono::duration<double>(stamps.front() - start).count();
  std::vector<double> gaps;
  for (std::size_t i = 1; i < stamps.size(); ++i)
    gaps.push_back(std::chrono::duration<double>(stamps[i] - stamps[i - 1]).count());
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  t.seconds_per_token = gaps.empty() ? 0 : gaps[gaps.size() / 2];
  return t;
}

// The field `field` of what tools/`script` bench prints: python3-torch's seconds for the same
// vision encoder, or a negative value when the machine has no python3 with torch.
inline double python_seconds(const char* script, const char* dtype, const char* field) {
  const fs::path path = fs::path(ROVUQX_SOURCE_DIR) / "tools" / script;
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    try {
      process::SpawnOptions o;
      o.argv = {python, path.string(), "bench", "--threads", std::to_string(kThreads), "--dtype", dtype};
      o.stdout_mode = process::Stream::Pipe;
      o.stderr_mode = process::Stream::Null;
      process::Process child = process::spawn(o);
      const std::string out = child.read_stdout_all();
      if (child.wait() != 0) continue;
      return json::parse(out)[field].get<double>();
    } catch (const std::exception&) {
    }
  }
  return -1;
}

// How one benchmark names its counters and where its python3-torch counterpart is.
struct EncodeBench {
  const char* script;       // under tools/
  const char* field;        // of the script's bench output
  const char* encode;       // counter: time to the first token with the image minus text only
  const char* first_token;  // counter: time to the first token with the image
  const char* python;       // counter: python3-torch's encoder time
  const char* label;        // what python3-torch timed
};

// Times the encoder as the first token's delay that the image adds, and decoding after it.
// `folder()` writes the model's folder on first use: after python3-torch's run, so that the two
// models never share the machine's memory.
template <class Folder>
void encode_and_decode(benchmark::State& state, const EncodeBench& b, Folder folder, Precision precision,
                       const char* dtype, const VisionInputs& image, const VisionInputs& text) {
  const double python = python_seconds(b.script, dtype, b.field);
  LoadOptions load;
  load.precision = precision;
  load.threads = kThreads;
  const VisionLM model = VisionLM::load(folder(), load);
  timed_generation(model, text, 1);  // warm-up: touches every page once
  Timing with_image, text_only;
  for (auto _ : state) {
    with_image = timed_generation(model, image, 16);
    text_only = timed_generation(model, text, 0);
  }
  const double encode = with_image.first_token - text_only.first_token;
  state.counters[b.encode] = encode;
  state.counters[b.first_token] = with_image.first_token;
  state.counters["decode_tokens_per_s"] = 1.0 / with_image.seconds_per_token;
  if (python > 0) {
    state.counters[b.python] = python;
    state.counters["python_over_ours"] = python / encode;
  }
  state.SetLabel(python > 0 ? std::string(b.label) + " timed in the same run" : "no python3-torch on this machine");
}

}  // namespace rovuqx::transformers::bench
