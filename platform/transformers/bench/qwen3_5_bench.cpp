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
#include "platform/transformers/bench/vision_bench_support.h"

namespace rovuqx::transformers {
namespace {

using namespace bench;

// Qwen3.5-0.8B: 24 layers, every fourth one full attention.
constexpr std::int64_t kVocab = 248320, kHidden = 1024, kInter = 3584, kLayers = 24, kHeads = 8, kKv = 2, kDim = 256;
constexpr std::int64_t kKeyHeads = 16, kValueHeads = 16, kKeyDim = 128, kValueDim = 128, kKernel = 4;
constexpr std::int64_t kVHidden = 768, kVInter = 3072, kDepth = 12, kVHeads = 12, kPositions = 2304;
constexpr std::int64_t kImageStart = 248053, kImageEnd = 248054, kImagePad = 248056;
constexpr std::int64_t kSide = 1120;

void write(RandomWeightFolder& f) {
  Json layer_types = Json::array();
  for (std::int64_t i = 0; i < kLayers; ++i)
    layer_types.push_back((i + 1) % 4 == 0 ? "full_attention" : "linear_attention");
  files::atomic_json(f.path() / "config.json",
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
                      {"vision_config", qwen3_vl_vision_config(kVHidden, kVInter, kDepth, kVHeads, kPositions, kHidden,
                                                               Json::array())}});
  const std::string lm = "model.language_model.";
  const std::int64_t keys = kKeyHeads * kKeyDim, values = kValueHeads * kValueDim;
  f.tensor(lm + "embed_tokens.weight", {kVocab, kHidden}, 0.05);
  f.tensor(lm + "norm.weight", {kHidden}, 0.1);
  for (std::int64_t i = 0; i < kLayers; ++i) {
    const std::string p = lm + "layers." + std::to_string(i) + ".";
    for (const char* n : {"input_layernorm", "post_attention_layernorm"}) f.tensor(p + n + ".weight", {kHidden}, 0.1);
    if ((i + 1) % 4 == 0) {
      const std::string a = p + "self_attn.";
      for (const char* n : {"q_norm", "k_norm"}) f.tensor(a + n + ".weight", {kDim}, 0.1);
      attention_weights(f, a, kHidden, 2 * kHeads * kDim, kKv * kDim, kHeads * kDim);
    } else {
      const std::string a = p + "linear_attn.";
      f.tensor(a + "in_proj_qkv.weight", {2 * keys + values, kHidden}, 0.03);
      f.tensor(a + "in_proj_z.weight", {values, kHidden}, 0.03);
      f.tensor(a + "in_proj_b.weight", {kValueHeads, kHidden}, 0.03);
      f.tensor(a + "in_proj_a.weight", {kValueHeads, kHidden}, 0.03);
      f.tensor(a + "conv1d.weight", {2 * keys + values, 1, kKernel}, 0.3);
      f.tensor(a + "dt_bias", {kValueHeads}, 0.5, 1.0);
      f.tensor(a + "A_log", {kValueHeads}, 0.5, 0.0);
      f.tensor(a + "norm.weight", {kValueDim}, 0.1, 1.0);
      f.tensor(a + "out_proj.weight", {kHidden, values}, 0.03);
    }
    mlp_weights(f, p + "mlp.", kHidden, kInter);
  }
  qwen3_vl_vision_weights(f, kVHidden, kVInter, kDepth, kPositions, kHidden);
  f.finish_single();
}

const fs::path& folder() {
  static const RandomWeightFolder f("qwen3_5", write);
  return f.path();
}

// A crop prompt with one 1120 x 1120 region, or of the same length with text only.
VisionInputs prompt(bool image) {
  return image_prompt(qwen3_vl_processor(), kSide, {248045, 846, 198, kImageStart}, kImagePad,
                      {kImageEnd, 93952, 25, 248046, 198, 248045, 74455, 198}, image);
}

void region_and_decode(benchmark::State& state, Precision precision, const char* dtype) {
  static const EncodeBench b{"make_qwen3_5_reference.py", "vision_seconds",  "encode_s",
                             "region_to_first_token_s",   "python_encode_s", "python3-torch vision encoder"};
  encode_and_decode(state, b, folder, precision, dtype, prompt(true), prompt(false));
}

void BM_Qwen3_5RegionAndDecodeFloat32(benchmark::State& state) {
  region_and_decode(state, Precision::Float32, "float32");
}
void BM_Qwen3_5RegionAndDecodeBfloat16(benchmark::State& state) {
  region_and_decode(state, Precision::BFloat16, "bfloat16");
}
BENCHMARK(BM_Qwen3_5RegionAndDecodeFloat32)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Qwen3_5RegionAndDecodeBfloat16)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace rovuqx::transformers
