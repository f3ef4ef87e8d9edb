// The library's entry: the tensor runtime behind torch_runtime.h, its models, process-wide
// settings and CUDA queries.
#include <ATen/Parallel.h>
#include <torch/cuda.h>
#include <torch/version.h>

#include <algorithm>
#include <cstddef>
#include <system_error>

#include "base/shared_library.h"
#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/paddle_ocr_vl_internal.h"
#include "platform/transformers/torch_runtime/torch_internal.h"

namespace rovuqx::transformers::detail {

namespace {

// Runs f at once on the calling thread, so the lambdas passed in may capture locals by reference.
// Models are built and run through here.
template <class F>
auto inference(F&& f) -> decltype(f()) {
  // Turns autograd tracking off for this thread until the function is left, whether by return or
  // by exception.
  c10::InferenceMode guard;
  return guarded(std::forward<F>(f));
}

std::vector<float> host_values(const at::Tensor& t) {
  // The named tensor must stay alive while its data pointer is read. When t is already a
  // contiguous float tensor on the CPU, this shares its memory, and the vector below makes the
  // copy.
  at::Tensor all = t.to(at::kCPU, at::kFloat).contiguous();
  // The values come out flat in row order: for logits of shape [length, vocab], token v at
  // position t is element t * vocab + v.
  const float* data = all.data_ptr<float>();
  return std::vector<float>(data, data + all.numel());
}

class Causal final : public CausalModel {
 public:
  Causal(std::shared_ptr<const ModelInfo> info, std::shared_ptr<const CausalCore> core)
      : info_(std::move(info)), core_(std::move(core)) {}

  GenerationResult generate(const TokenRows& prompts, const GenerationOptions& options) const override {
    return inference([&] {
      if (prompts.empty()) throw ValueError("生成需要至少一个提示");
      // The beam count is needed first, because it decides how many rows the session is opened
      // with.
      const std::int64_t beams = resolve_num_beams(options, info_->generation);
      TokenRows rows;
      std::vector<std::size_t> starts;
      for (const auto& p : prompts)
        for (std::int64_t j = 0; j < beams; ++j) {
          // The beams of one prompt lie next to each other: two prompts with three beams give rows
          // 0, 0, 0, 1, 1, 1. Each row's prompt length is recorded beside it, as prompts may
          // differ in length.
          rows.push_back(p);
          starts.push_back(p.size());
        }
      // One limit on new tokens serves the whole batch, so it is worked out from the longest
      // prompt: lengths 5 and 9 pass 9.
      std::int64_t longest = 0;
      for (const auto& p : prompts) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(p.size()));
      const std::int64_t max_new = resolve_max_new_tokens(options, info_->generation, longest);
      auto session = core_->session(rows, max_new, options.use_cache);
      GenerationSetup setup{info_->generation, info_->vocab_size, info_->pad_token_id, false};
      // The count passed is that of the prompts, not of the rows: two prompts with three beams
      // pass 2 beside six rows.
      return run_generation(*session, rows, std::move(starts), static_cast<std::int64_t>(prompts.size()), setup,
                            options);
    });
  }

  std::vector<float> logits(std::span<const std::int64_t> ids) const override {
    return inference([&] { return host_values(core_->full_logits({ids.begin(), ids.end()})); });
  }

 private:
  // Both pointers are to const, and what changes during a call lives in its local session, so one
  // model can serve repeated calls without carrying state from one to the next.
  std::shared_ptr<const ModelInfo> info_;
  std::shared_ptr<const CausalCore> core_;
};

class Seq2Seq final : public Seq2SeqModel {
 public:
  Seq2Seq(std::shared_ptr<const ModelInfo> info, std::shared_ptr<const Seq2SeqCore> core)
      : info_(std::move(info)), core_(std::move(core)) {}

  GenerationResult generate(const TokenRows& sources, const GenerationOptions& options) const override {
    return inference([&] {
      if (sources.empty()) throw ValueError("翻译需要至少一个输入");
      const std::int64_t beams = resolve_num_beams(options, info_->generation);
      // The decoder begins with a single start token, so the length passed is 1 whatever the
      // length of the sources.
      const std::int64_t max_new = resolve_max_new_tokens(options, info_->generation, 1);
      const std::int64_t start = info_->decoder_start_token_id;
      // Unlike the causal model, the session takes each source once together with the beam count;
      // the repeated rows below are for the decoder alone.
      auto session = core_->session(sources, beams, start, max_new, options.use_cache);
      const std::size_t rows = sources.size() * static_cast<std::size_t>(beams);
      // Two sources with three beams make six rows, each holding just the start token, and so six
      // prompt lengths of 1.
      TokenRows starts(rows, std::vector<std::int64_t>{start});
      // The last field is true here alone; the causal and vision models, whose rows begin with the
      // prompt itself, pass false.
      GenerationSetup setup{info_->generation, info_->vocab_size, info_->pad_token_id, true};
      return run_generation(*session, starts, std::vector<std::size_t>(rows, 1),
                            static_cast<std::int64_t>(sources.size()), setup, options);
    });
  }

  std::vector<float> logits(std::span<const std::int64_t> source,
                            std::span<const std::int64_t> decoder_ids) const override {
    return inference([&] {
      return host_values(
          core_->full_logits({source.begin(), source.end()}, {decoder_ids.begin(), decoder_ids.end()}));
    });
  }

 private:
  std::shared_ptr<const ModelInfo> info_;
  std::shared_ptr<const Seq2SeqCore> core_;
};

class Vision final : public VisionModel {
 public:
  Vision(std::shared_ptr<const ModelInfo> info, std::shared_ptr<const VisionCore> core)
      : info_(std::move(info)), core_(std::move(core)) {}

  GenerationResult generate(const VisionInputs& inputs, const GenerationOptions& options) const override {
    return inference([&] {
      const std::int64_t beams = resolve_num_beams(options, info_->generation);
      const auto length = static_cast<std::int64_t>(inputs.input_ids.size());
      const std::int64_t max_new = resolve_max_new_tokens(options, info_->generation, length);
      auto session = core_->session(inputs, beams, max_new, options.use_cache);
      // A request is one prompt, so the rows are equal copies of it, one for each beam, and the
      // prompt count passed below is 1.
      const TokenRows rows(static_cast<std::size_t>(beams), inputs.input_ids);
      GenerationSetup setup{info_->generation, info_->vocab_size, info_->pad_token_id, false};
      return run_generation(*session, rows, std::vector<std::size_t>(rows.size(), inputs.input_ids.size()), 1, setup,
                            options);
    });
  }

  std::vector<float> logits(const VisionInputs& inputs) const override {
    return inference([&] { return host_values(core_->full_logits(inputs)); });
  }

 private:
  std::shared_ptr<const ModelInfo> info_;
  std::shared_ptr<const VisionCore> core_;
};

using MakeVision = std::shared_ptr<const VisionCore> (*)(const ModelConfig&, const WeightSet&, const LoadOptions&,
                                                         LoadingReport&);

// The builder of each vision-language architecture the torch-free half accepts.
MakeVision vision_builder(const std::string& architecture) {
  // Built on the first call and matched by the exact architecture name. A new architecture needs
  // an entry here, or loading it ends in the error below.
  static const std::vector<std::pair<std::string, MakeVision>> table = {
      {"Qwen3VLForConditionalGeneration", make_qwen3_vl},
      {"Qwen3_5ForConditionalGeneration", make_qwen3_5},
      {"PaddleOCRVLForConditionalGeneration", make_paddle_ocr_vl},
  };
  for (const auto& [name, make] : table)
    if (name == architecture) return make;
  throw ValueError("不支持的模型架构：" + architecture);
}

// OpenBLAS keeps a thread pool of its own, sized to every core unless told otherwise; LibTorch's
// set_num_threads does not reach it when the BLAS is taken from the system's libblas.so.3.
using SetThreads = void (*)(int);

// Looked up in this library's scope, which holds LibTorch's dependencies.
template <class F>
F lookup(const char* name) {
  // The address is simply cast, so F must be the true type of the function; nothing checks it. The
  // result is null when the symbol is absent, and callers test for that before calling.
  return reinterpret_cast<F>(process_symbol(name));
}

// cudaError_t cudaMemGetInfo(size_t* free, size_t* total); 0 is cudaSuccess.
using MemGetInfo = int (*)(std::size_t*, std::size_t*);
// c10::cuda::CUDACachingAllocator::emptyCache(), exported by libc10_cuda of LibTorch 1.x.
using EmptyCache = void (*)();
constexpr const char* kEmptyCache = "_ZN3c104cuda20CUDACachingAllocator10emptyCacheEv";

// The CUDA-only functions are looked up in the process so that this library compiles and links without
// CUDA headers or libraries; they are present only with a CUDA build of LibTorch (untested here:
// this build's LibTorch is CPU-only).
class Runtime final : public TorchRuntime {
 public:
  Device place(const LoadOptions& options) const override {
    const at::Device device = device_for(options);
    scalar_type(options, device);  // refuses a precision the device cannot run
    // The thread count is a setting of the whole process, so it is changed only after the device
    // and the precision have been accepted. A refused request leaves it as it was.
    if (options.threads) set_num_threads(*options.threads);
    return device.is_cuda() ? Device::Cuda : Device::Cpu;
  }

  std::shared_ptr<const CausalModel> causal(std::shared_ptr<ModelInfo> info, const WeightSet& weights,
                                            const LoadOptions& options) const override {
    // The builder reads the config and fills in the report, so info must still be held here; the
    // next line moves it into the model, which sees it as const.
    auto core = inference([&] { return make_qwen3(info->config, weights, options, info->report); });
    return std::make_shared<const Causal>(std::move(info), std::move(core));
  }

  std::shared_ptr<const Seq2SeqModel> seq2seq(std::shared_ptr<ModelInfo> info, const WeightSet& weights,
                                              const LoadOptions& options) const override {
    auto core = inference([&] { return make_marian(info->config, weights, options, info->report); });
    return std::make_shared<const Seq2Seq>(std::move(info), std::move(core));
  }

  std::shared_ptr<const VisionModel> vision(std::shared_ptr<ModelInfo> info, const WeightSet& weights,
                                            const LoadOptions& options) const override {
    // Chosen before any building starts, so an unknown architecture fails without touching the
    // weights.
    const MakeVision make = vision_builder(info->architecture);
    auto core = inference([&] { return make(info->config, weights, options, info->report); });
    return std::make_shared<const Vision>(std::move(info), std::move(core));
  }

  void set_num_threads(int threads) const override {
    // Zero and negative requests become one thread.
    threads = std::max(threads, 1);
    // No operators run side by side here, so the inter-op pool gets one thread and adds none to
    // the count; LibTorch takes that setting once, before any parallel work.
    static const bool interop = [] {
      // LibTorch throws when this comes too late, for example after its inter-op pool has started.
      // The error is dropped, since the setting is an optional gain and the main thread count can
      // still be set.
      try {
        at::set_num_interop_threads(1);
      } catch (const c10::Error&) {
      }
      return true;
    }();
    (void)interop;
    guarded([&] { at::set_num_threads(threads); });
    // Looked up once, on the first call. With a BLAS other than OpenBLAS the symbol is normally
    // absent, and LibTorch's own setting is then the only one made.
    static const SetThreads openblas = lookup<SetThreads>("openblas_set_num_threads");
    if (openblas) openblas(threads);
  }

  int num_threads() const override { return at::get_num_threads(); }

  std::string blas_library() const override {
    // The address of a common BLAS routine shows which library file is really in use, which can
    // differ from what LibTorch was built against.
    const std::optional<fs::path> file = library_file(process_symbol("sgemm_"));
    std::string out = file ? file->string() : "(sgemm_ not found)";
    using GetConfig = char* (*)();
    // This function belongs to OpenBLAS, so the part in brackets is added only when that library
    // is present.
    if (auto get = lookup<GetConfig>("openblas_get_config")) {
      out += " [";
      out += get();
      out += "]";
    }
    return out;
  }

  std::string runtime_description() const override {
    std::string out = "LibTorch " + std::to_string(TORCH_VERSION_MAJOR) + "." + std::to_string(TORCH_VERSION_MINOR) +
                      "." + std::to_string(TORCH_VERSION_PATCH) + "\n";
    const std::string config = at::show_config();
    for (const char* key : {"CPU capability usage", "BLAS_INFO"}) {
      auto pos = config.find(key);
      if (pos == std::string::npos) continue;
      // Cuts one setting out of a longer list: "BLAS_INFO=mkl, ..." gives "BLAS_INFO=mkl". If no
      // comma or newline follows, end is npos and substr takes the rest of the text.
      auto end = config.find_first_of(",\n", pos);
      out += config.substr(pos, end - pos) + "\n";
    }
    out += "BLAS in use: " + blas_library() + "\n";
    out += "threads: " + std::to_string(num_threads()) + "\n";
    const auto backend = matmul_backend();
    out += std::string("matmul backend: ") +
           (backend == MatmulBackend::OneDnn ? "oneDNN"
            : backend == MatmulBackend::Blas ? "BLAS"
                                             : "native matrix-vector kernel, BLAS for several rows") +
           "\n";
    out += std::string("CUDA: ") + (cuda_available() ? "available" : "not available") + "\n";
    return out;
  }

  bool cuda_available() const override {
    return guarded([] { return torch::cuda::is_available(); });
  }

  std::int64_t device_count() const override {
    return guarded([] { return static_cast<std::int64_t>(torch::cuda::device_count()); });
  }

  gpu::Memory memory() const override {
    // Checked before the lookup, so that a missing device and a missing CUDA function give
    // different errors.
    if (!cuda_available()) throw RuntimeError("当前进程没有可用的 CUDA 设备，无法查询显存");
    const auto query = lookup<MemGetInfo>("cudaMemGetInfo");
    if (!query) throw RuntimeError("无法查询显存：进程中的 LibTorch 没有带来 CUDA 运行库函数 cudaMemGetInfo");
    std::size_t free = 0, total = 0;
    if (const int status = query(&free, &total); status != 0)
      throw RuntimeError("查询显存失败：cudaMemGetInfo 返回 CUDA 错误码 " + std::to_string(status));
    return {free, total};
  }

  void empty_cache() const override {
    // Without CUDA there is no cache to release, so this returns quietly, whereas memory() has no
    // figures to give and throws.
    if (!cuda_available()) return;
    const auto release = lookup<EmptyCache>(kEmptyCache);
    if (!release) throw RuntimeError("无法释放显存缓存：进程中的 LibTorch 没有导出 CUDA 缓存分配器的 emptyCache");
    // The released function is C++ code of LibTorch and may throw its errors, so it runs under
    // guarded like the device queries above.
    guarded([&] { release(); });
  }

  Qwen3_5States qwen3_5_prompt_states(const fs::path& folder, const VisionInputs& inputs,
                                      bool token_by_token) const override {
    return qwen3_5_states(folder, inputs, token_by_token);
  }
};

}  // namespace

}  // namespace rovuqx::transformers::detail

// C linkage keeps the symbol name unmangled, so the library can be opened at run time and its
// entry found by this plain name.
extern "C" const rovuqx::transformers::detail::TorchRuntime* rovuqx_torch_runtime(
    rovuqx::transformers::detail::TorchRuntimeAbi wanted, rovuqx::transformers::detail::TorchRuntimeAbi* own) {
  using namespace rovuqx::transformers::detail;
  // Created on the first call and shared by all callers. They get a pointer they do not own, valid
  // while the library stays loaded.
  static const Runtime runtime;
  // Written before the comparison, so a caller that gets null can still report the library's
  // version beside its own.
  if (own != nullptr) *own = torch_runtime_abi();
  return wanted == torch_runtime_abi() ? &runtime : nullptr;
}
