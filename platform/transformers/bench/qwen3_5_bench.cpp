// Speed of Qwen3.5 with Qwen3.5-0.8B's shapes and random weights (written by the benchmark as
// bfloat16 safetensors, loaded as float32 or bfloat16), 8 threads: seconds to read one
// 1,254,400-pixel region (1120 x 1120, 4,900 patches, 1,225 image tokens) to its first answer
// token, the vision encoder's share of it, and tokens per second of decoding after it.
//
// The encoder's share is the time to the first token of the prompt with the image minus that of
// a text prompt of the same length. python3-torch runs the same vision-encoder shapes in the same
// run (tools/make_qwen3_5_reference.py bench) when this machine has it; `python_over_ours` above 1
// means this runtime is faster. The decoder's prefill and decode steps have no python3-torch
// counterpart here.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/files.h"
#include "base/process.h"
#include "platform/transformers/torch_internal.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
// Qwen3.5-0.8B: 24 layers, every fourth one full attention.
constexpr std::int64_t kVocab = 248320, kHidden = 1024, kInter = 3584, kLayers = 24, kHeads = 8, kKv = 2, kDim = 256;
constexpr std::int64_t kKeyHeads = 16, kValueHeads = 16, kKeyDim = 128, kValueDim = 128, kKernel = 4;
constexpr std::int64_t kVHidden = 768, kVInter = 3072, kDepth = 12, kVHeads = 12, kPositions = 2304;
constexpr std::int64_t kImageStart = 248053, kImageEnd = 248054, kImagePad = 248056;
constexpr std::int64_t kSide = 1120;

class Folder {
 public:
  Folder() : folder_(fs::temp_directory_path() / ("rovuqx-qwen3_5-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(folder_);
    write();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  const fs::path& path() const { return folder_; }

 private:
  void tensor(const std::string& name, std::vector<std::int64_t> shape, double scale, double mean = 0.0) {
    c10::InferenceMode guard;
    at::Tensor t = ((at::rand(shape) * 2 - 1) * scale + mean).to(at::kBFloat16).contiguous();
    std::string& bytes = storage_.emplace_back(static_cast<std::size_t>(t.numel()) * 2, '\0');
    std::memcpy(bytes.data(), t.data_ptr(), bytes.size());
    tensors_.push_back({name, DType::BF16, std::move(shape),
                        std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())});
  }

  void write() {
    Json layer_types = Json::array();
    for (std::int64_t i = 0; i < kLayers; ++i) layer_types.push_back((i + 1) % 4 == 0 ? "full_attention" : "linear_attention");
    files::atomic_json(
        folder_ / "config.json",
        {{"architectures", {"Qwen3_5ForConditionalGeneration"}},
         {"model_type", "qwen3_5"},
         {"image_token_id", kImagePad},
         {"video_token_id", 248057},
         {"vision_start_token_id", kImageStart},
         {"vision_end_token_id", kImageEnd},
         {"tie_word_embeddings", true},
         {"text_config",
          {{"vocab_size", kVocab},
           {"hidden_size", kHidden},
           {"intermediate_size", kInter},
           {"num_hidden_layers", kLayers},
           {"layer_types", layer_types},
           {"num_attention_heads", kHeads},
           {"num_key_value_heads", kKv},
           {"head_dim", kDim},
           {"linear_num_key_heads", kKeyHeads},
           {"linear_num_value_heads", kValueHeads},
           {"linear_key_head_dim", kKeyDim},
           {"linear_value_head_dim", kValueDim},
           {"linear_conv_kernel_dim", kKernel},
           {"rms_norm_eps", 1e-6},
           {"eos_token_id", 248044},
           {"tie_word_embeddings", true},
           {"rope_parameters",
            {{"rope_type", "default"},
             {"rope_theta", 10000000},
             {"partial_rotary_factor", 0.25},
             {"mrope_section", {11, 11, 10}},
             {"mrope_interleaved", true}}}}},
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
           {"deepstack_visual_indexes", Json::array()},
           {"hidden_act", "gelu_pytorch_tanh"}}}});
    const std::string lm = "model.language_model.";
    const std::int64_t keys = kKeyHeads * kKeyDim, values = kValueHeads * kValueDim;
    tensor(lm + "embed_tokens.weight", {kVocab, kHidden}, 0.05);
    tensor(lm + "norm.weight", {kHidden}, 0.1);
    for (std::int64_t i = 0; i < kLayers; ++i) {
      const std::string p = lm + "layers." + std::to_string(i) + ".";
      for (const char* n : {"input_layernorm", "post_attention_layernorm"}) tensor(p + n + ".weight", {kHidden}, 0.1);
      if ((i + 1) % 4 == 0) {
        const std::string a = p + "self_attn.";
        for (const char* n : {"q_norm", "k_norm"}) tensor(a + n + ".weight", {kDim}, 0.1);
        tensor(a + "q_proj.weight", {2 * kHeads * kDim, kHidden}, 0.03);
        tensor(a + "k_proj.weight", {kKv * kDim, kHidden}, 0.03);
        tensor(a + "v_proj.weight", {kKv * kDim, kHidden}, 0.03);
        tensor(a + "o_proj.weight", {kHidden, kHeads * kDim}, 0.03);
      } else {
        const std::string a = p + "linear_attn.";
        tensor(a + "in_proj_qkv.weight", {2 * keys + values, kHidden}, 0.03);
        tensor(a + "in_proj_z.weight", {values, kHidden}, 0.03);
        tensor(a + "in_proj_b.weight", {kValueHeads, kHidden}, 0.03);
        tensor(a + "in_proj_a.weight", {kValueHeads, kHidden}, 0.03);
        tensor(a + "conv1d.weight", {2 * keys + values, 1, kKernel}, 0.3);
        tensor(a + "dt_bias", {kValueHeads}, 0.5, 1.0);
        tensor(a + "A_log", {kValueHeads}, 0.5, 0.0);
        tensor(a + "norm.weight", {kValueDim}, 0.1, 1.0);
        tensor(a + "out_proj.weight", {kHidden, values}, 0.03);
      }
      tensor(p + "mlp.gate_proj.weight", {kInter, kHidden}, 0.03);
      tensor(p + "mlp.up_proj.weight", {kInter, kHidden}, 0.03);
      tensor(p + "mlp.down_proj.weight", {kHidden, kInter}, 0.03);
    }
    const std::string v = "model.visual.";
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
    norm(v + "merger.norm", kVHidden);
    linear(v + "merger.linear_fc1", 4 * kVHidden, 4 * kVHidden);
    linear(v + "merger.linear_fc2", kHidden, 4 * kVHidden);
    write_safetensors(folder_ / "model.safetensors", tensors_);
    tensors_.clear();
    storage_.clear();
  }

  fs::path folder_;
  std::vector<std::string> storage_;
  std::vector<TensorToWrite> tensors_;
};

const Folder& folder() {
  static const Folder f;
  return f;
}

// A crop prompt with one 1120 x 1120 region, or of the same length with text only.
VisionInputs prompt(bool image) {
  ImageProcessorConfig c;
  c.patch_size = 16;
  c.image_mean = c.image_std = {0.5f, 0.5f, 0.5f};
  c.min_pixels = 200704;
  c.max_pixels = 1254400;
  Image picture;
  picture.width = picture.height = kSide;
  picture.rgb.resize(static_cast<std::size_t>(kSide * kSide * 3));
  for (std::size_t i = 0; i < picture.rgb.size(); ++i) picture.rgb[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  VisionInputs in;
  in.images.push_back(ImageProcessor::from_config(c, "benchmark").process(picture));
  const std::int64_t pads = in.images[0].grid.patches() / 4;
  in.input_ids = {248045, 846, 198, kImageStart};
  in.input_ids.insert(in.input_ids.end(), static_cast<std::size_t>(pads), kImagePad);
  in.input_ids.insert(in.input_ids.end(), {kImageEnd, 93952, 25, 248046, 198, 248045, 74455, 198});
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
  std::vector<double> gaps;
  for (std::size_t i = 1; i < stamps.size(); ++i) gaps.push_back(std::chrono::duration<double>(stamps[i] - stamps[i - 1]).count());
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  t.seconds_per_token = gaps.empty() ? 0 : gaps[gaps.size() / 2];
  return t;
}

// Seconds python3-torch takes for the same vision encoder; negative without python3-torch.
double python_seconds(const char* dtype) {
  const fs::path script = fs::path(ROVUQX_SOURCE_DIR) / "tools" / "make_qwen3_5_reference.py";
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    try {
      process::SpawnOptions o;
      o.argv = {python, script.string(), "bench", "--threads", std::to_string(kThreads), "--dtype", dtype};
      o.stdout_mode = process::Stream::Pipe;
      o.stderr_mode = process::Stream::Null;
      process::Process child = process::spawn(o);
      const std::string out = child.read_stdout_all();
      if (child.wait() != 0) continue;
      return json::parse(out)["vision_seconds"].get<double>();
    } catch (const std::exception&) {
    }
  }
  return -1;
}

void region_and_decode(benchmark::State& state, Precision precision, const char* dtype) {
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
  state.counters["region_to_first_token_s"] = with_image.first_token;
  state.counters["encode_s"] = encode;
  state.counters["decode_tokens_per_s"] = 1.0 / with_image.seconds_per_token;
  if (python > 0) {
    state.counters["python_encode_s"] = python;
    state.counters["python_over_ours"] = python / encode;
  }
  state.SetLabel(python > 0 ? "python3-torch vision encoder timed in the same run" : "no python3-torch on this machine");
}

void BM_Qwen3_5RegionAndDecodeFloat32(benchmark::State& state) { region_and_decode(state, Precision::Float32, "float32"); }
void BM_Qwen3_5RegionAndDecodeBfloat16(benchmark::State& state) {
  region_and_decode(state, Precision::BFloat16, "bfloat16");
}
BENCHMARK(BM_Qwen3_5RegionAndDecodeFloat32)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Qwen3_5RegionAndDecodeBfloat16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace rovuqx::transformers
