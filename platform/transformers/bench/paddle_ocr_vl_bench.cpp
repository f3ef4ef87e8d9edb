// Speed of PaddleOCR-VL with PaddleOCR-VL-0.9B's shapes and random weights (written by the
// benchmark as bfloat16 safetensors under the published names, loaded as float32 or bfloat16),
// 8 threads: seconds to encode one 1,254,400-pixel region (1120 x 1120, 6,400 patches, 1,600
// image tokens) and tokens per second of decoding after it.
//
// The encoding time is the time to the first token of a prompt with the region minus that of a
// text prompt of the same length, so it leaves the decoder's prefill out. python3-torch runs the
// same vision encoder and projector in the same run (tools/make_paddle_ocr_vl_reference.py bench)
// when this machine has it; `python_over_ours` above 1 means this runtime is faster.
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
// PaddleOCR-VL-0.9B: the ERNIE-4.5-0.3B decoder and the vision encoder.
constexpr std::int64_t kVocab = 103424, kHidden = 1024, kInter = 3072, kLayers = 18, kHeads = 16, kKv = 2, kDim = 128;
constexpr std::int64_t kVHidden = 1152, kVInter = 4304, kVLayers = 27, kVHeads = 16, kPatch = 14, kImageSize = 384;
constexpr std::int64_t kImageStart = 101305, kImageEnd = 101306, kPlaceholder = 100295;
constexpr std::int64_t kSide = 1120;

// The folder, removed again when the benchmark ends.
class PaddleFolder {
 public:
  PaddleFolder() : path_(fs::temp_directory_path() / ("rovuqx-paddle-ocr-vl-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(path_);
    files::atomic_json(path_ / "config.json",
                       {{"architectures", {"PaddleOCRVLForConditionalGeneration"}},
                        {"model_type", "paddleocr_vl"},
                        {"vocab_size", kVocab},
                        {"hidden_size", kHidden},
                        {"intermediate_size", kInter},
                        {"num_hidden_layers", kLayers},
                        {"num_attention_heads", kHeads},
                        {"num_key_value_heads", kKv},
                        {"head_dim", kDim},
                        {"hidden_act", "silu"},
                        {"rms_norm_eps", 1e-5},
                        {"rope_theta", 500000.0},
                        {"rope_scaling", {{"mrope_section", {16, 24, 24}}, {"rope_type", "default"}}},
                        {"use_bias", false},
                        {"tie_word_embeddings", false},
                        {"eos_token_id", 2},
                        {"image_token_id", kPlaceholder},
                        {"vision_start_token_id", kImageStart},
                        {"vision_end_token_id", kImageEnd},
                        {"vision_config",
                         {{"hidden_size", kVHidden},
                          {"intermediate_size", kVInter},
                          {"num_hidden_layers", kVLayers},
                          {"num_attention_heads", kVHeads},
                          {"image_size", kImageSize},
                          {"patch_size", kPatch},
                          {"spatial_merge_size", 2},
                          {"hidden_act", "gelu_pytorch_tanh"}}}});
    // The decoder in one shard, the vision encoder and projector in another.
    shard("model.embed_tokens.weight", {kVocab, kHidden}, 0.05);
    shard("lm_head.weight", {kVocab, kHidden}, 0.05);
    shard("model.norm.weight", {kHidden}, 0.1, 1.0);
    for (std::int64_t i = 0; i < kLayers; ++i) {
      const std::string p = "model.layers." + std::to_string(i) + ".";
      for (const char* n : {"input_layernorm", "post_attention_layernorm"})
        shard(p + n + ".weight", {kHidden}, 0.1, 1.0);
      shard(p + "self_attn.q_proj.weight", {kHeads * kDim, kHidden}, 0.03);
      shard(p + "self_attn.k_proj.weight", {kKv * kDim, kHidden}, 0.03);
      shard(p + "self_attn.v_proj.weight", {kKv * kDim, kHidden}, 0.03);
      shard(p + "self_attn.o_proj.weight", {kHidden, kHeads * kDim}, 0.03);
      shard(p + "mlp.gate_proj.weight", {kInter, kHidden}, 0.03);
      shard(p + "mlp.up_proj.weight", {kInter, kHidden}, 0.03);
      shard(p + "mlp.down_proj.weight", {kHidden, kInter}, 0.03);
    }
    write_shard();
    const std::string v = "visual.vision_model.";
    const std::int64_t side = kImageSize / kPatch, joined = kVHidden * 4;
    shard(v + "embeddings.patch_embedding.weight", {kVHidden, 3, kPatch, kPatch}, 0.02);
    shard(v + "embeddings.patch_embedding.bias", {kVHidden}, 0.02);
    shard(v + "embeddings.position_embedding.weight", {side * side, kVHidden}, 0.02);
    auto affine = [&](const std::string& name, std::vector<std::int64_t> shape, double mean) {
      shard(name + ".weight", shape, mean == 0 ? 0.02 : 0.1, mean);
      shard(name + ".bias", {shape.front()}, 0.02);
    };
    for (std::int64_t i = 0; i < kVLayers; ++i) {
      const std::string p = v + "encoder.layers." + std::to_string(i) + ".";
      affine(p + "layer_norm1", {kVHidden}, 1.0);
      affine(p + "layer_norm2", {kVHidden}, 1.0);
      for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"})
        affine(p + "self_attn." + n, {kVHidden, kVHidden}, 0.0);
      affine(p + "mlp.fc1", {kVInter, kVHidden}, 0.0);
      affine(p + "mlp.fc2", {kVHidden, kVInter}, 0.0);
    }
    affine(v + "post_layernorm", {kVHidden}, 1.0);
    affine("mlp_AR.pre_norm", {kVHidden}, 1.0);
    affine("mlp_AR.linear_1", {joined, joined}, 0.0);
    affine("mlp_AR.linear_2", {kHidden, joined}, 0.0);
    write_shard();
    files::atomic_json(path_ / "model.safetensors.index.json", {{"metadata", Json::object()}, {"weight_map", map_}});
  }
  ~PaddleFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  void shard(const std::string& name, std::vector<std::int64_t> shape, double scale, double mean = 0.0) {
    c10::InferenceMode guard;
    at::Tensor t = ((at::rand(shape) * 2 - 1) * scale + mean).to(at::kBFloat16).contiguous();
    std::string& bytes = bytes_.emplace_back(static_cast<std::size_t>(t.numel()) * 2, '\0');
    std::memcpy(bytes.data(), t.data_ptr(), bytes.size());
    tensors_.push_back({name, DType::BF16, std::move(shape),
                        std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())});
  }
  void write_shard() {
    const std::string file = "model-" + std::to_string(map_.size() + 1) + ".safetensors";
    write_safetensors(path_ / file, tensors_);
    for (const auto& t : tensors_) map_[t.name] = file;
    tensors_.clear();
    bytes_.clear();
  }

  fs::path path_;
  std::vector<std::string> bytes_;
  std::vector<TensorToWrite> tensors_;
  Json map_ = Json::object();
};

// A prompt with one 1120 x 1120 region, or of the same length with text only.
VisionInputs prompt(bool image) {
  ImageProcessorConfig c;
  c.kind = ImageProcessorKind::PaddleOCRVL;
  c.temporal_patch_size = 1;
  c.image_mean = c.image_std = {0.5f, 0.5f, 0.5f};
  c.min_pixels = 147384;
  c.max_pixels = 2822400;
  Image region;
  region.width = region.height = kSide;
  region.rgb.resize(static_cast<std::size_t>(kSide * kSide * 3));
  for (std::size_t i = 0; i < region.rgb.size(); ++i)
    region.rgb[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
  VisionInputs in;
  in.images.push_back(ImageProcessor::from_config(c, "benchmark").process(region));
  in.input_ids = {100273, 2942, 1379, 31, kImageStart};
  in.input_ids.insert(in.input_ids.end(), static_cast<std::size_t>(in.images[0].grid.patches() / 4), kPlaceholder);
  in.input_ids.insert(in.input_ids.end(), {kImageEnd, 33597, 1379, 23, 93963, 1379, 23});
  if (!image) {
    in.images.clear();
    for (std::size_t i = 0; i < in.input_ids.size(); ++i)
      if (in.input_ids[i] == kPlaceholder) in.input_ids[i] = 1000 + static_cast<std::int64_t>(i % 5000);
  }
  return in;
}

// Seconds to the first token and the median decode step after it.
std::pair<double, double> timed(const VisionLM& model, const VisionInputs& in, std::int64_t steps) {
  GenerationOptions o;
  o.do_sample = false;
  o.max_new_tokens = steps + 1;
  o.eos_token_ids = std::vector<std::int64_t>{};
  std::vector<Clock::time_point> stamps;
  o.on_tokens = [&](std::span<const std::int64_t>) { stamps.push_back(Clock::now()); };
  const auto start = Clock::now();
  model.generate(in, o);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < stamps.size(); ++i)
    gaps.push_back(std::chrono::duration<double>(stamps[i] - stamps[i - 1]).count());
  std::sort(gaps.begin(), gaps.end());
  return {std::chrono::duration<double>(stamps.front() - start).count(), gaps.empty() ? 0 : gaps[gaps.size() / 2]};
}

// Seconds python3-torch takes for the same vision encoder and projector, or a negative value when
// the machine has no python3 with torch.
double python_seconds(const char* dtype) {
  const fs::path script = fs::path(ROVUQX_SOURCE_DIR) / "tools" / "make_paddle_ocr_vl_reference.py";
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    try {
      process::SpawnOptions o;
      o.argv = {python, script.string(), "bench", "--threads", std::to_string(kThreads), "--dtype", dtype};
      o.stdout_mode = process::Stream::Pipe;
      o.stderr_mode = process::Stream::Null;
      process::Process child = process::spawn(o);
      const std::string out = child.read_stdout_all();
      if (child.wait() == 0) return json::parse(out)["seconds"].get<double>();
    } catch (const std::exception&) {
    }
  }
  return -1;
}

void region_and_decode(benchmark::State& state, Precision precision, const char* dtype) {
  // Python first: the two models never share the machine's memory.
  const double python = python_seconds(dtype);
  static const PaddleFolder folder;
  LoadOptions load;
  load.precision = precision;
  load.threads = kThreads;
  const VisionLM model = VisionLM::load(folder.path(), load);
  const VisionInputs image = prompt(true), text = prompt(false);
  timed(model, text, 1);  // warm-up: touches every page once
  std::pair<double, double> with_image, text_only;
  for (auto _ : state) {
    with_image = timed(model, image, 16);
    text_only = timed(model, text, 0);
  }
  const double encode = with_image.first - text_only.first;
  state.counters["region_s"] = encode;
  state.counters["first_token_s"] = with_image.first;
  state.counters["decode_tokens_per_s"] = 1.0 / with_image.second;
  if (python > 0) {
    state.counters["python_region_s"] = python;
    state.counters["python_over_ours"] = python / encode;
  }
  state.SetLabel(python > 0 ? "python3-torch vision encoder and projector timed in the same run"
                            : "no python3-torch on this machine");
}

void BM_PaddleOCRVLRegionAndDecodeFloat32(benchmark::State& state) {
  region_and_decode(state, Precision::Float32, "float32");
}
void BM_PaddleOCRVLRegionAndDecodeBfloat16(benchmark::State& state) {
  region_and_decode(state, Precision::BFloat16, "bfloat16");
}
BENCHMARK(BM_PaddleOCRVLRegionAndDecodeFloat32)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_PaddleOCRVLRegionAndDecodeBfloat16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace rovuqx::transformers
