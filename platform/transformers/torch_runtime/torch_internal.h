// Internal to the tensor runtime library's .cpp files: the ATen side of models and generation.
// Nothing outside platform/transformers/torch_runtime includes this header.
#pragma once

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "platform/transformers/torch_runtime/torch_runtime.h"

namespace rovuqx::transformers::detail {

// Runs `f`, turning LibTorch's failures into ours.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const c10::Error& e) {
    throw RuntimeError(std::string("张量运算失败：") + e.what_without_backtrace());
  } catch (const std::bad_alloc&) {
    throw RuntimeError("内存不足，无法完成模型运算");
  }
}

// How weight products are computed on the CPU.
enum class MatmulBackend {
  Native,  // our matrix-vector kernel for single rows, BLAS for several
  Blas,    // BLAS for everything
  OneDnn,  // oneDNN's inner product (float32 only on CPUs without AVX-512)
};
MatmulBackend matmul_backend();

// y = x W^T + b for x of shape [..., in]; W is [out, in]. A single row goes through a
// matrix-vector product, which streams the weights at memory speed. On the CPU the weight may be
// bfloat16 while x is float32: products then accumulate in float32.
struct Linear {
  at::Tensor weight;
  at::Tensor bias;  // may be undefined
  at::Tensor packed;  // oneDNN layout of `weight`, when that backend is in use
  at::Tensor transposed;  // optional contiguous [in, out] copy: faster for products of many rows
  // Several rows times bfloat16 weights in bfloat16 itself (inputs and outputs rounded to it,
  // sums in float32), where the CPU multiplies bfloat16 natively: the vision encoders, whose
  // products are compute-bound; elsewhere the rows stay float32.
  bool native_bfloat16 = false;

  at::Tensor operator()(const at::Tensor& x) const;
  std::int64_t out_features() const { return weight.size(0); }
  // Whether several rows are multiplied in bfloat16 itself (native_bfloat16 on a CPU that can).
  bool multiplies_bfloat16() const;
};
void pack_for_backend(Linear& linear);
// Marks `linears` for native bfloat16 products of several rows (Linear::native_bfloat16).
void multiply_in_bfloat16(std::initializer_list<Linear*> linears);

// Root-mean-square normalisation over the last axis, computed in float32.
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);
at::Tensor layer_norm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, double eps);

// Converts safetensors entries to tensors of the model's dtype on its device, and keeps the
// loading report: missing, unexpected and misshapen weights.
class WeightLoader {
 public:
  WeightLoader(const WeightSet& weights, at::ScalarType dtype, at::Device device);

  // The tensor `name` with exactly `shape`; undefined (and reported) when missing or misshapen.
  at::Tensor take(const std::string& name, const std::vector<std::int64_t>& shape);
  // The first present name of `names` (tied weights stored under one of several names).
  at::Tensor take_any(const std::vector<std::string>& names, const std::vector<std::int64_t>& shape);
  bool has(const std::string& name) const;
  // A present weight that the model rebuilds itself (fixed position tables): checked, not kept.
  void accept(const std::string& name, const std::vector<std::int64_t>& shape);
  // Fills the report with the weights nobody took; raises ValueError (details: the report) when
  // anything is missing or misshapen.
  void finish(LoadingReport& report);

 private:
  at::Tensor convert(const WeightView& view) const;
  const WeightSet& weights_;
  at::ScalarType dtype_;
  at::Device device_;
  std::vector<std::string> taken_;
  std::vector<std::string> missing_;
  std::vector<std::string> mismatched_;
};

// The dtype weights are stored in, and the one activations are computed in: on the CPU always
// float32 (bfloat16 weights are widened inside the products); on CUDA the weights' dtype.
at::ScalarType scalar_type(const LoadOptions& options, const at::Device& device);
at::ScalarType activation_type(const LoadOptions& options, const at::Device& device);
at::Device device_for(const LoadOptions& options);

// One generation's view of a model: the cache and everything else a step needs. Rows are the
// batch (times the beams); logits are float32 [rows, vocab] for the last position.
class DecodeSession {
 public:
  virtual ~DecodeSession() = default;
  // Scores after the prompt (causal) or the decoder start token (encoder-decoder).
  virtual at::Tensor first() = 0;
  // Scores after appending one token per row.
  virtual at::Tensor next(const at::Tensor& tokens) = 0;
  // Row i continues from row rows[i] (beam search; rows stay within their source's group).
  virtual void reorder(const std::vector<std::int64_t>& rows) = 0;
  // Keeps only the batch items `items` (ascending), each its `group` consecutive rows, for the
  // next steps; false when the session cannot and runs every row on.
  virtual bool keep_items(const std::vector<std::int64_t>& /*items*/, std::int64_t /*group*/) { return false; }
  virtual at::Device device() const = 0;
};

// A causal language model as generation sees it.
class CausalCore {
 public:
  virtual ~CausalCore() = default;
  // `prompts` are rows of ids (possibly of different lengths, padded on the left inside).
  virtual std::unique_ptr<DecodeSession> session(const TokenRows& prompts, std::int64_t max_new_tokens,
                                                 bool use_cache) const = 0;
  // Logits of every position of one unpadded sequence, float32 [length, vocab], no cache.
  virtual at::Tensor full_logits(const std::vector<std::int64_t>& ids) const = 0;
  virtual std::int64_t vocab_size() const = 0;
};

// An encoder-decoder model as generation sees it.
class Seq2SeqCore {
 public:
  virtual ~Seq2SeqCore() = default;
  // Encodes `sources` (padded on the right inside) and starts `group` decoder rows per source.
  virtual std::unique_ptr<DecodeSession> session(const TokenRows& sources, std::int64_t group,
                                                 std::int64_t decoder_start, std::int64_t max_new_tokens,
                                                 bool use_cache) const = 0;
  // Logits of every decoder position for one source, float32 [decoder length, vocab], no cache.
  virtual at::Tensor full_logits(const std::vector<std::int64_t>& source,
                                 const std::vector<std::int64_t>& decoder_ids) const = 0;
  virtual std::int64_t vocab_size() const = 0;
};

// A vision-language model as generation sees it.
class VisionCore {
 public:
  virtual ~VisionCore() = default;
  // `rows` copies of one prompt with its images (the beams of beam search).
  virtual std::unique_ptr<DecodeSession> session(const VisionInputs& inputs, std::int64_t rows,
                                                 std::int64_t max_new_tokens, bool use_cache) const = 0;
  // Logits of every position of the prompt, float32 [length, vocab], no cache.
  virtual at::Tensor full_logits(const VisionInputs& inputs) const = 0;
  virtual std::int64_t vocab_size() const = 0;
};

std::shared_ptr<const VisionCore> make_qwen3_vl(const ModelConfig& config, const WeightSet& weights,
                                                const LoadOptions& options, LoadingReport& report);
std::shared_ptr<const VisionCore> make_qwen3_5(const ModelConfig& config, const WeightSet& weights,
                                               const LoadOptions& options, LoadingReport& report);
// qwen3_5.h's inspection of the state caches (the torch-free half forwards to it).
Qwen3_5States qwen3_5_states(const fs::path& folder, const VisionInputs& inputs, bool token_by_token);

std::shared_ptr<const CausalCore> make_qwen3(const ModelConfig& config, const WeightSet& weights,
                                             const LoadOptions& options, LoadingReport& report);
std::shared_ptr<const Seq2SeqCore> make_marian(const ModelConfig& config, const WeightSet& weights,
                                               const LoadOptions& options, LoadingReport& report);

// What generation needs to know about the model's defaults and special tokens.
struct GenerationSetup {
  GenerationConfig config;
  std::int64_t vocab_size = 0;
  std::optional<std::int64_t> pad_token_id;
  bool encoder_decoder = false;
};

GenerationResult run_generation(DecodeSession& session, const TokenRows& rows_at_start,
                                std::vector<std::size_t> output_start, std::int64_t batch, const GenerationSetup& setup,
                                const GenerationOptions& options);

// max_new_tokens after the options and the folder's defaults (max_length counts the prompt).
std::int64_t resolve_max_new_tokens(const GenerationOptions& options, const GenerationConfig& config,
                                    std::int64_t prompt_length);
std::int64_t resolve_num_beams(const GenerationOptions& options, const GenerationConfig& config);

}  // namespace rovuqx::transformers::detail
