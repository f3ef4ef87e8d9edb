// Speed of Qwen3-VL with Qwen3-VL-2B's shapes and random weights (written by the benchmark as
// bfloat16 safetensors, loaded as float32 or bfloat16), 8 threads: seconds to encode one
// 1,254,400-pixel image (1120 x 1120, 4,900 patches) and tokens per second of decoding after it.
//
// The encoding time is the time to the first token of a prompt with the image minus that of a
// text prompt of the same length, so it leaves the decoder's prefill out. python3-torch runs the
// same vision-encoder shapes in the same run (tools/make_qwen3_vl_reference.py bench) when this
// machine has it; `python_over_ours` above 1 means this runtime is faster.
#include "platform/transformers/bench/vision_bench_support.h"

namespace rovuqx::transformers {
namespace {

using namespace bench;

// Qwen3-VL-2B.
constexpr std::int64_t kVocab = 151936, kHidden = 2048, kInter = 6144, kLayers = 28, kHeads = 16, kKv = 8, kDim = 128;
constexpr std::int64_t kVHidden = 1024, kVInter = 4096, kDepth = 24, kVHeads = 16, kPositions = 2304;
constexpr std::int64_t kImageStart = 151652, kImageEnd = 151653, kImagePad = 151655;
constexpr std::int64_t kSide = 1120;

void write(RandomWeightFolder& f) {
  files::atomic_json(
      f.path() / "config.json",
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
        qwen3_vl_vision_config(kVHidden, kVInter, kDepth, kVHeads, kPositions, kHidden, Json::array({5, 11, 17}))}});
  const std::string lm = "model.language_model.";
  f.tensor(lm + "embed_tokens.weight", {kVocab, kHidden}, 0.05);
  f.tensor(lm + "norm.weight", {kHidden}, 0.1, 1.0);
  for (std::int64_t i = 0; i < kLayers; ++i) {
    const std::string p = lm + "layers." + std::to_string(i) + ".";
    for (const char* n : {"input_layernorm", "post_attention_layernorm"})
      f.tensor(p + n + ".weight", {kHidden}, 0.1, 1.0);
    for (const char* n : {"q_norm", "k_norm"}) f.tensor(p + "self_attn." + n + ".weight", {kDim}, 0.1, 1.0);
    attention_weights(f, p + "self_attn.", kHidden, kHeads * kDim, kKv * kDim, kHeads * kDim);
    mlp_weights(f, p + "mlp.", kHidden, kInter);
  }
  qwen3_vl_vision_weights(f, kVHidden, kVInter, kDepth, kPositions, kHidden);
  for (int j = 0; j < 3; ++j) {
    const std::string p = "model.visual.deepstack_merger_list." + std::to_string(j) + ".";
    f.norm(p + "norm", 4 * kVHidden);
    f.linear(p + "linear_fc1", 4 * kVHidden, 4 * kVHidden);
    f.linear(p + "linear_fc2", kHidden, 4 * kVHidden);
  }
  f.finish_shards();
}

const fs::path& folder() {
  static const RandomWeightFolder f("qwen3-vl", write);
  return f.path();
}

// A prompt with one 1120 x 1120 image, or of the same length with text only.
VisionInputs prompt(bool image) {
  return image_prompt(qwen3_vl_processor(), kSide, {151644, 872, 198, kImageStart}, kImagePad,
                      {kImageEnd, 23873, 25, 151645, 198, 151644, 77091, 198}, image);
}

void encode_and_decode(benchmark::State& state, Precision precision, const char* dtype) {
  static const EncodeBench b{"make_qwen3_vl_reference.py",  "seconds", "encode_s", "first_token_s", "python_encode_s",
                             "python3-torch vision encoder"};
  bench::encode_and_decode(state, b, folder, precision, dtype, prompt(true), prompt(false));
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
