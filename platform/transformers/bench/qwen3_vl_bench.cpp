// Speed of Qwen3-VL with Qwen3-VL-2B's shapes and random weights (written by the benchmark as
// bfloat16 safetensors, loaded as float32 or bfloat16), 8 threads: seconds to encode one
// 1,254,400-pixel image (1120 x 1120, 4,900 patches) and tokens per second of decoding after it.
//
// The encoding time is the time to the first token of a prompt with the image minus that of a
// text prompt of the same length, so it leaves the decoder's prefill out. python3-torch runs the
// same vision-encoder shapes in the same run (tools/make_qwen3_vl_reference.py bench) when this
// machine has it; `python_over_ours` above 1 means this runtime is faster.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/files.h"
#include "base/process.h"
#include "platform/transformers/torch_internal.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// Qwen3-VL-2B.
constexpr std::int64_t kVocab = 151936, kHidden = 2048, kInter = 6144, kLayers = 28, kHeads = 16, kKv = 8, kDim = 128;
constexpr std::int64_t kVHidden = 1024, kVInter = 4096, kDepth = 24, kVHeads = 16, kPositions = 2304;
constexpr std::int64_t kImageStart = 151652, kImageEnd = 151653, kImagePad = 151655;
constexpr std::int64_t kSide = 1120;

class VisionFolder {
 public:
  VisionFolder() : folder_(fs::temp_directory_path() / ("rovuqx-qwen3-vl-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
    write();
  }
  ~VisionFolder() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  const fs::path& path() const { return folder_; }

 private:
  // Random bfloat16 tensors, flushed to a shard every ~2 GB.
  void tensor(const std::string& name, std::vector<std::int64_t> shape, double scale, double mean = 0.0) {
    c10::InferenceMode guard;
    at::Tensor t = ((at::rand(shape) * 2 - 1) * scale + mean).to(at::kBFloat16).contiguous();
    std::string& bytes = storage_.emplace_back(static_cast<std::size_t>(t.numel()) * 2, '\0');
    std::memcpy(bytes.data(), t.data_ptr(), bytes.size());
    pending_.push_back({name, DType::BF16, std::move(shape),
                        std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())});
    held_ += bytes.size();
    if (held_ > (std::size_t{2} << 30)) flush();
  }
  void flush() {
    const std::string file = "model-" + std::to_string(++shards_) + ".safetensors";
    write_safetensors(folder_ / file, pending_);
    for (const auto& t : pending_) map_[t.name] = file;
    pending_.clear();
    storage_.clear();
    held_ = 0;
  }

  void write() {
    files::atomic_json(
        folder_ / "config.json",
        {{"architectures", {"Qwen3VLForConditionalGeneration"}},
         {"model_type", "qwen3_vl"},
         {"image_token_id", kImagePad},
         {"video_token_id", 151656},
         {"vision_start_token_id", kImageStart},
         {"vision_end_token_id", kImageEnd},
         {"tie_word_embeddings", true},
         {"text_config",
          {{"vocab_size", kVocab},
           {"hidden_size", kHidden},
           {"intermediate_size", kInter},
           {"num_hidden_layers", kLayers},
           {"num_attention_heads", kHeads},
           {"num_key_value_heads", kKv},
           {"head_dim", kDim},
           {"rms_norm_eps", 1e-6},
           {"rope_theta", 5000000.0},
           {"eos_token_id", 151645},
           {"rope_scaling", {{"rope_type", "default"}, {"mrope_section", {24, 20, 20}}, {"mrope_interleaved", true}}}}},
         {"vision_config",
          {{"depth", kDepth},
           {"hidden_size", kVHidden},
           {"intermediate_size", kVInter},
           {"num_heads", kVHeads},
           {"patch_size", 16},
           {"temporal_patch_size", 2},
           {"spatial_merge_size", 2},
           {"out_hidden_size", kHidden},
           {"num_position_embeddings", kPositions},
           {"deepstack_visual_indexes", {5, 11, 17}},
           {"hidden_act", "gelu_pytorch_tanh"}}}});
    const std::string lm = "model.language_model.";
    tensor(lm + "embed_tokens.weight", {kVocab, kHidden}, 0.05);
    tensor(lm + "norm.weight", {kHidden}, 0.1, 1.0);
    for (std::int64_t i = 0; i < kLayers; ++i) {
      const std::string p = lm + "layers." + std::to_string(i) + ".";
      for (const char* n : {"input_layernorm", "post_attention_layernorm"})
        tensor(p + n + ".weight", {kHidden}, 0.1, 1.0);
      for (const char* n : {"q_norm", "k_norm"}) tensor(p + "self_attn." + n + ".weight", {kDim}, 0.1, 1.0);
      tensor(p + "self_attn.q_proj.weight", {kHeads * kDim, kHidden}, 0.03);
      tensor(p + "self_attn.k_proj.weight", {kKv * kDim, kHidden}, 0.03);
      tensor(p + "self_attn.v_proj.weight", {kKv * kDim, kHidden}, 0.03);
      tensor(p + "self_attn.o_proj.weight", {kHidden, kHeads * kDim}, 0.03);
      tensor(p + "mlp.gate_proj.weight", {kInter, kHidden}, 0.03);
      tensor(p + "mlp.up_proj.weight", {kInter, kHidden}, 0.03);
      tensor(p + "mlp.down_proj.weight", {kHidden, kInter}, 0.03);
    }
    const std::string v = "model.visual.";
    const std::int64_t joined = kVHidden * 4;
    tensor(v + "patch_embed.proj.weight", {kVHidden, 3, 2, 16, 16}, 0.02);
    tensor(v + "patch_embed.proj.bias", {kVHidden}, 0.02);
    tensor(v + "pos_embed.weight", {kPositions, kVHidden}, 0.02);
    auto linear = [&](const std::string& name, std::int64_t out, std::int64_t in) {
      tensor(name + ".weight", {out, in}, 0.02);
      tensor(name + ".bias", {out}, 0.02);
    };
    auto norm = [&](const std::string& name, std::int64_t n) {
      tensor(name + ".weight", {n}, 0.1, 1.0);
      tensor(name + ".bias", {n}, 0.02);
    };
    for (std::int64_t i = 0; i < kDepth; ++i) {
      const std::string p = v + "blocks." + std::to_string(i) + ".";
      norm(p + "norm1", kVHidden);
      norm(p + "norm2", kVHidden);
      linear(p + "attn.qkv", 3 * kVHidden, kVHidden);
      linear(p + "attn.proj", kVHidden, kVHidden);
      linear(p + "mlp.linear_fc1", kVInter, kVHidden);
      linear(p + "mlp.linear_fc2", kVHidden, kVInter);
    }
    for (int j = -1; j < 3; ++j) {
      const std::string p = j < 0 ? v + "merger." : v + "deepstack_merger_list." + std::to_string(j) + ".";
      norm(p + "norm", j < 0 ? kVHidden : joined);
      linear(p + "linear_fc1", joined, joined);
      linear(p + "linear_fc2", kHidden, joined);
    }
    flush();
    files::atomic_json(folder_ / "model.safetensors.index.json", {{"metadata", Json::object()}, {"weight_map", map_}});
  }

  fs::path folder_;
  std::vector<std::string> storage_;
  std::vector<TensorToWrite> pending_;
  std::size_t held_ = 0;
  int shards_ = 0;
  Json map_ = Json::object();
};

const VisionFolder& folder() {
  static const VisionFolder f;
  return f;
}

// A prompt with one 1120 x 1120 image, or of the same length with text only.
VisionInputs prompt(bool image) {
  ImageProcessorConfig c;
  c.patch_size = 16;
  c.image_mean = c.image_std = {0.5f, 0.5f, 0.5f};
  c.min_pixels = 200704;
  c.max_pixels = 1254400;
  Image picture;
  picture.width = picture.height = kSide;
  picture.rgb.resize(static_cast<std::size_t>(kSide * kSide * 3));
  for (std::size_t i = 0; i < picture.rgb.size(); ++i)
    picture.rgb[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  VisionInputs in;
  in.images.push_back(ImageProcessor::from_config(c, "benchmark").process(picture));
  const std::int64_t pads = in.images[0].grid.patches() / 4;
  in.input_ids = {151644, 872, 198, kImageStart};
  in.input_ids.insert(in.input_ids.end(), static_cast<std::size_t>(pads), kImagePad);
  in.input_ids.insert(in.input_ids.end(), {kImageEnd, 23873, 25, 151645, 198, 151644, 77091, 198});
  if (!image) {
    in.images.clear();
    for (auto& id : in.input_ids) id = id == kImagePad ? 1000 + (&id - in.input_ids.data()) % 5000 : id;
  }
  return in;
}

struct Timing {
  double first_token = 0;        // seconds from the call to the first token
  double seconds_per_token = 0;  // median decode step after it
};

Timing run(const VisionLM& model, const VisionInputs& in, std::int64_t steps) {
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
  std::vector<double> steps_s;
  for (std::size_t i = 1; i < stamps.size(); ++i)
    steps_s.push_back(std::chrono::duration<double>(stamps[i] - stamps[i - 1]).count());
  std::nth_element(steps_s.begin(), steps_s.begin() + steps_s.size() / 2, steps_s.end());
  t.seconds_per_token = steps_s.empty() ? 0 : steps_s[steps_s.size() / 2];
  return t;
}

// Seconds python3-torch takes for the same vision encoder, or a negative value when the machine
// has no python3 with torch.
double python_seconds(const char* dtype) {
  const fs::path script = fs::path(ROVUQX_SOURCE_DIR) / "tools" / "make_qwen3_vl_reference.py";
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    try {
      process::SpawnOptions o;
      o.argv = {python, script.string(), "bench", "--threads", std::to_string(kThreads), "--dtype", dtype};
      o.stdout_mode = process::Stream::Pipe;
      o.stderr_mode = process::Stream::Null;
      process::Process child = process::spawn(o);
      const std::string out = child.read_stdout_all();
      if (child.wait() != 0) continue;
      return json::parse(out)["seconds"].get<double>();
    } catch (const std::exception&) {
    }
  }
  return -1;
}

void encode_and_decode(benchmark::State& state, Precision precision, const char* dtype) {
  // Python first: the two models never share the machine's memory.
  const double python = python_seconds(dtype);
  LoadOptions load;
  load.precision = precision;
  load.threads = kThreads;
  const VisionLM model = VisionLM::load(folder().path(), load);
  const VisionInputs image = prompt(true), text = prompt(false);
  run(model, text, 1);  // warm-up: touches every page once
  Timing with_image, text_only;
  for (auto _ : state) {
    with_image = run(model, image, 16);
    text_only = run(model, text, 0);
  }
  const double encode = with_image.first_token - text_only.first_token;
  state.counters["encode_s"] = encode;
  state.counters["first_token_s"] = with_image.first_token;
  state.counters["decode_tokens_per_s"] = 1.0 / with_image.seconds_per_token;
  if (python > 0) {
    state.counters["python_encode_s"] = python;
    state.counters["python_over_ours"] = python / encode;
  }
  state.SetLabel(python > 0 ? "python3-torch vision encoder timed in the same run"
                            : "no python3-torch on this machine");
}

void BM_Qwen3VLEncodeAndDecodeFloat32(benchmark::State& state) {
  encode_and_decode(state, Precision::Float32, "float32");
}
void BM_Qwen3VLEncodeAndDecodeBfloat16(benchmark::State& state) {
  encode_and_decode(state, Precision::BFloat16, "bfloat16");
}
BENCHMARK(BM_Qwen3VLEncodeAndDecodeFloat32)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Qwen3VLEncodeAndDecodeBfloat16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace rovuqx::transformers
