// Speed of PaddleOCR-VL with PaddleOCR-VL-0.9B's shapes and random weights (written by the
// benchmark as bfloat16 safetensors under the published names, loaded as float32 or bfloat16),
// 8 threads: seconds to encode one 1,254,400-pixel region (1120 x 1120, 6,400 patches, 1,600
// image tokens) and tokens per second of decoding after it.
//
// The encoding time is the time to the first token of a prompt with the region minus that of a
// text prompt of the same length, so it leaves the decoder's prefill out. python3-torch runs the
// same vision encoder and projector in the same run (tools/make_paddle_ocr_vl_reference.py bench)
// when this machine has it; `python_over_ours` above 1 means this runtime is faster.
#include "platform/transformers/bench/vision_bench_support.h"

namespace rovuqx::transformers {
namespace {

using namespace bench;

// PaddleOCR-VL-0.9B: the ERNIE-4.5-0.3B decoder and the vision encoder.
constexpr std::int64_t kVocab = 103424, kHidden = 1024, kInter = 3072, kLayers = 18, kHeads = 16, kKv = 2, kDim = 128;
constexpr std::int64_t kVHidden = 1152, kVInter = 4304, kVLayers = 27, kVHeads = 16, kPatch = 14, kImageSize = 384;
constexpr std::int64_t kImageStart = 101305, kImageEnd = 101306, kPlaceholder = 100295;
constexpr std::int64_t kSide = 1120;

void write(RandomWeightFolder& f) {
  files::atomic_json(f.path() / "config.json",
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
  f.tensor("model.embed_tokens.weight", {kVocab, kHidden}, 0.05);
  f.tensor("lm_head.weight", {kVocab, kHidden}, 0.05);
  f.tensor("model.norm.weight", {kHidden}, 0.1, 1.0);
  for (std::int64_t i = 0; i < kLayers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    for (const char* n : {"input_layernorm", "post_attention_layernorm"})
      f.tensor(p + n + ".weight", {kHidden}, 0.1, 1.0);
    attention_weights(f, p + "self_attn.", kHidden, kHeads * kDim, kKv * kDim, kHeads * kDim);
    mlp_weights(f, p + "mlp.", kHidden, kInter);
  }
  f.shard();
  const std::string v = "visual.vision_model.";
  const std::int64_t side = kImageSize / kPatch, joined = kVHidden * 4;
  f.tensor(v + "embeddings.patch_embedding.weight", {kVHidden, 3, kPatch, kPatch}, 0.02);
  f.tensor(v + "embeddings.patch_embedding.bias", {kVHidden}, 0.02);
  f.tensor(v + "embeddings.position_embedding.weight", {side * side, kVHidden}, 0.02);
  for (std::int64_t i = 0; i < kVLayers; ++i) {
    const std::string p = v + "encoder.layers." + std::to_string(i) + ".";
    f.norm(p + "layer_norm1", kVHidden);
    f.norm(p + "layer_norm2", kVHidden);
    for (const char* n : {"q_proj", "k_proj", "v_proj", "out_proj"}) f.linear(p + "self_attn." + n, kVHidden, kVHidden);
    f.linear(p + "mlp.fc1", kVInter, kVHidden);
    f.linear(p + "mlp.fc2", kVHidden, kVInter);
  }
  f.norm(v + "post_layernorm", kVHidden);
  f.norm("mlp_AR.pre_norm", kVHidden);
  f.linear("mlp_AR.linear_1", joined, joined);
  f.linear("mlp_AR.linear_2", kHidden, joined);
  f.finish_shards();
}

const fs::path& folder() {
  static const RandomWeightFolder f("paddle-ocr-vl", write);
  return f.path();
}

// A prompt with one 1120 x 1120 region, or of the same length with text only.
VisionInputs prompt(bool image) {
  ImageProcessorConfig c;
  c.kind = ImageProcessorKind::PaddleOCRVL;
  c.temporal_patch_size = 1;
  c.image_mean = c.image_std = {0.5f, 0.5f, 0.5f};
  c.min_pixels = 147384;
  c.max_pixels = 2822400;
  return image_prompt(c, kSide, {100273, 2942, 1379, 31, kImageStart}, kPlaceholder,
                      {kImageEnd, 33597, 1379, 23, 93963, 1379, 23}, image);
}

void region_and_decode(benchmark::State& state, Precision precision, const char* dtype) {
  static const EncodeBench b{
      "make_paddle_ocr_vl_reference.py",           "seconds", "region_s", "first_token_s", "python_region_s",
      "python3-torch vision encoder and projector"};
  encode_and_decode(state, b, folder, precision, dtype, prompt(true), prompt(false));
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
