// Internal: the Qwen3 decoder, shared by the Qwen3 text model and the language model of Qwen3-VL.
// Nothing outside platform/transformers includes this header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/transformers/torch_runtime/torch_internal.h"

namespace rovuqx::transformers::detail {

struct Qwen3Layer {
  at::Tensor input_norm;
  at::Tensor post_norm;
  at::Tensor q_norm;
  at::Tensor k_norm;
  Linear qkv;
  Linear o;
  Linear gate_up;
  Linear down;
};

// Keys and values of every layer for the columns seen so far, with room to grow.
struct KVCache {
  std::vector<at::Tensor> k;  // [rows, kv_heads, capacity, head_dim]
  std::vector<at::Tensor> v;
  std::int64_t length = 0;
};

// Where a decoder's weights live and how its rotary positions are laid out.
struct Qwen3Layout {
  std::string prefix = "model.";  // embed_tokens, layers.N, norm
  // Multimodal rotary positions (temporal, height, width), as `mrope_section` gives them; empty
  // for one position axis.
  std::vector<std::int64_t> mrope_section;
};

// x with the two halves of its last axis swapped and the new first half negated.
at::Tensor rotate_half(const at::Tensor& x);

// Rotary frequencies theta^(-2i / dim) for i < dim / 2, float32 on `device`.
at::Tensor rotary_inv_freq(std::int64_t dim, double theta, at::Device device);
// The position axis (0 temporal, 1 height, 2 width) of each of `half` rotary frequencies, int64 on
// `device`, with interleaved sections: frequency i follows the height axis when i % 3 == 1 and the
// width axis when i % 3 == 2, within three times that axis's section; the others the temporal one.
at::Tensor interleaved_mrope_axes(std::int64_t half, const std::vector<std::int64_t>& section, at::Device device);
// Rotary cos and sin [rows, L, 1, 2 * half] in `dtype` at positions [rows, L], or at multimodal
// positions [3, rows, L], each frequency following the axis `axes` [half] gives it.
std::pair<at::Tensor, at::Tensor> rotary_cos_sin(const at::Tensor& positions, const at::Tensor& inv_freq,
                                                 const at::Tensor& axes, at::ScalarType dtype);

class Qwen3 final : public CausalCore {
 public:
  // Loads every weight from `weights` and reports (the text model).
  Qwen3(const Qwen3Config& c, const WeightSet& weights, const LoadOptions& options, LoadingReport& report);
  // A decoder whose weights come from a loader shared with the rest of a model: take_weights(),
  // then the loader's finish(), then prepare().
  Qwen3(const Qwen3Config& c, const LoadOptions& options, Qwen3Layout layout);
  void take_weights(WeightLoader& w);
  void prepare();

  std::unique_ptr<DecodeSession> session(const TokenRows& prompts, std::int64_t max_new_tokens,
                                         bool use_cache) const override;
  at::Tensor full_logits(const std::vector<std::int64_t>& ids) const override;
  std::int64_t vocab_size() const override { return c_.vocab_size; }

  // Called after each layer with the hidden states [rows, L, hidden], which it may change.
  using LayerHook = std::function<void(std::size_t layer, at::Tensor& x)>;

  // Runs `ids` [rows, L] at `positions` [rows, L]. With a cache, the new keys and values are
  // appended to it and attention sees every cached column; `key_bias` [rows, T] (0 or masked,
  // float32, T = columns after this call) hides padding. Returns float32 logits for the last
  // position [rows, vocab], or for every position when `all_positions`.
  at::Tensor forward(const at::Tensor& ids, const at::Tensor& positions, const at::Tensor& key_bias, KVCache* cache,
                     bool all_positions) const;
  // The same from input embeddings [rows, L, hidden]: a multimodal model puts its image features
  // among the token embeddings and enters here. `x` is updated in place. With multimodal rotary
  // positions, `positions` may be [3, rows, L] (temporal, height, width); [rows, L] then means
  // the same position on all three axes.
  at::Tensor forward_embeddings(at::Tensor x, const at::Tensor& positions, const at::Tensor& key_bias, KVCache* cache,
                                bool all_positions, const LayerHook& after_layer = {}) const;
  at::Tensor embed(const at::Tensor& ids) const;

  void reserve(KVCache& cache, std::int64_t rows, std::int64_t columns) const;
  at::Device device() const { return device_; }
  at::ScalarType weight_dtype() const { return weight_dtype_; }
  at::ScalarType dtype() const { return dtype_; }
  const Qwen3Config& config() const { return c_; }

 private:
  // cos and sin [rows, len, 1, head_dim] of the rotary positions, in the activations' dtype.
  std::pair<at::Tensor, at::Tensor> rotary(const at::Tensor& positions) const;
  at::Tensor attention(const Qwen3Layer& layer, std::size_t index, const at::Tensor& h, const at::Tensor& cos,
                       const at::Tensor& sin, const at::Tensor& bias, KVCache* cache) const;
  // One new position per row with a cache, float32 on the CPU: the decode step.
  at::Tensor attention_step(const Qwen3Layer& layer, std::size_t index, const at::Tensor& h,
                            const at::Tensor& positions, const at::Tensor& bias, KVCache& cache) const;
  at::Tensor mlp(const Qwen3Layer& layer, const at::Tensor& h) const;

  Qwen3Config c_;
  Qwen3Layout layout_;
  at::Device device_;
  at::ScalarType weight_dtype_;
  at::ScalarType dtype_;  // activations and cache
  at::Tensor embed_;
  std::vector<Qwen3Layer> layers_;
  at::Tensor final_norm_;
  Linear lm_head_;
  at::Tensor inv_freq_;    // float32 [head_dim / 2]
  at::Tensor mrope_axis_;  // int64 [head_dim / 2]: the position axis of each frequency, when multimodal
};

}  // namespace rovuqx::transformers::detail
