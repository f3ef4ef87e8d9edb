// The local model runtime: transformer models in the Hugging Face folder layout on LibTorch.
//
// Entry points: CausalLM::load (Qwen3 text models), Seq2SeqLM::load (Marian translation
// models) and VisionLM::load (Qwen3-VL, PaddleOCR-VL and Qwen3.5 vision-language models) read
// `config.json`, `generation_config.json` and the safetensors weights of a folder (never pickled
// weights), check every weight's shape against the configuration, and return a loaded model;
// generate() decodes greedily, by sampling or by beam search with a key-value cache (generate.h).
// Tokenizers (BpeTokenizer, MarianTokenizer), chat templates and the image processor
// (VisionProcessor, image_processor.h) come with this header; they are loaded separately from
// the same folder.
//
// The tensor code is a library of its own, librovuqx_torch_runtime.so, the only binary that links
// LibTorch: it is opened (dlopen) on first use, the first model load or the first question that
// needs the tensor runtime (set_num_threads, num_threads, blas_library, runtime_description, and
// the GPU queries of gpu.h when an NVIDIA driver is present), so a program that loads no model
// never loads LibTorch. It is the file the environment variable ROVUQX_TORCH_RUNTIME names when
// set (nothing else is tried then), else the one at the path fixed when it was built, else
// <executable folder>/../lib/librovuqx_torch_runtime.so, else the one in the executable's folder.
// A library that is missing, damaged, not loadable, without its entry function or from another
// build raises RuntimeError "无法加载本地模型运行库：<path>（<reason>）" at that use; the next use
// tries again. Once opened it stays for the process. Tokenizers, chat templates, the image
// processor and configuration reading never need it.
//
// Ownership and threads: a loaded model is immutable and shared by its copies; every generate()
// call keeps its own cache, so one model may serve several threads at once. The thread count of
// the tensor runtime is process-wide (set_num_threads). Devices: the CPU in float32 or bfloat16;
// CUDA when the LibTorch in use was built with it (this build is CPU-only, so CUDA paths are not
// exercised here).
//
// Errors (Chinese messages naming the file or field): FileNotFoundError for a missing folder or
// file; ValueError for a broken safetensors header, a weight whose shape does not match the
// configuration (details(): the loading report), an unsupported architecture, a weight of a
// non-floating dtype or an unsupported precision, invalid generation options; RuntimeError for a
// failure inside the tensor runtime (out of memory included) and for a runtime library that cannot
// be opened.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/transformers/bpe_tokenizer.h"
#include "platform/transformers/chat_template.h"
#include "platform/transformers/generate.h"
#include "platform/transformers/gpu.h"
#include "platform/transformers/image_processor.h"
#include "platform/transformers/model_config.h"
#include "platform/safetensors/safetensors.h"
#include "platform/transformers/spm_tokenizer.h"
#include "platform/transformers/tokenizer.h"

namespace rovuqx::transformers {

enum class Device {
  Cpu,
  Cuda,  // CUDA device 0; ValueError when LibTorch has no CUDA
  Auto,  // CUDA when available, else the CPU
};

enum class Precision {
  Float32,
  // On the CPU: weights kept in bfloat16 (half the memory and the bytes streamed per token),
  // activations, caches and sums in float32. On CUDA the whole model runs in bfloat16.
  BFloat16,
  Float16,  // CUDA only
};

struct LoadOptions {
  Device device = Device::Cpu;
  Precision precision = Precision::Float32;
  // Sets the process-wide thread count before loading (set_num_threads); none keeps it.
  std::optional<int> threads;
};

// What loading found, in the shape callers report it: weights the model expects but the files
// lack, weights in the files the model does not use, weights of the wrong shape, other messages.
struct LoadingReport {
  std::vector<std::string> missing_keys;
  std::vector<std::string> unexpected_keys;
  std::vector<std::string> mismatched_keys;
  std::vector<std::string> error_msgs;

  bool empty() const {
    return missing_keys.empty() && unexpected_keys.empty() && mismatched_keys.empty() && error_msgs.empty();
  }
  // {"missing_keys": [...], "unexpected_keys": [...], ...}
  Json to_json() const {
    return Json{{"missing_keys", missing_keys},
                {"unexpected_keys", unexpected_keys},
                {"mismatched_keys", mismatched_keys},
                {"error_msgs", error_msgs}};
  }
};

namespace detail {
class CausalModel;
class Seq2SeqModel;
class VisionModel;
struct ModelInfo;
}  // namespace detail

// A decoder-only language model. Architectures: Qwen3ForCausalLM.
class CausalLM {
 public:
  static CausalLM load(const fs::path& folder, const LoadOptions& options = {});

  // Generates after each prompt (one row per prompt; prompts may differ in length).
  GenerationResult generate(const TokenRows& prompts, const GenerationOptions& options = {}) const;
  // The next-token logits at every position of `ids`, computed without a cache:
  // length x vocab float32 values, row-major.
  std::vector<float> logits(std::span<const std::int64_t> ids) const;

  const ModelConfig& config() const;
  const GenerationConfig& generation_config() const;
  const LoadingReport& loading_report() const;
  const std::string& architecture() const;
  std::int64_t vocab_size() const;
  Device device() const;  // Cpu or Cuda, as placed
  Precision precision() const;

 private:
  CausalLM() = default;
  std::shared_ptr<const detail::ModelInfo> info_;
  std::shared_ptr<const detail::CausalModel> model_;
};

// An encoder-decoder translation model. Architectures: MarianMTModel.
class Seq2SeqLM {
 public:
  static Seq2SeqLM load(const fs::path& folder, const LoadOptions& options = {});

  // Translates each source row (ids as the tokenizer encodes them, end-of-sequence included).
  // Outputs start with the decoder start token.
  GenerationResult generate(const TokenRows& sources, const GenerationOptions& options = {}) const;
  // The next-token logits at every decoder position for one source row, computed without a
  // cache; `decoder_ids` are the decoder's input, the decoder start token first:
  // decoder length x vocab float32 values, row-major.
  std::vector<float> logits(std::span<const std::int64_t> source, std::span<const std::int64_t> decoder_ids) const;

  const ModelConfig& config() const;
  const GenerationConfig& generation_config() const;
  const LoadingReport& loading_report() const;
  const std::string& architecture() const;
  std::int64_t vocab_size() const;
  std::int64_t decoder_start_token_id() const;
  std::optional<std::int64_t> pad_token_id() const;
  std::int64_t max_position_embeddings() const;
  Device device() const;
  Precision precision() const;

 private:
  Seq2SeqLM() = default;
  std::shared_ptr<const detail::ModelInfo> info_;
  std::shared_ptr<const detail::Seq2SeqModel> model_;
};

// A vision-language model. Architectures: Qwen3VLForConditionalGeneration,
// PaddleOCRVLForConditionalGeneration, Qwen3_5ForConditionalGeneration. Its processor
// (VisionProcessor, image_processor.h) is loaded from the same folder and makes its inputs.
class VisionLM {
 public:
  static VisionLM load(const fs::path& folder, const LoadOptions& options = {});

  // Generates after one prompt with its images. Beam search runs copies of the prompt.
  // ValueError when the prompt's image pad tokens are not one per merged patch of the images.
  GenerationResult generate(const VisionInputs& inputs, const GenerationOptions& options = {}) const;
  // The next-token logits at every position of the prompt, computed without a cache:
  // length x vocab float32 values, row-major.
  std::vector<float> logits(const VisionInputs& inputs) const;

  const ModelConfig& config() const;
  const GenerationConfig& generation_config() const;
  const LoadingReport& loading_report() const;
  const std::string& architecture() const;
  std::int64_t vocab_size() const;
  Device device() const;
  Precision precision() const;

 private:
  VisionLM() = default;
  std::shared_ptr<const detail::ModelInfo> info_;
  std::shared_ptr<const detail::VisionModel> model_;
};

// Architectures the loaders accept, by kind.
const std::vector<std::string>& causal_architectures();
const std::vector<std::string>& seq2seq_architectures();
const std::vector<std::string>& vision_architectures();

// Process-wide settings of the tensor runtime.
// Intra-op threads of LibTorch and of the BLAS library it calls; at least 1.
void set_num_threads(int threads);
int num_threads();
bool cuda_available();  // gpu::cuda_available() (gpu.h has the other CUDA queries)
// The BLAS library the process actually calls (resolved path, and OpenBLAS's build text when
// that is the one), for benchmark and diagnostic output.
std::string blas_library();
// LibTorch's version, CPU capability and BLAS, one line each.
std::string runtime_description();
// Opens the tensor runtime now, as its first use would (with its errors), so that a process that
// will need it soon does not make that use wait for it.
void open_runtime();
// Whether the tensor runtime is open in this process; never opens it.
bool runtime_open();

}  // namespace rovuqx::transformers
