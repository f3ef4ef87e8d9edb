// The interface between the model runtime's torch-free half (transformers.h and what it declares)
// and librovuqx_torch_runtime.so, the only binary that links LibTorch. Torch-free; nothing outside
// platform/transformers includes it.
//
// The library exports one C function, rovuqx_torch_runtime(). It hands out the runtime only to a
// caller built against the same interface (TorchRuntimeAbi: the version below and the sizes of
// the types that cross), so a library from another build is refused rather than misread. Both
// halves come from one build with one compiler: C++ types and this system's exceptions cross the
// boundary. Opened libraries are never closed, so models and their deleters outlive any owner.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/transformers/gpu.h"
#include "platform/transformers/qwen3_5.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers::detail {

// What a loaded model keeps besides its tensors; filled before the runtime builds the model,
// except `report`, which building fills.
struct ModelInfo {
  fs::path folder;
  ModelConfig config;
  GenerationConfig generation;
  LoadingReport report;
  std::string architecture;
  Device device = Device::Cpu;
  Precision precision = Precision::Float32;
  std::int64_t vocab_size = 0;
  std::optional<std::int64_t> pad_token_id;
  std::int64_t decoder_start_token_id = 0;  // encoder-decoder models
  std::int64_t max_positions = 0;
};

// Loaded models as the public classes forward to them (transformers.h has the contracts).
class CausalModel {
 public:
  virtual ~CausalModel() = default;
  virtual GenerationResult generate(const TokenRows& prompts, const GenerationOptions& options) const = 0;
  virtual std::vector<float> logits(std::span<const std::int64_t> ids) const = 0;
};

class Seq2SeqModel {
 public:
  virtual ~Seq2SeqModel() = default;
  virtual GenerationResult generate(const TokenRows& sources, const GenerationOptions& options) const = 0;
  virtual std::vector<float> logits(std::span<const std::int64_t> source,
                                    std::span<const std::int64_t> decoder_ids) const = 0;
};

class VisionModel {
 public:
  virtual ~VisionModel() = default;
  virtual GenerationResult generate(const VisionInputs& inputs, const GenerationOptions& options) const = 0;
  virtual std::vector<float> logits(const VisionInputs& inputs) const = 0;
};

// The tensor runtime. Every function may raise the errors transformers.h and gpu.h list.
class TorchRuntime {
 public:
  // Where a model loaded with `options` goes (ValueError: CUDA asked without CUDA, a precision the
  // device cannot run); applies options.threads.
  virtual Device place(const LoadOptions& options) const = 0;
  // Builds info->architecture from `weights` on info->device, filling info->report; ValueError
  // (details: the report) for missing or misshapen weights.
  virtual std::shared_ptr<const CausalModel> causal(std::shared_ptr<ModelInfo> info, const WeightSet& weights,
                                                    const LoadOptions& options) const = 0;
  virtual std::shared_ptr<const Seq2SeqModel> seq2seq(std::shared_ptr<ModelInfo> info, const WeightSet& weights,
                                                      const LoadOptions& options) const = 0;
  virtual std::shared_ptr<const VisionModel> vision(std::shared_ptr<ModelInfo> info, const WeightSet& weights,
                                                    const LoadOptions& options) const = 0;

  virtual void set_num_threads(int threads) const = 0;
  virtual int num_threads() const = 0;
  virtual std::string blas_library() const = 0;
  virtual std::string runtime_description() const = 0;

  virtual bool cuda_available() const = 0;
  virtual std::int64_t device_count() const = 0;
  virtual gpu::Memory memory() const = 0;
  virtual void empty_cache() const = 0;

  virtual Qwen3_5States qwen3_5_prompt_states(const fs::path& folder, const VisionInputs& inputs,
                                              bool token_by_token) const = 0;

 protected:
  ~TorchRuntime() = default;
};

struct TorchRuntimeAbi {
  std::uint32_t version = 0;
  std::uint32_t layout = 0;  // the sizes of the types that cross, folded
  bool operator==(const TorchRuntimeAbi&) const = default;
};

// Raised by hand whenever the interface above changes in a way the layout does not show.
inline constexpr std::uint32_t kTorchRuntimeVersion = 1;

constexpr TorchRuntimeAbi torch_runtime_abi() {
  std::uint32_t layout = 2166136261u;
  for (std::size_t size : {sizeof(ModelInfo), sizeof(ModelConfig), sizeof(GenerationConfig), sizeof(LoadOptions),
                           sizeof(LoadingReport), sizeof(WeightSet), sizeof(GenerationOptions),
                           sizeof(GenerationResult), sizeof(VisionInputs), sizeof(ProcessedImage),
                           sizeof(gpu::Memory), sizeof(Qwen3_5States)})
    layout = (layout ^ static_cast<std::uint32_t>(size)) * 16777619u;
  return {kTorchRuntimeVersion, layout};
}

inline constexpr const char* kTorchRuntimeEntry = "rovuqx_torch_runtime";

// The torch-free half's side (runtime.cpp). The process's runtime, opened on first use where
// transformers.h says; RuntimeError "无法加载本地模型运行库：<path>（<reason>）" when it cannot
// be, and the next use tries again. Thread-safe.
const TorchRuntime& torch_runtime();
// Opens the library at `path` without making it the process's runtime (it stays open when it
// loads), with the errors of torch_runtime(); for tests.
const TorchRuntime& open_torch_runtime(const fs::path& path);

}  // namespace rovuqx::transformers::detail

// The library's entry: its runtime when `wanted` is its own interface, else nullptr; `own`
// receives the library's interface either way.
extern "C" __attribute__((visibility("default"))) const rovuqx::transformers::detail::TorchRuntime*
rovuqx_torch_runtime(rovuqx::transformers::detail::TorchRuntimeAbi wanted,
                     rovuqx::transformers::detail::TorchRuntimeAbi* own);
